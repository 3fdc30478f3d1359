#!/usr/bin/python3
"""The demo environment: everything the launcher talks to, on this machine.

Lays out a fresh demo home under --home (HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, a registry
that says the runtime is installed, an installation directory with the demo keys and the older
client, from the build named by --programs when given), then serves until SIGTERM or SIGINT:

  - the update service (plain TCP on a spare port, TLS on 4902) holding the newer client and
    its resources; port 4902 is a relay that paces the service's replies like a distant
    server would, so the download can be watched;
  - HTTPS on 8443: the backup manifest (signed with the demo build's key) and its files, the runtime package, the news feed
    "/feed", the portal, webmail and guide pages;
  - the fallback feed over plain HTTP on 59152;
  - an SMTP relay with STARTTLS on 587 (only as root: the port is privileged).

A demo CA made at start signs the servers' certificate; the launcher trusts it through
SSL_CERT_FILE. When everything listens, one line "ready <state file>" goes to stdout; the state
file (JSON) tells the paths, ports and environment to run the launcher with.
"""

import argparse
import errno
import hashlib
import http.server
import json
import os
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

HTTPS_PORT = 8443
FALLBACK_FEED_PORT = 59152
UPDATE_TLS_PORT = 4902
SMTP_PORT = 587
DEMO_TOKEN = "vexa"
DEMO_ADDRESS = f"gtcp://localhost:{UPDATE_TLS_PORT}/AutoUpdate.rem"
RESOURCES_NAME = "Corvane.Resources.dll"
RESOURCES_SIZE = 6 << 20
RELAY_BYTES_PER_SECOND = 2 << 20

KIT = Path(__file__).resolve().parent


def log(message):
    print(f"[demo-env] {message}", file=sys.stderr, flush=True)


def end_with_parent():
    """In a child: be sent SIGTERM when this environment dies, however it dies."""
    import ctypes
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def run(cmd, **kwargs):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs)


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the demo CA ---------------------------------------------------------------------------

def make_ca(ca_dir):
    ca_dir.mkdir(parents=True, exist_ok=True)
    ca_key, ca_cert = ca_dir / "ca.key", ca_dir / "ca.pem"
    key, csr, cert = ca_dir / "server.key", ca_dir / "server.csr", ca_dir / "server.pem"
    ext = ca_dir / "server.ext"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30",
         "-subj", "/CN=Corvane Demo CA", "-keyout", ca_key, "-out", ca_cert,
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
         "-keyout", key, "-out", csr])
    ext.write_text("basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
         "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", cert])
    return ca_cert, cert, key


# --- content -------------------------------------------------------------------------------

def png(width, height, top, bottom):
    """A small vertical-gradient PNG, so the news column has pictures of its own."""
    rows = b""
    for y in range(height):
        t = y / max(1, height - 1)
        colour = bytes(int(a + (b - a) * t) for a, b in zip(top, bottom))
        rows += b"\x00" + colour * width
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


NEWS = [
    ("Corvane 2.0 is rolling out", "Faster folders, a calmer inbox and a new calendar view.",
     "Tue, 15 Dec 2026 09:30:00 GMT", (40, 90, 160), (120, 170, 230)),
    ("Planned maintenance on Saturday", "The dashboard servers restart between 02:00 and 03:00.",
     "Mon, 14 Dec 2026 16:00:00 GMT", (200, 120, 40), (240, 200, 120)),
    ("Tip: pin shared calendars", "Right-click a shared calendar and choose Pin to keep it close.",
     "Thu, 10 Dec 2026 11:15:00 GMT", (40, 140, 90), (140, 210, 160)),
    ("New desktop guide chapters", "Rules, signatures and offline mode are now explained step by step.",
     "Fri, 04 Dec 2026 08:00:00 GMT", (120, 70, 150), (200, 160, 220)),
    ("Größere Postfächer für Łódź und Zürich — ab Januar",
     "Mailboxes of the European offices grow to 50 GB in January.",
     "Tue, 01 Dec 2026 10:00:00 GMT", (170, 50, 60), (235, 150, 150)),
]


def write_feed(www, base):
    items = []
    for i, (title, text, date, top, bottom) in enumerate(NEWS, 1):
        picture = f"/news/item{i}.png"
        (www / picture.lstrip("/")).write_bytes(png(112, 84, top, bottom))
        items.append(f"""    <item>
      <title>{title}</title>
      <link>{base}/news/{i}.html</link>
      <description><![CDATA[{text}]]></description>
      <pubDate>{date}</pubDate>
      <enclosure url="{base}{picture}" type="image/png" length="0"/>
    </item>""")
        (www / f"news/{i}.html").write_text(page(title, text))
    feed = f"""<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0">
  <channel>
    <title>Corvane News</title>
    <link>{base}/</link>
    <description>News for Corvane users</description>
{chr(10).join(items)}
  </channel>
</rss>
"""
    (www / "feed").write_text(feed)
    return feed


def page(title, text):
    return (f"<!doctype html><html><head><meta charset='utf-8'><title>{title}</title></head>"
            f"<body style='font-family:sans-serif;margin:3em'><h1>{title}</h1><p>{text}</p>"
            "<p><small>Served by the Corvane demo environment.</small></p></body></html>")


