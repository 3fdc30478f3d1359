#!/usr/bin/python3
"""An SMTP server for tests on 127.0.0.1, built on aiosmtpd.

Prints the port it listens on as the first line of standard output, then serves until
SIGTERM or until its parent process ends.
  --mode starttls   offers STARTTLS (with --cert and --key) and refuses mail before it
  --mode plain      offers no STARTTLS at all
  --mode refuse     like starttls, but answers MAIL FROM with --reply (default a 530),
                    whose lines are separated by "|"
  --mode refuse-data  like starttls, but answers the end of DATA with --reply
  --out DIR         each message as DIR/N.eml (the DATA bytes) and DIR/N.envelope
                    ("from ...", "to ..." lines, "tls yes|no", "helo ..."); every MAIL
                    command seen is appended to DIR/mail.log
"""

import argparse
import asyncio
import os
import signal
import ssl
import sys
import threading
import time

from aiosmtpd.smtp import SMTP


class Recorder:
    def __init__(self, out, refuse, refuse_data):
        self.out = out
        self.refuse = refuse  # the reply to MAIL, or None
        self.refuse_data = refuse_data  # the reply to the end of DATA, or None
        self.count = 0

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        with open(os.path.join(self.out, "mail.log"), "a") as log:
            log.write("MAIL %s tls=%s\n" % (address, "yes" if session.ssl else "no"))
        if self.refuse:
            return self.refuse
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.refuse_data:
            return self.refuse_data
        self.count += 1
        base = os.path.join(self.out, str(self.count))
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".envelope", "w") as f:
            f.write("from %s\n" % envelope.mail_from)
            for rcpt in envelope.rcpt_tos:
                f.write("to %s\n" % rcpt)
            f.write("tls %s\n" % ("yes" if session.ssl else "no"))
            f.write("helo %s\n" % session.host_name)
        os.rename(base + ".eml.part", base + ".eml")
        return "250 Message accepted"


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.5)
    os.kill(os.getpid(), signal.SIGTERM)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["starttls", "plain", "refuse", "refuse-data"], default="starttls")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--out", required=True)
    parser.add_argument("--reply", default="530 5.7.0 Authentication required")
    args = parser.parse_args()

    options = {}
    if args.mode != "plain":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
        options = {"tls_context": context, "require_starttls": True}
    reply = "\r\n".join(args.reply.split("|"))
    handler = Recorder(args.out, reply if args.mode == "refuse" else None,
                       reply if args.mode == "refuse-data" else None)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(handler, hostname="relay.test", data_size_limit=64 << 20, **options),
        "127.0.0.1", 0))
    print(server.sockets[0].getsockname()[1], flush=True)
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.run_forever()


main()
