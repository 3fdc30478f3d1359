#!/usr/bin/python3
"""The update helper and the reference service across the two builds: the Windows helper under
Wine against the Linux service, and the Linux helper against the Windows service under Wine,
over plain TCP and over gtcp (TLS), where the Windows helper must refuse an authority it does
not know and a certificate for another host.

usage: helper_interop.py CLASS LINUX_BUILD_DIR WINDOWS_BUILD_DIR SOURCE_DIR
Wine runs with the WINEPREFIX of the environment (scripts/windows-tests starts its server)."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

# Wine with a fixed address layout (scripts/run-wine says why).
WINE = str(Path(__file__).resolve().parents[2] / "scripts/run-wine")
LINUX_BUILD, WINDOWS_BUILD, SOURCE = sys.argv[2:5]
LINUX_SERVICE = os.path.join(LINUX_BUILD, "helper/service/corvane-update-service")
LINUX_HELPER = os.path.join(LINUX_BUILD, "helper/updater/CorvaneUpdater.exe")
WINDOWS_SERVICE = os.path.join(WINDOWS_BUILD, "helper/service/corvane-update-service.exe")
WINDOWS_HELPER = os.path.join(WINDOWS_BUILD, "helper/updater/CorvaneUpdater.exe")


def windows_path(path):
    """A Linux path as a Windows program under Wine names it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def read(path):
    with open(path, "rb") as f:
        return f.read()


def environment_with(changes):
    """This process's environment with the changes; None removes a variable."""
    environment = dict(os.environ)
    for name, value in (changes or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    return environment


def run(command, env, cwd=None):
    """Runs a helper; its output as text with the line ends it wrote."""
    done = subprocess.run(command, capture_output=True, env=environment_with(env),
                          stdin=subprocess.DEVNULL, cwd=cwd)
    done.stdout = done.stdout.decode("utf-8", "replace")
    return done


def config(token, url=None, host=None):
    settings = f'<add key="AutoUpdateToken" value="{token}"/>'
    if url:
        settings += f'<add key="AutoUpdateURL" value="{url}"/>'
    hosts = f'<host address="{host[0]}" port="{host[1]}"/>' if host else ""
    return ('<?xml version="1.0" encoding="utf-8"?>\r\n<configuration>\r\n<appSettings>'
            f"{settings}</appSettings>\r\n<kesta.corvane.servicedirectory><hosts>{hosts}"
            "</hosts></kesta.corvane.servicedirectory>\r\n</configuration>\r\n")


def make_ca(directory):
    subprocess.run(["/bin/sh", os.path.join(SOURCE, "tests/support/make_test_ca.sh"), directory],
                   check=True)


def make_server_cert(ca_dir, name, out_dir):
    """A certificate for another host name, signed by the authority in ca_dir."""
    key, cert = os.path.join(out_dir, "other.key"), os.path.join(out_dir, "other.pem")
    ext = os.path.join(out_dir, "other.ext")
    write(ext, f"basicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n"
               f"subjectAltName=DNS:{name}\n")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                   check=True)
    csr = subprocess.run(["openssl", "req", "-new", "-key", key, "-subj", f"/CN={name}"],
                         check=True, capture_output=True).stdout
    subprocess.run(["openssl", "x509", "-req", "-CA", os.path.join(ca_dir, "ca.pem"), "-CAkey",
                    os.path.join(ca_dir, "ca.key"), "-CAcreateserial", "-days", "2", "-extfile",
                    ext, "-out", cert], input=csr, check=True, capture_output=True)
    return cert, key


class Service:
    """A reference service on ports of its choosing; ended with the test."""

    def __init__(self, command, root, tls=None):
        args = ["--root", root, "--port", "0", "--token", "vexa"]
        if tls:
            args += ["--tls-port", "0", "--cert", tls[0], "--key", tls[1]]
        self.process = subprocess.Popen(command + args, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                        text=True)
        self.tcp_port = self.tls_port = None
        while self.tcp_port is None or (tls and self.tls_port is None):
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("the service did not start")
            port = int(line.strip().rsplit(":", 1)[1]) if ":" in line else None
            if line.startswith("listening tcp "):
                self.tcp_port = port
            elif line.startswith("listening tls "):
                self.tls_port = port

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


