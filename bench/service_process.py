"""Starts the reference update service for a benchmark script and reads its plain TCP port."""

import subprocess
import sys


def start_service(exe, root, *extra_args):
    proc = subprocess.Popen([exe, "--root", root, "--port", "0", *extra_args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    if not line.startswith("listening tcp "):
        proc.kill()
        sys.exit("the service did not start: " + line)
    return proc, int(line.rsplit(":", 1)[1])
