#!/usr/bin/env bash
# Time from start to the first presented frame: the launcher (a fresh home, the First-Time
# Setup screen) against a minimal GLFW + Dear ImGui window (ImGui's default font, one text),
# taken in turns under the same private X server. Both write the file CORVANE_UI_RECORD
# names once their first frame is swapped. Reports the median of each and their ratio; the
# goal is at most 1.25. Usage: bench/first_frame.sh [runs, default 7] (build first).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
launcher=${CORVANE_LAUNCHER:-build/src/corvane-launcher}
minimal=build/bench/corvane-bench-minimal-window
for p in "$launcher" "$minimal"; do
  [ -x "$p" ] || { echo "build first ($p is missing)" >&2; exit 2; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory

xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 - "$launcher" "$minimal" "$runs" "$work" <<'PY'
import os, statistics, subprocess, sys, time
launcher, minimal, runs, work = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]

def first_frame(program, n):
    home = os.path.join(work, f"home-{n}")
    os.makedirs(os.path.join(home, "run"), mode=0o700)
    marker = os.path.join(home, "first-frame")
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=os.path.join(home, "run"),
               XDG_CONFIG_HOME=os.path.join(home, "config"), CORVANE_UI_RECORD=marker)
    start = time.monotonic()
    p = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.exists(marker):
        if p.poll() is not None:
            raise SystemExit(f"{program} ended before its first frame")
        time.sleep(0.001)
    took = time.monotonic() - start
    p.terminate()
    p.wait()
    return took

times = {"launcher": [], "minimal": []}
for n in range(runs):
    times["minimal"].append(first_frame(minimal, 2 * n))
    times["launcher"].append(first_frame(launcher, 2 * n + 1))
m, l = statistics.median(times["minimal"]), statistics.median(times["launcher"])
print(f"first presented frame, median of {runs}: minimal window {m * 1000:.0f} ms, "
      f"launcher {l * 1000:.0f} ms, ratio {l / m:.2f} (goal at most 1.25)")
PY
