#!/usr/bin/python3
"""An update service fleet on 127.0.0.1: three instances of corvane-update-service on one
shared root directory, which they only read, behind HAProxy in TCP mode (haproxy.cfg here).

    helper/service/fleet/fleet.py --build build --root DIR [--token-file FILE]
                                  [--tls-port 4911] [--tcp-port 4910] [--dir RUN_DIR]

It makes a session key and, unless --cert and --key are given, a CA and a certificate for
localhost and 127.0.0.1 (helpers trust it through SSL_CERT_FILE=RUN_DIR/ca.pem), starts the
instances and HAProxy, prints the addresses, and stops everything on Ctrl-C or SIGTERM.
Each instance logs to RUN_DIR/serviceN.log. The tests and bench/fleet_load.py drive the same
class from Python.
"""
import argparse
import os
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
MAX_INSTANCES = 3


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(directory):
    """A CA and a certificate for localhost and 127.0.0.1 signed by it: (ca, cert, key)."""
    def run(*cmd):
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca, key, csr, cert = (directory / n for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    ext = directory / "server.ext"
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Fleet CA",
        "-keyout", ca_key, "-out", ca, "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", key, "-out", csr)
    ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "30",
        "-extfile", ext, "-out", cert)
    return ca, cert, key


def find_service(build):
    for candidate in (Path(build) / "helper" / "service" / "corvane-update-service",):
        if candidate.exists():
            return candidate
    raise SystemExit(f"corvane-update-service is not built in {build}")


