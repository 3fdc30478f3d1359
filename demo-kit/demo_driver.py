#!/usr/bin/python3
"""Runs the launcher's whole job against the demo environment.

With a display the launcher runs in the foreground until it exits. Without one it runs under
a private Xvfb and a private session bus with a tray: screenshots go to the demo home's
"shots" folder every quarter second, the run ends once the newer client's window is up and the
launcher has withdrawn to the tray, and the moments worth seeing are copied to build/demo/
(see `pick_screenshots`). Everything started here is stopped at the end, unless --keep leaves
the services running.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import private_network

KIT = Path(__file__).resolve().parent
GUI_ENV = {"LIBGL_ALWAYS_SOFTWARE": "1", "GALLIUM_DRIVER": "llvmpipe", "NO_AT_BRIDGE": "1",
           "GSETTINGS_BACKEND": "memory"}


def log(message):
    print(f"[demo] {message}", flush=True)


def stop_process(process):
    """Asks a started program to end, and ends it when it has not within 5 seconds."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def end_with_parent():
    """In a child: be sent SIGTERM when the process that started it dies, so that a killed
    run (a test runner's time-out, say) leaves no server holding the demo's ports."""
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class DemoEnv:
    """The demo environment's process (demo-kit/env/demo_env.py)."""

    def __init__(self, build, home, update_service=True, outlive_us=False, programs=None):
        cmd = ["/usr/bin/python3", str(KIT / "env/demo_env.py"), "--build", str(build),
               "--home", str(home)]
        if not update_service:
            cmd.append("--no-update-service")
        if programs:
            cmd += ["--programs", str(programs)]
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True,
                                        preexec_fn=None if outlive_us else end_with_parent,
                                        start_new_session=outlive_us)
        line = self.process.stdout.readline().strip()
        if not line.startswith("ready "):
            self.process.wait(10)
            raise RuntimeError("the demo environment did not start")
        self.state = json.loads(Path(line[len("ready "):]).read_text())

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class VirtualDisplay:
    """A private Xvfb on a display number it picks itself."""

    def __init__(self, size="1280x1024x24"):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=end_with_parent)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", str(path)],
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return Path(path).exists()

    def stop(self):
        stop_process(self.process)


class SessionBus:
    """A private desktop session bus with a notification area's watcher on it, so that the
    launcher has a tray to withdraw to (without one it minimizes instead)."""

    WATCHER = "/usr/libexec/ayatana-indicator-application/ayatana-indicator-application-service"
    WATCHER_NAME = "org.kde.StatusNotifierWatcher"

    def __init__(self):
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            preexec_fn=end_with_parent)
        self.address = self.daemon.stdout.readline().strip()
        if not self.address:
            self.daemon.kill()
            raise RuntimeError("dbus-daemon did not start")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self.watcher = subprocess.Popen([self.WATCHER], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=end_with_parent)
        deadline = time.time() + 20
        while time.time() < deadline and not self._watcher_ready(env):
            time.sleep(0.1)

    def _watcher_ready(self, env):
        out = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                              "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                              self.WATCHER_NAME], env=env, capture_output=True, text=True)
        return "true" in out.stdout

    def stop(self):
        for process in (self.watcher, self.daemon):
            stop_process(process)


