#!/usr/bin/python3
"""The update helper against rsync (a benchmark, not a test).

Serves one folder with corvane-update-service and with an rsync daemon (Debian's rsync, started
and stopped here), both on 127.0.0.1, and brings an empty installation up to date from each, in
the same run, best of 3, on tmpfs (/dev/shm unless TMPDIR is given):
  - 2,000 files of 64 KiB: CorvaneUpdater.exe -update against `rsync -a rsync://...`. The
    helper waits by design: one second in its write probe before the first instruction and
    5 ms after every instruction; its own time is its whole time less those waits, and that
    is what is compared.
  - the no-change check of the same files (the second -update, which lists the folder afresh;
    later ones use the inventory it kept) against a second rsync, and the same check of 100,
    1,000 and 10,000 files side by side, per file.
  - one file of 512 MiB.
Prints every figure and the ratios (rsync's time over the helper's, so more is faster) with
the goals: 0.5 for the 2,000 files, 1.0 for the check, 0.9 for the large file.

usage: bench/helper_rsync.py [BUILD_DIR] [--rounds N] [--skip-large]
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_process import make_install, start_service  # noqa: E402

PAUSE = 0.005  # the helper's pause after every instruction
PROBE_WAIT = 1.0  # the write probe's wait, in every run that has instructions


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_files(folder, count, size):
    """Half libraries (whose version both sides look for in the whole file, as these have
    none), half data files."""
    os.makedirs(folder)
    for i in range(count):
        name = "f%05d.%s" % (i, "dll" if i % 2 == 0 else "eas")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(size))


class Rsyncd:
    def __init__(self, work, served):
        self.conf = os.path.join(work, "rsyncd.conf")
        with open(self.conf, "w") as f:
            f.write("use chroot = no\nlog file = %s\npid file = %s\n[m]\npath = %s\nread only = yes\n"
                    % (os.path.join(work, "rsyncd.log"), os.path.join(work, "rsyncd.pid"), served))
        self.port = free_port()
        self.proc = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config=" + self.conf,
                                      "--address=127.0.0.1", "--port=%d" % self.port])
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port)).close()
                return
            except OSError:
                time.sleep(0.05)
        self.stop()
        sys.exit("the rsync daemon did not start")

    def pull(self, dest):
        t0 = time.perf_counter()
        subprocess.run(["rsync", "-a", "rsync://127.0.0.1:%d/m/" % self.port, dest + "/"],
                       check=True)
        return time.perf_counter() - t0

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def helper_update(install):
    t0 = time.perf_counter()
    out = subprocess.run([os.path.join(install, "CorvaneUpdater.exe"), "-update"],
                         stdout=subprocess.PIPE, check=False).stdout
    took = time.perf_counter() - t0
    last = out.rstrip().split(b"\n")[-1].strip()
    if not last.startswith(b"CORVANE_COUNT:"):
        sys.exit("the helper failed: %r" % last)
    return took, int(last.split(b":")[1])


def same_tree(a, b, skip=()):
    names = sorted(n for n in os.listdir(b) if n not in skip)
    if names != sorted(os.listdir(a)):
        return False
    return all(subprocess.run(["cmp", "-s", os.path.join(a, n), os.path.join(b, n)]).returncode == 0
               for n in names)


# The helper's own files, and the kept set of what a run replaced or added (given up by the
# launcher once the new client has started).
HELPER_OWN = ("CorvaneUpdater.exe", "Corvane.exe.config", "Corvane.exe.guid", "_AutoUpdateCache.dat",
              ".previous")


def compare(name, work, helper, service_exe, count, size, rounds, check_only=False):
    """Best-of-rounds times of the helper (own time) and rsync for one folder; the first update
    and the no-change check after it."""
    served = os.path.join(work, "served")
    make_files(served, count, size)
    service, port = start_service(service_exe, served)
    rsyncd = Rsyncd(work, served)
    best = {"helper": None, "rsync": None, "helper check": None, "helper cached": None,
            "rsync check": None}
    try:
        for _ in range(rounds):
            install = os.path.join(work, "install")
            dest = os.path.join(work, "dest")
            shutil.rmtree(install, ignore_errors=True)
            shutil.rmtree(dest, ignore_errors=True)
            make_install(install, helper, port, "bench")
            os.makedirs(dest)
            if check_only:
                # Copies with the served files' times stand for an update made before.
                for name in os.listdir(served):
                    shutil.copy2(os.path.join(served, name), install)
                    shutil.copy2(os.path.join(served, name), dest)
                own = r = 0.0
            else:
                took, n = helper_update(install)
                if n != count:
                    sys.exit("the helper counted %d instructions, not %d" % (n, count))
                own = took - PROBE_WAIT - PAUSE * n
                r = rsyncd.pull(dest)
            check, n = helper_update(install)
            if n != 0:
                sys.exit("the no-change check found %d updates" % n)
            cached, n = helper_update(install)  # with the inventory the check before kept
            if n != 0:
                sys.exit("the check with the kept inventory found %d updates" % n)
            r_check = rsyncd.pull(dest)
            for key, value in (("helper", own), ("rsync", r), ("helper check", check),
                               ("helper cached", cached), ("rsync check", r_check)):
                best[key] = value if best[key] is None else min(best[key], value)
            if not check_only:
                print("  %s: helper %.3f s (own %.3f s), check %.3f s, then %.3f s; rsync %.3f s, "
                      "check %.3f s" % (name, took, own, check, cached, r, r_check), flush=True)
        if not same_tree(dest, install, HELPER_OWN):
            sys.exit("the helper's installation differs from rsync's copy")
    finally:
        rsyncd.stop()
        service.terminate()
        service.wait()
        shutil.rmtree(served, ignore_errors=True)
        shutil.rmtree(os.path.join(work, "install"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "dest"), ignore_errors=True)
    return best


def verdict(label, ratio, goal):
    ok = ratio >= goal
    print("%s: %.2f x rsync (goal %.2f or more): %s" % (label, ratio, goal, "met" if ok else "NOT met"))
    return ok


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--skip-large", action="store_true")
    args = parser.parse_args()
    helper = os.path.join(args.build, "helper", "updater", "CorvaneUpdater.exe")
    service_exe = os.path.join(args.build, "helper", "service", "corvane-update-service")
    for exe in (helper, service_exe):
        if not os.access(exe, os.X_OK):
            sys.exit("not built: " + exe)
    if not shutil.which("rsync"):
        sys.exit("rsync is missing (scripts/install-deps)")

    work = tempfile.mkdtemp(prefix="corvane-bench-", dir=os.environ.get("TMPDIR", "/dev/shm"))
    ok = True
    try:
        print("load before: " + open("/proc/loadavg").read().strip())
        b = compare("2000 x 64 KiB", work, helper, service_exe, 2000, 64 << 10, args.rounds)
        print("2000 x 64 KiB: helper own %.3f s, rsync %.3f s" % (b["helper"], b["rsync"]))
        ok &= verdict("2000 x 64 KiB update", b["rsync"] / b["helper"], 0.5)
        print("2000 x 64 KiB no-change check: helper %.3f s (with the inventory it kept: %.3f s), "
              "rsync %.3f s" % (b["helper check"], b["helper cached"], b["rsync check"]))
        ok &= verdict("2000 x 64 KiB no-change check", b["rsync check"] / b["helper check"], 1.0)

        print("no-change check by folder size (best of %d), per file:" % args.rounds)
        for count in (100, 1000, 10000):
            c = compare("%d files" % count, work, helper, service_exe, count, 64 << 10, args.rounds,
                        check_only=True)
            print("  %5d files: helper %.3f s (%.1f us/file; with its inventory %.3f s, %.1f us/file), "
                  "rsync %.3f s (%.1f us/file)"
                  % (count, c["helper check"], c["helper check"] / count * 1e6, c["helper cached"],
                     c["helper cached"] / count * 1e6, c["rsync check"], c["rsync check"] / count * 1e6),
                  flush=True)

        if not args.skip_large:
            large = compare("1 x 512 MiB", work, helper, service_exe, 1, 512 << 20, args.rounds)
            print("1 x 512 MiB: helper own %.3f s, rsync %.3f s" % (large["helper"], large["rsync"]))
            ok &= verdict("1 x 512 MiB update", large["rsync"] / large["helper"], 0.9)
        print("load after: " + open("/proc/loadavg").read().strip())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
