#!/usr/bin/env bash
# Frames an idle, visible launcher draws: starts it shown (a fresh home: the First-Time Setup
# form, no field focused) under a private X server, lets start-up settle (first frames, the
# news fetch, the first pass of the server probes), then counts the frames drawn in the next
# seconds from the frame number it writes to CORVANE_UI_RECORD. The probes rest 15 s between
# passes, so nothing asks for a frame in that time and the count should be 0.
# Usage: bench/idle_frames.sh [seconds, default 10] (build first).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
source bench/launcher_session.sh
launcher_program
launcher_home
export CORVANE_UI_RECORD=$work/drawn

xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  launcher=$1 seconds=$2
  "$launcher" >/dev/null 2>&1 & pid=$!
  frame() { awk -F "\t" "\$1 == \"frame\" { print \$2 }" "$CORVANE_UI_RECORD" 2>/dev/null || echo 0; }
  sleep 3
  kill -0 "$pid" 2>/dev/null || { echo "the launcher ended early" >&2; exit 2; }
  before=$(frame)
  sleep "$seconds"
  after=$(frame)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo "frames drawn while shown and idle for ${seconds} s: $((after - before)) (${before} during start-up)"
  [ "$after" -eq "$before" ]
' bash "$launcher" "$seconds"
