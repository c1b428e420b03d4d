#!/usr/bin/env python3
"""Makes the page of every exported call (section 3) and kanvel(3), whose call list
is made from the same sources, from man/calls/<NAME> (one file per call), the export
table core/exports.inc (the declarations) and core/return_codes.inc (the codes).

A call's source: "key: value" lines (summary, group, see), then sections that begin
with a line "%name": %list (its text in kanvel(3)), %description, %fields (one
"name | width | in/out | text" line each), %codes ("number | condition" lines, where an
empty condition takes the code's meaning; a line without "|" is a paragraph;
"@admission", "@operation" and "@terminal" stand for lines many calls share), %return (roff, for calls that return no
code), %example (C, verbatim). Texts are roff.

usage: make-call-pages.py SOURCE_DIR OUTPUT_DIR DATE VERSION
"""

from __future__ import annotations

import os
import re
import sys
from typing import Dict, List, NamedTuple, Tuple

# The export table's reader lives beside the table; the build leaves no compiled
# copy of it in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "core"))
from exports import Export, read_exports  # noqa: E402


def fail(message: str) -> None:
    sys.exit(f"make-call-pages: {message}")


def read_codes(path: str) -> Dict[int, Tuple[str, str]]:
    codes = {}
    with open(path) as table:
        for line in table:
            match = re.match(r'^KANVEL_RC\((\d+), *(\w+), *"([^"]*)"\)', line)
            if match:
                codes[int(match.group(1))] = (match.group(2), match.group(3))
    if not codes:
        fail(f"{path}: no return codes")
    return codes


class Call(NamedTuple):
    name: str
    keys: Dict[str, str]
    sections: Dict[str, List[str]]


def read_call(path: str) -> Call:
    keys: Dict[str, str] = {}
    sections: Dict[str, List[str]] = {}
    current = None
    with open(path) as source:
        for number, line in enumerate(source.read().splitlines(), 1):
            if line.startswith("%"):
                current = line[1:].strip()
                sections[current] = []
            elif current is not None:
                sections[current].append(line)
            elif line.strip() and not line.startswith("#"):
                key, colon, value = line.partition(":")
                if not colon:
                    fail(f"{path}:{number}: expected key: value")
                keys[key.strip()] = value.strip()
    for section in sections.values():
        while section and not section[-1].strip():
            section.pop()
    for key in ("summary", "group"):
        if key not in keys:
            fail(f"{path}: no {key}")
    return Call(os.path.basename(path), keys, sections)


def line_text(text: str) -> str:
    """One line of text that a quote or a dot at its start does not turn into a request."""
    return "\\&" + text if text[:1] in (".", "'") else text


def sorted_runs(entries: List[Tuple[str, str]]) -> List[Tuple[str, str]]:
    """The codes between two paragraphs in the order of their numbers."""
    out: List[Tuple[str, str]] = []
    run: List[Tuple[str, str]] = []
    for entry in entries + [("", None)]:
        if entry[0]:
            run.append(entry)
            continue
        out += sorted(run, key=lambda e: int(e[0]))
        run = []
        if entry[1] is not None:
            out.append(entry)
    return out


def roff_text(text: str) -> str:
    """Plain text (an example) as roff lines."""
    text = text.replace("\\", "\\e")
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def parameters_of(export: Export) -> List[Tuple[str, str]]:
    inner = export.parameters.strip()[1:-1].strip()
    if inner == "void":
        return []
    result = []
    for parameter in inner.split(","):
        match = re.match(r"^(.*?)\s*([A-Za-z_][A-Za-z0-9_]*)$", parameter.strip())
        kind = re.sub(r"\s*\*$", " *", match.group(1).strip())
        result.append((kind, match.group(2)))
    return result