def lay_out(home, build, ca_cert, programs):
    """The demo home, the installation, the update service's root and the web content."""
    config, runtime = home / "config", home / "runtime"
    # The installation's folder has a name beyond ASCII, as many users' folders do.
    install, service_root, www = home / "Zoë Ünal Corvane", home / "service-root", home / "www"
    for d in (config, install, service_root, www / "download/updates/files", www / "news",
              www / "pages/mail", www / "guide", home / "mail"):
        d.mkdir(parents=True, exist_ok=True)
    runtime.mkdir(mode=0o700, exist_ok=True)

    # The machine has the client's runtime, as a machine with it would say in its registry.
    registry = config / "corvane/registry"
    registry.mkdir(parents=True, exist_ok=True)
    (registry / "HKEY_LOCAL_MACHINE.reg").write_text(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v1.1.4322]\r\n"
        "\"Install\"=dword:00000001\r\n\"SP\"=dword:00000001\r\n\r\n")

    # The installation: the launcher's copy, the demo keys, and the older client.
    old_client = programs / "demo-kit/client/v1/CorvaneClient.exe"
    new_client = programs / "demo-kit/client/v2/CorvaneClient.exe"
    launcher = programs / "src/CorvaneLauncher.exe"
    if not launcher.exists():
        launcher = programs / "src/corvane-launcher"
    shutil.copy2(launcher, install / "CorvaneLauncher.exe")
    shutil.copy2(old_client, install / "CorvaneClient.exe")
    run([build / "demo-kit/env/corvane-demo-setup", install, DEMO_ADDRESS, DEMO_TOKEN])

    # The update service holds the newer client and its resources.
    shutil.copy2(new_client, service_root / "CorvaneClient.exe")
    # The service offers a file when its copy is newer (or of another version, where the
    # program carries one): the older client is dated a day before the newer one, whatever
    # order the build made them in.
    newer = (service_root / "CorvaneClient.exe").stat().st_mtime
    os.utime(install / "CorvaneClient.exe", (newer - 86400, newer - 86400))
    resources = service_root / RESOURCES_NAME
    with open(resources, "wb") as f:
        seed = b"corvane demo resources"
        while f.tell() < RESOURCES_SIZE:
            seed = hashlib.sha256(seed).digest()
            f.write(seed * 2048)

    # The HTTPS backup: a manifest with the newer client (the resources come only from the
    # update service, so a run shows which path brought the files), and the runtime package.
    base = f"https://localhost:{HTTPS_PORT}"
    files = www / "download/updates/files"
    entries = []
    for source in (new_client,):
        shutil.copy2(source, files / source.name)
        entries.append({"path": source.name, "sha256": sha256_of(source),
                        "size": source.stat().st_size})
    manifest = {"version": "2.0.0", "base_url": f"{base}/download/updates/files",
                "files": entries}
    manifest_file = www / "download/updates/manifest.json"
    manifest_file.write_text(json.dumps(manifest, indent=2))
    # The demo build takes the manifest only with a signature by the key its configure step
    # made; the deployment's own tool signs it, in the recommended form: valid for a week.
    demo_key = build / "generated/demo-manifest-key.pem"
    if demo_key.exists():
        run([build / "tools/sign_manifest/corvane-sign-manifest", "--expires-in", "7", demo_key,
             manifest_file])
    shutil.copy2(KIT / "netfx11sp1.msi", www / "download/netfx11sp1.msi")

    write_feed(www, base)
    (www / "index.html").write_text(page("Corvaweb", "Your Corvane portal."))
    (www / "pages/mail/index.html").write_text(page("Webmail", "Your mailbox on the web."))
    (www / "guide/index.html").write_text(page("Desktop Guide", "How to use the Corvane desktop client."))
    return install, service_root, www


# --- servers -------------------------------------------------------------------------------

class QuietHandler(http.server.SimpleHTTPRequestHandler):
    access_log = None  # the demo home's http.log

    def log_message(self, fmt, *args):
        if QuietHandler.access_log:
            QuietHandler.access_log.write(f"{time.strftime('%H:%M:%S')} {self.client_address[0]} "
                                          f"{fmt % args}\n")
            QuietHandler.access_log.flush()

    def guess_type(self, path):
        if path.endswith("/feed") or path == "feed":
            return "application/rss+xml"
        return super().guess_type(path)


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def bind_fixed_port(make, port):
    """Binds a fixed port, waiting while it is taken: a port inside the range the system hands
    out to outgoing connections (59152 is) may still be held by one that ended just before,
    in TIME_WAIT for up to a minute, which SO_REUSEADDR on our side alone does not override."""
    deadline = time.monotonic() + 75
    while True:
        try:
            return make()
        except OSError as e:
            if e.errno != errno.EADDRINUSE or time.monotonic() > deadline:
                raise
            log(f"port {port} is still taken; waiting")
            time.sleep(1)


