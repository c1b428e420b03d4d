"""The library's export table, core/exports.inc, for the tests that hold the lists
written by hand (the Python prototypes, the man pages) against it."""

from __future__ import annotations

import os
import re
from typing import Dict, List, NamedTuple, Tuple

import simulator

PATH = os.path.join(simulator.SOURCE_DIR, "core", "exports.inc")

_ROW = re.compile(r"^KANVEL_([A-Z_]+)\((.*)\)\s*$")
_ARITY = {"LIBRARY": 4, "OPERATION": 5, "OPERATION_AS": 5, "ONESHOT": 5, "UNEXPORTED": 2}


class Call(NamedTuple):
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


def exports() -> Dict[str, Call]:
    """Every export by name, in ordinal order. A row that cannot be read fails."""
    calls: Dict[str, Call] = {}
    with open(PATH) as table:
        for line in table:
            match = _ROW.match(line)
            if not match:
                if line.startswith("KANVEL_"):
                    raise ValueError(f"{PATH}: cannot read the row {line.strip()}")
                continue
            kind, args = match.group(1), _split(match.group(2))
            if _ARITY.get(kind) != len(args):
                raise ValueError(f"{PATH}: cannot read the row {line.strip()}")
            if kind == "UNEXPORTED":
                continue
            if kind == "LIBRARY":
                args.insert(2, "")
            name, ordinal, third, result, parameters = args
            operation = third if kind in ("ONESHOT", "OPERATION_AS") else ""
            calls[name] = Call(kind, name, int(ordinal), operation, result, parameters)
    return calls


def parameter_types(call: Call) -> List[str]:
    """The parameters' C types without their names: ["const char *", "int32_t", ...]."""
    inner = call.parameters.strip()[1:-1].strip()
    if inner == "void":
        return []
    types = []
    for parameter in inner.split(","):
        declared = re.sub(r"\s*\*\s*", " *", parameter.strip())
        types.append(re.sub(r"\s*\b[A-Za-z_][A-Za-z0-9_]*$", "", declared).strip())
    return types


def declaration(result: str, parameters: str) -> str:
    """A C declaration's words, stars and punctuation with one blank between each, so
    that where the blanks around a star fall does not count."""
    return " ".join(re.findall(r"[A-Za-z0-9_]+|[*(),]", f"{result} {parameters}"))


# A declaration as a reader sees it (in a rendered man page, say), and the operation
# that a one-shot call's line may name after it.
_DECLARED = re.compile(r"(?<![A-Za-z0-9_])([A-Za-z_][A-Za-z0-9_]*(?:\s*\*)?)\s*"
                       r"\b(AP[A-Z0-9]{6}|Kanvel[A-Z][A-Za-z]*)\s*(\([^()]*\))\s*;"
                       r"(?:[ \t]+(AP[A-Z0-9]{6})\b)?")


def declared_in(text: str) -> List[Tuple[str, str, str]]:
    """(name, declaration as `declaration` gives it, operation named after it or "")
    for every declaration of a call in the text, in order."""
    return [(m.group(2), declaration(m.group(1), m.group(3)), m.group(4) or "")
            for m in _DECLARED.finditer(text)]
