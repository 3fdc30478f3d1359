#!/usr/bin/python3
"""Kill -9 at random during updates, and idle connections against the service (a script, not
a test; loopback only, bounded in count and time).

1. The helper killed: an installation with the older client and older copies of the service's
   files; CorvaneUpdater.exe -update started in it and killed with SIGKILL at a random moment
   of its run; then the launcher runs normally and must end with the service's files byte for
   byte and the client started. N times.
2. The launcher killed: the same, with the launcher started and killed during its update (a
   helper it started runs on and is waited for); then a normal launcher run as above.
3. A broken update: the service offers a client that exits with 1 at once. The launcher or
   the helper it started is killed with SIGKILL at a random moment of the update, the new
   client's start and the restore; then a normal launcher start must end with the previous
   client started, every file of the installation as before it (none torn, none of the update's
   left), and nothing kept. N times.
4. 200 idle connections (from 127.0.0.2, one client, renewed when the service closes them)
   while 10 helpers in installations of their own update at once (from 127.0.0.1): every helper
   must end with exit code 0 and the service's files.

The launcher runs under a private Xvfb. Its backup is the build's fixed HTTPS port, so the run
holds the fixed-port lock the end-to-end tests take: nothing answers there, and a run that
does not end with the update service's files fails.

usage: bench/reliability.py [BUILD_DIR] [--helper-kills N] [--launcher-kills N]
                            [--restore-kills N] [--idle N] [--helpers N] [--seed N]
                            [--max-minutes M]
"""
import argparse
import fcntl
import filecmp
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "demo-kit"))
from service_process import make_install, start_service  # noqa: E402
import demo_driver  # noqa: E402

TOKEN = "vexa"
LOCK = "/tmp/corvane-fixed-ports.lock"
# The service's files besides the newer client: replaced ones (the installation has older
# copies) and a new one.
SERVED = {"Corvane.Resources.dll": 24 << 20, "maps.eas": 6 << 20, "words.dic": 3000}
REPLACED = ("Corvane.Resources.dll", "maps.eas")
TWO_DAYS = 2 * 24 * 3600
BROKEN_CLIENT = b"#!/bin/sh\nexit 1\n"
# What an update keeps and what records a restore: none of it may outlive a trial.
KEEPING = (".previous", ".previous.discarded", ".corvane_restored", ".corvane_held_offer")


