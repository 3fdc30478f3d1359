#!/usr/bin/python3
"""Checks the layers of the launcher's sources: an #include "module/file.h" under src/ names
a module of the includer's own layer or of one below it, never one above.

include_layers.py SRC_DIR prints each include that points up and fails when there is one.
"""
import pathlib
import re
import sys

# Bottom up, as the README lays them out; a layer may use the ones before it.
LAYERS = [["base"], ["platform"], ["net", "text"], ["state"],
          ["launch", "update", "install", "support"], ["app"], ["ui"], ["main.cpp"]]
RANK = {module: i for i, layer in enumerate(LAYERS) for module in layer}
INCLUDE = re.compile(r'\s*#\s*include\s+"([^"/]+)/[^"]+"')

src = pathlib.Path(sys.argv[1])
upward = []
for path in sorted(src.rglob("*")):
    if path.suffix not in (".cpp", ".h"):
        continue
    module = path.relative_to(src).parts[0]
    if module not in RANK:
        upward.append("%s: in no layer" % path.relative_to(src))
        continue
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if match and match.group(1) in RANK and RANK[match.group(1)] > RANK[module]:
            upward.append("%s:%d: %s" % (path.relative_to(src), number, line.strip()))
if upward:
    print("includes that point up a layer:\n" + "\n".join(upward))
    sys.exit(1)
