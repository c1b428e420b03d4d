"""The man pages render without warnings; kanvel(3) lists every code of the
library's table of return codes and declares every call as its export table does;
every export has a page of its own made from its source in man/calls, and kanvel(1)
names every subcommand and option that the command's help lists."""

from __future__ import annotations

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import export_table
import simulator

PAGES = ["kanvel.1", "kanvel-sim.1", "terminal.ini.5", "kanvel.3"]
CALL_SOURCES = os.path.join(simulator.SOURCE_DIR, "man", "calls")


def sections(text: str) -> dict:
    """A rendered page's sections by heading (lines that begin at column 0)."""
    found, heading = {}, ""
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Z0-9 -]*$", line):
            heading = line.strip()
            found[heading] = ""
        elif heading:
            found[heading] += line + "\n"
    return found


def groff(page: str, *options: str) -> subprocess.CompletedProcess:
    return subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=200n", *options,
                           os.path.join(simulator.BINARY_DIR, "man", page)],
                          capture_output=True, text=True, timeout=60,
                          env={**os.environ, "LC_ALL": "C.UTF-8"})


def side_by_side(function, arguments: list) -> list:
    """function(*a) for each a of arguments, run in threads side by side (each
    waits on a program of its own), in the order of arguments."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return list(pool.map(lambda a: function(*a), arguments))


@unittest.skipIf(shutil.which("groff") is None, "groff is missing (Debian package groff-base)")
class ManPages(unittest.TestCase):
    def rendered(self, page: str, result: subprocess.CompletedProcess) -> str:
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "", page)
        # Drop the overstrike of bold and underlined text.
        return re.sub(r".\x08", "", result.stdout)

    def render(self, page: str, *options: str) -> str:
        return self.rendered(page, groff(page, *options))

    def test_pages_render(self) -> None:
        pages = PAGES + [f"{name}.3" for name in export_table.exports()]
        # Each also at the width man gives a terminal, where lines must break.
        renders = side_by_side(groff, [(page,) for page in pages] +
                               [(page, "-rLL=78n", "-z") for page in pages])
        for page, wide, narrow in zip(pages, renders, renders[len(pages):]):
            with self.subTest(page):
                text = self.rendered(page, wide)
                self.assertIn("NAME", text)
                self.assertIn("SEE ALSO", text)
                self.rendered(page, narrow)

    def test_every_export_has_a_page_and_every_page_an_export(self) -> None:
        table = export_table.exports()
        sources = sorted(name for name in os.listdir(CALL_SOURCES) if not name.startswith("."))
        self.assertEqual([name for name in table if name not in sources], [],
                         "exports without a source in man/calls")
        self.assertEqual([name for name in sources if name not in table], [],
                         "sources in man/calls without an export")
        made = os.listdir(os.path.join(simulator.BINARY_DIR, "man"))
        self.assertEqual([name for name in table if f"{name}.3" not in made], [],
                         "exports without a page in the build")

    def test_each_call_page_declares_its_call_and_documents_its_fields_and_codes(self) -> None:
        table = export_table.exports()
        with open(os.path.join(simulator.SOURCE_DIR, "core", "return_codes.inc")) as codes_file:
            names = {int(n): name for n, name in
                     re.findall(r"^KANVEL_RC\((\d+), *(\w+),", codes_file.read(), re.M)}
        pages = set(table) | {"kanvel"}
        renders = side_by_side(groff, [(f"{name}.3",) for name in table])
        for (name, call), render in zip(table.items(), renders):
            with self.subTest(name):
                text = self.rendered(f"{name}.3", render)
                parts = sections(text)
                self.assertRegex(parts["NAME"], rf"^\s*{name} - \S")
                self.assertEqual([(n, d) for n, d, _ in export_table.declared_in(parts["SYNOPSIS"])],
                                 [(name, export_table.declaration(call.result, call.parameters))])
                self.assertIn(f"export ordinal {call.ordinal}.", parts["SYNOPSIS"])
                # One field entry for each parameter, in the declaration's order.
                parameters = re.findall(r"([A-Za-z_][A-Za-z0-9_]*)\s*(?:,|\)$)",
                                        call.parameters.strip())
                parameters = [p for p in parameters if p != "void"]
                fields = parts.get("FIELDS", parts.get("PARAMETERS", ""))
                tags = re.findall(r"^ {7}([A-Za-z_][A-Za-z0-9_]*) \((.*), (in|out)\)$", fields, re.M)
                self.assertEqual([tag for tag, _, _ in tags], parameters, "the fields")
                for tag, width, _ in tags:
                    self.assertTrue(width.strip(), f"{tag} has no width")
                if "RETURN CODES" in parts:
                    listed = re.findall(r"^ {7}(\d\d) {4}(\w+):", parts["RETURN CODES"], re.M)
                    self.assertTrue(listed)
                    for number, code_name in listed:
                        self.assertEqual(names.get(int(number)), code_name, number)
                    self.assertIn("00" if name.startswith("AP") else "0 is success",
                                  parts["RETURN CODES"])
                else:
                    self.assertIn("RETURN VALUE", parts, "neither return codes nor a value")
                self.assertIn(f"{name}(", parts["EXAMPLE"])
                for ref in re.findall(r"\b(\w+)\(3\)", text):
                    self.assertIn(ref, pages, "a reference to no page")

    def test_the_generator_refuses_a_source_without_an_export_and_a_code_not_in_the_table(
            self) -> None:
        script = os.path.join(simulator.SOURCE_DIR, "man", "make-call-pages.py")
        cases = [("APNOSUCH", "summary: x\ngroup: CLOCK\n", "holds no call APNOSUCH"),
                 ("APSTR00B", "summary: x\ngroup: CLOCK\n%codes\n98 | none\n",
                  "98 is not in the table")]
        for name, source, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as scratch:
                for folder in ("core", "man"):
                    shutil.copytree(os.path.join(simulator.SOURCE_DIR, folder),
                                    os.path.join(scratch, folder))
                with open(os.path.join(scratch, "man", "calls", name), "w") as out:
                    out.write(source)
                result = subprocess.run([sys.executable, script, scratch,
                                         os.path.join(scratch, "out"), "2026-01-01", "1.0"],
                                        capture_output=True, text=True, timeout=60)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)

    def test_kanvel_3_lists_every_return_code(self) -> None:
        text = self.render("kanvel.3")
        with open(os.path.join(simulator.SOURCE_DIR, "core", "return_codes.inc")) as table:
            codes = re.findall(r'^KANVEL_RC\((\d+), *(\w+), *"([^"]*)"\)', table.read(), re.M)
        self.assertGreater(len(codes), 30)
        listed = re.sub(r"\s+", " ", text)
        for number, name, meaning in codes:
            with self.subTest(name):
                self.assertIn(f"{int(number):02d} {name}: {re.sub(' +', ' ', meaning)}", listed)

    def test_kanvel_3_declares_every_export_as_the_table_does(self) -> None:
        table = export_table.exports()
        text = self.render("kanvel.3")
        self.assertIn(f"The library exports {len(table)} calls", re.sub(r"\s+", " ", text))
        declared = export_table.declared_in(text)
        names = [name for name, _, _ in declared]
        self.assertEqual([name for name in table if name not in names], [],
                         "calls kanvel(3) does not declare")
        self.assertEqual(sorted({name for name in names if name not in table}), [],
                         "calls kanvel(3) declares that the export table does not hold")
        self.assertEqual(sorted({name for name in names if names.count(name) > 1}), [],
                         "calls kanvel(3) declares twice")
        for name, seen, operation in declared:
            if name not in table:
                continue
            with self.subTest(name):
                call = table[name]
                self.assertEqual(seen, export_table.declaration(call.result, call.parameters))
                if operation:
                    self.assertEqual(operation, call.operation, "the operation it runs")

    def test_kanvel_1_names_every_subcommand_and_option_of_the_help(self) -> None:
        command = os.path.join(os.path.dirname(simulator.SIMULATOR), "kanvel")

        def help_of(path: list) -> str:
            result = subprocess.run([command, *path, "--help"], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            return result.stdout

        def listed(text: str, heading: str) -> list:
            block = re.search(rf"^{heading}:\n((?:  .*\n|\s*\n)*)", text, re.M)
            return block.group(1).splitlines() if block else []

        page = sections(self.render("kanvel.1"))
        # An entry of a section: its tag line (7 blanks) and the lines below it.
        entries = {name: re.findall(r"^ {7}\S.*\n(?:(?: {8,}.*)?\n)*", page[name], re.M)
                   for name in ("OPTIONS", "SUBCOMMANDS")}

        def words(text: str) -> str:
            return " ".join(text.split())

        def names(entry: str, word: str) -> bool:
            return re.search(rf"(?<![\w-]){re.escape(word)}(?![\w-])", words(entry)) is not None

        top = help_of([])
        options = [re.findall(r"--[\w-]+", line.split("  ")[1])
                   for line in listed(top, "Options") if line.startswith("  -")]
        for option in [o for found in options for o in found if o != "--help"]:
            with self.subTest(option):
                self.assertTrue(any(entry.lstrip().startswith(option) for entry in entries["OPTIONS"]),
                                "not an entry of OPTIONS")
        pending = [[line.split()[0]] for line in listed(top, "Subcommands") if line.strip()]
        self.assertGreater(len(pending), 10)
        while pending:
            path = pending.pop(0)
            text = help_of(path)
            nested = [path + [line.split()[0]] for line in listed(text, "Subcommands")
                      if line.strip()]
            pending += nested
            if nested:
                continue
            name = " ".join(path)
            with self.subTest(name):
                own = [e for e in entries["SUBCOMMANDS"] if names(e.splitlines()[0], name)]
                self.assertTrue(own, "no entry in SUBCOMMANDS")
                # Its options in its entry, in an entry of OPTIONS that names it, or,
                # for the options of a set of terminals, in SETS OF TERMINALS.
                shared = [e for e in entries["OPTIONS"] if names(e, name)]
                shared += [page.get("SETS OF TERMINALS", "")]
                for line in listed(text, "Options"):
                    for option in re.findall(r"(?<![\w-])--?[\w][\w-]*", line.strip().split("  ")[0]):
                        if option in ("-h", "--help"):
                            continue
                        self.assertTrue(any(names(e, option) for e in own + shared),
                                        f"{option} of {name}")

    def test_kanvel_1_names_every_variable_of_the_help(self) -> None:
        command = os.path.join(os.path.dirname(simulator.SIMULATOR), "kanvel")
        text = subprocess.run([command, "--help"], capture_output=True, text=True,
                              timeout=60).stdout
        variables = re.search(r"^Environment: (.*)\.$", text, re.M).group(1).split(", ")
        self.assertIn("KANVEL_TIMEOUT", variables)
        environment = " ".join(sections(self.render("kanvel.1"))["ENVIRONMENT"].split())
        for variable in variables:
            self.assertRegex(environment, rf"\b{variable}\b")
