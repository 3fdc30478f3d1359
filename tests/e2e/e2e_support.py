"""What the end-to-end runs share: the command line naming the builds, the checks and the
verdict, and the launcher's draw record."""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "demo-kit"))


def arguments(description, scenarios=None, windows=True):
    """--build (the Linux build, whose services run), --scenario when there are some, and
    --windows (the Windows build, whose launcher and clients run under Wine)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--build", type=Path, required=True)
    if scenarios:
        parser.add_argument("--scenario", choices=scenarios, required=True)
    if windows:
        parser.add_argument("--windows", type=Path, metavar="BUILD",
                            help="the Windows build: its launcher and clients run under Wine, "
                                 "against the services of --build")
    return parser.parse_args()


class Checks:
    """Says "ok" or "FAIL" for each check as it is made, and the run's verdict at the end."""

    def __init__(self, name):
        self.name = name
        self.failures = []

    def __call__(self, condition, what):
        print(("ok   " if condition else "FAIL ") + what, flush=True)
        if not condition:
            self.failures.append(what)

    def verdict(self):
        """Prints the verdict; the exit code of the run."""
        print(f"{self.name}: {'passed' if not self.failures else 'FAILED'}")
        return 1 if self.failures else 0


def unescape(text):
    """A text of the launcher's draw record: \\\\, \\t and \\n stand for themselves."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            out.append({"n": "\n", "t": "\t", "\\": "\\"}.get(text[i + 1], text[i + 1]))
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def draw_record(record):
    """The lines of the launcher's draw record (CORVANE_UI_RECORD) as lists of fields, as the
    last drawn frame left it; none while it cannot be read."""
    try:
        return [line.split("\t") for line in record.read_text(encoding="utf-8").splitlines()]
    except (OSError, UnicodeDecodeError):
        return []
