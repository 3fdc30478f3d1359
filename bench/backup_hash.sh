#!/bin/sh
# Benchmark, not a test: the backup updater's comparison step over 1 GiB of unchanged client
# files (one large file and 2,000 small ones) against `openssl dgst -sha256` over the same
# files, measured in the same run with a warm page cache. Passes when the comparison hashes
# at 0.9 times openssl's speed or better.
#   bench/backup_hash.sh [BUILD_DIR]      (default: build)
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
prog=$build/bench/corvane-bench-backup-hash
cmake --build "$build" --target corvane-bench-backup-hash >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
inst=$work/install
mkdir -p "$inst/small"
small_count=2000
small_size=262144
large_size=$((1073741824 - small_count * small_size))
echo "Making $small_count files of $small_size bytes and one of $large_size bytes in $work ..."
head -c "$large_size" /dev/urandom > "$inst/CorvaneClient.dll"
head -c $((small_count * small_size)) /dev/urandom | (cd "$inst/small" && split -b "$small_size" -a 4 -d - f)
[ "$(ls "$inst/small" | wc -l)" -eq "$small_count" ] || { echo "could not make the small files" >&2; exit 1; }

now() { date +%s%N; }
run_openssl() { (cd "$inst" && openssl dgst -sha256 -r CorvaneClient.dll small/*); }

# The first openssl pass warms the cache and gives the digests for the manifest.
run_openssl > "$work/digests"
awk 'BEGIN { printf "{\"version\":\"bench\",\"base_url\":\"https://localhost/files\",\"files\":[" }
     { path = $2; sub(/^\*/, "", path)
       printf "%s{\"path\":\"%s\",\"sha256\":\"%s\",\"size\":0}", (NR > 1 ? "," : ""), path, $1 }
     END { print "]}" }' "$work/digests" > "$work/manifest.json"

best_openssl=""
best_ours=""
for round in 1 2 3; do
  t0=$(now); run_openssl > /dev/null; t1=$(now)
  ns=$((t1 - t0))
  if [ -z "$best_openssl" ] || [ "$ns" -lt "$best_openssl" ]; then best_openssl=$ns; fi
  set -- $("$prog" "$inst" "$work/manifest.json")
  if [ "$2" -ne 0 ]; then echo "the comparison found $2 outdated files; expected none" >&2; exit 1; fi
  ns=$(awk -v s="$1" 'BEGIN { printf "%d", s * 1000000000 }')
  if [ -z "$best_ours" ] || [ "$ns" -lt "$best_ours" ]; then best_ours=$ns; fi
  echo "round $round: openssl $(awk -v n=$((t1 - t0)) 'BEGIN{printf "%.3f", n/1e9}') s, comparison $1 s"
done

awk -v o="$best_openssl" -v c="$best_ours" 'BEGIN {
  mib = 1024
  printf "openssl dgst -sha256: %.3f s (%.0f MiB/s)\n", o / 1e9, mib / (o / 1e9)
  printf "backup comparison:    %.3f s (%.0f MiB/s)\n", c / 1e9, mib / (c / 1e9)
  ratio = o / c
  printf "speed relative to openssl: %.2f (needs 0.90 or more)\n", ratio
  exit (ratio >= 0.9) ? 0 : 1
}' && echo "PASS" || { echo "FAIL"; exit 1; }
