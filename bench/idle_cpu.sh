#!/usr/bin/env bash
# Idle cost of a launcher hidden in the tray: starts it with -minimized under a private X
# server and a private session bus with a notification area's watcher, checks that its tray
# icon is there, lets it settle, then reads its CPU time (utime + stime of all its threads,
# from /proc/<pid>/stat) before and after 30 s, twice: first with the bus quiet, then while
# other programs join and leave the bus with 10 new names a second (every such change is a
# signal on the bus, which the tray must not be woken by). An idle launcher sleeps in the
# event wait and the tray's bus wait, so each difference should be 0 ticks, in every run.
# Then the same launcher shown (a fresh home: the First-Time Setup form, the default server
# cards): after settling, the frames it draws (from the frame number it writes to
# CORVANE_UI_RECORD) and the ticks it uses over the same time; the server probes are the only
# thing that may ask for a frame, at most one per probe result (two servers, a pass every
# 15 s). Last, its private memory (Private_Clean + Private_Dirty of /proc/<pid>/smaps)
# against a minimal GLFW + Dear ImGui window's running beside it (so the libraries both map
# are shared, not private, for both), which it should stay within 1.3 times of. Left out of
# both: the window's image in memory shared with the X server (MIT-SHM, "/SYSV..."), of the
# same size for both, which counts as private or shared by whether the server has touched it
# lately. Both programs' files are written to disk first, as an installed program's are: the
# pages of a file just built are still dirty and count as written memory of its own. Then, as
# a note, the private memory of the same screen with a news feed in Chinese, Japanese, Korean,
# Russian and Greek (the fonts built again with those characters), served on the fallback
# feed's fixed port 59152: run it in a network namespace of its own (unshare --net) where
# other programs may use that port.
# Usage: bench/idle_cpu.sh [seconds, default 30] [runs of the hidden launcher, default 5]
# (build first; the minimal window is build/bench/corvane-bench-minimal-window).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
runs=${2:-5}
source bench/launcher_session.sh
launcher_program
minimal=${CORVANE_MINIMAL_WINDOW:-build/bench/corvane-bench-minimal-window}
[ -x "$minimal" ] || { echo "build the minimal window first ($minimal is missing)" >&2; exit 2; }
sync "$launcher" "$minimal"
launcher_home

status=0
for run in $(seq "$runs"); do
  xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
    launcher=$1 seconds=$2 run=$3 monitor_log=$4
    source bench/launcher_session.sh
    start_tray_watcher
    "$launcher" -minimized >/dev/null 2>&1 & pid=$!
    churn_pid= monitor_pid=
    trap "kill $watcher_pid $pid \$churn_pid \$monitor_pid 2>/dev/null" EXIT
    ticks() { awk "{ print \$14 + \$15 }" "/proc/$pid/stat"; }
    idle_ticks() { local before; before=$(ticks); sleep "$seconds"; echo $(($(ticks) - before)); }
    # Ten programs a second, each joining the bus, taking a name of its own and leaving.
    churn() {
      local n=0
      while :; do
        for _ in 1 2 3 4 5 6 7 8 9 10; do
          n=$((n + 1))
          gdbus call --session -d org.freedesktop.DBus -o /org/freedesktop/DBus \
            -m org.freedesktop.DBus.RequestName "org.corvane.BenchVisitor.n$n" 0 >/dev/null 2>&1 &
        done
        sleep 1
        wait
      done
    }
    sleep 10  # start-up work (first frames, news fetch) is not idle time
    kill -0 "$pid" 2>/dev/null || { echo "the launcher ended early" >&2; exit 2; }
    tray_items | grep -q "StatusNotifierItem-$pid-" || { echo "the launcher has no tray icon" >&2; exit 2; }
    quiet=$(idle_ticks)
    dbus-monitor --session "type=signal,interface=org.freedesktop.DBus,member=NameOwnerChanged" \
      >"$monitor_log" 2>/dev/null & monitor_pid=$!
    churn & churn_pid=$!
    busy=$(idle_ticks)
    kill "$churn_pid" "$monitor_pid" 2>/dev/null; wait "$churn_pid" "$monitor_pid" 2>/dev/null || true
    changes=$(grep -c "member=NameOwnerChanged" "$monitor_log" || true)
    echo "run $run: CPU ticks used while hidden and idle for ${seconds} s: ${quiet}; while the bus saw ${changes} name changes: ${busy} (clock ticks of $(getconf CLK_TCK) Hz)"
    [ "$changes" -ge $((10 * seconds)) ] || { echo "the bus saw too few name changes" >&2; exit 2; }
    [ "$quiet" -eq 0 ] && [ "$busy" -eq 0 ]
  ' bash "$launcher" "$seconds" "$run" "$work/monitor-$run" || status=1
