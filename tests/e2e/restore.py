#!/usr/bin/python3
"""End to end: the real launcher updates its installation, through the update service and its
helper or through the HTTPS backup, to a client that exits with 1 at once (for the legacy
"Corvane.exe" too). The previous client must be back, byte for byte, and running, the status
line must say why; "Restart & Update" tries the update again, and a launch within 24 hours of
the restore does not while the same update is on offer, but takes a fixed one at once."""

import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import e2e_support  # noqa: E402  (also puts demo-kit on the path)
import demo_driver  # noqa: E402
import private_network  # noqa: E402

RESTORED = "The update could not be started, so the previous version was restored."
HELD_BACK = "The last update could not be started and was undone"
# The files the launcher itself writes into the installation on every run.
LAUNCHER_WRITES = {"CorvaneClient.exe.config", "CorvaneUpdater.exe", "Corvane.exe.guid",
                   "_AutoUpdateCache.dat", ".corvane_restored", ".corvane_manifest_version",
                   ".corvane_held_offer"}


def drawn(record):
    """(items: id -> (x, y, w, h), texts) of the launcher's last drawn frame."""
    items, texts = {}, []
    for fields in e2e_support.draw_record(record):
        if fields[0] == "text" and len(fields) > 1:
            texts.append(e2e_support.unescape(fields[1]))
        elif len(fields) >= 5:
            try:
                items.setdefault(fields[0], tuple(float(v) for v in fields[1:5]))
            except ValueError:
                pass
    return items, texts


def snapshot(install):
    """name -> bytes of the installation's root files, besides those the launcher writes."""
    return {p.name: p.read_bytes() for p in install.iterdir()
            if p.is_file() and p.name not in LAUNCHER_WRITES}


def processes_of(program):
    """Processes running the program, natively or (its Windows path first in the argument
    list) under Wine."""
    target = program.resolve()
    windows_target = demo_driver.WinePrefix.windows_path(target).lower()
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                exe = Path(os.readlink(entry / "exe"))
                args = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if exe == target or args[0].decode(errors="replace").lower() == windows_target:
                found.append(int(entry.name))
    return found


