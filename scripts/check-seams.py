#!/usr/bin/env python3
"""Fails when the shared library holds a test seam.

Every layer declares its test seams in its seams.h; they are built into the internal
static library that the tests link, and must not be in libkanvel.so at all, not even
as a local symbol.

    check-seams.py ROOT LIBRARY [NM]
"""
import pathlib
import re
import subprocess
import sys

LIBRARY_FOLDERS = ["platform", "log", "transport", "core", "protocol", "files", "api"]
# A declaration: return type, then the name and its opening parenthesis.
DECLARATION = re.compile(r"^(?:[A-Za-z_][\w:<>]*[\s*&]+)+([A-Za-z_]\w*)\s*\(")


def seams(root):
    """The seam functions each seams.h declares: {header: [names]}."""
    found = {}
    for folder in LIBRARY_FOLDERS:
        for header in sorted((root / folder).rglob("seams.h")):
            names = []
            for line in header.read_text().splitlines():
                stripped = line.strip()
                if stripped.startswith(("//", "#", "using ", "namespace ", "}")):
                    continue
                match = DECLARATION.match(stripped)
                if match:
                    names.append(match.group(1))
            found[header.relative_to(root).as_posix()] = names
    return found


def main(root, library, nm="nm"):
    root = pathlib.Path(root)
    declared = seams(root)
    faults = []
    if not declared:
        faults.append("no seams.h found")
    for header, names in declared.items():
        if not names:
            faults.append(f"{header}: no seam declared (cannot read it?)")
    symbols = subprocess.run([nm, "-C", "--defined-only", library], check=True,
                             capture_output=True, text=True).stdout
    # Each seam's name as a symbol's, after a blank, a line's start or "::", in one
    # pass over the symbols for all of them.
    every = sorted({name for names in declared.values() for name in names})
    defined = set()
    if every:
        pattern = re.compile(r"(?<![^\s:])(" + "|".join(map(re.escape, every)) + r")\(")
        defined = set(pattern.findall(symbols))
    for header, names in declared.items():
        for name in names:
            if name in defined:
                faults.append(f"{library} defines {name} ({header})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        print(__doc__.strip().splitlines()[-1].strip())
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
