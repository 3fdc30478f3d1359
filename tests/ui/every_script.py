#!/usr/bin/python3
"""The real launcher draws text in the scripts of its users' languages with glyphs of the
machine's fonts, never with the replacement glyph: an installation folder named in Cyrillic,
Greek, Chinese, Japanese and Korean in the Uninstall dialog, a news feed whose five titles are
Chinese, Japanese, Korean, Russian and Greek, and Cyrillic typed into the Address field. What
each frame drew comes from the file CORVANE_UI_RECORD names; a screenshot of each case is left
in OUT_DIR.

usage: every_script.py LAUNCHER OUT_DIR [--windows]
With --windows, LAUNCHER is CorvaneLauncher.exe, run with Wine in the WINEPREFIX and on the
DISPLAY of the environment (scripts/windows-tests), with a CJK font installed into the prefix
and linked to the system font for the run; only the Uninstall dialog is shown there.
The news feed is served on the fallback feed's fixed port (59152) of 127.0.0.1, in a network of
the run's own where it can be (as root)."""
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "demo-kit"))
import private_network  # noqa: E402

# Wine with a fixed address layout (scripts/run-wine says why).
WINE = str(Path(__file__).resolve().parents[2] / "scripts/run-wine")
CJK_FONT = Path("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc")
FOLDER = "Тест Ελλάδα 测试 テスト 한국"
TITLES = ["客户端更新已发布：新的新闻栏", "メンテナンスのお知らせ：土曜日の夜", "업데이트 안내: 새로운 기능",
          "Обновление клиента: что нового", "Ενημέρωση: νέες δυνατότητες"]
TYPED = "Привет, мир"
LINK_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink"
UNESCAPED = {"n": "\n", "t": "\t", "r": "\r"}
GUI_ENV = {"LIBGL_ALWAYS_SOFTWARE": "1", "GALLIUM_DRIVER": "llvmpipe", "NO_AT_BRIDGE": "1",
           "GSETTINGS_BACKEND": "memory"}


class Record:
    """One frame's record: items by id (x, y, w, h), the texts, the replacement glyphs."""

    def __init__(self, path):
        self.frame, self.items, self.texts, self.replacements = 0, {}, [], None
        try:
            lines = path.read_text(encoding="utf-8").split("\n")
        except (OSError, UnicodeDecodeError):
            return
        for line in lines:
            if not line:
                continue
            field, _, rest = line.partition("\t")
            if field == "frame":
                self.frame = int(rest)
            elif field == "replacement_glyphs":
                self.replacements = int(rest)
            elif field == "text":
                self.texts.append(re.sub(r"\\(.)", lambda m: UNESCAPED.get(m[1], m[1]), rest))
            else:
                self.items.setdefault(field, [float(v) for v in rest.split("\t")[:4]])

    def drew(self, part):
        return any(part in text for text in self.texts)

    def summary(self):
        return f"frame {self.frame}, replacement glyphs {self.replacements}, texts {self.texts}"


class Display:
    """A private Xvfb, or the environment's display under Wine."""

    def __init__(self, own):
        self.process = None
        if not own:
            self.name = os.environ["DISPLAY"]
            return
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            # -noreset: no reset (which drops the clients still connected) when a client is the
            # last to leave for a moment.
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            self.process.kill()
            self.process.wait()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"

    def run(self, *args):
        return subprocess.run(list(args), env=dict(os.environ, DISPLAY=self.name),
                              capture_output=True, text=True)

    def screenshot(self, path):
        self.run("import", "-window", "root", str(path))

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait()


def wait_until(condition, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.2)
    return condition()


