#!/usr/bin/env python3
"""Fails when a library source includes a folder above its own layer.

The library's folders are layered: the exported calls at the top, then the file
transfers, then the terminal protocol, then the shared base (call frame, caller's
fields, terminal directory, connection table), then the transport, then the log,
then the platform layer. A file may include its own folder and any folder below it;
the public headers in include/ may be included from anywhere.
"""
import pathlib
import re
import sys

# Lowest first. Folders on one line share a layer and may not include each other.
LAYERS = [
    ["platform"],
    ["log"],
    ["transport"],
    ["core"],
    ["protocol"],
    ["files"],
    ["api"],
]
ANYWHERE = {"include"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(folder):
    for level, folders in enumerate(LAYERS):
        if folder in folders:
            return level
    return None


def main(root):
    root = pathlib.Path(root)
    faults = []
    for level, folders in enumerate(LAYERS):
        for folder in folders:
            for path in sorted((root / folder).rglob("*")):
                if path.suffix not in {".cpp", ".h", ".inc"}:
                    continue
                for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = match.group(1).split("/")[0]
                    if "/" not in match.group(1) or target in ANYWHERE:
                        continue
                    target_level = layer_of(target)
                    if target_level is None:
                        faults.append(f"{path.relative_to(root)}:{number}: includes "
                                      f"{match.group(1)}, outside the library's folders")
                    elif target_level > level or (target_level == level and target != folder):
                        faults.append(f"{path.relative_to(root)}:{number}: {folder}/ includes "
                                      f"{match.group(1)}, a folder above or beside its own")
    for fault in faults:
        print(fault)
    if faults:
        print(f"layers: {len(faults)} include(s) against the layer order")
        return 1
    print("layers: every include runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
