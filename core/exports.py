"""The export table exports.inc beside this file, read for the scripts that make or
check texts from it: the man pages' maker (man/make-call-pages.py) and the Python
package's tests (python/tests/export_table.py). Neither the library nor the
installed package reads it."""

from __future__ import annotations

import re
from typing import Dict, List, NamedTuple

_ROW = re.compile(r"^KANVEL_([A-Z_]+)\((.*)\)\s*$")
_ARITY = {"LIBRARY": 4, "OPERATION": 5, "OPERATION_AS": 5, "ONESHOT": 5, "UNEXPORTED": 2}


class Export(NamedTuple):
    kind: str          # LIBRARY, OPERATION, OPERATION_AS or ONESHOT
    name: str
    ordinal: int
    operation: str     # ONESHOT: the operation it runs; OPERATION_AS: the one it is recorded as
    result: str        # the C declaration's result type, "int" or "char *"
    parameters: str    # and its parameter list, in parentheses


def _split(text: str) -> List[str]:
    """The macro's arguments: commas inside parentheses do not split."""
    parts, depth, current = [], 0, ""
    for char in text:
        if char == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        depth += {"(": 1, ")": -1}.get(char, 0)
        current += char
    parts.append(current.strip())
    return parts


def read_exports(path: str) -> Dict[str, Export]:
    """Every export of the table at path by name, in ordinal order. A row that cannot
    be read raises ValueError("PATH: cannot read the row ROW")."""
    exports: Dict[str, Export] = {}
    with open(path) as table:
        for line in table:
            match = _ROW.match(line)
            if not match:
                if line.startswith("KANVEL_"):
                    raise ValueError(f"{path}: cannot read the row {line.strip()}")
                continue
            kind, args = match.group(1), _split(match.group(2))
            if _ARITY.get(kind) != len(args):
                raise ValueError(f"{path}: cannot read the row {line.strip()}")
            if kind == "UNEXPORTED":
                continue
            if kind == "LIBRARY":
                args.insert(2, "")
            name, ordinal, third, result, parameters = args
            operation = third if kind in ("ONESHOT", "OPERATION_AS") else ""
            exports[name] = Export(kind, name, int(ordinal), operation, result, parameters)
    return exports
