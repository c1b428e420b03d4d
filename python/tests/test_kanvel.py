"""The Python package against kanvel-sim: a session, the one-shot functions, the
failures with their codes, the report, how the library is found, and the README's
Python snippets."""

from __future__ import annotations

import datetime
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import kanvel
from kanvel import _location, _native

import simulator

CONFIG = """\
[terminal T1]
address=127.13.0.1
[terminal T2]
address=127.13.0.2
capacity=4
[terminal T3]
address=127.13.0.3
call=0815
[adapter A1]
address=127.13.0.4
line=busy
"""

work = ""
sim: simulator.Simulator


def setUpModule() -> None:
    global work, sim
    work = tempfile.mkdtemp(prefix="kanvel-python-")
    sim = simulator.Simulator(work, CONFIG).start()
    # A terminal in terminal.ini on an address where nothing listens.
    with open(os.path.join(work, "terminal.ini"), "a") as ini:
        ini.write("[T9]\r\nIP=127.13.0.9\r\n")
    os.environ.update(sim.environment())


def tearDownModule() -> None:
    sim.stop()
    shutil.rmtree(work, ignore_errors=True)


def host_file(name: str, size: int) -> str:
    path = os.path.join(work, name)
    with open(path, "wb") as out:
        # Printable bytes only: 0xA6 would end a data file on the terminal.
        out.write(bytes(32 + i % 95 for i in range(size)))
    return path


def run_python(code: str, env: dict, cwd: str | None = None) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd or work,
                          capture_output=True, text=True, timeout=60)


class Session(unittest.TestCase):
    def test_connected_terminal(self) -> None:
        source = host_file("session.dat", 3000)
        back = os.path.join(work, "session.back")
        when = datetime.datetime(2026, 12, 22, 18, 23, 0)
        with kanvel.connect("T1") as t:
            self.assertEqual(t.name, "T1")
            # A name shorter than its 8-byte field is found again: it was padded.
            t.download(source, "SESS", replace=True)
            self.assertEqual(t.query_file("SESS"), 12 * 256)
            entries = {e.name: e for e in t.directory()}
            self.assertEqual(entries["SESS"].size, 3072)
            self.assertEqual(entries["SESS"].raw, b"D   ")
            t.upload("SESS", back)
            with open(source, "rb") as a, open(back, "rb") as b:
                self.assertEqual(a.read(), b.read())
            t.set_clock(when)
            self.assertLess(abs(t.clock() - when), datetime.timedelta(seconds=5))
            self.assertEqual(t.type(), "4310")
            self.assertEqual(t.status(), b"\xb5\xd8")
            self.assertEqual(t.version(), "MIVRA 4310 V3.10")
            t.start_program()
            t.cancel_program()
            t.delete("SESS")
            self.assertIsNone(t.query_file("SESS"))
        # Left the block: disconnected, so a new connection is admitted.
        kanvel.connect("T1").close()

    def test_one_shot_functions(self) -> None:
        source = host_file("oneshot.dat", 1792 * 2 + 1)
        back = os.path.join(work, "oneshot.back")
        kanvel.download("T1", source, "ONESHOT", replace=True)
        cases = [
            (kanvel.query_file, ("ONESHOT",), 15 * 256),
            (kanvel.type, (), "4310"),
            (kanvel.status, (), b"\xb5\xd8"),
            (kanvel.version, (5,), "MIVRA"),
            (kanvel.start_program, (), None),
            (kanvel.cancel_program, (), None),
            (kanvel.set_clock, (None,), None),
        ]
        for function, args, expected in cases:
            with self.subTest(function.__name__):
                self.assertEqual(function("T1", *args), expected)
        self.assertIn("ONESHOT", [e.name for e in kanvel.directory("T1")])
        self.assertLess(abs(kanvel.clock("T1") - datetime.datetime.now()), datetime.timedelta(seconds=5))
        kanvel.upload("T1", "ONESHOT", back, delete=True)
        self.assertEqual(os.path.getsize(back), 1792 * 2 + 1)
        self.assertIsNone(kanvel.query_file("T1", "ONESHOT"))