def serve_http(www, port, tls=None):
    handler = lambda *a, **k: QuietHandler(*a, directory=str(www), **k)
    server = bind_fixed_port(lambda: ThreadingServer(("127.0.0.1", port), handler), port)
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def serve_smtp(mail_dir, cert, key):
    from aiosmtpd.controller import Controller

    class Keep:
        async def handle_DATA(self, server, session, envelope):
            name = mail_dir / f"{time.strftime('%Y%m%d-%H%M%S')}-{os.getpid()}.eml"
            name.write_bytes(envelope.original_content or envelope.content)
            log(f"smtp message from {envelope.mail_from} kept in {name}")
            return "250 Message accepted for delivery"

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    controller = Controller(Keep(), hostname="127.0.0.1", port=SMTP_PORT, tls_context=context,
                            require_starttls=True)
    controller.start()
    return controller


def wait_listening(port, child, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if child.poll() is not None:
            raise SystemExit("the update service ended at start")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    child.terminate()
    raise SystemExit("the update service did not start listening")


def start_update_service(build, root, cert, key):
    service = next(build.glob("helper/**/corvane-update-service"), None)
    if service is None:
        raise SystemExit("corvane-update-service was not built")
    tcp_port, tls_port = free_port(), free_port()
    child = subprocess.Popen([service, "--root", root, "--port", str(tcp_port),
                              "--tls-port", str(tls_port), "--cert", cert, "--key", key,
                              "--token", DEMO_TOKEN, "--bind", "127.0.0.1"],
                             stdout=subprocess.DEVNULL, stderr=open(root.parent / "update-service.log", "w"),
                             preexec_fn=end_with_parent)
    wait_listening(tls_port, child)
    return child, tcp_port, tls_port


class PacedRelay:
    """Forwards port 4902 to the service, pacing what comes back (TLS passes through)."""

    def __init__(self, listen_port, target_port, bytes_per_second):
        self.target_port, self.rate = target_port, bytes_per_second
        self.listener = socket.create_server(("127.0.0.1", listen_port), reuse_port=False)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.running = True
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                client.close()
                continue
            upstream.settimeout(None)
            threading.Thread(target=self.pump, args=(client, upstream, 0), daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, self.rate), daemon=True).start()

    @staticmethod
    def pump(source, sink, rate):
        try:
            while True:
                data = source.recv(16384)
                if not data:
                    break
                sink.sendall(data)
                if rate:
                    time.sleep(len(data) / rate)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def stop(self):
        self.running = False
        self.listener.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="the build directory")
    parser.add_argument("--home", required=True, type=Path, help="the demo home to lay out anew")
    parser.add_argument("--no-update-service", action="store_true",
                        help="leave the update service stopped (the launcher falls back to HTTPS)")
    parser.add_argument("--programs", type=Path,
                        help="the build whose launcher and clients are installed (default: --build; "
                             "the Windows build for the launcher under Wine)")
    args = parser.parse_args()
    build, home = args.build.resolve(), args.home.resolve()

    if home.exists():
        shutil.rmtree(home)
    home.mkdir(parents=True)
    ca_cert, cert, key = make_ca(home / "ca")
    programs = args.programs.resolve() if args.programs else build
    install, service_root, www = lay_out(home, build, ca_cert, programs)

    QuietHandler.access_log = open(home / "http.log", "a")
    stoppers = []
    state = {"home": str(home), "install_dir": str(install), "service_root": str(service_root),
             "ca_cert": str(ca_cert), "https_port": HTTPS_PORT, "feed_port": FALLBACK_FEED_PORT,
             "mail_dir": str(home / "mail")}
    try:
        https = serve_http(www, HTTPS_PORT, tls=(cert, key))
        stoppers.append(https.shutdown)
        fallback = serve_http(www, FALLBACK_FEED_PORT)
        stoppers.append(fallback.shutdown)
        if os.geteuid() == 0:
            smtp = serve_smtp(home / "mail", cert, key)
            stoppers.append(smtp.stop)
            state["smtp_port"] = SMTP_PORT
        else:
            log(f"not root: no mail relay on port {SMTP_PORT} (a privileged port), "
                "so sending logs will fail; \"Save ZIP...\" still works")
        if not args.no_update_service:
            service, tcp_port, tls_port = start_update_service(build, service_root, cert, key)
            stoppers.append(lambda: (service.terminate(), service.wait(5)))
            relay = PacedRelay(UPDATE_TLS_PORT, tls_port, RELAY_BYTES_PER_SECOND)
            stoppers.append(relay.stop)
            state.update(update_tls_port=UPDATE_TLS_PORT, update_tcp_port=tcp_port,
                         update_service_pid=service.pid)
    except BaseException:
        for stop in reversed(stoppers):
            stop()
        raise

    state["env"] = {"HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
                    "XDG_RUNTIME_DIR": str(home / "runtime"), "SSL_CERT_FILE": str(ca_cert)}
    state_file = home / "env.json"
    state_file.write_text(json.dumps(state, indent=2))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print(f"ready {state_file}", flush=True)
    stop.wait()
    for stopper in reversed(stoppers):
        try:
            stopper()
        except Exception as error:  # keep stopping the others
            log(f"stopping: {error}")


if __name__ == "__main__":
    main()