class Exchange:
    """What both directions check: an update over the given transport, then a check that finds
    nothing more to do. The names go beyond ASCII (Latin-1, Cyrillic, CJK, an emoji outside the
    Basic Multilingual Plane), and so do the installation's and the served directory's."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="corvane-interop-")
        self.served = os.path.join(self.work, "served-Служба-服務")
        self.install = os.path.join(self.work, "Zoë Ünal Corvane")
        os.makedirs(self.served)
        os.makedirs(self.install)
        write(os.path.join(self.served, "words.dic"), "new words\r\n")
        # Two chunks.
        write(os.path.join(self.served, "Café-Карта-日本.eas"),
              bytes((i * 3) % 241 for i in range(200_000)))
        write(os.path.join(self.served, "Ünal-\U0001F5FA.dic"), "Wörter\r\n")
        write(os.path.join(self.served, "maps.eas"), bytes((i * 7) % 251 for i in range(3_000_000)))
        self.ca = os.path.join(self.work, "ca")
        make_ca(self.ca)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def update_and_check(self, service_config, env=None):
        write(os.path.join(self.install, "Corvane.exe.config"), service_config)
        update = self.run_helper(["-update"], env)
        self.assertEqual(update.returncode, 0, update.stdout)
        served = sorted(os.listdir(self.served))
        self.assertTrue(update.stdout.endswith(f"CORVANE_COUNT:{len(served)}\r\n"), update.stdout)
        for name in served:
            self.assertEqual(read(os.path.join(self.install, name)),
                             read(os.path.join(self.served, name)), name)
        again = self.run_helper(["-check"], env)
        self.assertEqual(again.stdout, "CORVANE_COUNT:0\r\n")
        self.assertEqual(again.returncode, 0)


class WindowsHelperLinuxService(Exchange, unittest.TestCase):
    def setUp(self):
        super().setUp()
        shutil.copy(WINDOWS_HELPER, self.install)

    def run_helper(self, args, env=None):
        helper = os.path.join(self.install, "CorvaneUpdater.exe")
        return run([WINE, helper] + args, env, cwd=self.install)

    def test_tcp(self):
        service = Service([LINUX_SERVICE], self.served)
        try:
            self.update_and_check(config("vexa", f"tcp://127.0.0.1:{service.tcp_port}/AutoUpdate.rem"))
        finally:
            service.stop()

    def test_gtcp_verifies_the_authority_and_the_host_name(self):
        other_cert = make_server_cert(self.ca, "other.test", self.work)
        service = Service([LINUX_SERVICE], self.served,
                          (os.path.join(self.ca, "server.pem"), os.path.join(self.ca, "server.key")))
        wrong_name = Service([LINUX_SERVICE], self.served, other_cert)
        try:
            trusted = {"SSL_CERT_FILE": windows_path(os.path.join(self.ca, "ca.pem"))}
            unknown_dir = os.path.join(self.work, "unknown")
            make_ca(unknown_dir)
            unknown = {"SSL_CERT_FILE": windows_path(os.path.join(unknown_dir, "ca.pem"))}
            refusals = [
                ("an authority it does not know", service, unknown),
                ("no SSL_CERT_FILE: the system's roots, which lack the test authority", service,
                 {"SSL_CERT_FILE": None}),
                ("a certificate for another host", wrong_name, trusted),
            ]
            for why, server, env in refusals:
                with self.subTest(why):
                    write(os.path.join(self.install, "Corvane.exe.config"),
                          config("vexa", host=("localhost", server.tls_port)))
                    refused = self.run_helper(["-check"], env)
                    self.assertTrue(refused.stdout.startswith("CORVANE_ERROR:"), refused.stdout)
                    self.assertIn("certificate not trusted", refused.stdout)
                    self.assertEqual(refused.returncode, 1)
            self.assertFalse(os.path.exists(os.path.join(self.install, "words.dic")))
            self.update_and_check(config("vexa", host=("localhost", service.tls_port)), trusted)
        finally:
            service.stop()
            wrong_name.stop()


class LinuxHelperWindowsService(Exchange, unittest.TestCase):
    def setUp(self):
        super().setUp()
        shutil.copy(LINUX_HELPER, self.install)

    def run_helper(self, args, env=None):
        return run([os.path.join(self.install, "CorvaneUpdater.exe")] + args, env)

    def test_tcp(self):
        service = Service([WINE, WINDOWS_SERVICE], windows_path(self.served))
        try:
            self.update_and_check(config("vexa", f"tcp://127.0.0.1:{service.tcp_port}/AutoUpdate.rem"))
        finally:
            service.stop()

    def test_gtcp(self):
        tls = (windows_path(os.path.join(self.ca, "server.pem")),
               windows_path(os.path.join(self.ca, "server.key")))
        service = Service([WINE, WINDOWS_SERVICE], windows_path(self.served), tls)
        try:
            self.update_and_check(config("vexa", host=("localhost", service.tls_port)),
                                  {"SSL_CERT_FILE": os.path.join(self.ca, "ca.pem")})
        finally:
            service.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], sys.argv[1]], verbosity=2)
