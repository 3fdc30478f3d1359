#!/usr/bin/python3
"""End to end: the real launcher, with the update service stopped, against the demo
environment's HTTPS backup serving manifests it must refuse. Each refusal is named on the error
screen after the helper's message, nothing is written, and "Skip & Launch" is offered."""

import hashlib
import json
import shutil
import subprocess
import sys
import time
from pathlib import Path

import e2e_support  # noqa: E402  (also puts demo-kit on the path)
import demo_driver  # noqa: E402
import private_network  # noqa: E402

NOT_SIGNED = "The update manifest's signature is missing or invalid, so no file was downloaded."
EXPIRED = "The update manifest has expired, so no file was downloaded."
OLDER = "The update manifest is older than the installed one, so no file was downloaded."


def drawn(record):
    """id -> text of the launcher's last drawn frame."""
    items = {}
    for fields in e2e_support.draw_record(record):
        items.setdefault(fields[0], e2e_support.unescape(fields[6]) if len(fields) > 6 else "")
    return items


def error_screen(state, home, shot, seconds=60):
    """Runs the launcher until it shows its error screen; returns what that screen drew."""
    display = demo_driver.VirtualDisplay()
    bus = demo_driver.SessionBus()
    record = home / "drawn"
    record.unlink(missing_ok=True)
    launcher = None
    try:
        env = demo_driver.launcher_environment(state, display.display)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.address
        env["CORVANE_UI_RECORD"] = str(record)
        launcher = demo_driver.start_launcher(state, env)
        deadline = time.time() + seconds
        items = {}
        while time.time() < deadline and launcher.poll() is None:
            items = drawn(record)
            if "error_msg_scroll" in items and "button:Retry" in items:
                time.sleep(0.5)  # the frame after, for the screenshot
                display.screenshot(shot)
                return items
            time.sleep(0.2)
        return items
    finally:
        if launcher:
            demo_driver.stop_process(launcher)
        bus.stop()
        display.stop()


def main():
    args = e2e_support.arguments(__doc__, windows=False)
    # The demo's fixed ports, private to this run.
    private_network.isolate_or_check()
    build = args.build.resolve()
    home = build / "e2e" / "refusals"
    sign_tool = build / "tools/sign_manifest/corvane-sign-manifest"
    key = build / "generated/demo-manifest-key.pem"
    check = e2e_support.Checks("end to end refusals")

    env = demo_driver.DemoEnv(build, home, update_service=False)
    try:
        state = env.state
        install = Path(state["install_dir"])
        updates = Path(state["home"]) / "www/download/updates"
        manifest_file = updates / "manifest.json"
        published = json.loads(manifest_file.read_text())
        old_client = (install / "CorvaneClient.exe").read_bytes()

        def publish(version, expires_in=7, expires=None, digest=None, sign=True):
            manifest = dict(published, version=version)
            manifest.pop("expires", None)
            if expires:
                manifest["expires"] = expires
            if digest:
                manifest["files"] = [dict(f, sha256=digest) for f in manifest["files"]]
            manifest_file.write_text(json.dumps(manifest, indent=2))
            (updates / "manifest.json.sig").unlink(missing_ok=True)
            if sign:
                command = [sign_tool, key, manifest_file]
                if expires_in:
                    command[1:1] = ["--expires-in", str(expires_in)]
                subprocess.run(command, check=True)

        # A signed 3.0 is taken: the newer client arrives and 3.0 is the installation's mark.
        publish("3.0")
        record = demo_driver.run_headless(state, home / "shots")
        check(bool(record["client"]), "a signed manifest with an expiry brings the newer client")
        newer_client = (install / "CorvaneClient.exe").read_bytes()
        check(newer_client != old_client, "the installed client is the newer one")
        check((install / ".corvane_manifest_version").read_text().strip() == "3.0",
              "the installation remembers version 3.0")

        wrong = hashlib.sha256(b"another client").hexdigest()
        cases = [
            ("not-signed", dict(version="3.0", sign=False), NOT_SIGNED),
            ("expired", dict(version="3.0", expires_in=None, expires="2020-01-01T00:00:00+00:00"),
             EXPIRED),
            ("older", dict(version="2.0"), OLDER),
            ("digest-mismatch", dict(version="3.0", digest=wrong),
             f"Checksum mismatch for {published['files'][0]['path']}"),
        ]
        for name, manifest, refusal in cases:
            (install / "CorvaneClient.exe").write_bytes(old_client)
            publish(**manifest)
            shot = home / f"refused-{name}.png"
            items = error_screen(state, home, shot)
            message = items.get("error_msg_scroll", "")
            lines = message.split("\n")
            check(len(lines) == 2 and lines[0].startswith("cannot connect to ")
                  and lines[1] == refusal,
                  f"{name}: the error screen names the helper's failure, then the refusal: "
                  f"{message!r}")
            check("button:Skip & Launch" in items, f"{name}: Skip & Launch is offered")
            check((install / "CorvaneClient.exe").read_bytes() == old_client,
                  f"{name}: the installed client was left as it was")
            check(not demo_driver.client_processes(state["install_dir"]),
                  f"{name}: no client was started")
        check((install / ".corvane_manifest_version").read_text().strip() == "3.0",
              "the installation still remembers version 3.0")
        if (home / "refused-older.png").exists():
            shutil.copy2(home / "refused-older.png", build / "e2e" / "refused-older.png")
    finally:
        env.stop()
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