class Failures(unittest.TestCase):
    def test_codes(self) -> None:
        existing = host_file("existing.dat", 10)
        kanvel.download("T1", existing, "EXISTING", replace=True)
        missing_dir = os.path.join(work, "no", "such", "dir", "file")
        cases = [
            ("missing host file", lambda: kanvel.download("T1", os.path.join(work, "nothing"), "X"),
             10, "HostFileEmpty", "APDNLOAD", "T1"),
            ("terminal file exists", lambda: kanvel.download("T1", existing, "EXISTING"),
             52, "TerminalStatus", "APDNLOAD", "T1"),
            ("no such terminal file", lambda: kanvel.delete("T1", "NOSUCH"),
             51, "TerminalStatus", "APDEL00B", "T1"),
            ("larger than the free space", lambda: kanvel.download("T2", host_file("big.dat", 5000), "BIG"),
             13, "NoSpaceOnTerminal", "APDNLOAD", "T2"),
            ("host file cannot be created", lambda: kanvel.upload("T1", "EXISTING", missing_dir),
             14, "CloseOrCreateFailed", "APUPLOAD", "T1"),
            ("name not in terminal.ini", lambda: kanvel.status("T8"),
             6, "NoAddress", "APALC00B", "T8"),
            ("nothing listens", lambda: kanvel.status("T9"),
             7, "ConnectTimeout", "APALC00B", "T9"),
            ("adapter line busy", lambda: kanvel.status("T3"),
             66, "NoAdapterConnected", "APALC00B", "T3"),
        ]
        for what, call, code, name, function, terminal in cases:
            with self.subTest(what):
                with self.assertRaises(kanvel.KanvelError) as caught:
                    call()
                error = caught.exception
                self.assertEqual((error.code, error.name, error.call, error.terminal),
                                 (code, name, function, terminal))
                meaning = kanvel.describe(code)[1]
                self.assertEqual(error.meaning, meaning)
                self.assertEqual(str(error), f"{function} {terminal}: {code:02d} {name}: {meaning}")
        self.assertEqual(kanvel.describe(52), ("TerminalStatus", "status reported by the terminal"))

    def test_second_connect_is_refused_and_keeps_the_first(self) -> None:
        with kanvel.connect("T1") as t:
            with self.assertRaises(kanvel.KanvelError) as caught:
                kanvel.type("T1")
            self.assertEqual((caught.exception.code, caught.exception.name), (33, "TerminalStateMismatch"))
            self.assertEqual(t.type(), "4310")

    def test_a_failure_inside_the_block_still_disconnects(self) -> None:
        with self.assertRaises(kanvel.KanvelError):
            with kanvel.connect("T1") as t:
                t.delete("NOSUCH")
        kanvel.connect("T1").close()

    def test_fields_the_library_would_cut_are_refused(self) -> None:
        cases = [
            ("name longer than 10", lambda: kanvel.connect("T123456789A")),
            ("blank in a name", lambda: kanvel.connect("T 1")),
            ("empty name", lambda: kanvel.connect("")),
            ("address longer than 15", lambda: kanvel.connect("127.013.000.0011")),
            ("file name longer than 8", lambda: kanvel.query_file("T1", "ABCDEFGHI")),
            ("blank in a file name", lambda: kanvel.delete("T1", "A B")),
            ("non-ASCII file name", lambda: kanvel.delete("T1", "ÄRTIKEL")),
            ("zero byte in a host path", lambda: kanvel.download("T1", "a\0b", "X")),
            ("host path longer than 259 bytes", lambda: kanvel.download("T1", "p" * 260, "X")),
            ("blank in an output path", lambda: _native.path_field("od/my listing", output=True)),
            ("version length", lambda: kanvel.version("T1", 1793)),
            ("clock format", lambda: kanvel.set_clock("T1", None, "12")),
        ]
        for what, call in cases:
            with self.subTest(what), self.assertRaises(ValueError):
                call()
        # A dotted address may use 15 characters.
        self.assertEqual(_native.terminal_field("127.013.000.001"), b"127.013.000.001")

    def test_values_the_fields_cannot_hold_or_of_another_kind_are_refused(self) -> None:
        cases = [
            ("year before 1980", lambda: kanvel.set_clock("T2", datetime.datetime(1850, 1, 1)),
             ValueError),
            ("year after 2079", lambda: kanvel.set_clock("T2", datetime.datetime(2080, 1, 1)),
             ValueError),
            ("a text for the time", lambda: kanvel.set_clock("T2", "now"), TypeError),
            ("a number since", lambda: kanvel.report(since=5), TypeError),
            ("a number until", lambda: kanvel.report(until=5.0), TypeError),
            ("a number for the terminal filter", lambda: kanvel.report(terminal=1), TypeError),
        ]
        for what, call, error in cases:
            with self.subTest(what), self.assertRaises(error):
                call()
        # The two-digit year holds 1980 to 2079.
        for when in (datetime.datetime(1980, 1, 1), datetime.datetime(2079, 12, 31, 12, 0, 0)):
            with self.subTest(when):
                kanvel.set_clock("T2", when)
                self.assertEqual(kanvel.clock("T2").year, when.year)
        kanvel.set_clock("T2")

    def test_after_purge_calls_end_with_02(self) -> None:
        result = run_python(
            "import kanvel\nkanvel.purge()\n"
            "try:\n    kanvel.status('T1')\n"
            "except kanvel.KanvelError as e:\n    print(e.code, e.name)\n",
            dict(os.environ))
        self.assertEqual(result.stdout.strip(), "2 LibraryPurged", result.stderr)


