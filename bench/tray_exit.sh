#!/usr/bin/env bash
# How soon "Exit Launcher" ends a launcher hidden in the tray: under a private X server and a
# private session bus with a notification area's watcher, starts the launcher with
# -minimized, clicks the menu item over the bus the way a notification area does, and times
# the click until the process has ended (the exit watchdog guarantees about 750 ms at most).
# Usage: bench/tray_exit.sh [runs] (build first).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
source bench/launcher_session.sh
launcher_program
launcher_home

xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
  launcher=$1 runs=$2
  source bench/launcher_session.sh
  start_tray_watcher
  worst=0
  for run in $(seq "$runs"); do
    "$launcher" -minimized >/dev/null 2>&1 & pid=$!
    name=
    for _ in $(seq 200); do
      name=$(tray_items | grep -o "org.kde.StatusNotifierItem-$pid-[0-9]*" || true)
      [ -n "$name" ] && break
      sleep 0.05
    done
    [ -n "$name" ] || { echo "the launcher has no tray icon" >&2; kill "$pid"; exit 2; }
    sleep 1  # settled: hidden and idle
    # The menu item is found by its label in the menu layout.
    id=$(gdbus call --session -d "$name" -o /MenuBar -m com.canonical.dbusmenu.GetLayout -- 0 -1 "[]" |
      grep -o "([0-9]*, {[^}]*<.Exit Launcher.>" | grep -o "^([0-9]*" | tr -d "(")
    start=$(date +%s%N)
    gdbus call --session -d "$name" -o /MenuBar -m com.canonical.dbusmenu.Event -- \
      "$id" clicked "<int32 0>" 0 >/dev/null
    code=0; wait "$pid" || code=$?
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    [ "$ms" -gt "$worst" ] && worst=$ms
    echo "run $run: ended $ms ms after the click, exit code $code"
    [ "$code" -eq 0 ] || exit 1
  done
  echo "slowest of $runs: $worst ms"
' bash "$launcher" "$runs"
