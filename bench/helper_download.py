#!/usr/bin/python3
"""Download speed of the update helper against a plain TCP copy (a benchmark, not a test).

Serves one file of --size-mib MiB (256 by default) with corvane-update-service on 127.0.0.1,
lets CorvaneUpdater.exe download it into a fresh installation, and copies the same bytes
over a plain TCP connection from this script into a file, in the same run. The helper's
download time runs from its first "Downloading" line to its "Done" line (its start-up and the
one-second write probe before the downloads are reported apart). The goal: the helper reaches
half the speed of the plain copy or better.

usage: bench/helper_download.py [BUILD_DIR] [--size-mib N] [--rounds N]
"""
import argparse
import filecmp
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_process import make_install, start_service  # noqa: E402


def helper_download(helper, port, work, served_file):
    install = os.path.join(work, "install")
    shutil.rmtree(install, ignore_errors=True)
    make_install(install, helper, port, "bench")
    t0 = time.perf_counter()
    proc = subprocess.Popen([os.path.join(install, "CorvaneUpdater.exe"), "-update"],
                            stdout=subprocess.PIPE)
    first = done = None
    lines = 0
    for raw in proc.stdout:
        lines += 1
        now = time.perf_counter()
        if first is None and raw.startswith(b"CORVANE_STATUS:Downloading "):
            first = now
        if raw.startswith(b"CORVANE_STATUS:Done"):
            done = now
        last = raw
    code = proc.wait()
    t_end = time.perf_counter()
    target = os.path.join(install, os.path.basename(served_file))
    if code != 0 or first is None or done is None:
        sys.exit("the helper failed (exit %d): %r" % (code, last))
    if not filecmp.cmp(target, served_file, shallow=False):
        sys.exit("the helper's copy differs from the served file")
    os.remove(target)
    return done - first, t_end - t0, lines


def plain_copy(source, work):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]

    def serve():
        conn, _ = listener.accept()
        with conn, open(source, "rb") as f:
            conn.sendfile(f)
    sender = threading.Thread(target=serve)
    sender.start()
    target = os.path.join(work, "plain.copy")
    buffer = bytearray(1 << 20)
    view = memoryview(buffer)
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port)) as s, open(target, "wb") as out:
        while True:
            n = s.recv_into(buffer)
            if n == 0:
                break
            out.write(view[:n])
    elapsed = time.perf_counter() - t0
    sender.join()
    listener.close()
    if not filecmp.cmp(target, source, shallow=False):
        sys.exit("the plain copy differs")
    os.remove(target)
    return elapsed


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build"))
    parser.add_argument("--size-mib", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    helper = os.path.join(args.build, "helper", "updater", "CorvaneUpdater.exe")
    service_exe = os.path.join(args.build, "helper", "service", "corvane-update-service")
    for exe in (helper, service_exe):
        if not os.access(exe, os.X_OK):
            sys.exit("not built: " + exe)

    work = tempfile.mkdtemp(prefix="corvane-bench-")
    try:
        served = os.path.join(work, "served")
        os.makedirs(served)
        big = os.path.join(served, "big.eas")
        size = args.size_mib << 20
        with open(big, "wb") as f:
            for _ in range(args.size_mib):
                f.write(os.urandom(1 << 20))
        service, port = start_service(service_exe, served)
        try:
            best_helper = best_plain = None
            for round_no in range(1, args.rounds + 1):
                download, total, lines = helper_download(helper, port, work, big)
                plain = plain_copy(big, work)
                print("round %d: helper %.3f s download (%.3f s whole run, %d lines), plain copy %.3f s"
                      % (round_no, download, total, lines, plain))
                best_helper = download if best_helper is None else min(best_helper, download)
                best_plain = plain if best_plain is None else min(best_plain, plain)
        finally:
            service.terminate()
            service.wait()
        mib = size / (1 << 20)
        helper_speed = mib / best_helper
        plain_speed = mib / best_plain
        ratio = helper_speed / plain_speed
        print("file: %d MiB" % args.size_mib)
        print("helper download: %.1f MiB/s (best of %d)" % (helper_speed, args.rounds))
        print("plain TCP copy:  %.1f MiB/s (best of %d)" % (plain_speed, args.rounds))
        print("ratio: %.2f (goal 0.50 or better): %s" % (ratio, "met" if ratio >= 0.5 else "NOT met"))
        return 0 if ratio >= 0.5 else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