class Parsing(unittest.TestCase):
    def directory(self, *entries: bytes) -> bytes:
        data = b"DIR         0640" + b"".join(entries)
        return data.ljust(1792, b" ")

    def test_directory_entries(self) -> None:
        full = self.directory(*[b"F%06d D   0001" % i for i in range(111)])
        cases = [
            ("two files", self.directory(b"ARTIKEL D   0003", b"PERSONALx\x01\x02  12"),
             [("ARTIKEL", 768, b"D   "), ("PERSONAL", 3072, b"x\x01\x02 ")]),
            ("no files", self.directory(), []),
            ("zero byte ends the list", self.directory(b"A       D   0001", b"\0" * 16, b"B       D   0001"),
             [("A", 256, b"D   ")]),
            ("all 111 entries", full, [("F%06d" % i, 256, b"D   ") for i in range(111)]),
        ]
        for what, data, expected in cases:
            with self.subTest(what):
                self.assertEqual([tuple(e) for e in kanvel.parse_directory(data)], expected)

    def test_directory_size_that_is_no_number(self) -> None:
        for size in (b"ABCD", b"    ", b"-001", b"+001"):
            with self.subTest(size):
                with self.assertRaises(kanvel.KanvelError) as caught:
                    kanvel.parse_directory(self.directory(b"ARTIKEL D   " + size), "T1")
                self.assertEqual(caught.exception.code, 34)

    def test_clock(self) -> None:
        good = [(b"010315143000", datetime.datetime(2001, 3, 15, 14, 30)),
                (b"791231235959", datetime.datetime(2079, 12, 31, 23, 59, 59)),
                (b"800101000000", datetime.datetime(1980, 1, 1))]
        for text, expected in good:
            with self.subTest(text):
                self.assertEqual(kanvel.parse_clock(text), expected)
        for text in (b"011315143000", b"010300143000", b"010315246000", b"0103151430 0"):
            with self.subTest(text), self.assertRaises(kanvel.KanvelError) as caught:
                kanvel.parse_clock(text)
            self.assertEqual(caught.exception.code, 34)


class Report(unittest.TestCase):
    def test_filters_and_output(self) -> None:
        kanvel.status("T2")
        with self.assertRaises(kanvel.KanvelError):
            kanvel.delete("T2", "NOSUCH")
        rows = kanvel.report(terminal="t2").splitlines()
        self.assertTrue(rows[0].startswith("Terminal   Datum"), rows[0])
        self.assertTrue(rows[1:] and all(row.startswith("T2 ") for row in rows[1:]), rows)
        errors = kanvel.report(terminal="T2", ok=False).splitlines()[1:]
        codes = {row.split()[4] for row in errors}
        self.assertIn("51", codes)
        self.assertNotIn("00", codes)
        self.assertEqual(len(kanvel.report(terminal="T2", until="19990101").splitlines()), 1)
        output = os.path.join(work, "report.txt")
        text = kanvel.report(output, function="APRST00B")
        with open(output, newline="") as saved:
            self.assertEqual(saved.read(), text)
        self.assertIn("APRST00B", text)

    def test_output_that_is_the_log_is_refused(self) -> None:
        with self.assertRaises(kanvel.KanvelError) as caught:
            kanvel.report(os.environ["DEBUG_FILE"])
        self.assertEqual((caught.exception.code, caught.exception.name), (1, "ReportFileFailed"))