class WinePrefix:
    """A Wine prefix of the demo's own, with one Wine server for the run, in which the machine
    has the client's runtime (as its registry says)."""

    # Wine with a fixed address layout (scripts/run-wine says why).
    WINE = str(Path(__file__).resolve().parent.parent / "scripts/run-wine")
    RUNTIME_KEY = r"HKLM\SOFTWARE\Microsoft\NET Framework Setup\NDP\v1.1.4322"

    def __init__(self, path, display, programs=None):
        # Wine's desktop process starts with the prefix and keeps the display it found then.
        # With the Windows build (programs), the prefix is waited for until it is ready, its
        # notification area included: on a busy machine a launcher started before it would
        # find no tray to withdraw to.
        self.path = path
        self.env = dict(os.environ, WINEPREFIX=str(path), WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", DISPLAY=display)
        if path.exists():
            subprocess.run([str(KIT.parent / "scripts/wine-prefix-end"), str(path)],
                           stdin=subprocess.DEVNULL)
            shutil.rmtree(path)
        path.mkdir(parents=True)
        subprocess.run(["wineserver", "-p"], env=self.env, check=True)
        subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        subprocess.run([self.WINE, "wineboot"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for value in ("Install", "SP"):
            subprocess.run([self.WINE, "reg", "add", self.RUNTIME_KEY, "/v", value, "/t",
                            "REG_DWORD", "/d", "1", "/f"], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        if programs:
            probe = Path(programs) / "tests/windows/corvane_wine_prefix_probe.exe"
            subprocess.run([str(KIT.parent / "scripts/wine-prefix-ready"), "--tray", str(probe)],
                           env=self.env, stdin=subprocess.DEVNULL, check=True)

    @staticmethod
    def windows_path(path):
        """The path as the Windows programs see it: Wine's drive Z: is the root folder."""
        return "Z:" + str(path).replace("/", "\\")

    def stop(self):
        # The server and every program of the prefix: one left over would hold the run's
        # output open.
        subprocess.run([str(KIT.parent / "scripts/wine-prefix-end"), str(self.path)],
                       stdin=subprocess.DEVNULL)


def launcher_environment(state, display=None):
    env = dict(os.environ)
    env.update(state["env"])
    env.update(GUI_ENV)
    if display:
        env["DISPLAY"] = display
    return env


def windows_launcher_environment(state, wine, display=None):
    """The Windows launcher's environment: the Wine prefix, and the demo CA as a Windows path."""
    env = dict(wine.env)
    env.update(GUI_ENV)
    env["SSL_CERT_FILE"] = WinePrefix.windows_path(state["ca_cert"])
    if display:
        env["DISPLAY"] = display
    return env


def start_launcher(state, env, args=(), wine=None):
    launcher = Path(state["install_dir"]) / "CorvaneLauncher.exe"
    command = [WinePrefix.WINE, WinePrefix.windows_path(launcher)] if wine else [str(launcher)]
    return subprocess.Popen([*command, *args], env=env, cwd=state["home"],
                            preexec_fn=end_with_parent)


def client_processes(install_dir, wine=None):
    """(pid, argument list) of every process running the installation's client. Under Wine the
    process runs Wine's loader, and its argument list starts with the Windows program's path."""
    target = (Path(install_dir) / "CorvaneClient.exe").resolve()
    windows_target = WinePrefix.windows_path(target).lower()
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            exe = Path(os.readlink(entry / "exe"))
            args = [a.decode(errors="replace")
                    for a in (entry / "cmdline").read_bytes().split(b"\0")[:-1]]
        except OSError:
            continue
        if not wine and exe == target:
            found.append((int(entry.name), args[1:]))
        elif wine and args and args[0].lower() == windows_target:
            # Wine pads the argument area it rewrote with empty strings.
            while args and not args[-1]:
                args.pop()
            found.append((int(entry.name), args[1:]))
    return found


def visible_window_titles(display):
    """Titles of the mapped top-level windows of a display."""
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-children"],
                         capture_output=True, text=True).stdout
    titles = []
    for line in out.splitlines():
        line = line.strip()
        if not line.startswith("0x") or '"' not in line:
            continue
        window, title = line.split()[0], line.split('"')[1]
        info = subprocess.run(["xwininfo", "-display", display, "-id", window],
                              capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            titles.append(title)
    return titles


def is_launcher_title(title):
    """"Corvane", or "Corvane (customer)"."""
    return title == "Corvane" or title.startswith("Corvane (")


def is_client_title(title):
    """The demo client's window: "Corvane" and its version."""
    return title.startswith("Corvane ") and title[len("Corvane "):][:1].isdigit()


def ocr(path):
    """The text of the launcher window's area of a screenshot (it sits at the top left)."""
    return ocr_region(path, "760x480+0+0")


def ocr_region(path, geometry):
    """The text tesseract reads off part of a screenshot, scaled up for small fonts."""
    if not shutil.which("tesseract"):
        return ""
    scaled = Path(path).with_suffix(".ocr.png")
    subprocess.run(["convert", str(path), "-crop", geometry, "-resize", "300%", str(scaled)],
                   check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    text = subprocess.run(["tesseract", str(scaled), "-"], capture_output=True, text=True).stdout
    scaled.unlink(missing_ok=True)
    return " ".join(text.split())


def run_headless(state, shots, args=(), seconds=200, wine_prefix=None, programs=None):
    """Runs the launcher until the client is up and the launcher hidden; returns a record.
    With a Wine prefix folder the Windows launcher runs in it, with Wine's own notification
    area to withdraw to; programs is the Windows build, whose probe tells when the prefix is
    ready. It ends as soon as the launcher has settled; `seconds` is only the bound for one that
    never does, generous because on a busy machine Wine starts each program slowly."""
    shots.mkdir(parents=True, exist_ok=True)
    display = VirtualDisplay()
    bus = None if wine_prefix else SessionBus()
    wine = None
    launcher = None
    record = {"shots": [], "client": [], "launcher_exit": None, "hidden": False}
    try:
        if wine_prefix:
            log("making the Wine prefix")
            wine = WinePrefix(wine_prefix, display.display, programs)
            env = windows_launcher_environment(state, wine, display.display)
        else:
            env = launcher_environment(state, display.display)
            env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        launcher = start_launcher(state, env, args, wine)
        deadline, settled_at = time.time() + seconds, None
        while time.time() < deadline:
            shot = shots / f"{len(record['shots']):03d}.png"
            if display.screenshot(shot):
                record["shots"].append(shot)
            if launcher.poll() is not None:
                record["launcher_exit"] = launcher.returncode
                break
            record["client"] = client_processes(state["install_dir"], wine)
            titles = visible_window_titles(display.display)
            record["hidden"] = not any(is_launcher_title(t) for t in titles)
            if record["client"] and record["hidden"] and any(is_client_title(t) for t in titles):
                settled_at = settled_at or time.time()
                if time.time() - settled_at > 1.5:
                    break
            time.sleep(0.25)
        final = shots / "final.png"
        if display.screenshot(final):
            record["shots"].append(final)
    finally:
        for pid, _ in client_processes(state["install_dir"], wine):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        if launcher:
            stop_process(launcher)
        if wine:
            wine.stop()
        if bus:
            bus.stop()
        display.stop()
    return record


def pick_screenshots(record, out_dir, wanted=("Checking for updates", "Updating Corvane"),
                     prefix="demo"):
    """Copies the first shot whose text shows one of `wanted` and the final shot to out_dir."""
    picked = {}
    for shot in record["shots"][:-1]:
        text = ocr(shot)
        if any(w in text for w in wanted):
            picked["updating"] = out_dir / f"{prefix}-1-updating.png"
            shutil.copy2(shot, picked["updating"])
            picked["updating_text"] = text
            break
    if record["shots"]:
        picked["client"] = out_dir / f"{prefix}-2-client.png"
        shutil.copy2(record["shots"][-1], picked["client"])
    return picked


def first_time_setup(build, out_dir):
    """The launcher on a machine without an installation: its First-Time Setup form."""
    home = out_dir / "first-time"
    if home.exists():
        shutil.rmtree(home)
    (home / "runtime").mkdir(parents=True, mode=0o700)
    state = {"home": str(home), "env": {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
                                        "XDG_RUNTIME_DIR": str(home / "runtime")}}
    launcher = str(build / "src/corvane-launcher")
    if os.environ.get("DISPLAY"):
        subprocess.run([launcher], env=launcher_environment(state), cwd=home)
        return
    display = VirtualDisplay()
    try:
        process = subprocess.Popen([launcher], env=launcher_environment(state, display.display),
                                   cwd=home)
        time.sleep(4)
        shot = out_dir / "demo-first-time-setup.png"
        display.screenshot(shot)
        process.terminate()
        process.wait(5)
        log(f"screenshot of the First-Time Setup: {shot}")
    finally:
        display.stop()


def screens(build, out_dir):
    """One screenshot per screen into out_dir/screens: the First-Time Setup of the real launcher
    on a machine without an installation, then every screen and dialog drawn by the window's
    own drawing code from prepared states (corvane-screens), for the states a demo run does not
    reach in reasonable time (a long failure, pending updates, the dialogs)."""
    folder = out_dir / "screens"
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir(parents=True)
    home = folder / "home"
    (home / "runtime").mkdir(parents=True, mode=0o700)
    state = {"home": str(home), "env": {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
                                        "XDG_RUNTIME_DIR": str(home / "runtime"),
                                        "CORVANE_UI_RECORD": str(home / "drawn")}}
    display = VirtualDisplay()
    try:
        env = launcher_environment(state, display.display)
        process = subprocess.Popen([str(build / "src/corvane-launcher")], env=env, cwd=home)
        deadline = time.time() + 20
        while time.time() < deadline and not (home / "drawn").exists():
            time.sleep(0.1)
        time.sleep(1.5)  # the news and the first server probes arrive
        shot = folder / "00-launcher-first-time-setup.png"
        subprocess.run(["import", "-display", display.display, "-window", "root", "-crop",
                        "760x480+0+0", "+repage", str(shot)], check=False)
        process.terminate()
        process.wait(5)
        log(f"screenshot of the real launcher's First-Time Setup: {shot}")
        out = subprocess.run([str(build / "demo-kit/screens/corvane-screens"), str(folder)],
                             env=env, capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError("corvane-screens failed: " + out.stderr)
        for line in out.stdout.split():
            log(f"screenshot: {line}")
    finally:
        display.stop()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(folder / "installation", ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", type=Path, default=Path("build"))
    parser.add_argument("--first-time", action="store_true",
                        help="only show the launcher on a machine without an installation")
    parser.add_argument("--screens", action="store_true",
                        help="write one screenshot per screen and dialog into build/demo/screens")
    parser.add_argument("--keep", action="store_true", help="leave the services running")
    parser.add_argument("--no-update-service", action="store_true",
                        help="leave the update service stopped: the launcher uses the HTTPS backup")
    parser.add_argument("--windows", type=Path, metavar="BUILD",
                        help="run the Windows launcher of that build (and its clients) under Wine")
    parser.add_argument("launcher_args", nargs="*")
    args = parser.parse_args()
    build = args.build.resolve()
    out_dir = build / "demo"
    home = out_dir / "home"
    out_dir.mkdir(parents=True, exist_ok=True)
    if args.first_time:
        first_time_setup(build, out_dir)
        return
    if args.screens:
        screens(build, out_dir)
        return

    # The demo's fixed ports, private to this run where it can be (as root), else checked
    # first. Services left running, or a launcher on the user's own display, stay on the
    # machine's network, where the user's programs (the browser the links open) reach them.
    private_network.isolate_or_check(private=not args.keep and not os.environ.get("DISPLAY"))
    windows = args.windows.resolve() if args.windows else None
    if windows:
        home = out_dir / "windows-home"
    env = DemoEnv(build, home, update_service=not args.no_update_service, outlive_us=args.keep,
                  programs=windows)
    wine = None
    try:
        state = env.state
        log(f"demo home {state['home']}, installation {state['install_dir']}")
        if os.environ.get("DISPLAY"):
            if windows:
                wine = WinePrefix(out_dir / "windows-wine-prefix", os.environ["DISPLAY"], windows)
                launcher_env = windows_launcher_environment(state, wine)
            else:
                launcher_env = launcher_environment(state)
            launcher = start_launcher(state, launcher_env, args.launcher_args, wine)
            launcher.wait()
        else:
            record = run_headless(state, home / "shots", args.launcher_args,
                                  wine_prefix=out_dir / "windows-wine-prefix" if windows else None,
                                  programs=windows)
            picked = pick_screenshots(record, out_dir, prefix="windows-demo" if windows else "demo")
            if "updating" in picked:
                log(f"screenshot while updating: {picked['updating']}")
            if "client" in picked:
                log(f"screenshot with the client running: {picked['client']}")
            log(f"all screenshots: {home / 'shots'}")
            if record["client"]:
                pid, client_args = record["client"][0]
                log(f"client started with: {' '.join(client_args)}")
            else:
                log("the client did not start")
        if args.keep:
            log("services left running; stop them with: kill %d" % env.process.pid)
            for line in services_summary(env.state):
                log(line)
            env.process.stdout.close()
            env = None
    finally:
        if wine:
            wine.stop()
        if env:
            env.stop()


def services_summary(state):
    lines = [f"HTTPS (manifest, runtime package, feed, pages): https://localhost:{state['https_port']}/",
             f"fallback feed: http://localhost:{state['feed_port']}/feed"]
    if "update_tls_port" in state:
        lines.append(f"update service: gtcp://localhost:{state['update_tls_port']}/AutoUpdate.rem "
                     f"(TLS), tcp://localhost:{state['update_tcp_port']}/AutoUpdate.rem (plain)")
    if "smtp_port" in state:
        lines.append(f"mail relay: localhost:{state['smtp_port']} (STARTTLS), kept in {state['mail_dir']}")
    lines.append(f"trust the demo CA with SSL_CERT_FILE={state['ca_cert']}")
    lines.append("run the launcher there with: " + " ".join(f"{k}={v}" for k, v in state["env"].items())
                 + f" {state['install_dir']}/CorvaneLauncher.exe")
    return lines


if __name__ == "__main__":
    main()