class Launcher:
    def __init__(self, exe, home, display, record, windows):
        self.display, self.record_path, self.windows = display, record, windows
        env = dict(os.environ, **GUI_ENV, DISPLAY=display.name)
        if windows:
            command = [WINE, windows_path(exe)]
            env["CORVANE_UI_RECORD"] = windows_path(record)
        else:
            command = [str(exe)]
            env.update(HOME=str(home), XDG_RUNTIME_DIR=str(home / "run"),
                       XDG_CONFIG_HOME=str(home / "config"), CORVANE_UI_RECORD=str(record),
                       DBUS_SESSION_BUS_ADDRESS=f"unix:path={home}/no-bus")
            (home / "run").mkdir(mode=0o700, parents=True, exist_ok=True)
        self.process = subprocess.Popen(command, env=env, cwd=home, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)

    def record(self):
        return Record(self.record_path)

    def wait_record(self, condition, timeout=60):
        found = [None]

        def look():
            found[0] = self.record()
            return condition(found[0])
        wait_until(look, timeout)
        return found[0], condition(found[0])

    def click(self, item):
        """A left click in the middle of a drawn item, in the window's screen position."""
        window = self.display.run("xdotool", "search", "--onlyvisible", "--name", "^Corvane")
        ids = window.stdout.split()
        x0 = y0 = 0
        if ids:
            shell = self.display.run("xdotool", "getwindowgeometry", "--shell", ids[0]).stdout
            geometry = dict(line.split("=", 1) for line in shell.split() if "=" in line)
            x0, y0 = int(geometry.get("X", 0)), int(geometry.get("Y", 0))
        x, y, w, h = self.record().items[item]
        self.display.run("xdotool", "mousemove", str(int(x0 + x + w / 2)), str(int(y0 + y + h / 2)),
                         "click", "1")

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def config(url):
    return ('<?xml version="1.0"?>\n<configuration><appSettings><add key="AutoUpdateURL" '
            f'value="{url}"/></appSettings></configuration>\n')


def uninstall_dialog(launcher_exe, home, display, out, windows):
    """An installation in a folder named in five scripts whose update fails: its Uninstall
    button opens the dialog that names the folder."""
    install = home / FOLDER
    install.mkdir(parents=True)
    exe = install / ("CorvaneLauncher.exe" if windows else "corvane-launcher")
    shutil.copy2(launcher_exe, exe)
    # No update service answers there, and the client's runtime cannot be fetched: the run ends
    # on the error screen.
    (install / "Corvane.exe.config").write_text(config("tcp://127.0.0.1:9/AutoUpdate.rem"))
    launcher = Launcher(exe, home, display, home / "drawn", windows)
    try:
        record, ok = launcher.wait_record(lambda r: "button:Uninstall" in r.items, 120)
        if not ok:
            return [f"no Uninstall button: {record.summary()}"]
        launcher.click("button:Uninstall")
        record, ok = launcher.wait_record(
            lambda r: "dialog:Uninstall Corvane Desktop" in r.items and r.drew(FOLDER)
            and r.replacements == 0)
        display.screenshot(out / "uninstall-dialog.png")
        return [] if ok else [f"the dialog does not show the folder with real glyphs: "
                              f"{record.summary()}"]
    finally:
        launcher.stop()


class Feed(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/rss+xml; charset=utf-8")
        self.send_header("Content-Length", str(len(self.body)))
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def news_feed(launcher_exe, home, display, out, windows):
    """A fresh machine's First-Time Setup, whose news column shows the fallback feed."""
    items = "".join(f"<item><title>{t}</title><link>http://localhost:59152/{i}</link>"
                    f"<pubDate>Sun, 20 Dec 2026 10:00:00 GMT</pubDate></item>"
                    for i, t in enumerate(TITLES))
    Feed.body = (f'<?xml version="1.0" encoding="utf-8"?><rss version="2.0"><channel>'
                 f"<title>News</title>{items}</channel></rss>").encode()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 59152), Feed)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    launcher = Launcher(launcher_exe, home, display, home / "drawn", windows)
    try:
        record, ok = launcher.wait_record(
            lambda r: all(r.drew(t) for t in TITLES) and r.replacements == 0, 90)
        display.screenshot(out / "news-feed.png")
        return [] if ok else [f"the five titles are not drawn with real glyphs: {record.summary()}"]
    finally:
        launcher.stop()
        server.shutdown()
        server.server_close()


