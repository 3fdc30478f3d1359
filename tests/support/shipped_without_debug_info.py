#!/usr/bin/python3
"""The programs an installation holds carry no debug information and no symbol table, and
name the file beside them that keeps both (a GNU debug link to PROGRAM.debug).

usage: shipped_without_debug_info.py OBJDUMP PROGRAM..."""
import os
import re
import subprocess
import sys

objdump, programs = sys.argv[1], sys.argv[2:]
failed = False
for program in programs:
    headers = subprocess.run([objdump, "-h", program], check=True, capture_output=True,
                             text=True).stdout
    sections = re.findall(r"^\s*\d+\s+(\S+)", headers, re.MULTILINE)
    debug = [name for name in sections if name.startswith((".debug", ".zdebug"))]
    symbols = subprocess.run([objdump, "-t", program], capture_output=True, text=True).stdout
    has_symbols = re.search(r"^\[\s*\d+\]|^[0-9a-f]{8,16} ", symbols, re.MULTILINE) is not None
    problems = []
    if debug:
        problems.append("debug sections " + ", ".join(debug))
    if has_symbols:
        problems.append("a symbol table")
    if ".gnu_debuglink" not in sections:
        problems.append("no debug link")
    if not os.path.isfile(program + ".debug"):
        problems.append("no " + os.path.basename(program) + ".debug beside it")
    if problems:
        print(f"{program}: {'; '.join(problems)}", file=sys.stderr)
        failed = True
    else:
        print(f"{program}: {os.path.getsize(program)} bytes, its debug information in "
              f"{os.path.basename(program)}.debug ({os.path.getsize(program + '.debug')} bytes)")
sys.exit(1 if failed else 0)
