"""The Python package's prototypes of the library's calls against the export table:
each one declares its call as the table does, and every call the package hands to the
library by name has one. Exports the package does not call need none; they are named
in the output."""

from __future__ import annotations

import ast
import ctypes
import glob
import os
import sys
import unittest

from kanvel import _native

import export_table

# The ctypes type of each C type the table's declarations use.
CTYPES = {
    "const char *": ctypes.c_char_p,
    "char *": ctypes.c_char_p,
    "int": ctypes.c_int,
    "int32_t": ctypes.c_int32,
    "uint32_t *": ctypes.POINTER(ctypes.c_uint32),
}


def called_by_name(names: set[str]) -> dict[str, str]:
    """The export names the package's sources call: attributes of the loaded library
    (`_native.library().KanvelPurge`) and names handed to the package's own helpers
    (`self._run("APDNLOAD", ...)`). Each with the place it was found."""
    found: dict[str, str] = {}
    package = os.path.dirname(_native.__file__)
    for path in sorted(glob.glob(os.path.join(package, "*.py"))):
        with open(path) as source:
            tree = ast.parse(source.read(), path)
        for node in ast.walk(tree):
            if isinstance(node, ast.Attribute) and node.attr in names:
                found.setdefault(node.attr, f"{os.path.basename(path)}:{node.lineno}")
            if not isinstance(node, ast.Call):
                continue
            callee = node.func.attr if isinstance(node.func, ast.Attribute) else \
                node.func.id if isinstance(node.func, ast.Name) else ""
            if not callee.startswith("_"):
                continue
            for arg in node.args:
                if isinstance(arg, ast.Constant) and arg.value in names:
                    found.setdefault(arg.value, f"{os.path.basename(path)}:{arg.lineno}")
    return found


class Prototypes(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.table = export_table.exports()

    def test_table_is_read_whole(self) -> None:
        self.assertEqual([c.ordinal for c in self.table.values()],
                         list(range(1, len(self.table) + 1)))
        self.assertEqual(self.table["APDMTVER"].parameters,
                         "(const char *terminal, char *buffer, int32_t length, char *rc)")
        self.assertEqual(export_table.parameter_types(self.table["APQRYFIL"]),
                         ["const char *", "const char *", "uint32_t *", "uint32_t *", "char *"])
        self.assertEqual(export_table.parameter_types(self.table["KanvelPurge"]), [])

    def test_every_prototype_is_the_tables(self) -> None:
        for name, (argtypes, restype) in _native._PROTOTYPES.items():
            with self.subTest(name):
                self.assertIn(name, self.table, f"{name} has a prototype but is no export")
                call = self.table[name]
                want = [CTYPES[t] for t in export_table.parameter_types(call)]
                self.assertEqual(list(argtypes), want,
                                 f"{name}: the table declares {call.parameters}")
                self.assertIs(restype, CTYPES[call.result],
                              f"{name}: the table's result is {call.result}")

    def test_every_call_the_package_makes_has_a_prototype(self) -> None:
        called = called_by_name(set(self.table))
        self.assertIn("KanvelPurge", called)
        self.assertIn("APALC00B", called)
        missing = {name: where for name, where in called.items()
                   if name not in _native._PROTOTYPES}
        self.assertEqual(missing, {}, "calls the package makes without a prototype")
        uncalled = [name for name in self.table if name not in _native._PROTOTYPES]
        if uncalled:
            print("exports without a Python prototype: " + ", ".join(uncalled), file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
