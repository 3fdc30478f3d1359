#!/usr/bin/python3
"""End to end: the launcher, its helper, the update service and the demo client, for real."""

import argparse
import filecmp
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "demo-kit"))
import demo_driver  # noqa: E402
import private_network  # noqa: E402

# What a screenshot between start and client shows. The update service's replies are paced,
# so its download can be seen; the backup's one small file comes at once, so there the client's
# own start-up lines are what can be caught.
IN_BETWEEN = {
    "update-service": ("Checking for updates", "Updating Corvane"),
    "https-backup": ("Primary updater unavailable", "Trying HTTPS backup", "Downloading updates",
                     "Starting Corvane"),
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--scenario", choices=sorted(IN_BETWEEN), required=True)
    parser.add_argument("--windows", type=Path, metavar="BUILD",
                        help="the Windows build: its launcher and clients run under Wine, against "
                             "the services of --build")
    args = parser.parse_args()
    # The demo's fixed ports, private to this run.
    private_network.isolate_or_check()
    build = args.build.resolve()
    windows = args.windows.resolve() if args.windows else None
    home = (windows or build) / "e2e" / args.scenario
    failures = []

    def check(condition, what):
        print(("ok   " if condition else "FAIL ") + what, flush=True)
        if not condition:
            failures.append(what)

    env = demo_driver.DemoEnv(build, home, update_service=args.scenario == "update-service",
                              programs=windows)
    try:
        state = env.state
        install, service_root = Path(state["install_dir"]), Path(state["service_root"])
        record = demo_driver.run_headless(state, home / "shots",
                                          wine_prefix=home / "wine-prefix" if windows else None,
                                          programs=windows)
        check(record["launcher_exit"] is None, "the launcher keeps running")
        check(bool(record["client"]), "the client runs from the installation directory")
        if record["client"]:
            check(record["client"][0][1] == ["-suppressSplash", "-launcherIpc"],
                  f"the client's arguments are the launcher's options: {record['client'][0][1]}")
        check(record["hidden"], "the launcher window is hidden to the tray")
        newer = service_root / "CorvaneClient.exe"
        check(filecmp.cmp(install / "CorvaneClient.exe", newer, shallow=False),
              "the installed client is the newer one")
        check((install / "CorvaneUpdater.exe").exists(), "the update helper was written")
        resources = install / "Corvane.Resources.dll"
        if args.scenario == "update-service":
            check(resources.exists() and filecmp.cmp(resources, service_root / resources.name, shallow=False),
                  "the update service's resources arrived (the helper did the update)")
            check((install / "Corvane.exe.guid").exists(), "the helper keeps its client id")
        else:
            check(not resources.exists(), "only the manifest's files arrived (the backup did the update)")
            updates = Path(state["home"]) / "www/download/updates"
            check("expires" in json.loads((updates / "manifest.json").read_text())
                  and (updates / "manifest.json.sig").exists(),
                  "the manifest it took was signed and says when it expires")
        check((install / "Corvane.exe.config").exists(), "the configuration survived the update")

        picked = demo_driver.pick_screenshots(record, home, IN_BETWEEN[args.scenario])
        check("updating" in picked, "a screenshot shows the launcher between start and client: "
              + picked.get("updating_text", "(none read)")[:120])
        final_text = demo_driver.ocr_region(record["shots"][-1], "560x240+100+100") if record["shots"] else ""
        check("2.0.0" in final_text, f"the client's window shows the newer version: {final_text[:80]}")
    finally:
        env.stop()
    print(f"end to end {args.scenario}: {'passed' if not failures else 'FAILED'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
