#!/usr/bin/python3
"""End to end: the launcher, its helper, the update service and the demo client, for real."""

import filecmp
import json
import sys
from pathlib import Path

import e2e_support  # noqa: E402  (also puts demo-kit on the path)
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
    args = e2e_support.arguments(__doc__, sorted(IN_BETWEEN))
    # The demo's fixed ports, private to this run.
    private_network.isolate_or_check()
    build = args.build.resolve()
    windows = args.windows.resolve() if args.windows else None
    home = (windows or build) / "e2e" / args.scenario
    check = e2e_support.Checks(f"end to end {args.scenario}")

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
    return check.verdict()


if __name__ == "__main__":
    sys.exit(main())
