#!/usr/bin/env python3
"""Fails when a source includes what its folder may not see.

The library's folders are layered: the exported calls at the top, then the file
transfers, then the terminal protocol, then the shared base (call frame, caller's
fields, terminal directory, connection table), then the transport, then the log,
then the platform layer. A file may include its own folder and any folder below it;
the public headers in include/ may be included from anywhere.

The tools see the library through include/ and one internal header made for them, the
door api/tools.h, which itself includes nothing of the library but include/: cli/ may
include only the door, include/ and cli/; bench/ only the door, include/, bench/ and
sim/.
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

DOOR = "api/tools.h"
# Each tool's folder and the folders it may include besides its own, the door and include/.
TOOLS = {
    "cli": set(),
    "bench": {"sim"},
}

SOURCES = {".cpp", ".h", ".inc"}
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def layer_of(folder):
    for level, folders in enumerate(LAYERS):
        if folder in folders:
            return level
    return None


def includes(path, project):
    """The project's own includes of a file: (line number, name). A name in angle
    brackets counts when its first part is one of the project's folders."""
    for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        quoted, angled = match.groups()
        if angled is not None and angled.split("/")[0] not in project:
            continue
        yield number, quoted if quoted is not None else angled


def installed(root, name):
    """Whether an include names a header of include/ (written with or without the
    folder; the build makes some of them from NAME.in)."""
    if name.split("/")[0] in ANYWHERE:
        return True
    return "/" not in name and ((root / "include" / name).is_file() or
                                (root / "include" / (name + ".in")).is_file())


def sources(root, folder):
    return [p for p in sorted((root / folder).rglob("*")) if p.suffix in SOURCES]


def check_library(root, project, faults):
    for level, folders in enumerate(LAYERS):
        for folder in folders:
            for path in sources(root, folder):
                rel = path.relative_to(root).as_posix()
                for number, name in includes(path, project):
                    target = name.split("/")[0]
                    if rel == DOOR:
                        if not installed(root, name):
                            faults.append(f"{rel}:{number}: the door includes {name}; it stands "
                                          f"on include/ alone")
                        continue
                    if "/" not in name or target in ANYWHERE:
                        continue
                    target_level = layer_of(target)
                    if target_level is None:
                        faults.append(f"{rel}:{number}: includes "
                                      f"{name}, outside the library's folders")
                    elif target_level > level or (target_level == level and target != folder):
                        faults.append(f"{rel}:{number}: {folder}/ includes "
                                      f"{name}, a folder above or beside its own")


def check_tools(root, project, faults):
    for tool, extra in TOOLS.items():
        allowed = {tool} | extra
        for path in sources(root, tool):
            rel = path.relative_to(root).as_posix()
            for number, name in includes(path, project):
                if name == DOOR or installed(root, name):
                    continue
                if "/" in name and name.split("/")[0] in allowed:
                    continue
                if "/" not in name and (path.parent / name).is_file():
                    continue
                faults.append(f"{rel}:{number}: {tool}/ includes {name}; it sees the library "
                              f"only through {DOOR} and include/")


def main(root):
    root = pathlib.Path(root)
    project = {p.name for p in root.iterdir() if p.is_dir()}
    faults = []
    check_library(root, project, faults)
    check_tools(root, project, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"layers: {len(faults)} include(s) of what the folder may not see")
        return 1
    print("layers: every include runs downward, and the tools go through their door")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent))
