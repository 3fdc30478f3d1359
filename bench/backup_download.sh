#!/bin/sh
# Benchmark, not a test: the backup updater (run_backup_update, through
# corvane-bench-backup-download) against one `curl` process given the same URL list (one
# kept-open connection, one file after another), both fetching from Debian's nginx over HTTPS
# with keep-alive, started here on 127.0.0.1, into an empty directory on tmpfs, in the same run,
# best of 3 each. Sets: 2,000 files of 16 KiB, one file of 512 MiB, and 200 files of 16 KiB
# through a relay that holds every answer 20 ms (bench/delay_proxy.py), as a long network path
# does. Passes when the updater's throughput is at least 1.5 times curl's for the small files
# (on either path) and 0.95 times for the large one.
#   bench/backup_download.sh [BUILD_DIR [SETS]]   (default: build, all; SETS is any of small,
#                                                 large, held; TMPDIR overrides /dev/shm)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
sets=${2:-small,large,held}
prog=$build/bench/corvane-bench-backup-download
cmake --build "$build" --target corvane-bench-backup-download >/dev/null
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$nginx" ] || { echo "nginx is missing (scripts/install-deps)" >&2; exit 1; }

tmp=${TMPDIR:-/dev/shm}
work=$(mktemp -d "$tmp/corvane-bench.XXXXXX")
chmod 755 "$work"  # nginx's workers read the files
pids=""
stop_servers() {
  for p in $pids; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null || true; done
  pids=""
}
cleanup() {
  stop_servers
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE  # through the EXIT trap
sh "$top/tests/support/make_test_ca.sh" "$work/ca" >/dev/null
chmod 644 "$work/ca/server.key"
export SSL_CERT_FILE="$work/ca/ca.pem"
echo "load before: $(cat /proc/loadavg)"

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# nginx serving $1 on 127.0.0.1:$2, in the foreground of its own process
start_nginx() {
  www=$1 port=$2
  user_line=""
  [ "$(id -u)" -eq 0 ] && user_line="user root root;"
  mkdir -p "$work/nginx"
  cat > "$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 512; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60s;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/ca/server.pem;
    ssl_certificate_key $work/ca/server.key;
    root $www;
  }
}
CONF
  "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  pids="$pids $!"
  for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$SSL_CERT_FILE" "https://localhost:$port/" && return 0
    curl -s -o /dev/null -w '%{http_code}' --cacert "$SSL_CERT_FILE" "https://localhost:$port/" \
      | grep -q 40 && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx/error.log" >&2
  exit 1
}

# $1 set name, $2 count, $3 size in bytes, $4 ratio needed, $5 milliseconds held (0: none)
run_set() {
  name=$1 count=$2 size=$3 needed=$4 delay=$5
  www=$work/www-$count-$size-$delay
  mkdir -p "$www/files" "$www/download/updates"
  head -c $((count * size)) /dev/urandom | (cd "$www/files" && split -b "$size" -a 4 -d - f)
  [ "$(ls "$www/files" | wc -l)" -eq "$count" ] || { echo "could not make the files" >&2; exit 1; }

  port=$(free_port)
  start_nginx "$www" "$port"
  if [ "$delay" -gt 0 ]; then
    /usr/bin/python3 "$top/bench/delay_proxy.py" "$port" "$delay" > "$work/proxy-port" &
    pids="$pids $!"
    for _ in $(seq 100); do [ -s "$work/proxy-port" ] && break; sleep 0.1; done
    port=$(head -n 1 "$work/proxy-port")
  fi
  base=https://localhost:$port

  (cd "$www/files" && sha256sum -- *) | awk -v base="$base/files" -v size="$size" '
    BEGIN { printf "{\"version\":\"bench\",\"base_url\":\"%s\",\"files\":[", base }
    { printf "%s{\"path\":\"%s\",\"sha256\":\"%s\",\"size\":%d}", (NR > 1 ? "," : ""), $2, $1, size }
    END { print "]}" }' > "$www/download/updates/manifest.json"
  manifest=$base/download/updates/manifest.json
  # The same requests for curl: the manifest, then every file, each to a file of its own.
  {
    echo "url = \"$manifest\""
    echo "output = \"manifest.json\""
    for f in $(ls "$www/files"); do
      echo "url = \"$base/files/$f\""
      echo "output = \"$f\""
    done
  } > "$work/curl-list"

  best_curl="" best_ours=""
  for round in 1 2 3; do
    rm -rf "$work/out" && mkdir "$work/out"
    t0=$(date +%s%N)
    (cd "$work/out" && curl -s -S --fail --cacert "$SSL_CERT_FILE" -K "$work/curl-list")
    t1=$(date +%s%N)
    curl_ns=$((t1 - t0))
    [ "$(ls "$work/out" | wc -l)" -eq $((count + 1)) ] || { echo "curl fetched too little" >&2; exit 1; }
    rm -rf "$work/out" && mkdir "$work/out"
    set -- $("$prog" "$work/out" "$manifest")
    [ "$2" -eq "$count" ] || { echo "the updater fetched $2 files, not $count" >&2; exit 1; }
    ours_ns=$(awk -v s="$1" 'BEGIN { printf "%d", s * 1000000000 }')
    if [ -z "$best_curl" ] || [ "$curl_ns" -lt "$best_curl" ]; then best_curl=$curl_ns; fi
    if [ -z "$best_ours" ] || [ "$ours_ns" -lt "$best_ours" ]; then best_ours=$ours_ns; fi
    echo "$name round $round: curl $(awk -v n="$curl_ns" 'BEGIN{printf "%.3f", n/1e9}') s, updater $1 s"
  done
  stop_servers
  rm -rf "$www" "$work/out"

  awk -v name="$name" -v o="$best_curl" -v c="$best_ours" -v needed="$needed" \
      -v mib="$(awk -v n=$count -v s=$size 'BEGIN { print n * s / 1048576 }')" 'BEGIN {
    printf "%s: curl %.3f s (%.1f MiB/s), updater %.3f s (%.1f MiB/s)\n", name, o / 1e9,
           mib / (o / 1e9), c / 1e9, mib / (c / 1e9)
    ratio = o / c
    printf "%s: throughput relative to curl: %.2f (needs %.2f or more)\n", name, ratio, needed
    exit (ratio >= needed) ? 0 : 1
  }'
}

status=0
case ",$sets," in *,small,*) run_set "2000 x 16 KiB" 2000 16384 1.5 0 || status=1 ;; esac
case ",$sets," in *,large,*) run_set "1 x 512 MiB" 1 536870912 0.95 0 || status=1 ;; esac
case ",$sets," in *,held,*) run_set "200 x 16 KiB, 20 ms held" 200 16384 1.5 20 || status=1 ;; esac
echo "load after: $(cat /proc/loadavg)"
[ "$status" -eq 0 ] && echo "PASS" || { echo "FAIL"; exit 1; }
