#!/usr/bin/python3
"""The update service fleet under load (a benchmark, not a test).

1. Update runs through HAProxy (helper/service/fleet/): RUNS update runs at once, each of FILES
   files of SIZE into an installation folder of its own on tmpfs, driven by the update client's
   own code (corvane-bench-fleet-load). Three set-ups, the same runs: three instances, one of
   them killed with SIGKILL when half of all files have arrived; three instances, none killed;
   one instance. Every installation is checked byte by byte against the served files as soon
   as its run ends (and then removed, so tmpfs holds only the runs still going).
2. Idle sessions: IDLE sessions at once against one instance, each on a connection of its own
   and opened with OpenSession, then left alone; the instance's resident memory, descriptors
   and threads before and with them, with the sessions in memory and with signed sessions.

usage: bench/fleet_load.py [BUILD_DIR] [--runs 1000] [--files 20] [--size-kib 1024]
                           [--idle 10000] [--time-limit 900] [--skip-runs] [--skip-idle]

All on 127.0.0.1 with free ports; everything started is stopped at the end.
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "helper" / "service" / "fleet"))
from fleet import Fleet, find_service  # noqa: E402

TOKEN = "t"


def mem_available():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            return int(line.split()[1]) * 1024
    return 0


def load_runs(build, work, served, args, instances, kill):
    fleet = Fleet(build, served, work / f"fleet-{instances}-{kill}", instances=instances, tokens=[TOKEN],
                  service_args=["--connections", "4000", "--connections-per-address", "4000",
                                "--request-timeout", "300"])
    installs = work / "installs"
    shutil.rmtree(installs, ignore_errors=True)
    installs.mkdir()
    with fleet:
        bench = subprocess.Popen([str(build / "bench" / "corvane-bench-fleet-load"), "run", fleet.url(), TOKEN,
                                  str(served), str(installs), str(args.runs), str(args.time_limit)],
                                 stdout=subprocess.PIPE, text=True)
        killed_at = None
        result, errors = None, []
        for line in bench.stdout:
            words = line.split()
            if words[0] == "progress" and kill and killed_at is None and int(words[1]) * 2 >= int(words[2]):
                fleet.kill(0)
                killed_at = int(words[1]), int(words[2])
            elif words[0] == "result":
                result = dict(w.split("=") for w in words[1:] if "=" in w)
            elif words[0] == "error":
                errors.append(line.strip())
        bench.wait()
    shutil.rmtree(installs, ignore_errors=True)
    if kill and killed_at is None:
        print("  the runs ended before half of the files had arrived: nothing was killed")
    name = f"{instances} instance{'s' if instances > 1 else ''}" + (", one killed half-way" if kill else "")
    print(f"{name}: {result.get('identical')} of {result.get('runs')} installations complete and identical "
          f"({result.get('completed')} runs ended well) in {result.get('seconds')} s"
          + (f"; killed at {killed_at[0]} of {killed_at[1]} files" if killed_at else ""), flush=True)
    for e in errors[:5]:
        print("  " + e)
    return result


def process_figures(pid):
    status = Path(f"/proc/{pid}/status").read_text()
    fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
    rss = int(fields["VmRSS"].split()[0]) * 1024
    threads = int(fields["Threads"])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


def idle_sessions(build, work, count, signed):
    served = work / "idle-root"
    served.mkdir(exist_ok=True)
    args = ["--root", str(served), "--port", "0", "--token", TOKEN, "--connections", str(count + 10),
            "--connections-per-address", str(count + 10), "--request-timeout", "600"]
    if signed:
        key = work / "idle.key"
        key.write_text(os.urandom(32).hex())
        args += ["--session-key-file", str(key)]
    service = subprocess.Popen([str(find_service(build)), *args], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    port = int(service.stdout.readline().rsplit(":", 1)[1])
    time.sleep(0.5)
    before = process_figures(service.pid)
    holder = subprocess.Popen([str(build / "bench" / "corvane-bench-fleet-load"), "idle",
                               f"tcp://127.0.0.1:{port}/AutoUpdate.rem", TOKEN, str(count)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    started = time.monotonic()
    line = holder.stdout.readline()
    opened = time.monotonic() - started
    if not line.startswith("ready"):
        print("idle sessions failed: " + line.strip())
    time.sleep(1)
    during = process_figures(service.pid)
    holder.stdin.close()
    holder.wait()
    service.terminate()
    service.wait()
    rss, fds, threads = (d - b for d, b in zip(during, before))
    kind = "signed sessions" if signed else "sessions in memory"
    print(f"{count} idle sessions ({kind}), opened in {opened:.1f} s: resident memory "
          f"{before[0] / 2**20:.1f} -> {during[0] / 2**20:.1f} MiB, {rss / count / 1024:.1f} KiB per session; "
          f"descriptors {before[1]} -> {during[1]} ({fds / count:.2f} per session); "
          f"threads {before[2]} -> {during[2]} ({threads / count:.2f} per session)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default="build", type=Path)
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--files", type=int, default=20)
    parser.add_argument("--size-kib", type=int, default=1024)
    parser.add_argument("--idle", type=int, default=10000)
    parser.add_argument("--time-limit", type=int, default=900, help="seconds for one set-up's runs")
    parser.add_argument("--skip-runs", action="store_true")
    parser.add_argument("--skip-idle", action="store_true")
    args = parser.parse_args()
    build = args.build.resolve()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    base = os.environ.get("TMPDIR") or ("/dev/shm" if os.path.isdir("/dev/shm") else None)
    with tempfile.TemporaryDirectory(prefix="corvane-fleet-load-", dir=base) as tmp:
        work = Path(tmp)
        if not args.skip_runs:
            need = args.runs * args.files * args.size_kib * 1024
            if need + (2 << 30) > mem_available():
                sys.exit(f"the runs need {need / 2**30:.1f} GiB on tmpfs at most and 2 GiB to spare; "
                         f"{mem_available() / 2**30:.1f} GiB are available: try a smaller --size-kib")
            served = work / "root"
            served.mkdir()
            for i in range(args.files):
                (served / f"Datei-{i:02d}-данные.eas").write_bytes(os.urandom(args.size_kib * 1024))
            print(f"{args.runs} runs at once of {args.files} files × {args.size_kib} KiB "
                  f"({need / 2**30:.1f} GiB in all), tmpfs {work}", flush=True)
            results = [load_runs(build, work, served, args, 3, True), load_runs(build, work, served, args, 3, False),
                       load_runs(build, work, served, args, 1, False)]
            if any(r is None or r.get("identical") != str(args.runs) for r in results):
                print("NOT every installation was complete and identical")
        if not args.skip_idle:
            idle_sessions(build, work, args.idle, signed=False)
            idle_sessions(build, work, args.idle, signed=True)


if __name__ == "__main__":
    main()