done

export CORVANE_UI_RECORD=$work/drawn
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- bash -c '
  launcher=$1 seconds=$2 minimal=$3
  source bench/launcher_session.sh
  start_tray_watcher
  ticks() { awk "{ print \$14 + \$15 }" "/proc/$1/stat"; }
  frame() { awk -F "\t" "\$1 == \"frame\" { print \$2 }" "$CORVANE_UI_RECORD" 2>/dev/null || echo 0; }
  # The sum of a field over every mapping but the ones of System V shared memory.
  private_sum() {
    awk -v field="$2" "/^[0-9a-f]+-[0-9a-f]+ / { shared = (\$6 ~ /^\\/SYSV/) }
      \$1 ~ field && !shared { kib += \$2 } END { print kib }" "/proc/$1/smaps"
  }
  private_kib() { private_sum "$1" "^Private_(Clean|Dirty):"; }
  dirty_kib() { private_sum "$1" "^Private_Dirty:"; }
  "$launcher" >/dev/null 2>&1 & pid=$!
  # The minimal window runs beside it, so the libraries both map count as shared for both.
  CORVANE_UI_RECORD=$CORVANE_UI_RECORD.minimal "$minimal" >/dev/null 2>&1 & mpid=$!
  sleep 10  # start-up work (first frames, news fetch, first probes) is not idle time
  kill -0 "$pid" 2>/dev/null || { echo "the launcher ended early" >&2; exit 2; }
  before=$(ticks "$pid") frames_before=$(frame)
  sleep "$seconds"
  after=$(ticks "$pid") frames_after=$(frame)
  launcher_kib=$(private_kib "$pid") minimal_kib=$(private_kib "$mpid")
  launcher_dirty=$(dirty_kib "$pid") minimal_dirty=$(dirty_kib "$mpid")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  # The same screen with a news feed in Chinese, Japanese, Korean, Russian and Greek, served
  # on the fallback feed'"'"'s port: what fonts built again with those characters add.
  feed=$(mktemp -d)
  printf "%s" "<?xml version=\"1.0\" encoding=\"utf-8\"?><rss version=\"2.0\"><channel><title>News</title>
    <item><title>客户端更新已发布：新的新闻栏</title></item><item><title>メンテナンスのお知らせ：土曜日の夜</title></item>
    <item><title>업데이트 안내: 새로운 기능</title></item><item><title>Обновление клиента: что нового</title></item>
    <item><title>Ενημέρωση: νέες δυνατότητες</title></item></channel></rss>" > "$feed/index.html"
  /usr/bin/python3 -m http.server 59152 --bind 127.0.0.1 --directory "$feed" >/dev/null 2>&1 & fpid=$!
  "$launcher" >/dev/null 2>&1 & cpid=$!
  sleep 10
  cjk_kib=$(private_kib "$cpid")
  cjk_titles=$(grep -cE "^text	(客户端|メンテナンス|업데이트|Обновление|Ενημέρωση)" "$CORVANE_UI_RECORD" || true)
  cjk_replaced=$(awk -F "\t" "\$1 == \"replacement_glyphs\" { print \$2 }" "$CORVANE_UI_RECORD")
  kill "$cpid" "$fpid" "$mpid"; wait "$cpid" "$fpid" "$mpid" 2>/dev/null || true
  rm -rf "$feed"
  frames=$((frames_after - frames_before))
  probes=$((2 * (seconds / 15 + 1)))
  echo "shown and idle for ${seconds} s: ${frames} frames drawn (at most ${probes} probe results), $((after - before)) CPU ticks"
  echo "of which written (Private_Dirty): launcher $((launcher_dirty / 1024)) MiB, minimal window $((minimal_dirty / 1024)) MiB"
  awk -v l="$launcher_kib" -v m="$minimal_kib" "BEGIN {
    printf \"private memory while shown and idle: launcher %.1f MiB, minimal window %.1f MiB (%.2f times; needs 1.30 or less)\n\", l / 1024, m / 1024, l / m
    exit (l <= 1.3 * m) ? 0 : 1
  }" || exit 1
  awk -v c="$cjk_kib" -v l="$launcher_kib" -v t="$cjk_titles" -v r="$cjk_replaced" "BEGIN {
    printf \"with a news feed in five scripts (%d titles drawn, %s characters with the replacement glyph): launcher %.1f MiB, %+.1f MiB over the Latin-only session\n\", t, r, c / 1024, (c - l) / 1024
  }"
  [ "$frames" -le "$probes" ]
' bash "$launcher" "$seconds" "$minimal" || status=1
exit $status
