#!/usr/bin/env bash
# Idle cost of a launcher hidden in the tray: starts it with -minimized under a private X
# server and a private session bus with a notification area's watcher, checks that its tray
# icon is there, lets it settle, then reads its CPU time (utime + stime of all its threads,
# from /proc/<pid>/stat) before and after 30 s. An idle launcher sleeps in the event wait and
# the tray's bus wait, so the difference should be 0 ticks. Usage: bench/idle_cpu.sh [seconds]
# (build first).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
launcher=${CORVANE_LAUNCHER:-build/src/corvane-launcher}
[ -x "$launcher" ] || { echo "build the launcher first ($launcher is missing)" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config
export LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
mkdir -m 700 "$XDG_RUNTIME_DIR"

watcher=/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
  launcher=$1 seconds=$2 watcher=$3
  "$watcher" >/dev/null 2>&1 & watcher_pid=$!
  trap "kill $watcher_pid 2>/dev/null" EXIT
  items() {
    gdbus call --session -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
      -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
      RegisteredStatusNotifierItems 2>/dev/null
  }
  for _ in $(seq 50); do items >/dev/null && break; sleep 0.1; done
  "$launcher" -minimized >/dev/null 2>&1 & pid=$!
  ticks() { awk "{ print \$14 + \$15 }" "/proc/$pid/stat"; }
  sleep 10  # start-up work (first frames, news fetch) is not idle time
  kill -0 "$pid" 2>/dev/null || { echo "the launcher ended early" >&2; exit 2; }
  items | grep -q "StatusNotifierItem-$pid-" || { echo "the launcher has no tray icon" >&2; exit 2; }
  before=$(ticks)
  sleep "$seconds"
  after=$(ticks)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "CPU ticks used while hidden and idle for ${seconds} s: $((after - before)) (clock ticks of $(getconf CLK_TCK) Hz)"
  [ "$after" -eq "$before" ]
' bash "$launcher" "$seconds" "$watcher"