class Keyboard:
    """Keys of spare key codes for the characters of a text, put into the keyboard map before
    the program that reads them connects; pressed through XTEST. (Typing tools that map a key
    code just before pressing it race the program's reading of the new map and lose keys.)"""

    def __init__(self, display_name, text):
        from Xlib import display as xdisplay
        self.x = xdisplay.Display(display_name)
        first = self.x.display.info.min_keycode
        mapping = self.x.get_keyboard_mapping(first, self.x.display.info.max_keycode - first + 1)
        spare = (first + i for i, syms in enumerate(mapping) if not any(syms))
        self.codes = {}
        for ch in dict.fromkeys(text):
            code = next(spare)
            keysym = 0x1000000 | ord(ch) if ord(ch) > 0x7F else ord(ch)
            self.x.change_keyboard_mapping(code, [(keysym, keysym)])
            self.codes[ch] = code
        self.x.sync()

    def type(self, text):
        from Xlib import X
        from Xlib.ext import xtest
        for ch in text:
            for event in (X.KeyPress, X.KeyRelease):
                xtest.fake_input(self.x, event, self.codes[ch])
                self.x.sync()
                time.sleep(0.03)

    def close(self):
        from Xlib import error as xerror
        try:
            self.x.close()
        except xerror.ConnectionClosedError:
            pass  # the display went first: nothing is left to close


def typed_address(launcher_exe, home, display, out, windows):
    """Cyrillic typed into the First-Time Setup's Address field."""
    keyboard = Keyboard(display.name, TYPED)
    launcher = Launcher(launcher_exe, home, display, home / "drawn", windows)
    try:
        record, ok = launcher.wait_record(lambda r: "field:setup_address" in r.items)
        if not ok:
            return [f"no Address field: {record.summary()}"]
        launcher.click("field:setup_address")
        keyboard.type(TYPED)
        record, ok = launcher.wait_record(lambda r: r.drew(TYPED) and r.replacements == 0)
        display.screenshot(out / "typed-address.png")
        return [] if ok else [f"the typed text is not drawn with real glyphs: {record.summary()}"]
    finally:
        launcher.stop()
        keyboard.close()


class LinkedCjkFont:
    """The CJK font in the prefix's font folder, first in the system font's link list."""

    def __init__(self):
        self.fonts = Path(os.environ["WINEPREFIX"]) / "drive_c" / "windows" / "Fonts"
        self.fonts.mkdir(parents=True, exist_ok=True)
        shutil.copy2(CJK_FONT, self.fonts / CJK_FONT.name)
        query = self.reg("query", LINK_KEY, "/v", "Tahoma").stdout
        self.old = None
        for line in query.splitlines():
            if "REG_MULTI_SZ" in line:
                self.old = line.split("REG_MULTI_SZ", 1)[1].strip()
        entries = f"{CJK_FONT.name},WenQuanYi Micro Hei" + ("\\0" + self.old if self.old else "")
        self.reg("add", LINK_KEY, "/v", "Tahoma", "/t", "REG_MULTI_SZ", "/d", entries, "/f")

    @staticmethod
    def reg(*args):
        return subprocess.run([WINE, "reg", *args], capture_output=True, text=True)

    def remove(self):
        if self.old:
            self.reg("add", LINK_KEY, "/v", "Tahoma", "/t", "REG_MULTI_SZ", "/d", self.old, "/f")
        else:
            self.reg("delete", LINK_KEY, "/v", "Tahoma", "/f")
        (self.fonts / CJK_FONT.name).unlink(missing_ok=True)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    windows = "--windows" in sys.argv
    launcher, out = Path(args[0]).resolve(), Path(args[1]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    cases = [uninstall_dialog] if windows else [uninstall_dialog, news_feed, typed_address]
    if not windows:
        # The feed's fixed port and those the launcher tries first, private to this run.
        private_network.isolate_or_check()
    failures = []
    display = Display(own=not windows)
    font = LinkedCjkFont() if windows else None
    try:
        for case in cases:
            with tempfile.TemporaryDirectory() as home:
                for failure in case(launcher, Path(home), display, out, windows):
                    failures.append(f"{case.__name__}: {failure}")
    finally:
        if font:
            font.remove()
        display.stop()
    for failure in failures:
        print("FAIL " + failure)
    print(f"text in every script: {'passed' if not failures else 'FAILED'} (screenshots in {out})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
