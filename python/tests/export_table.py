"""The library's export table, core/exports.inc, for the tests that hold the lists
written by hand (the Python prototypes, the man pages) against it."""

from __future__ import annotations

import os
import re
import sys
from typing import Dict, List, Tuple

import simulator

PATH = os.path.join(simulator.SOURCE_DIR, "core", "exports.inc")
# The table's reader, which the man pages' maker uses too, lives beside the table.
sys.path.append(os.path.dirname(PATH))
from exports import Export, read_exports  # noqa: E402


def exports() -> Dict[str, Export]:
    """Every export by name, in ordinal order. A row that cannot be read fails."""
    return read_exports(PATH)


def parameter_types(call: Export) -> List[str]:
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