class LibraryLookup(unittest.TestCase):
    """Each case in its own interpreter, since a process loads the library once."""

    PROBE = ("import kanvel\n"
             "try:\n    print(kanvel.library_path())\n"
             "except OSError as e:\n    print('error:', e)\n")

    def test_order(self) -> None:
        built = os.path.realpath(_location.LIBRARY_BESIDE)
        scratch = tempfile.mkdtemp(prefix="kanvel-lookup-", dir=work)
        copy = os.path.join(scratch, "libkanvel-copy.so")
        shutil.copy(built, copy)
        # A package whose library is not beside it: only the system's loader is left.
        lonely = os.path.join(scratch, "site")
        shutil.copytree(os.path.dirname(kanvel.__file__), os.path.join(lonely, "kanvel"))
        with open(os.path.join(lonely, "kanvel", "_location.py"), "w") as location:
            location.write(f"LIBRARY_FILE = {_location.LIBRARY_FILE!r}\nLIBRARY_BESIDE = 'gone/x.so'\n")
        base = {k: v for k, v in os.environ.items() if k not in ("KANVEL_LIBRARY", "LD_LIBRARY_PATH")}
        cases = [
            ("beside the package", {}, built),
            ("KANVEL_LIBRARY", {"KANVEL_LIBRARY": copy}, copy),
            ("KANVEL_LIBRARY is the only place", {"KANVEL_LIBRARY": os.path.join(scratch, "none.so")},
             "error: the KANVEL library could not be loaded (" + os.path.join(scratch, "none.so")),
            ("system loader", {"PYTHONPATH": lonely, "LD_LIBRARY_PATH": os.path.dirname(built)},
             _location.LIBRARY_FILE),
            ("nowhere", {"PYTHONPATH": lonely}, "error: the KANVEL library could not be loaded"),
        ]
        for what, extra, expected in cases:
            with self.subTest(what):
                result = run_python(self.PROBE, {**base, **extra})
                printed = result.stdout.strip()
                if expected.startswith("error:"):
                    self.assertTrue(printed.startswith(expected), printed + result.stderr)
                    self.assertIn("KANVEL_LIBRARY", printed)
                else:
                    self.assertEqual(os.path.realpath(printed) if os.sep in printed else printed,
                                     os.path.realpath(expected) if os.sep in expected else expected,
                                     result.stderr)


class ReadmeSnippets(unittest.TestCase):
    """The README's Python examples, run as a new user would run them."""

    @staticmethod
    def snippet(heading: str) -> str:
        with open(os.path.join(simulator.SOURCE_DIR, "README.md")) as readme:
            text = readme.read()
        section = text[text.index(heading):]
        return re.search(r"```python\n(.*?)```", section, re.S).group(1)

    def run_snippet(self, heading: str, extra: dict) -> str:
        scratch = tempfile.mkdtemp(prefix="kanvel-readme-", dir=work)
        shutil.copy(os.path.join(simulator.SOURCE_DIR, "examples", "data", "ARTIKEL.DAT"), scratch)
        env = {k: v for k, v in os.environ.items() if k not in ("KANVEL_LIBRARY", "LD_LIBRARY_PATH")}
        result = run_python(self.snippet(heading), {**env, **extra}, cwd=scratch)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        return result.stdout

    def test_package_session(self) -> None:
        printed = self.run_snippet("### From Python\n", {})
        self.assertIn("ARTIKEL", printed)

    def test_ctypes_snippet(self) -> None:
        # Not on the loader path: the snippet finds the library through KANVEL_LIBRARY.
        printed = self.run_snippet("### From Python without the package (ctypes)",
                                   {"KANVEL_LIBRARY": os.path.realpath(_location.LIBRARY_BESIDE),
                                    "PYTHONPATH": ""})
        self.assertIn("KANVEL - (V2.02", printed)
        self.assertRegex(printed, r"\n0\n")                # the one-shot download
        self.assertRegex(printed, r"00 1 \d+\n")           # the file query: found, its size
        self.assertRegex(printed, r"00 \d{12}\n")          # the clock


if __name__ == "__main__":
    unittest.main()