def declaration(export: Export, width: int = 0) -> List[str]:
    """The declaration as .BI lines (types bold, names italic); wrapped before a
    parameter past `width` characters when width is given."""
    head = export.result + ("" if export.result.endswith("*") else " ") + export.name + "("
    parameters = parameters_of(export)
    if not parameters:
        return [f'.B "{head}void);"']
    lines, words, length = [], [], 0
    bold = head
    for i, (kind, name) in enumerate(parameters):
        type_text = kind + ("" if kind.endswith("*") else " ")
        piece = len(type_text) + len(name) + 2
        if width and words and length + len(bold) + piece > width:
            words.append(f'"{bold.rstrip()}"')
            lines.append(".BI " + " ".join(words))
            bold = " " * len(head)
            words, length = [], 0
        bold += type_text
        words += [f'"{bold}"', "\\%" + name]  # \% keeps a name from being hyphenated
        length += len(bold) + len(name)
        bold = ", " if i + 1 < len(parameters) else ");"
    words.append(f'"{bold}"')
    lines.append(".BI " + " ".join(words))
    return lines


def code_lines(call: Call, calls: Dict[str, Call], codes, exports, seen=None) -> List[Tuple[str, str]]:
    """(number or "", text) for every entry of the call's %codes."""
    entries: List[Tuple[str, str]] = []
    for line in call.sections.get("codes", []):
        line = line.strip()
        if not line:
            continue
        if line == "@admission":
            entries += [("33", "the terminal has no open connection in this process "
                               "(nothing is sent)"),
                        ("2", ""), ("21", ""), ("23", ""),
                        ("1", "internal error, for example an answer status that is no number")]
        elif line == "@terminal":
            entries.append(("", "Any other code is the terminal's own two-digit status, "
                                "passed through."))
        elif line == "@operation":
            operation = exports[call.name].operation
            if operation not in calls:
                fail(f"{call.name}: no source for its operation {operation}")
            entries.append(("", f"The connect's codes (see \\fBAPALC00B\\fP(3)) come first; "
                                f"33 there means that the terminal already has an open "
                                f"connection in this process, which stays open. Then the "
                                f"codes of \\fB{operation}\\fP(3):"))
            entries += [e for e in code_lines(calls[operation], calls, codes, exports)
                        if e[0] not in ("33", "2", "21", "23")]
            entries.append(("", "Last come the codes of \\fBAPDLC00B\\fP(3), when the operation "
                                "succeeded."))
        elif "|" not in line:
            entries.append(("", line))
        else:
            number, _, text = line.partition("|")
            number = number.strip()
            if not number.isdigit() or int(number) not in codes:
                fail(f"{call.name}: {number} is not in the table of return codes")
            entries.append((number, text.strip()))
    return entries


def page(call: Call, export: Export, calls, codes, exports, date: str, version: str) -> str:
    s = call.sections
    out = [f'.TH {call.name} 3 "{date}" "kanvel {version}" "KANVEL"',
           ".SH NAME", f"{call.name} \\- {call.keys['summary']}",
           ".SH SYNOPSIS", ".nf", ".B #include <kanvel.h>", ".PP"]
    out += declaration(export, 64)
    out += [".fi", ".PP", "Link with", ".BR \"$(pkg\\-config \\-\\-libs kanvel)\" ;",
            f"export ordinal {export.ordinal}."]
    out += [".SH DESCRIPTION"] + (s.get("description") or s.get("list", []))
    if export.kind == "ONESHOT" and export.operation:
        out += [".PP", f"Connects with \\fBAPALC00B\\fP(3), runs \\fB{export.operation}\\fP"
                f"{'(3)' if export.operation in exports else ''}, disconnects with "
                "\\fBAPDLC00B\\fP(3) and returns the first failing code. It leaves three "
                "call records in the log, one when the connect fails."]
    if s.get("fields"):
        out += [".SH FIELDS" if export.name.startswith("AP") else ".SH PARAMETERS"]
        for line in s["fields"]:
            if not line.strip():
                continue
            parts = [p.strip() for p in line.split("|")]
            if len(parts) != 4:
                fail(f"{call.name}: a field is name | width | in/out | text: {line}")
            name, width, direction, text = parts
            out += [".TP", f".IR {name} \" ({width}, {direction})\"", line_text(text)]
    if "codes" in s:
        out += [".SH RETURN CODES",
                "The code is written as two digits into" if export.name.startswith("AP")
                else "The code is the result;",
                ".I rc" if export.name.startswith("AP") else "0 is success.",
                "(no terminating zero) and returned as an int; 00 is success."
                if export.name.startswith("AP") else ""]
        for number, text in sorted_runs(code_lines(call, calls, codes, exports)):
            if not number:
                out += [".PP", text]
                continue
            name, meaning = codes[int(number)]
            out += [".TP 6", f".B {int(number):02d}", f"{name}: {text or meaning}"]
        out = [line for line in out if line != ""]
    if "return" in s:
        out += [".SH RETURN VALUE"] + s["return"]
    if "example" in s:
        out += [".SH EXAMPLE", ".EX"] + roff_text("\n".join(s["example"])).split("\n") + [".EE"]
    see = call.keys.get("see", "").split()
    out += [".SH SEE ALSO"]
    refs = [f".BR {name} (3)," for name in see] + [".BR kanvel (3)"]
    out += refs
    return "\n".join(out) + "\n"


