#!/usr/bin/env bash
# Runs the transport's server, client and TLS tests, the server status probe tests and the
# tests of the waits that stop them many times at once, Linux and Windows builds, and counts hangs, crashes and failures: a test that
# fails one run in ten, or only when the machine is busy, shows here.
#   bench/transport_stress.sh [COPIES] [ROUNDS]      (default 12 copies, 5 rounds)
# Needs the default build (build/) and the Windows build (build/windows/, ./test makes both);
# the Windows part runs in a Wine prefix of its own under a private X server. WHICH=linux or
# WHICH=windows runs one of the two.
set -uo pipefail
cd "$(dirname "$0")/.."
copies=${1:-12}
rounds=${2:-5}
which=${WHICH:-both}
limit=${LIMIT:-240}  # seconds one copy may take before it counts as hung
# A copy still running after this many seconds has the backtraces of its threads written
# beside its log (winedbg for the Windows copies, gdb where it is installed for the Linux ones),
# so a hang says where it waits.
dump_after=${DUMP_AFTER:-90}
filter='Server.*:Client.*:Tls.*:ServerProbe.*:StopSignal.*:WindowVisibility.*'
out=$(mktemp -d "${TMPDIR:-/tmp}/corvane-stress.XXXXXX")
trap 'rm -rf "$out"' EXIT

# The threads' backtraces of every process of the program $2 that still runs, into $3; $1 is
# the part's name (windows-... under Wine).
dump_backtraces() {
  local program=$2 into=$3 pid wpid
  if [[ $1 == windows-* ]]; then
    for wpid in $(printf 'info process\nquit\n' | winedbg 2>/dev/null |
                  grep -F "'$(basename "$program")'" | awk '{print $1}' | tr -d '='); do
      echo "=== Windows process $wpid" >>"$into"
      printf 'attach 0x%s\nbt all\ndetach\nquit\n' "$wpid" | timeout 120 winedbg >>"$into" 2>&1
    done
  elif command -v gdb >/dev/null; then
    for pid in $(pgrep -f "^$program "); do
      echo "=== process $pid" >>"$into"
      timeout 120 gdb -p "$pid" -batch -ex "thread apply all bt" >>"$into" 2>&1
    done
  fi
}

# One round: $copies copies of the command at once; prints "hung crashed failed" for it.
run_round() {
  local name=$1
  shift
  local pids=() i hung=0 crashed=0 failed=0 rc started alive p
  started=$(date +%s)
  for i in $(seq 1 "$copies"); do
    timeout -k 5 "$limit" "$@" >"$out/$name.$i.log" 2>&1 &
    pids+=($!)
  done
  while :; do
    alive=0
    for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && alive=$((alive + 1)); done
    [ "$alive" -eq 0 ] && break
    if [ $(( $(date +%s) - started )) -ge "$dump_after" ]; then
      local dump="${TMPDIR:-/tmp}/corvane-stress-$name-$started.backtraces"
      dump_backtraces "$name" "${@: -2:1}" "$dump"
      echo "  $name: $alive copies still running after $dump_after s; backtraces in $dump" >&2
      break
    fi
    sleep 1
  done
  for i in $(seq 1 "$copies"); do
    wait "${pids[$((i - 1))]}"
    rc=$?
    if [ $rc -eq 0 ]; then continue; fi
    if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
      hung=$((hung + 1))
    elif [ $rc -gt 128 ] || grep -q -e 'Unhandled page fault' -e 'Unhandled exception' "$out/$name.$i.log"; then
      crashed=$((crashed + 1))
    else
      failed=$((failed + 1))
    fi
    cp "$out/$name.$i.log" "${TMPDIR:-/tmp}/corvane-stress-$name-$(date +%s)-$i.log"
    grep -E '^\[  FAILED  \]|^\[ RUN      \]' "$out/$name.$i.log" | tail -n 3 | sed "s/^/  $name copy $i: /" >&2
  done
  echo "$hung $crashed $failed"
}

report() {
  local name=$1 total_h=0 total_c=0 total_f=0 r h c f
  shift
  for r in $(seq 1 "$rounds"); do
    read -r h c f < <(run_round "$name" "$@")
    total_h=$((total_h + h)); total_c=$((total_c + c)); total_f=$((total_f + f))
    echo "$name round $r: $copies copies, hung $h, crashed $c, failed $f"
  done
  echo "$name: $((copies * rounds)) runs, hung $total_h, crashed $total_c, failed $total_f"
  [ $((total_h + total_c + total_f)) -eq 0 ]
}

status=0
if [ "$which" != windows ]; then
  report linux-remoting build/tests/remoting/corvane_tests_remoting --gtest_filter="$filter" || status=1
  report linux-servers build/tests/corvane_tests_servers --gtest_filter="$filter" || status=1
  report linux-state build/tests/corvane_tests_state --gtest_filter="$filter" || status=1
fi
if [ "$which" != linux ]; then
  # A fresh prefix with its server and X display, as scripts/windows-tests makes them.
  export WINEPREFIX=$out/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p
  trap 'scripts/wine-prefix-end 2>/dev/null; rm -rf "$out"' EXIT
  scripts/wine-prefix-ready || exit 1
  tests=build/windows/tests/windows
  report windows-remoting scripts/run-wine "$tests/corvane_windows_tests_remoting.exe" --gtest_filter="$filter" || status=1
  report windows-servers scripts/run-wine "$tests/corvane_windows_tests_servers.exe" --gtest_filter="$filter" || status=1
  report windows-state scripts/run-wine "$tests/corvane_windows_tests_state.exe" --gtest_filter="$filter" || status=1
fi
exit $status
