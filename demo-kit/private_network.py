"""The demo environment's fixed ports, kept from other runs on the same machine.

The demo listens on fixed ports (the demo build's keys and settings name them). Two runs at once
(a ./demo beside ./test, two clones, a benchmark) would collide, or worse, one would talk to the
other's servers. As root, a run takes a network namespace of its own: its loopback, and so its
ports, are private. Otherwise the ports are checked first, and a taken one is named with the
program that holds it.
"""

import ctypes
import fcntl
import os
import socket
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent / "env"))
from demo_env import FALLBACK_FEED_PORT, HTTPS_PORT, SMTP_PORT, UPDATE_TLS_PORT  # noqa: E402

FIXED_PORTS = {HTTPS_PORT: "HTTPS", UPDATE_TLS_PORT: "update service", FALLBACK_FEED_PORT: "fallback feed",
               SMTP_PORT: "mail relay"}
CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1
MARK = "CORVANE_PRIVATE_NETWORK"


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def enter_private_network():
    """As root: moves this process (and whatever it starts from now on) into a network
    namespace of its own with loopback up. True when it did; call before starting threads."""
    if os.environ.get(MARK) == "1":
        return True
    if os.geteuid() != 0:
        return False
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        print(f"private network: unshare failed: {os.strerror(ctypes.get_errno())}; "
              "using the machine's network", file=sys.stderr)
        return False
    _loopback_up()
    os.environ[MARK] = "1"
    return True


def _holder(port):
    """The program listening on port (any address), as 'name (pid N)', if found."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(fields[9])
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            for fd in os.listdir(f"/proc/{pid}/fd"):
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
                if target.startswith("socket:[") and target[8:-1] in inodes:
                    name = Path(f"/proc/{pid}/comm").read_text().strip()
                    cmd = " ".join(Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split())
                    return f"{name} (pid {pid}: {cmd[:120]})"
        except OSError:
            continue
    return None


def taken_ports():
    """Messages for the demo's fixed ports that another program holds on this network."""
    taken = []
    for port, what in FIXED_PORTS.items():
        if port == SMTP_PORT and os.geteuid() != 0:
            continue  # only root runs the relay
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError as e:
                holder = _holder(port) or "another program"
                taken.append(f"port {port} ({what}) is taken by {holder}: {e.strerror}")
    return taken


def isolate_or_check(private=True):
    """Enters a private network when allowed and possible; otherwise fails (exit 2) with the
    names of the fixed ports that are taken."""
    if private and enter_private_network():
        return
    taken = taken_ports()
    if taken:
        for line in taken:
            print(f"the demo's fixed ports: {line}", file=sys.stderr)
        print("Stop that program, or run as root, where each run gets ports of its own.", file=sys.stderr)
        sys.exit(2)
