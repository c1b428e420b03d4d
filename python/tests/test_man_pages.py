"""The man pages render without warnings, and kanvel(3) lists every code of the
library's table of return codes and declares every call as its export table does."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import unittest

import export_table
import simulator

PAGES = ["kanvel.1", "kanvel-sim.1", "terminal.ini.5", "kanvel.3"]


@unittest.skipIf(shutil.which("groff") is None, "groff is missing (Debian package groff-base)")
class ManPages(unittest.TestCase):
    def render(self, page: str) -> str:
        result = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rLL=200n",
                                 os.path.join(simulator.BINARY_DIR, "man", page)],
                                capture_output=True, text=True, timeout=60,
                                env={**os.environ, "LC_ALL": "C.UTF-8"})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "", page)
        # Drop the overstrike of bold and underlined text.
        return re.sub(r".\x08", "", result.stdout)

    def test_pages_render(self) -> None:
        for page in PAGES:
            with self.subTest(page):
                text = self.render(page)
                self.assertIn("NAME", text)
                self.assertIn("SEE ALSO", text)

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
