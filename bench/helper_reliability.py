#!/usr/bin/python3
"""Reliability of the reference update service (a script, not a test).

1. Sends 1,000 malformed or random frames to corvane-update-service on 127.0.0.1, each on a
   connection of its own, several at a time: random bytes, frames whose preamble announces
   absurd lengths, truncated frames, unknown header kinds, and real requests (recorded from
   the helper through a small relay) with bytes flipped, cut or repeated. The service must
   stay up and keep answering.
2. Then starts 50 helpers at once, each in an installation of its own; each must end with
   exit code 0 and the service's files.

usage: bench/helper_reliability.py [BUILD_DIR] [--frames N] [--helpers N]
"""
import argparse
import concurrent.futures
import filecmp
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from service_process import make_install, start_service  # noqa: E402

SERVED = {"Client.dll": 70000, "maps.eas": 400000, "words.dic": 3000}


def record_requests(helper, service_port, work):
    """Runs one helper through a relay that keeps the bytes of every request it forwards."""
    recorded = []
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    relay_port = listener.getsockname()[1]
    stop = threading.Event()

    def pump(src, dst, keep):
        try:
            while True:
                data = src.recv(1 << 16)
                if not data:
                    break
                if keep is not None:
                    keep.append(data)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def serve():
        listener.settimeout(0.2)
        while not stop.is_set():
            try:
                client, _ = listener.accept()
            except socket.timeout:
                continue
            upstream = socket.create_connection(("127.0.0.1", service_port))
            chunks = []
            recorded.append(chunks)
            threading.Thread(target=pump, args=(client, upstream, chunks), daemon=True).start()
            threading.Thread(target=pump, args=(upstream, client, None), daemon=True).start()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    install = make_install(os.path.join(work, "recorder"), helper, relay_port, "vexa")
    subprocess.run([os.path.join(install, "CorvaneUpdater.exe"), "-update"], stdout=subprocess.DEVNULL,
                   timeout=60)
    stop.set()
    t.join()
    listener.close()
    stream = b"".join(b"".join(c) for c in recorded)
    # Split the recorded stream into its frames (".NET" preambles).
    frames = [b".NET" + part for part in stream.split(b".NET") if part]
    return frames


def malformed_frame(rng, samples):
    kind = rng.randrange(6)
    if kind == 0:
        return bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 2048)))
    if kind == 1:  # a preamble announcing an absurd or negative length
        length = rng.choice([0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 1 << 30, rng.getrandbits(32)])
        return b".NET\x01\x00\x00\x00\x00\x00" + struct.pack("<I", length) + b"\x00\x00"
    if kind == 2:  # unknown or broken headers
        return (b".NET\x01\x00\x00\x00\x00\x00" + struct.pack("<I", 8) +
                bytes([rng.randrange(256), rng.randrange(256)]) +
                bytes(rng.getrandbits(8) for _ in range(rng.randrange(0, 64))))
    base = rng.choice(samples)
    if kind == 3:  # truncated
        return base[:rng.randrange(1, len(base))]
    if kind == 4:  # flipped bytes
        data = bytearray(base)
        for _ in range(rng.randrange(1, 12)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        return bytes(data)
    # a piece repeated or spliced in
    a, b = sorted(rng.randrange(len(base)) for _ in range(2))
    return base[:b] + base[a:b] * rng.randrange(1, 20) + base[b:]


def send_frame(port, frame, wait):
    """'reply', 'closed' (no reply) or 'open' (the service still held the connection after
    `wait` seconds, though this side had finished sending)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(frame)
            s.shutdown(socket.SHUT_WR)
            s.settimeout(wait)
            got = 0
            while True:
                data = s.recv(1 << 16)
                if not data:
                    break
                got += len(data)
            return "reply" if got else "closed"
    except socket.timeout:
        return "open"
    except OSError:
        return "closed"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("build", nargs="?", default=os.path.join(here, "..", "build"))
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--helpers", type=int, default=50)
    parser.add_argument("--seed", type=int, default=4902)
    parser.add_argument("--wait", type=float, default=0.5,
                        help="seconds to wait for the service to answer or close")
    args = parser.parse_args()
    helper = os.path.join(args.build, "helper", "updater", "CorvaneUpdater.exe")
    service_exe = os.path.join(args.build, "helper", "service", "corvane-update-service")
    for exe in (helper, service_exe):
        if not os.access(exe, os.X_OK):
            sys.exit("not built: " + exe)

    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="corvane-reliability-")
    ok = True
    try:
        served = os.path.join(work, "served")
        os.makedirs(served)
        for name, size in SERVED.items():
            with open(os.path.join(served, name), "wb") as f:
                f.write(bytes(rng.getrandbits(8) for _ in range(size)))
        service, port = start_service(service_exe, served, "--token", "vexa",
                                      "--connections-per-address", "64")
        try:
            samples = record_requests(helper, port, work)
            if not samples:
                sys.exit("no requests were recorded")
            frames = [malformed_frame(rng, samples) for _ in range(args.frames)]
            t0 = time.perf_counter()
            with concurrent.futures.ThreadPoolExecutor(8) as pool:
                answers = list(pool.map(lambda fr: send_frame(port, fr, args.wait), frames))
            elapsed = time.perf_counter() - t0
            alive = service.poll() is None
            print("malformed frames: %d sent in %.1f s (%d real requests recorded as seeds): "
                  "%d answered, %d closed without an answer, %d still open after %.1f s; "
                  "service %s"
                  % (len(frames), elapsed, len(samples), answers.count("reply"),
                     answers.count("closed"), answers.count("open"), args.wait,
                     "still running" if alive else "DIED (exit %s)" % service.returncode))
            ok = ok and alive
            if not alive:
                return 1

            installs = [make_install(os.path.join(work, "install-%02d" % i), helper, port, "vexa")
                        for i in range(args.helpers)]
            t0 = time.perf_counter()
            procs = [subprocess.Popen([os.path.join(d, "CorvaneUpdater.exe"), "-update"],
                                      stdout=subprocess.PIPE) for d in installs]
            results = [(p.communicate(timeout=300)[0], p.returncode) for p in procs]
            elapsed = time.perf_counter() - t0
            good = 0
            for install, (out, code) in zip(installs, results):
                same = all(filecmp.cmp(os.path.join(install, n), os.path.join(served, n), shallow=False)
                           if os.path.exists(os.path.join(install, n)) else False for n in SERVED)
                if code == 0 and same and out.endswith(b"CORVANE_COUNT:%d\r\n" % len(SERVED)):
                    good += 1
                else:
                    print("  %s: exit %s, last line %r" % (os.path.basename(install), code,
                                                          out.splitlines()[-1:] ))
            alive = service.poll() is None
            print("helpers at once: %d of %d ended with the service's files in %.1f s; service %s"
                  % (good, len(installs), elapsed, "still running" if alive else "DIED"))
            ok = ok and alive and good == len(installs)
        finally:
            if service.poll() is None:
                service.terminate()
                code = service.wait(timeout=30)
                print("service ended on SIGTERM with exit code %d" % code)
                ok = ok and code == 0
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("result: %s" % ("passed" if ok else "FAILED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
