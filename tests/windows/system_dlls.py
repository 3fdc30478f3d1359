#!/usr/bin/python3
"""Each Windows program imports only DLLs that come with Windows itself: the libraries are
linked in statically, so a program runs from its own file alone.

usage: system_dlls.py OBJDUMP PROGRAM..."""
import re
import subprocess
import sys

SYSTEM_DLLS = {
    "advapi32.dll", "bcrypt.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "d3d11.dll",
    "dwmapi.dll", "dxgi.dll", "gdi32.dll", "imm32.dll", "iphlpapi.dll", "kernel32.dll",
    "msvcrt.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "opengl32.dll", "propsys.dll",
    "secur32.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "userenv.dll", "version.dll",
    "winhttp.dll", "winmm.dll", "ws2_32.dll",
}

objdump, programs = sys.argv[1], sys.argv[2:]
failed = False
for program in programs:
    dump = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True).stdout
    imported = re.findall(r"DLL Name: (\S+)", dump)
    if not imported:
        print(f"{program}: no imports found", file=sys.stderr)
        failed = True
    others = sorted(name for name in imported if name.lower() not in SYSTEM_DLLS)
    if others:
        print(f"{program} imports DLLs that Windows does not have: {', '.join(others)}", file=sys.stderr)
        failed = True
    else:
        print(f"{program}: {', '.join(sorted(imported, key=str.lower))}")
sys.exit(1 if failed else 0)
