#!/usr/bin/python3
"""A small HTTP(S) server on 127.0.0.1 for the news tests.

Serves files from --root. Prints its port on the first line of stdout. Every request is
logged as one JSON line (path and headers) to --log. Special paths:
  /status/N            answers with status N
  /redirect?to=URL     302 to URL
  /big?bytes=N         N bytes of filler (with a Content-Length)
  /cut                 announces 100000 bytes, sends a few, closes
Any path takes ?delay=S: sleep S seconds before answering.
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def send_body(self, status, body, content_type="application/octet-stream"):
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            with log_lock, open(args.log, "a") as log:
                log.write(json.dumps({"path": url.path, "headers": dict(self.headers.items())}) + "\n")
            if "delay" in query:
                time.sleep(float(query["delay"][0]))
            try:
                if url.path.startswith("/status/"):
                    self.send_body(int(url.path.split("/")[2]), b"status page")
                elif url.path == "/redirect":
                    self.send_response(302)
                    self.send_header("Location", query["to"][0])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                elif url.path == "/big":
                    size = int(query["bytes"][0])
                    self.send_response(200)
                    self.send_header("Content-Length", str(size))
                    self.end_headers()
                    chunk = b"x" * 65536
                    while size > 0:
                        self.wfile.write(chunk[: min(size, len(chunk))])
                        size -= len(chunk)
                elif url.path == "/cut":
                    self.send_response(200)
                    self.send_header("Content-Length", "100000")
                    self.end_headers()
                    self.wfile.write(b"<rss><channel><item><title>cut")
                    self.wfile.flush()
                    self.close_connection = True
                else:
                    path = os.path.join(args.root, url.path.lstrip("/"))
                    if not os.path.isfile(path):
                        self.send_body(404, b"not found")
                        return
                    with open(path, "rb") as f:
                        self.send_body(200, f.read())
            except (BrokenPipeError, ConnectionResetError):
                pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass  # clients that hang up early are part of the tests

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