def end_all(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass


class Launcher:
    """One launcher run under a private display and session bus, with its draw record."""

    def __init__(self, state, home, name, windows=None):
        self.display = demo_driver.VirtualDisplay()
        self.record = home / f"drawn-{name}"
        self.record.unlink(missing_ok=True)
        self.shots = home / "shots"
        self.shots.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.bus = self.wine = None
        if windows:
            self.wine = demo_driver.WinePrefix(home / "wine-prefix", self.display.display, windows)
            env = demo_driver.windows_launcher_environment(state, self.wine, self.display.display)
            env["CORVANE_UI_RECORD"] = demo_driver.WinePrefix.windows_path(self.record)
        else:
            self.bus = demo_driver.SessionBus()
            env = demo_driver.launcher_environment(state, self.display.display)
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
            env["CORVANE_UI_RECORD"] = str(self.record)
        self.seen = set()
        self.hidden_since = None
        self.env = env
        self.state = state
        self.process = demo_driver.start_launcher(state, env, wine=self.wine)

    def start_second(self):
        """A second start of the launcher, which hands over to this one and ends."""
        second = demo_driver.start_launcher(self.state, self.env, wine=self.wine)
        second.wait(60)

    def wait_for(self, condition, seconds=None):
        """Polls the drawn frame until condition(items, texts) holds; every text drawn on the
        way is kept in self.seen."""
        # Under Wine every program starts more slowly.
        deadline = time.time() + (seconds or 90) * (2 if self.wine else 1)
        while time.time() < deadline and self.process.poll() is None:
            if self.wine:
                # As the other runs under Wine do: a look at the screen now and then keeps
                # Wine's X11 side of the programs moving.
                self.display.screenshot(self.shots / f"{self.name}-now.png")
            items, texts = drawn(self.record)
            self.seen.update(texts)
            if condition(items, texts):
                return items, texts
            time.sleep(0.1)
        return None

    def hidden(self):
        titles = demo_driver.visible_window_titles(self.display.display)
        return not any(demo_driver.is_launcher_title(t) for t in titles)

    def stays_hidden(self, seconds):
        """True once the window has been hidden for the given time without a break: a window
        not mapped yet looks hidden too, and shows (and then withdraws) within it."""
        if not self.hidden():
            self.hidden_since = None
            return False
        now = time.time()
        if self.hidden_since is None:
            self.hidden_since = now
        return now - self.hidden_since >= seconds * (2 if self.wine else 1)

    def click(self, item):
        """Clicks the middle of a drawn item of the launcher's window, wherever it sits."""
        x, y, w, h = item
        env = dict(os.environ, DISPLAY=self.display.display)
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", r"^Corvane($| \()"],
                               env=env, capture_output=True, text=True).stdout.split()
        where = ["--window", found[0]] if found else []
        subprocess.run(["xdotool", "mousemove", "--sync", *where, str(int(x + w / 2)),
                        str(int(y + h / 2)), "click", "1"], env=env, check=False)

    def screenshot(self, label):
        self.display.screenshot(self.shots / f"{self.name}-{label}.png")

    def stop(self):
        demo_driver.stop_process(self.process)
        if self.bus:
            self.bus.stop()
        if self.wine:
            self.wine.stop()
        self.display.stop()


def main():
    args = e2e_support.arguments(__doc__, ("update-service", "https-backup", "legacy"))
    private_network.isolate_or_check()
    build = args.build.resolve()
    windows = args.windows.resolve() if args.windows else None
    home = (windows or build) / "e2e" / f"restore-{args.scenario}"
    broken_client = ((windows or build) / "demo-kit/client/broken/CorvaneClient.exe").read_bytes()
    if home.exists():
        shutil.rmtree(home)
    check = e2e_support.Checks(f"end to end restore {args.scenario}")

    env = demo_driver.DemoEnv(build, home, update_service=args.scenario != "https-backup",
                              programs=windows)
    launcher = None
    try:
        state = env.state
        install, service_root = Path(state["install_dir"]), Path(state["service_root"])
        client_name = "Corvane.exe" if args.scenario == "legacy" else "CorvaneClient.exe"
        client = install / client_name
        updates = Path(state["home"]) / "www/download/updates"
        # The working newer client the demo serves, published again after the broken one.
        fixed_client = (updates / "files/CorvaneClient.exe" if args.scenario == "https-backup"
                        else service_root / "CorvaneClient.exe").read_bytes()
        if args.scenario == "legacy":
            # An older installation: the client under its old name, and a service offering a
            # new one under that name.
            (install / "CorvaneClient.exe").rename(client)
            (service_root / "CorvaneClient.exe").unlink()

        def publish(program, version):
            """The service, or the manifest, offers this client program."""
            if args.scenario == "https-backup":
                (updates / "files/CorvaneClient.exe").write_bytes(program)
                manifest_file = updates / "manifest.json"
                manifest = json.loads(manifest_file.read_text())
                manifest.pop("expires", None)
                manifest["version"] = version
                manifest["files"] = [{"path": "CorvaneClient.exe",
                                      "sha256": hashlib.sha256(program).hexdigest(),
                                      "size": len(program)}]
                manifest_file.write_text(json.dumps(manifest, indent=2))
                subprocess.run([build / "tools/sign_manifest/corvane-sign-manifest",
                                "--expires-in", "7", build / "generated/demo-manifest-key.pem",
                                manifest_file], check=True)
            else:
                (service_root / client_name).write_bytes(program)
                (service_root / client_name).chmod(0o755)

        publish(broken_client, "2.0.1")
        before = snapshot(install)

        # 1. The update arrives, its client exits with 1: the previous one is back and runs.
        launcher = Launcher(state, home, "update", windows)
        shown = launcher.wait_for(
            lambda items, texts: RESTORED in texts and "button:Restart & Update" in items)
        check(shown is not None, "the status line says the previous version was restored")
        if shown:
            detail = f"{client_name} exited before it was ready (exit code: 1)."
            check(detail in shown[1], f"the detail names the new client's failure: {detail}")
        time.sleep(1)
        check(bool(processes_of(client)), "the previous client runs")
        check(not launcher.hidden(), "the window stays up to say so")
        check(snapshot(install) == before, "the installation's files are byte for byte as before")
        check(not (install / ".previous").exists(), "nothing is left kept")
        # The client's window sits over the launcher's where there is no window manager.
        end_all(processes_of(client))
        time.sleep(1)
        launcher.screenshot("restored")
        if args.scenario != "https-backup":
            check(not (install / "Corvane.Resources.dll").exists(),
                  "the file the update added is gone again")
        restored_at = (install / ".corvane_restored").read_text().strip() \
            if (install / ".corvane_restored").exists() else ""
        check(bool(restored_at), "the restore is recorded")

        # 2. "Restart & Update" tries the update again at once (and restores again).
        if shown and "button:Restart & Update" in shown[0]:
            time.sleep(1.1)  # a restore recorded in a later second
            launcher.click(shown[0]["button:Restart & Update"])
            again = launcher.wait_for(
                lambda items, texts: RESTORED in texts and "button:Restart & Update" in items
                and (install / ".corvane_restored").exists()
                and (install / ".corvane_restored").read_text().strip() != restored_at)
            # Only a new update can end in a new restore.
            check(again is not None, "Restart & Update fetched the update again and restored anew")
            check(snapshot(install) == before, "and put the files back once more")
        else:
            check(False, "the restored screen offers Restart & Update")
        launcher.stop()
        end_all(processes_of(client))

        # 3. A launch within 24 hours starts the restored client without updating.
        launcher = Launcher(state, home, "held", windows)
        up = launcher.wait_for(
            lambda items, texts: bool(processes_of(client)) and launcher.stays_hidden(5),
            seconds=60)
        check(up is not None, "the next launch starts the client and withdraws to the tray")
        # A second start brings the first one's window back, with its status line.
        launcher.start_second()
        said = launcher.wait_for(lambda items, texts: any(HELD_BACK in t for t in texts),
                                 seconds=30)
        launcher.screenshot("held")
        check(said is not None or any(HELD_BACK in t for t in launcher.seen),
              "its status line says it did not update")
        check(not any(t.startswith(("Updating Corvane", "Downloading updates"))
                      for t in launcher.seen), "it did not update")
        check(snapshot(install) == before, "the files are still the previous ones")
        launcher.stop()
        end_all(processes_of(client))

        # 4. A fixed release is published: the next launch, still within the 24 hours, takes
        # it at once and starts it.
        publish(fixed_client, "2.0.2")
        launcher = Launcher(state, home, "fixed", windows)
        up = launcher.wait_for(
            lambda items, texts: bool(processes_of(client)) and launcher.hidden()
            and client.read_bytes() == fixed_client, seconds=90)
        launcher.screenshot("fixed")
        check(up is not None, "with a fixed release on offer the next launch updates to it, "
                              "starts it and withdraws to the tray")
        check(client.read_bytes() == fixed_client, "the installed client is the fixed one")
        if args.scenario != "https-backup":
            # The backup's one small file comes too fast to be drawn.
            check(any(t.startswith("Updating Corvane") for t in launcher.seen),
                  "the helper updated at once")
        check(not (install / ".corvane_restored").exists()
              and not (install / ".corvane_held_offer").exists(), "the hold is over")
        check(not (install / ".previous").exists(), "nothing is left kept")
    finally:
        if launcher:
            launcher.stop()
        end_all(processes_of(Path(env.state["install_dir"]) / "CorvaneClient.exe")
                + processes_of(Path(env.state["install_dir"]) / "Corvane.exe"))
        env.stop()
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
