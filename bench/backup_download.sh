#!/bin/sh
# Benchmark, not a test: the backup updater (run_backup_update, through
# corvane-bench-backup-download) against one `curl` process given the same URL list, both
# fetching from the tests' local HTTPS server (tests/support/https_server.py, keeping its
# connections open as a download host does) into an empty directory, in the same run, best
# of 3 each. Two sets: 2,000 files of 16 KiB, and one file of 512 MiB. Passes when the
# updater's throughput is at least 1.0 times curl's for the small files and 0.95 times for
# the large one.
#   bench/backup_download.sh [BUILD_DIR]      (default: build)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
prog=$build/bench/corvane-bench-backup-download
cmake --build "$build" --target corvane-bench-backup-download >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench.XXXXXX")
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
sh "$top/tests/support/make_test_ca.sh" "$work/ca" >/dev/null
export SSL_CERT_FILE="$work/ca/ca.pem"

# $1 set name, $2 count, $3 size in bytes, $4 ratio needed
run_set() {
  name=$1 count=$2 size=$3 needed=$4
  www=$work/www-$name
  mkdir -p "$www/files" "$www/download/updates"
  head -c $((count * size)) /dev/urandom | (cd "$www/files" && split -b "$size" -a 4 -d - f)
  [ "$(ls "$www/files" | wc -l)" -eq "$count" ] || { echo "could not make the files" >&2; exit 1; }

  /usr/bin/python3 "$top/tests/support/https_server.py" --dir "$www" --keep-alive \
    --cert "$work/ca/server.pem" --key "$work/ca/server.key" > "$work/port" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
  port=$(head -n 1 "$work/port")
  base=https://localhost:$port

  (cd "$www/files" && sha256sum -- *) | awk -v base="$base/files" '
    BEGIN { printf "{\"version\":\"bench\",\"base_url\":\"%s\",\"files\":[", base }
    { printf "%s{\"path\":\"%s\",\"sha256\":\"%s\",\"size\":0}", (NR > 1 ? "," : ""), $2, $1 }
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
  kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null || true
  server_pid=""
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
run_set "2000 x 16 KiB" 2000 16384 1.0 || status=1
run_set "1 x 512 MiB" 1 536870912 0.95 || status=1
[ "$status" -eq 0 ] && echo "PASS" || { echo "FAIL"; exit 1; }