class Fleet:
    """instances service processes behind one HAProxy. shared_sessions=False starts them
    without the session key, proxy_protocol=False without the PROXY protocol on either side."""

    def __init__(self, build, root, run_dir, instances=3, tcp_port=0, tls_port=0, tokens=("t",),
                 shared_sessions=True, proxy_protocol=True, cert=None, key=None, service_args=()):
        if not 1 <= instances <= MAX_INSTANCES:
            raise ValueError(f"1 to {MAX_INSTANCES} instances")
        self.service = find_service(build)
        self.root, self.dir = Path(root), Path(run_dir)
        self.count, self.tokens = instances, list(tokens)
        self.shared_sessions, self.proxy_protocol = shared_sessions, proxy_protocol
        self.tcp_port, self.tls_port = tcp_port or free_port(), tls_port or free_port()
        self.cert, self.key, self.ca = cert, key, None
        self.service_args = list(service_args)
        self.instances = []  # (process, tcp port, tls port)
        self.haproxy = None

    # Addresses for a helper's configuration.
    def url(self, tls=False, host="127.0.0.1"):
        return f"{'gtcp' if tls else 'tcp'}://{host}:{self.tls_port if tls else self.tcp_port}/AutoUpdate.rem"

    def log_path(self, i):
        return self.dir / f"service{i + 1}.log"

    def log(self, i):
        return self.log_path(i).read_text(errors="replace")

    def start(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        if not self.cert:
            self.ca, self.cert, self.key = make_certificate(self.dir)
        common = ["--root", str(self.root), "--port", "0", "--tls-port", "0",
                  "--cert", str(self.cert), "--key", str(self.key), *self.service_args]
        if self.tokens:
            token_file = self.dir / "tokens"
            token_file.write_text("".join(t + "\n" for t in self.tokens))
            token_file.chmod(0o600)
            common += ["--token-file", str(token_file)]
        if self.shared_sessions:
            key_file = self.dir / "session.key"
            key_file.write_text(secrets.token_hex(32) + "\n")
            key_file.chmod(0o600)
            common += ["--session-key-file", str(key_file)]
        if self.proxy_protocol:
            common += ["--proxy-protocol", "v2"]
        try:
            for i in range(self.count):
                self.instances.append(self._start_instance(i, common))
            self._start_haproxy()
        except BaseException:
            self.stop()
            raise
        return self

    def _start_instance(self, i, args):
        proc = subprocess.Popen([str(self.service), *args], stdout=subprocess.PIPE,
                                stderr=open(self.log_path(i), "w"), text=True)
        ports = {}
        for _ in range(2):
            line = proc.stdout.readline()
            if not line.startswith("listening "):
                proc.kill()
                proc.wait()
                raise SystemExit(f"service {i + 1} did not start: {line!r} {self.log(i)}")
            ports[line.split()[1]] = int(line.rsplit(":", 1)[1])
        proc.stdout.close()
        return proc, ports["tcp"], ports["tls"]

    def _haproxy_config(self):
        lines = []
        for line in (HERE / "haproxy.cfg").read_text().splitlines():
            words = line.split()
            if words[:1] == ["server"] and int(words[1].removeprefix("service")) > self.count:
                continue
            if not self.proxy_protocol:
                line = line.replace(" send-proxy-v2", "")
            lines.append(line)
        path = self.dir / "haproxy.cfg"
        path.write_text("\n".join(lines) + "\n")
        return path

    def _start_haproxy(self):
        env = dict(os.environ, FLEET_DIR=str(self.dir), FLEET_TCP_PORT=str(self.tcp_port),
                   FLEET_TLS_PORT=str(self.tls_port))
        for i, (_, tcp, tls) in enumerate(self.instances):
            env[f"FLEET_SERVICE{i + 1}_TCP"], env[f"FLEET_SERVICE{i + 1}_TLS"] = str(tcp), str(tls)
        self.haproxy = subprocess.Popen(["haproxy", "-db", "-f", str(self._haproxy_config())], env=env,
                                        stdout=open(self.dir / "haproxy.log", "w"), stderr=subprocess.STDOUT)
        # Ready once both frontends accept and HAProxy's checks have seen every instance.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.haproxy.poll() is not None:
                raise SystemExit("haproxy ended: " + (self.dir / "haproxy.log").read_text())
            if self.servers_up() == 2 * self.count:
                return
            time.sleep(0.1)
        raise SystemExit("haproxy did not see the instances up: " + (self.dir / "haproxy.log").read_text())

    def servers_up(self):
        """How many of HAProxy's servers (two per instance) its checks see up."""
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(5)
                s.connect(str(self.dir / "haproxy.sock"))
                s.sendall(b"show stat\n")
                data = b""
                while chunk := s.recv(65536):
                    data += chunk
        except OSError:
            return 0
        rows = [r.split(",") for r in data.decode(errors="replace").splitlines() if r and not r.startswith("#")]
        return sum(1 for r in rows if len(r) > 17 and r[1] not in ("FRONTEND", "BACKEND") and r[17] == "UP")

    def kill(self, i):
        """Ends instance i at once (SIGKILL), as a crash would."""
        proc = self.instances[i][0]
        proc.kill()
        proc.wait()

    def stop(self):
        for proc in [p for p, _, _ in self.instances] + ([self.haproxy] if self.haproxy else []):
            if proc.poll() is None:
                proc.terminate()
        for proc in [p for p, _, _ in self.instances] + ([self.haproxy] if self.haproxy else []):
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build")
    parser.add_argument("--root", required=True, help="the directory the instances serve")
    parser.add_argument("--token-file", help="accepted tokens, one per line (default: the token t)")
    parser.add_argument("--tcp-port", type=int, default=4910)
    parser.add_argument("--tls-port", type=int, default=4911)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--dir", help="run directory (default: a new temporary one)")
    args = parser.parse_args()
    tokens = ["t"]
    if args.token_file:
        tokens = [t.strip() for t in Path(args.token_file).read_text().splitlines() if t.strip()]
    run_dir = Path(args.dir or tempfile.mkdtemp(prefix="corvane-fleet-"))
    fleet = Fleet(args.build, args.root, run_dir, tcp_port=args.tcp_port, tls_port=args.tls_port,
                  tokens=tokens, cert=args.cert, key=args.key)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    with fleet:
        print(f"update service fleet: {fleet.url(tls=True, host='localhost')} (TLS, CA {fleet.ca or args.cert})")
        print(f"                      {fleet.url()} (plain TCP)")
        print(f"run directory {run_dir}; Ctrl-C stops it", flush=True)
        try:
            while not stop and all(p.poll() is None for p, _, _ in fleet.instances) and fleet.haproxy.poll() is None:
                time.sleep(0.5)
        except KeyboardInterrupt:
            pass
    print("stopped")


if __name__ == "__main__":
    sys.exit(main())