def pattern(size, seed):
    rng = random.Random(seed)
    block = rng.randbytes(1 << 16)
    return (block * (size // len(block) + 1))[:size]


class Setup:
    """The service, one installation for the kill trials, and the launcher's environment."""

    def __init__(self, build, work, display, broken=False):
        self.build, self.work = build, work
        work.mkdir(parents=True, exist_ok=True)
        self.served = work / "served"
        self.served.mkdir()
        if broken:
            (self.served / "CorvaneClient.exe").write_bytes(BROKEN_CLIENT)
            (self.served / "CorvaneClient.exe").chmod(0o755)
        else:
            shutil.copy2(build / "demo-kit/client/v2/CorvaneClient.exe", self.served / "CorvaneClient.exe")
        for i, (name, size) in enumerate(SERVED.items()):
            (self.served / name).write_bytes(pattern(size, i))
        tokens = work / "tokens"
        tokens.write_text(TOKEN + "\n")
        tokens.chmod(0o600)
        self.service, self.port = start_service(
            str(build / "helper/service/corvane-update-service"), str(self.served), "--token-file", str(tokens))

        self.home = work / "home"
        self.install = self.home / "Corvane"
        self.install.mkdir(parents=True)
        runtime = self.home / "runtime"
        runtime.mkdir(mode=0o700)
        registry = self.home / "config/corvane/registry"
        registry.mkdir(parents=True)
        (registry / "HKEY_LOCAL_MACHINE.reg").write_text(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322]\r\n"
            "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n\r\n")
        shutil.copy2(build / "src/corvane-launcher", self.install / "CorvaneLauncher.exe")
        subprocess.run([str(build / "demo-kit/env/corvane-demo-setup"), str(self.install),
                        "tcp://127.0.0.1:%d/AutoUpdate.rem" % self.port, TOKEN], check=True)
        self.env = dict(os.environ)
        self.env.update(demo_driver.GUI_ENV)
        self.env.update({"HOME": str(self.home), "XDG_CONFIG_HOME": str(self.home / "config"),
                         "XDG_RUNTIME_DIR": str(runtime), "DISPLAY": display})

    def reset(self):
        """The installation before an update: the older client, older copies, no cache."""
        shutil.copy2(self.build / "demo-kit/client/v1/CorvaneClient.exe", self.install / "CorvaneClient.exe")
        for i, name in enumerate(SERVED):
            target = self.install / name
            if name in REPLACED:
                target.write_bytes(pattern(SERVED[name] // 2, 100 + i))
                old = time.time() - TWO_DAYS
                os.utime(target, (old, old))
            else:
                target.unlink(missing_ok=True)
        (self.install / "_AutoUpdateCache.dat").unlink(missing_ok=True)
        for name in KEEPING:
            path = self.install / name
            if path.is_dir():
                shutil.rmtree(path)
            else:
                path.unlink(missing_ok=True)

    def old_bytes(self, name):
        if name == "CorvaneClient.exe":
            return (self.build / "demo-kit/client/v1/CorvaneClient.exe").read_bytes()
        return pattern(SERVED[name] // 2, 100 + list(SERVED).index(name))

    def torn(self):
        """Files that are neither as before the update nor as the service sends them."""
        return [name for name in ["CorvaneClient.exe", *REPLACED]
                if (self.install / name).read_bytes() not in (self.old_bytes(name),
                                                              (self.served / name).read_bytes())]

    def not_as_before(self):
        """Names of files that are not as before the update (or that the update added)."""
        wrong = [name for name in ["CorvaneClient.exe", *REPLACED]
                 if not (self.install / name).is_file()
                 or (self.install / name).read_bytes() != self.old_bytes(name)]
        wrong += [name for name in SERVED if name not in REPLACED and (self.install / name).exists()]
        return wrong

    def differing(self):
        """Names of the service's files the installation does not hold byte for byte."""
        wrong = []
        for name in ["CorvaneClient.exe", *SERVED]:
            mine = self.install / name
            if not mine.is_file() or not filecmp.cmp(mine, self.served / name, shallow=False):
                wrong.append(name)
        return wrong

    def processes_of(self, exe_name):
        target = (self.install / exe_name).resolve()
        pids = []
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    if Path(os.readlink(entry / "exe")) == target:
                        pids.append(int(entry.name))
                except OSError:
                    pass
        return pids

    def wait_gone(self, exe_name, seconds):
        deadline = time.time() + seconds
        while time.time() < deadline:
            if not self.processes_of(exe_name):
                return True
            time.sleep(0.05)
        return False

    def end_clients(self):
        for pid in self.processes_of("CorvaneClient.exe"):
            try:
                os.kill(pid, signal.SIGTERM)
            except OSError:
                pass
        if not self.wait_gone("CorvaneClient.exe", 10):
            for pid in self.processes_of("CorvaneClient.exe"):
                os.kill(pid, signal.SIGKILL)

    def start_launcher(self):
        return subprocess.Popen([str(self.install / "CorvaneLauncher.exe")], env=self.env, cwd=self.home,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=demo_driver.end_with_parent)

    def normal_launch(self, seconds=90):
        """A launcher run to its end: (client started, files that differ, seconds)."""
        t0 = time.time()
        launcher = self.start_launcher()
        started = False
        try:
            deadline = t0 + seconds
            while time.time() < deadline and launcher.poll() is None:
                if self.processes_of("CorvaneClient.exe"):
                    started = True
                    break
                time.sleep(0.05)
        finally:
            elapsed = time.time() - t0
            demo_driver.stop_process(launcher)
            self.end_clients()
        return started, self.differing(), elapsed


def kill_trials(setup, rng, count, kind, window, deadline, log):
    """count trials of killing the helper or the launcher at a random moment within window."""
    held = 0
    for n in range(count):
        if time.time() > deadline:
            log("  out of time after %d %s trials" % (n, kind))
            return held, n
        setup.reset()
        at = rng.uniform(0, window)
        if kind == "helper":
            victim = subprocess.Popen([str(setup.install / "CorvaneUpdater.exe"), "-update"],
                                      cwd=setup.install, stdout=subprocess.DEVNULL)
        else:
            victim = setup.start_launcher()
        time.sleep(at)
        alive = victim.poll() is None
        if alive:
            victim.send_signal(signal.SIGKILL)
        victim.wait()
        orphans = len(setup.processes_of("CorvaneUpdater.exe")) if kind == "launcher" else 0
        setup.wait_gone("CorvaneUpdater.exe", 120)  # a helper the killed launcher started
        setup.end_clients()
        torn = [name for name in SERVED if (setup.install / name).exists() and name in REPLACED and
                (setup.install / name).read_bytes() not in (pattern(SERVED[name] // 2, 100 + list(SERVED).index(name)),
                                                            (setup.served / name).read_bytes())]
        started, wrong, elapsed = setup.normal_launch()
        ok = started and not wrong and not torn
        held += ok
        log("  %s %2d: killed at %.2f s%s%s; then a launch of %.1f s: client %s, %s%s" % (
            kind, n + 1, at, "" if alive else " (it had ended)", " (%d helper left running)" % orphans if orphans else "",
            elapsed, "started" if started else "NOT STARTED",
            "files as the service's" if not wrong else "DIFFERENT: " + ", ".join(wrong),
            "" if not torn else "; TORN after the kill: " + ", ".join(torn)))
    return held, count


def restore_trials(setup, rng, count, window, deadline, log):
    """count trials of a broken update whose launcher (even trials) or helper (odd ones) is
    killed at a random moment within window; each followed by a normal start that must end
    with the previous client started and the installation as before."""
    held = 0
    for n in range(count):
        if time.time() > deadline:
            log("  out of time after %d restore trials" % n)
            return held, n
        setup.reset()
        kind = "launcher" if n % 2 == 0 else "helper"
        at = rng.uniform(0, window)
        launcher = setup.start_launcher()
        if kind == "launcher":
            time.sleep(at)
            victim_alive = launcher.poll() is None
            if victim_alive:
                launcher.send_signal(signal.SIGKILL)
        else:
            # The helper of this launcher, killed at a moment of its run.
            t0 = time.time()
            while time.time() - t0 < 30 and not setup.processes_of("CorvaneUpdater.exe"):
                time.sleep(0.01)
            time.sleep(at * 0.5)
            pids = setup.processes_of("CorvaneUpdater.exe")
            victim_alive = bool(pids)
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    victim_alive = False
            # The launcher goes on (to the backup, which has nothing here, then its own end)
            # and is then ended the hard way too.
            time.sleep(rng.uniform(0, window / 2))
            if launcher.poll() is None:
                launcher.send_signal(signal.SIGKILL)
        launcher.wait()
        setup.wait_gone("CorvaneUpdater.exe", 120)
        setup.end_clients()
        torn = setup.torn()
        # The normal start: the previous client must come up, with the files as they were.
        t0 = time.time()
        follow = setup.start_launcher()
        started = False
        try:
            while time.time() - t0 < 90 and follow.poll() is None:
                if setup.processes_of("CorvaneClient.exe"):
                    started = True
                    break
                time.sleep(0.05)
            wrong = setup.not_as_before()
            kept = [name for name in (".previous", ".previous.discarded")
                    if (setup.install / name).exists()]
        finally:
            follow.terminate()
            try:
                follow.wait(5)
            except subprocess.TimeoutExpired:
                follow.kill()
                follow.wait()
            setup.end_clients()
        ok = started and not wrong and not torn and not kept
        held += ok
        log("  %s %2d: killed at %.2f s%s; then a start of %.1f s: client %s, %s%s%s" % (
            kind, n + 1, at, "" if victim_alive else " (it had ended)", time.time() - t0,
            "started" if started else "NOT STARTED",
            "files as before" if not wrong else "NOT AS BEFORE: " + ", ".join(wrong),
            "" if not torn else "; TORN after the kill: " + ", ".join(torn),
            "" if not kept else "; LEFT: " + ", ".join(kept)))
    return held, count


class IdleConnections:
    """count connections from 127.0.0.2 that send nothing (every other one the start of a
    request head); each one the service closes is opened again half a second later, until
    stop()."""

    def __init__(self, port, count):
        self.port, self.count = port, count
        self.opened = self.closed_by_service = self.refused = 0
        self.lifetimes = []
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.hold, args=(i,), daemon=True) for i in range(count)]
        for t in self.threads:
            t.start()

    def hold(self, i):
        while not self.stopping.is_set():
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", self.port))
                if i % 2:
                    s.sendall(b".NET\x01\x00\x00")
            except OSError:
                self.refused += 1
                time.sleep(0.5)
                continue
            self.opened += 1
            t0 = time.time()
            s.settimeout(0.2)
            while not self.stopping.is_set():
                try:
                    if s.recv(4096) == b"":
                        self.closed_by_service += 1
                        self.lifetimes.append(time.time() - t0)
                        break
                except socket.timeout:
                    continue
                except OSError:
                    self.closed_by_service += 1
                    self.lifetimes.append(time.time() - t0)
                    break
            s.close()
            time.sleep(0.5)  # then another in its place, as a client that keeps trying would

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join()


def idle_trial(setup, idle_count, helpers, log):
    idle = IdleConnections(setup.port, idle_count)
    time.sleep(1.0)  # let them all be open (and the service refuse the ones it turns away)
    helper = setup.build / "helper/updater/CorvaneUpdater.exe"
    installs = [make_install(str(setup.work / ("idle-%02d" % i)), str(helper), setup.port, TOKEN)
                for i in range(helpers)]
    t0 = time.time()
    procs = [subprocess.Popen([os.path.join(d, "CorvaneUpdater.exe"), "-update"], stdout=subprocess.PIPE)
             for d in installs]
    results = [(p.communicate(timeout=300)[0], p.returncode) for p in procs]
    elapsed = time.time() - t0
    # Long enough for the service to close the idle connections it holds.
    time.sleep(12)
    idle.stop()
    good = 0
    for install, (out, code) in zip(installs, results):
        same = all(filecmp.cmp(os.path.join(install, n), setup.served / n, shallow=False)
                   if os.path.exists(os.path.join(install, n)) else False
                   for n in ["CorvaneClient.exe", *SERVED])
        if code == 0 and same:
            good += 1
        else:
            log("  %s: exit %s, last line %r" % (os.path.basename(install), code, out.splitlines()[-1:]))
    lifetimes = sorted(idle.lifetimes)
    log("idle connections: %d kept up from 127.0.0.2 (%d opened in all, %d closed by the service, "
        "%d not connected); a closed one had lived %.1f s at the median, %.1f s at most"
        % (idle_count, idle.opened, idle.closed_by_service, idle.refused,
           lifetimes[len(lifetimes) // 2] if lifetimes else 0, lifetimes[-1] if lifetimes else 0))
    log("helpers meanwhile: %d of %d ended with exit code 0 and the service's files, in %.1f s"
        % (good, helpers, elapsed))
    return good == helpers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", type=Path, default=HERE.parent / "build")
    parser.add_argument("--helper-kills", type=int, default=30)
    parser.add_argument("--launcher-kills", type=int, default=30)
    parser.add_argument("--restore-kills", type=int, default=60)
    parser.add_argument("--idle", type=int, default=200)
    parser.add_argument("--helpers", type=int, default=10)
    parser.add_argument("--seed", type=int, default=4902)
    parser.add_argument("--max-minutes", type=float, default=40)
    args = parser.parse_args()
    build = args.build.resolve()
    for exe in ("src/corvane-launcher", "helper/updater/CorvaneUpdater.exe", "helper/service/corvane-update-service",
                "demo-kit/client/v1/CorvaneClient.exe", "demo-kit/env/corvane-demo-setup"):
        if not os.access(build / exe, os.X_OK):
            sys.exit("not built: " + str(build / exe))

    def log(line):
        print(line, flush=True)

    rng = random.Random(args.seed)
    deadline = time.time() + args.max_minutes * 60
    lock = open(LOCK, "a")
    log("waiting for the fixed-port lock %s" % LOCK)
    fcntl.flock(lock, fcntl.LOCK_EX)
    work = Path(tempfile.mkdtemp(prefix="corvane-kills-"))
    display = demo_driver.VirtualDisplay()
    setup = None
    ok = True
    try:
        setup = Setup(build, work, display.display)
        # The first launch writes the helper files and shows how long an update takes.
        setup.reset()
        started, wrong, launch_seconds = setup.normal_launch()
        if not started or wrong:
            log("the first launch did not bring the service's files and start the client: %s" % wrong)
            return 1
        setup.reset()
        t0 = time.time()
        subprocess.run([str(setup.install / "CorvaneUpdater.exe"), "-update"], cwd=setup.install,
                       stdout=subprocess.DEVNULL, check=True)
        helper_seconds = time.time() - t0
        setup.end_clients()
        log("an update takes %.1f s by the helper alone, %.1f s from the launcher's start to the client's"
            % (helper_seconds, launch_seconds))

        held, tried = kill_trials(setup, rng, args.helper_kills, "helper", helper_seconds, deadline, log)
        log("helper killed: %d of %d trials ended with the service's files and the client started" % (held, tried))
        ok = ok and held == tried == args.helper_kills
        held, tried = kill_trials(setup, rng, args.launcher_kills, "launcher", launch_seconds, deadline, log)
        log("launcher killed: %d of %d trials ended with the service's files and the client started" % (held, tried))
        ok = ok and held == tried == args.launcher_kills
        if args.restore_kills:
            broken = Setup(build, work / "broken", display.display, broken=True)
            try:
                broken.reset()
                t0 = time.time()
                started, wrong, restore_seconds = broken.normal_launch()
                # normal_launch saw the previous client come up: the restore is over.
                log("a broken update takes %.1f s from the launcher's start to the previous "
                    "client's (%s)" % (restore_seconds, "files as before" if not broken.not_as_before()
                                      else "NOT AS BEFORE: " + ", ".join(broken.not_as_before())))
                held, tried = restore_trials(broken, rng, args.restore_kills, restore_seconds,
                                             deadline, log)
                log("broken update killed: %d of %d trials ended with the previous client started, "
                    "the files as before and nothing kept" % (held, tried))
                ok = ok and held == tried == args.restore_kills
            finally:
                broken.end_clients()
                if broken.service.poll() is None:
                    broken.service.terminate()
                    broken.service.wait(30)
        ok = idle_trial(setup, args.idle, args.helpers, log) and ok
        alive = setup.service.poll() is None
        log("service %s" % ("still running" if alive else "DIED"))
        ok = ok and alive
    finally:
        if setup:
            setup.end_clients()
            if setup.service.poll() is None:
                setup.service.terminate()
                setup.service.wait(30)
        display.stop()
        shutil.rmtree(work, ignore_errors=True)
        lock.close()
    log("result: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
