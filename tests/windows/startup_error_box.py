#!/usr/bin/python3
"""The Windows launcher on a machine without OpenGL 3 (Mesa told to offer 2.1): it says why on
standard error, shows the start-up error box, and ends with exit code 1 once the box is closed.

usage: startup_error_box.py LAUNCHER
Wine runs with the WINEPREFIX and DISPLAY of the environment (scripts/windows-tests)."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Wine with a fixed address layout (scripts/run-wine says why).
WINE = str(Path(__file__).resolve().parents[2] / "scripts/run-wine")
REASON = "The window's renderer could not start (OpenGL 3 is needed)."


def box_windows(timeout):
    """The X windows shown with the launcher's title, which the box has: there may be more than
    the box (the launcher's own window, which it gives up on, can be seen a moment first)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Corvane$"],
                               capture_output=True, text=True, timeout=10).stdout.split()
        if found:
            return found
        time.sleep(0.2)
    return []


def describe_desktop(windows):
    """What the display shows, for a failure: the windows named Corvane, the focus, a picture."""
    def x(*args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True,
                              timeout=10).stdout.strip()
    print("  windows tried:", windows, "named Corvane now:", x("search", "--name", "^Corvane$"))
    focus = x("getwindowfocus")
    print("  focus:", focus, repr(x("getwindowname", focus)) if focus else "")
    picture = os.path.join(tempfile.gettempdir(), f"startup-error-box-{os.getpid()}.png")
    subprocess.run(["import", "-window", "root", picture], capture_output=True, timeout=30)
    print("  the display:", picture)


def main():
    launcher = sys.argv[1]
    with tempfile.TemporaryDirectory() as install:
        # An installation directory of its own, without configuration: nothing else runs.
        shutil.copy2(launcher, os.path.join(install, "CorvaneLauncher.exe"))
        env = dict(os.environ, LIBGL_ALWAYS_SOFTWARE="1", MESA_GL_VERSION_OVERRIDE="2.1")
        process = subprocess.Popen([WINE, os.path.join(install, "CorvaneLauncher.exe")], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            windows = box_windows(60)
            if not windows:
                print("FAIL no error box appeared")
                return 1
            if process.poll() is not None:
                print("FAIL the launcher ended before its box was closed")
                return 1
            # The box's default button is OK; each window with the box's title is given the
            # focus and the key pressed, again until the box has closed. The key goes to
            # whichever window has the focus then: Wine may hand the focus on to a window of
            # its own for the box, which xdotool's --sync would wait for in vain.
            deadline = time.time() + 150
            while process.poll() is None and time.time() < deadline:
                windows = box_windows(10) or windows
                for window in windows:
                    for command in (["windowfocus", window], ["key", "Return"]):
                        try:
                            subprocess.run(["xdotool"] + command, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL, timeout=10)
                        except subprocess.TimeoutExpired:
                            pass
                        time.sleep(0.3)
                try:
                    process.wait(1)
                except subprocess.TimeoutExpired:
                    pass
            if process.poll() is None:
                print("FAIL the box did not close, or the launcher did not end after it")
                describe_desktop(windows)
                return 1
            code = process.returncode
            error = process.stderr.read()
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
    failures = []
    if code != 1:
        failures.append(f"exit code {code}, not 1")
    if "Error: " + REASON not in error:
        failures.append(f"standard error does not say why: {error!r}")
    for failure in failures:
        print("FAIL " + failure)
    print("startup error box: " + ("passed" if not failures else "FAILED"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
