"""Pieces the benchmark scripts share: the reference update service, started and its plain TCP
port read, and an installation whose helper talks to it."""

import os
import shutil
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


def make_install(install, helper, port, token):
    """A new installation directory holding the helper and a configuration pointing at port."""
    os.makedirs(install)
    shutil.copy(helper, os.path.join(install, "CorvaneUpdater.exe"))
    with open(os.path.join(install, "Corvane.exe.config"), "w") as f:
        f.write('<configuration><appSettings><add key="AutoUpdateToken" value="%s"/>'
                '<add key="AutoUpdateURL" value="tcp://127.0.0.1:%d/AutoUpdate.rem"/>'
                '</appSettings></configuration>' % (token, port))
    return install
