#!/usr/bin/python3
"""Configure runs of the source tree with a deployment's values: a build for another download
server stops unless it has a manifest key or unsigned manifests are asked for by name."""

import argparse
import re
import subprocess
import sys
import tempfile
from pathlib import Path

KEY_A = "0123456789abcdef" * 4
KEY_B = "FEDCBA9876543210" * 4
FOREIGN = "-DCORVANE_DOWNLOAD_HOST=downloads.example.org"
UNSIGNED = ("CORVANE_DOWNLOAD_HOST is downloads.example.org, but no CORVANE_MANIFEST_PUBLIC_KEY "
            "is given: such a launcher would take any manifest the download server hands out.")

# (what, configure options, the keys built in or None when the configure must stop, the
# words of its message)
CASES = [
    ("a foreign host without a key", [FOREIGN], None, UNSIGNED),
    ("the same, asked for unsigned", [FOREIGN, "-DCORVANE_ALLOW_UNSIGNED_MANIFEST=ON"], "", ""),
    ("a foreign host with a key", [FOREIGN, f"-DCORVANE_MANIFEST_PUBLIC_KEY={KEY_A}"], KEY_A, ""),
    ("two keys, while moving to the second",
     [FOREIGN, f"-DCORVANE_MANIFEST_PUBLIC_KEY={KEY_A}, {KEY_B}"], f"{KEY_A},{KEY_B.lower()}", ""),
    ("three keys", [FOREIGN, f"-DCORVANE_MANIFEST_PUBLIC_KEY={KEY_A},{KEY_B},{KEY_A}"], None,
     "CORVANE_MANIFEST_PUBLIC_KEY takes at most two keys"),
    ("a key one digit short", [FOREIGN, f"-DCORVANE_MANIFEST_PUBLIC_KEY={KEY_A[1:]}"], None,
     "CORVANE_MANIFEST_PUBLIC_KEY must be 64 hexadecimal digits per key, not 63"),
    ("the demo host, which makes a key of its own", [], "demo", ""),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--cmake", default="cmake")
    args = parser.parse_args()
    failures = []

    def check(condition, what, detail):
        print(("ok   " if condition else "FAIL ") + what + ("" if condition else f": {detail}"),
              flush=True)
        if not condition:
            failures.append(what)

    for what, options, keys, words in CASES:
        with tempfile.TemporaryDirectory(prefix="corvane-configure-") as build:
            run = subprocess.run([args.cmake, "-S", args.source, "-B", build, "-G", "Ninja",
                                  *options], capture_output=True, text=True)
            # CMake breaks a message's lines where it likes.
            said = " ".join((run.stdout + run.stderr).split())
            settings = Path(build) / "generated/settings.h"
            built = re.search(r'manifest_public_keys = "([^"]*)"',
                              settings.read_text()) if settings.exists() else None
            if keys is None:
                check(run.returncode != 0 and not settings.exists(),
                      f"{what}: the configure stops before writing the settings", said[-400:])
                check(words in said, f"{what}: it says why", said[-600:])
            else:
                check(run.returncode == 0, f"{what}: the configure goes on", said[-600:])
                found = built.group(1) if built else None
                if keys == "demo":
                    check(found is not None and re.fullmatch("[0-9a-f]{64}", found) is not None,
                          f"{what}: one key is built in", found)
                else:
                    check(found == keys, f"{what}: the keys built in are the ones given", found)
    print(f"configure checks: {'passed' if not failures else 'FAILED'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
