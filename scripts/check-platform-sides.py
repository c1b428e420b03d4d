#!/usr/bin/env python3
"""Fails when the two sides of platform/ drift apart.

platform/platform.h, platform/system_side.h and the layer's test seams,
platform/seams.h, declare what every side supplies. Each such function is defined
either once in platform/common/ (and on no side), or on both sides (platform/linux/,
platform/windows/) in a file of the same name on each; and both sides hold the same
set of .cpp files. Functions in an anonymous namespace, and those that only a side's
own headers declare, are the side's own business.
"""
import pathlib
import re
import sys

SIDES = ["linux", "windows"]
COMMON = "common"
# The headers that declare what the sides supply, and the namespace whose
# declarations count in each.
HEADERS = ["platform/platform.h", "platform/system_side.h", "platform/seams.h"]
NAMESPACE = "platform"

TOKEN = re.compile(r"[A-Za-z_]\w*|::|[{}();=<>,\[\]]|\S")
KEYWORDS = {"static_assert", "decltype", "sizeof", "alignof", "alignas", "noexcept",
            "return", "if", "while", "for", "switch"}
NOT_FUNCTIONS = {"struct", "class", "union", "enum", "namespace", "using", "typedef", "friend",
                 "extern"}
IDENT = re.compile(r"[A-Za-z_]\w*")
# Comments, string and character literals, whichever begins first.
LEXEME = re.compile(r"//[^\n]*|/\*.*?\*/|\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*'", re.S)


def strip(text):
    """The code without comments, literals and preprocessor lines."""
    def blank(match):
        return match.group(0)[0] * 2 if match.group(0)[0] in "\"'" else " "
    text = LEXEME.sub(blank, text)
    return "\n".join("" if line.lstrip().startswith("#") else line
                     for line in text.splitlines())


def function_name(statement):
    """The (qualified) name of the function a statement declares or defines, or None."""
    if statement and statement[0] == "template":
        # template <...>: the declaration follows the closing '>'.
        depth = 0
        for i, tok in enumerate(statement):
            depth += {"<": 1, ">": -1}.get(tok, 0)
            if tok == ">" and depth == 0:
                return function_name(statement[i + 1:])
        return None
    if not statement or statement[0] in NOT_FUNCTIONS or "(" not in statement:
        return None
    first = statement.index("(")
    if first == 0 or "=" in statement[:first]:
        return None  # a variable with an initializer
    name = [statement[first - 1]]
    if not IDENT.fullmatch(name[0]) or name[0] in KEYWORDS:
        return None
    i = first - 2
    while i >= 1 and statement[i] == "::" and IDENT.fullmatch(statement[i - 1]):
        name.insert(0, statement[i - 1])
        i -= 2
    return "::".join(name)


def scan(text):
    """(declared, defined): the functions declared (ending in ';') and defined (with a
    body) at namespace scope outside anonymous namespaces, each named by its namespaces
    below NAMESPACE and its own qualifiers. Declarations count only inside NAMESPACE."""
    declared, defined = set(), set()
    # Each open brace: ("namespace", names) or ("other", None).
    scopes = []
    statement = []

    def where():
        """The namespaces we are in, or None inside anything but named namespaces."""
        names = []
        for kind, parts in scopes:
            if kind != "namespace" or not parts:
                return None
            names.extend(parts)
        return names

    def qualified(names, name):
        if NAMESPACE not in names:
            return None
        below = names[names.index(NAMESPACE) + 1:]
        return "::".join(below + [name])

    for tok in TOKEN.findall(strip(text)):
        if tok == "{":
            names = where()
            if statement and statement[0] == "namespace":
                parts = [t for t in statement[1:] if t != "::"]
                scopes.append(("namespace", parts))
            else:
                name = function_name(statement) if names is not None else None
                if name is not None:
                    full = qualified(names, name)
                    if full is not None:
                        defined.add(full)
                scopes.append(("other", None))
            statement = []
        elif tok == "}":
            if scopes:
                scopes.pop()
            statement = []
        elif tok == ";":
            names = where()
            name = function_name(statement) if names is not None else None
            if name is not None:
                full = qualified(names, name)
                if full is not None:
                    declared.add(full)
            statement = []
        else:
            # Only statements at namespace scope matter.
            if where() is not None:
                statement.append(tok)
    return declared, defined


def check(root):
    root = pathlib.Path(root)
    faults = []
    declared = set()
    for header in HEADERS:
        path = root / header
        if path.is_file():
            declared |= scan(path.read_text(errors="replace"))[0]

    # Where each side (and common/) defines each function: {function: {folder: [files]}}.
    where = {}
    files = {}
    for folder in SIDES + [COMMON]:
        files[folder] = sorted(p.name for p in (root / "platform" / folder).glob("*.cpp"))
        for name in files[folder]:
            text = (root / "platform" / folder / name).read_text(errors="replace")
            for function in scan(text)[1]:
                where.setdefault(function, {}).setdefault(folder, []).append(name)

    first, second = SIDES
    for name in sorted(set(files[first]) ^ set(files[second])):
        has, lacks = (first, second) if name in files[first] else (second, first)
        faults.append(f"platform/{lacks}/ has no {name}, which platform/{has}/ has")

    for function in sorted(declared):
        found = where.get(function, {})
        if COMMON in found:
            if len(found[COMMON]) > 1:
                faults.append(f"{function}: defined in " +
                              " and ".join(f"platform/{COMMON}/{f}" for f in found[COMMON]))
            for side in SIDES:
                for f in found.get(side, []):
                    faults.append(f"{function}: defined in platform/{COMMON}/{found[COMMON][0]} "
                                  f"and in platform/{side}/{f}")
            continue
        homes = {}
        for side in SIDES:
            got = found.get(side, [])
            if not got:
                faults.append(f"{function}: not defined in platform/{side}/")
            elif len(got) > 1:
                faults.append(f"{function}: defined in " +
                              " and ".join(f"platform/{side}/{f}" for f in got))
            else:
                homes[side] = got[0]
        if len(homes) == len(SIDES) and len(set(homes.values())) > 1:
            faults.append(f"{function}: defined in " +
                          " but in ".join(f"platform/{s}/{f}" for s, f in homes.items()))
    return declared, faults


def main(root):
    declared, faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print(f"platform sides: {len(faults)} fault(s)")
        return 1
    print(f"platform sides: each of the {len(declared)} functions of the platform headers "
          f"lives in platform/{COMMON}/ or in the file of the same name on both sides")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parents[1]))
