#!/usr/bin/python3
"""A small web server for tests, on 127.0.0.1 only.

Serves the files of a directory over HTTPS (with --cert and --key) or plain HTTP, and prints
the port it listens on as the first line of standard output (--port 0 picks a free one).
Routes for tests, each option may be given more than once:
  --status PATH=CODE        answer PATH with that status and a short text body
  --redirect PATH=TARGET    answer PATH with 302 to TARGET (a path or a full URL)
  --slow PATH=SECONDS       send the headers and half the body of PATH, wait, send the rest
  --cut PATH                send the headers and half the body of PATH, then close
  --endless PATH            answer PATH with 200 and a body without a length that never ends
  --after PATH=OTHER        answer PATH only once OTHER has been asked for (on any connection);
                            when that takes longer than 10 s, answer 503
  --log FILE                append one line "METHOD PATH" per request (written at once)
  --connection-log FILE     append one line per connection accepted (written at once)
  --keep-alive              speak HTTP/1.1 and keep each connection open for further requests;
                            without it every response is followed by closing the connection
The server ends when its parent process ends, or on SIGTERM/SIGINT.
"""

import argparse
import http.server
import os
import signal
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


def pairs(values):
    out = {}
    for v in values or []:
        key, sep, val = v.partition("=")
        if not sep:
            raise SystemExit("expected PATH=VALUE, got " + v)
        out[key] = val
    return out


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def make_handler(args):
    statuses = pairs(args.status)
    redirects = pairs(args.redirect)
    slow = {k: float(v) for k, v in pairs(args.slow).items()}
    cut = set(args.cut or [])
    endless = set(args.endless or [])
    after = pairs(args.after)
    asked = set()
    asked_changed = threading.Condition()
    log_lock = threading.Lock()

    class Handler(http.server.SimpleHTTPRequestHandler):
        protocol_version = "HTTP/1.1" if args.keep_alive else "HTTP/1.0"
        # Headers and body leave in separate writes: without this, a kept-open connection
        # waits for the client's delayed acknowledgement before every body.
        disable_nagle_algorithm = True

        def __init__(self, *a, **kw):
            super().__init__(*a, directory=args.dir, **kw)

        def log_message(self, fmt, *a):
            pass

        def setup(self):
            super().setup()
            if args.connection_log:
                with log_lock, open(args.connection_log, "a", encoding="utf-8") as f:
                    f.write("connection from port %d\n" % self.client_address[1])

        def record(self):
            if not args.log:
                return
            with log_lock, open(args.log, "a", encoding="utf-8") as f:
                f.write(self.command + " " + self.path + "\n")

        def route(self):
            path = urllib.parse.urlsplit(self.path).path
            self.record()
            with asked_changed:
                asked.add(path)
                asked_changed.notify_all()
            code = statuses.get(path)
            if path in after:
                with asked_changed:
                    if not asked_changed.wait_for(lambda: after[path] in asked, 10):
                        code = 503
            if code is not None:
                code = int(code)
                body = ("status %d\n" % code).encode()
                self.send_response(code)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)
                return True
            if path in redirects:
                self.send_response(302)
                self.send_header("Location", redirects[path])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return True
            if path in endless:
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                block = b"\0" * 65536
                try:
                    while True:
                        self.wfile.write(block)
                except OSError:
                    pass
                self.close_connection = True
                return True
            if path in slow or path in cut:
                local = self.translate_path(self.path)
                try:
                    with open(local, "rb") as f:
                        data = f.read()
                except OSError:
                    self.send_error(404)
                    return True
                self.send_response(200)
                self.send_header("Content-Type", self.guess_type(local))
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                half = len(data) // 2
                try:
                    self.wfile.write(data[:half])
                    self.wfile.flush()
                    if path in cut:
                        self.close_connection = True
                        return True
                    time.sleep(slow[path])
                    self.wfile.write(data[half:])
                except OSError:
                    pass
                return True
            return False

        def do_GET(self):
            if not self.route():
                super().do_GET()

        def do_HEAD(self):
            if not self.route():
                super().do_HEAD()

    return Handler


def watch_parent(parent):
    while True:
        if os.getppid() != parent:
            os._exit(0)
        time.sleep(0.5)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--dir", default=".")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--status", action="append")
    p.add_argument("--redirect", action="append")
    p.add_argument("--slow", action="append")
    p.add_argument("--cut", action="append")
    p.add_argument("--endless", action="append")
    p.add_argument("--after", action="append")
    p.add_argument("--log")
    p.add_argument("--connection-log")
    p.add_argument("--keep-alive", action="store_true")
    args = p.parse_args()
    args.dir = os.path.abspath(args.dir)

    server = Server(("127.0.0.1", args.port), make_handler(args))
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
