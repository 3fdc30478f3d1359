#!/usr/bin/python3
"""The update helper against a fleet of update service instances behind HAProxy.

--scenario kill: two instances, one helper; the instance serving the helper is killed with
  SIGKILL between two chunks of a download. The helper's next request goes to the other
  instance through HAProxy, which must accept its session: the run ends with the file whole.
--scenario many: 40 helpers from 40 client addresses through HAProxy to one instance, with
  the PROXY protocol on, all connected at once: the instance must serve every one of them
  (it takes 16 connections per client address; without the real addresses it would count
  them all as the balancer's).

The helpers write their output into pipes of one page that nobody reads until the test says
so: a helper blocks after a few chunks of its download, with its connection open, so the
moment of the kill and the helpers' overlap do not depend on timing.
"""
import argparse
import asyncio
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "helper" / "service" / "fleet"))
from fleet import Fleet  # noqa: E402

# A long name makes every chunk's status line long: a page of output holds about 13 chunks,
# and the file has 32.
FILE_NAME = "Данные-" + "x" * 200 + ".eas"
FILE_SIZE = 4 << 20
F_SETPIPE_SZ = 1031
TIME_LIMIT = 90


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def make_install(directory, helper, url):
    directory.mkdir(parents=True)
    shutil.copy(helper, directory / "CorvaneUpdater.exe")
    (directory / "Corvane.exe.config").write_text(
        '<configuration><appSettings><add key="AutoUpdateToken" value="t"/>'
        f'<add key="AutoUpdateURL" value="{url}"/></appSettings></configuration>')
    return directory


class Helper:
    """A helper run whose output goes into a one-page pipe read only after release()."""

    def __init__(self, install, env):
        self.install = install
        read_end, write_end = os.pipe()
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
        self.proc = subprocess.Popen([str(install / "CorvaneUpdater.exe"), "-update"], cwd=install,
                                     stdout=write_end, stderr=subprocess.STDOUT, env=env)
        os.close(write_end)
        self.pipe = os.fdopen(read_end, "rb")
        self.output = b""
        self.reader = None

    def release(self):
        def read():
            self.output = self.pipe.read()
        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()

    def finish(self):
        try:
            code = self.proc.wait(TIME_LIMIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            fail(f"a helper did not end within {TIME_LIMIT} s")
        self.reader.join(TIME_LIMIT)
        return code, self.output.decode(errors="replace")

    def check(self, served):
        code, output = self.finish()
        last = output.strip().splitlines()[-1] if output.strip() else ""
        if code != 0 or last != "CORVANE_COUNT:1":
            fail(f"{self.install.name}: exit {code}, last line {last!r}")
        if (self.install / FILE_NAME).read_bytes() != served:
            fail(f"{self.install.name}: the file differs from the served one")


def wait_for(condition, what):
    deadline = time.monotonic() + TIME_LIMIT
    while not condition():
        if time.monotonic() > deadline:
            fail("timed out waiting for " + what)
        time.sleep(0.05)


def downloads_in(log):
    return [line for line in log.splitlines() if " DownloadFile/4 ok" in line]


def kill_between_chunks(build, work, served):
    with Fleet(build, work / "root", work / "fleet", instances=2) as fleet:
        helper = Helper(make_install(work / "install", build / "helper/updater/CorvaneUpdater.exe", fleet.url()),
                        dict(os.environ))
        serving = []
        wait_for(lambda: serving.extend(i for i in range(2) if downloads_in(fleet.log(i))) or serving,
                 "the first chunk")
        victim = serving[0]
        other = 1 - victim
        fleet.kill(victim)
        chunks_before = len(downloads_in(fleet.log(victim)))
        if chunks_before >= FILE_SIZE // 131072:
            fail(f"the killed instance had sent the whole file ({chunks_before} chunks)")
        helper.release()
        helper.check(served)
        if not downloads_in(fleet.log(other)):
            fail("the other instance sent no chunk:\n" + fleet.log(other))
    print(f"ok: instance {victim + 1} killed after {chunks_before} chunks, instance {other + 1} sent "
          f"the other {len(downloads_in(fleet.log(other)))}")


async def relay(listen_port, source, target_port, ready):
    """Forwards every connection to 127.0.0.1:listen_port to HAProxy from the address source."""
    async def pump(reader, writer):
        try:
            while data := await reader.read(65536):
                writer.write(data)
                await writer.drain()
        except OSError:
            pass
        finally:
            writer.close()

    async def serve(client_reader, client_writer):
        try:
            up_reader, up_writer = await asyncio.open_connection("127.0.0.1", target_port, local_addr=(source, 0))
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pump(client_reader, up_writer), pump(up_reader, client_writer))

    server = await asyncio.start_server(serve, "127.0.0.1", listen_port)
    ready.append(server)


def many_clients(build, work, served, count=40):
    with Fleet(build, work / "root", work / "fleet", instances=1, proxy_protocol=True) as fleet:
        loop = asyncio.new_event_loop()
        servers = []
        # One relay port per helper, each leaving from an address of its own (127.0.1.n).
        for i in range(count):
            loop.run_until_complete(relay(0, f"127.0.1.{i + 1}", fleet.tls_port, servers))
        ports = [s.sockets[0].getsockname()[1] for s in servers]
        threading.Thread(target=loop.run_forever, daemon=True).start()
        env = dict(os.environ, SSL_CERT_FILE=str(fleet.ca))
        helper_exe = build / "helper/updater/CorvaneUpdater.exe"
        # The relays pass TLS through: the helpers check the certificate for 127.0.0.1.
        helpers = [Helper(make_install(work / f"install{i + 1}", helper_exe,
                                       f"gtcp://127.0.0.1:{ports[i]}/AutoUpdate.rem"), env)
                   for i in range(count)]

        def clients_served():
            return {line.split()[1].rsplit(":", 1)[0] for line in downloads_in(fleet.log(0))}

        # Every helper holds its connection once it has a chunk; one that ended early was refused.
        wait_for(lambda: len(clients_served()) == count or any(h.proc.poll() is not None for h in helpers),
                 "every helper's first chunk")
        addresses = clients_served()
        for h in helpers:
            h.release()
        for h in helpers:
            h.check(served)
        if "refused" in fleet.log(0):
            fail("the instance refused connections:\n" + fleet.log(0))
        if addresses != {f"127.0.1.{i + 1}" for i in range(count)}:
            fail(f"the instance saw these clients: {sorted(addresses)}")
        loop.call_soon_threadsafe(loop.stop)
    print(f"ok: {count} helpers from {len(addresses)} addresses served at once through the balancer")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path)
    parser.add_argument("--scenario", choices=["kill", "many"], required=True)
    args = parser.parse_args()
    if not shutil.which("haproxy"):
        fail("haproxy is not installed (scripts/install-deps installs it)")
    with tempfile.TemporaryDirectory(prefix="corvane-fleet-test-") as tmp:
        work = Path(tmp)
        (work / "root").mkdir()
        served = os.urandom(FILE_SIZE)
        (work / "root" / FILE_NAME).write_bytes(served)
        if args.scenario == "kill":
            kill_between_chunks(args.build.resolve(), work, served)
        else:
            many_clients(args.build.resolve(), work, served)


if __name__ == "__main__":
    main()