def call_list(group: List[Call], exports) -> List[str]:
    out = []
    for call in sorted(group, key=lambda c: exports[c.name].ordinal):
        out += [".TP"] + declaration(exports[call.name])
        out += call.sections.get("list") or [call.keys["summary"].capitalize() + "."]
    return out


def return_code_list(codes) -> List[str]:
    out = []
    for number, (name, meaning) in sorted(codes.items()):
        meaning = re.sub(r"^([.'])", r"\\&\1", meaning.replace("\\", "\\e"))
        out += [".TP 6", f".B {number:02d}", f"{name}: {meaning}"]
    return out


def main() -> None:
    if len(sys.argv) != 5:
        fail("usage: make-call-pages.py SOURCE_DIR OUTPUT_DIR DATE VERSION")
    source_dir, output_dir, date, version = sys.argv[1:]
    try:
        exports = read_exports(os.path.join(source_dir, "core", "exports.inc"))
    except ValueError as error:
        fail(str(error))
    codes = read_codes(os.path.join(source_dir, "core", "return_codes.inc"))
    calls_dir = os.path.join(source_dir, "man", "calls")
    calls = {name: read_call(os.path.join(calls_dir, name))
             for name in sorted(os.listdir(calls_dir)) if not name.startswith(".")}
    for name in calls:
        if name not in exports:
            fail(f"man/calls/{name}: the export table holds no call {name}")
    for name in exports:
        if name not in calls:
            print(f"make-call-pages: warning: no page for {name} (man/calls/{name})",
                  file=sys.stderr)
    os.makedirs(output_dir, exist_ok=True)
    for name, call in calls.items():
        text = page(call, exports[name], calls, codes, exports, date, version)
        write(os.path.join(output_dir, f"{name}.3"), text)

    with open(os.path.join(source_dir, "man", "kanvel.3.in")) as template:
        lines = template.read().split("\n")
    groups: Dict[str, List[Call]] = {}
    for call in calls.values():
        groups.setdefault(call.keys["group"], []).append(call)
    out, heading = [], None
    for line in lines:
        if line.startswith(".SH "):
            heading = line[4:].strip().strip('"')
        if line == "@KANVEL_MAN_CALLS@":
            out += call_list(groups.pop(heading, []), exports)
        elif line == "@KANVEL_MAN_OTHER_CALLS@":
            for heading_of, group in groups.items():
                out += [f".SH {heading_of}"] + call_list(group, exports)
            groups = {}
        elif line == "@KANVEL_MAN_RETURN_CODES@":
            out += return_code_list(codes)
        else:
            out.append(line.replace("@KANVEL_MAN_DATE@", date)
                       .replace("@KANVEL_PACKAGE_VERSION@", version)
                       .replace("@KANVEL_MAN_EXPORTS@", str(len(exports))))
    write(os.path.join(output_dir, "kanvel.3"), "\n".join(out))


def write(path: str, text: str) -> None:
    with open(path, "w") as new:
        new.write(text)


if __name__ == "__main__":
    main()
