#!/usr/bin/env bash
# Bundling 10 MiB of client logs must take at most 1.2 x the time `zip -6` needs for the
# same files, both measured here in the same run (median of several rounds).
#   bench/log_bundle.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
bench="$build/tests/logs/corvane_bundle_bench"
[ -x "$bench" ] || cmake --build "$build" --target corvane_bundle_bench >/dev/null
rounds=7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/logs" "$work/temp"

# Ten 1 MiB logs that look like the client's: time stamps, levels, ids, varying messages.
/usr/bin/python3 - "$work/logs" <<'PY'
import random, sys
random.seed(7)
levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
parts = ["UpdateClient", "Session", "Remoting", "Inventory", "Ui", "Network", "Cache"]
words = ("connected sent received retry chunk file session token checksum queue flushed "
         "timeout window ready started stopped inventory entry bytes offset").split()
for n in range(10):
    out, size, t = [], 0, 0
    while size < 1 << 20:
        t += random.randint(1, 900)
        line = "2026-12-%02d %02d:%02d:%02d.%03d [%s] %s: %s id=%08x n=%d\n" % (
            1 + n, t // 3600000 % 24, t // 60000 % 60, t // 1000 % 60, t % 1000,
            random.choice(levels), random.choice(parts),
            " ".join(random.choice(words) for _ in range(random.randint(3, 9))),
            random.getrandbits(32), random.randint(0, 100000))
        out.append(line)
        size += len(line)
    open("%s/client%02d.log" % (sys.argv[1], n), "w").write("".join(out)[: 1 << 20])
PY

now_ns() { date +%s%N; }
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

ours=() theirs=()
for _ in $(seq $rounds); do
  start=$(now_ns)
  "$bench" "$work/logs" "$work/temp" >/dev/null
  ours+=($(( $(now_ns) - start )))
  rm -f "$work"/temp/*.zip

  start=$(now_ns)
  (cd "$work/logs" && zip -6 -q -X "$work/temp/zip.zip" client*.log)
  theirs+=($(( $(now_ns) - start )))
  rm -f "$work/temp/zip.zip"
done

ours_ms=$(printf '%s\n' "${ours[@]}" | median | awk '{ printf "%.1f", $1 / 1e6 }')
theirs_ms=$(printf '%s\n' "${theirs[@]}" | median | awk '{ printf "%.1f", $1 / 1e6 }')
ratio=$(awk -v a="$ours_ms" -v b="$theirs_ms" 'BEGIN { printf "%.2f", a / b }')
echo "bundle_logs: ${ours_ms} ms   zip -6: ${theirs_ms} ms   ratio ${ratio} (limit 1.20)"
awk -v r="$ratio" 'BEGIN { exit !(r <= 1.2) }' && echo PASS || { echo FAIL; exit 1; }
