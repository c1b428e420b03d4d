"""The Python package against kanvel-sim: a session, the one-shot functions, the
failures with their codes and families, the checks made before anything is sent,
the report, the package's own files, how the library is found, and the README's
Python snippets."""

from __future__ import annotations

import concurrent.futures
import datetime
import inspect
import os
import pickle
import re
import runpy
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
[terminal T4]
address=127.13.0.5
status=B562
radio=X
[terminal T5]
address=127.13.0.6
status=A2D8
store={work}/store5
[terminal T6]
address=127.13.0.7
status=3F3F
[terminal T7]
address=127.13.0.8
status=1234
"""

work = ""
sim: simulator.Simulator


def setUpModule() -> None:
    global work, sim
    work = tempfile.mkdtemp(prefix="kanvel-python-")
    os.makedirs(os.path.join(work, "store5"))
    sim = simulator.Simulator(work, CONFIG.format(work=work)).start()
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


def log_text() -> str:
    with open(os.environ["DEBUG_FILE"], "rb") as log:
        return log.read().decode("latin-1")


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
            t.download(host_path=source, terminal_file="SESS", replace=True)
            self.assertEqual(t.query_file("SESS"), 12 * 256)
            entries = {e.name: e for e in t.directory()}
            self.assertEqual(entries["SESS"].size, 3072)
            self.assertEqual(entries["SESS"].raw, b"D   ")
            t.upload(terminal_file="SESS", host_path=back)
            with open(source, "rb") as a, open(back, "rb") as b:
                self.assertEqual(a.read(), b.read())
            t.set_clock(when)
            self.assertLess(abs(t.clock() - when), datetime.timedelta(seconds=5))
            self.assertEqual(t.type(), "4310")
            self.assertEqual(t.status(), b"\xb5\xd8")
            self.assertEqual(t.type_variant(), "4310-001")
            self.assertEqual(t.version(), "MIVRA 4310 V3.10")
            t.start_program()
            t.cancel_program()
            t.system_init()
            t.delete("SESS")
            self.assertIsNone(t.query_file("SESS"))
            # The simulator reports its free 256-byte units of 9999.
            used = sum(entry.size // 256 for entry in t.directory())
            self.assertEqual(t.format(), "%04d" % (9999 - used))
            self.assertEqual(t.reader_table(), b" " * 1792)
            # A page it has not been given holds the bytes 00..FF.
            self.assertEqual(t.memory_page("B800", "1F"), bytes(range(256)))
            t.event("07", "EVUPLOAD")
            self.assertEqual(t.events(), kanvel.Event("07", "EVUPLOAD"))
            # Switched off: the terminal keeps "01" at the name's 27th and 28th bytes.
            t.event("08", "E" * 26, on=False)
            self.assertEqual(t.events(), kanvel.Event("08", "E" * 26 + "01"))
            self.assertTrue(t.connection_status())
            self.assertTrue(kanvel.connection_status("T1"))
        # Left the block: disconnected, so a new connection is admitted.
        self.assertFalse(kanvel.connection_status("T1"))
        kanvel.connect("T1").close()

    def test_program_and_system_download(self) -> None:
        store = os.path.join(work, "store5")
        program = host_file("PROG01", 1792 + 5)
        system = host_file("os.img", 4000)
        here = os.getcwd()
        # The program's name in the terminal is its file name, in the current directory.
        os.chdir(work)
        try:
            with kanvel.connect("T5") as t:
                t.download_program("PROG01")
                t.download_system(system)
            os.remove(os.path.join(store, "PROG01.program"))
            kanvel.download_program("T5", "PROG01")
            kanvel.download_system("T5", system)
        finally:
            os.chdir(here)
        for stored, sent in (("PROG01.program", program), ("operating-system.bin", system)):
            with self.subTest(stored), open(os.path.join(store, stored), "rb") as a, \
                    open(sent, "rb") as b:
                self.assertEqual(a.read(), b.read())
        self.assertIn(";APDNP00B;0100;0000;00000;Terminal=T5 Programm=PROG01 Typ= Class=;", log_text())

    def test_type_variant_of_each_status_word(self) -> None:
        # On a connected terminal the variant comes from the status word; the
        # one-shot runs the library's own variant query. Both must agree.
        cases = [("T1", "4310-001"), ("T4", "4310-002"), ("T5", "4650-006"), ("T6", "4310-001")]
        for terminal, variant in cases:
            with self.subTest(terminal):
                self.assertEqual(kanvel.type_variant(terminal), variant)
                with kanvel.connect(terminal) as t:
                    self.assertEqual(t.type_variant(), variant)
        with self.assertRaises(kanvel.KanvelConnectionError) as one_shot:
            kanvel.type_variant("T7")
        self.assertEqual((one_shot.exception.code, one_shot.exception.call), (16, "KanvelQueryTyp"))
        with kanvel.connect("T7") as t, self.assertRaises(kanvel.KanvelConnectionError) as session:
            t.type_variant()
        self.assertEqual(session.exception.code, 16)

    def test_host_clock_is_not_set_when_the_terminal_cannot_be_trusted(self) -> None:
        # Only the two refusals run here: no test sets the machine's clock.
        kanvel.set_clock("T5", datetime.datetime(2001, 5, 22, 12, 0, 0))
        cases = [("radio clock not synchronised", "T4", 0, "MaxDiff=0 Fehler=Funkuhr nicht synchron"),
                 ("clocks 25 years apart", "T5", 5,
                  "MaxDiff=5 Fehler=max. erlaubter Zeitunterschieder ueberschritten")]
        for what, terminal, max_diff, text in cases:
            with self.subTest(what):
                with self.assertRaises(kanvel.KanvelTerminalError) as caught:
                    kanvel.sync_host_clock(terminal, max_diff)
                self.assertEqual((caught.exception.code, caught.exception.call), (37, "APSYNHST"))
                self.assertIn(f"Terminal={terminal} {text}", log_text())
        with kanvel.connect("T4") as t, self.assertRaises(kanvel.KanvelTerminalError):
            t.sync_host_clock(60)

    def test_one_shot_functions(self) -> None:
        source = host_file("oneshot.dat", 1792 * 2 + 1)
        back = os.path.join(work, "oneshot.back")
        kanvel.download("T1", host_path=source, terminal_file="ONESHOT", replace=True)
        cases = [
            (kanvel.query_file, ("ONESHOT",), 15 * 256),
            (kanvel.type, (), "4310"),
            (kanvel.status, (), b"\xb5\xd8"),
            (kanvel.version, (5,), "MIVRA"),
            (kanvel.start_program, (), None),
            (kanvel.cancel_program, (), None),
            (kanvel.set_clock, (None,), None),
            (kanvel.reader_table, (), b" " * 1792),
            (kanvel.memory_page, ("A0", "0"), bytes(range(256))),
            (kanvel.system_init, (), None),
            (kanvel.event, ("09", "ONESHOT"), None),
            (kanvel.events, (), kanvel.Event("09", "ONESHOT")),
            (kanvel.connection_status, (), False),
        ]
        for function, args, expected in cases:
            with self.subTest(function.__name__):
                self.assertEqual(function("T1", *args), expected)
        self.assertIn("ONESHOT", [e.name for e in kanvel.directory("T1")])
        self.assertEqual(kanvel.format("T6"), "9999")  # nothing stored on T6
        self.assertLess(abs(kanvel.clock("T1") - datetime.datetime.now()), datetime.timedelta(seconds=5))
        kanvel.upload("T1", terminal_file="ONESHOT", host_path=back, delete=True)
        self.assertEqual(os.path.getsize(back), 1792 * 2 + 1)
        self.assertIsNone(kanvel.query_file("T1", "ONESHOT"))


class Failures(unittest.TestCase):
    def test_codes(self) -> None:
        existing = host_file("existing.dat", 10)
        kanvel.download("T1", host_path=existing, terminal_file="EXISTING", replace=True)
        missing_dir = os.path.join(work, "no", "such", "dir", "file")
        nothing = os.path.join(work, "nothing")
        ini = os.path.join(work, "terminal.ini")
        port = os.environ["KANVEL_PORT"]
        here = os.getcwd()
        # Each failure with the library's explanation of it: what failed, and why.
        cases = [
            ("missing host file",
             lambda: kanvel.download("T1", host_path=nothing, terminal_file="X"),
             10, "HostFileEmpty", "APDNLOAD", "T1", kanvel.KanvelFileError,
             f"host file {nothing}: No such file or directory"),
            ("missing program file", lambda: kanvel.download_program("T1", "NOPROG"),
             11, "HostFileOpenFailed", "APDNP00B", "T1", kanvel.KanvelFileError,
             "host file NOPROG: No such file or directory"),
            ("missing system file", lambda: kanvel.download_system("T1", nothing),
             11, "HostFileOpenFailed", "APSYSDNL", "T1", kanvel.KanvelFileError,
             f"host file {nothing}: No such file or directory"),
            ("terminal file exists",
             lambda: kanvel.download("T1", host_path=existing, terminal_file="EXISTING"),
             52, "TerminalStatus", "APDNLOAD", "T1", kanvel.KanvelTerminalError,
             "status reported by the terminal T1 in answer to EXISTING"),
            ("no such terminal file", lambda: kanvel.delete("T1", "NOSUCH"),
             51, "TerminalStatus", "APDEL00B", "T1", kanvel.KanvelTerminalError,
             "status reported by the terminal T1 in answer to NOSUCH"),
            ("larger than the free space",
             lambda: kanvel.download("T2", host_path=host_file("big.dat", 5000), terminal_file="BIG"),
             13, "NoSpaceOnTerminal", "APDNLOAD", "T2", kanvel.KanvelFileError,
             f"{work}/big.dat (5,000 bytes) does not fit: T2 has 1,024 bytes free"),
            ("host file cannot be created",
             lambda: kanvel.upload("T1", terminal_file="EXISTING", host_path=missing_dir),
             14, "CloseOrCreateFailed", "APUPLOAD", "T1", kanvel.KanvelFileError,
             f"host file {missing_dir}: the directory {os.path.dirname(missing_dir)}: "
             "No such file or directory"),
            ("name not in terminal.ini", lambda: kanvel.status("T8"),
             6, "NoAddress", "APALC00B", "T8", kanvel.KanvelConnectionError,
             f"T8 is not in {ini}"),
            ("nothing listens", lambda: kanvel.status("T9"),
             7, "ConnectTimeout", "APALC00B", "T9", kanvel.KanvelConnectionError,
             f"no connection to T9 at 127.13.0.9 port {port} within 1 s "
             "(last error: Connection refused)"),
            ("adapter line busy", lambda: kanvel.status("T3"),
             66, "NoAdapterConnected", "APALC00B", "T3", kanvel.KanvelConnectionError,
             f"no ISDN adapter listed in {ini} connected T3: the line of the adapter A1 at "
             f"127.13.0.4 port {port} is busy (L=1)"),
            ("not connected", lambda: kanvel.Terminal("T1").status(),
             33, "TerminalStateMismatch", "APRST00B", "T1", kanvel.KanvelStateError,
             "T1 has no connection in this process"),
            ("the variant query's one-shot call", lambda: kanvel.type_variant("T8"),
             6, "NoAddress", "KanvelQueryTyp", "T8", kanvel.KanvelConnectionError,
             f"T8 is not in {ini}"),
        ]
        os.chdir(work)  # where download_program looks for its file
        try:
            for what, call, code, name, function, terminal, family, detail in cases:
                with self.subTest(what):
                    with self.assertRaises(family) as caught:
                        call()
                    self.check_error(caught.exception, code, name, function, terminal, detail)
        finally:
            os.chdir(here)
        self.assertEqual(kanvel.describe(52), ("TerminalStatus", "status reported by the terminal"))

    def check_error(self, error: kanvel.KanvelError, code: int, name: str, function: str,
                    terminal: str, detail: str) -> None:
        self.assertEqual((error.code, error.name, error.call, error.terminal),
                         (code, name, function, terminal))
        meaning = kanvel.describe(code)[1]
        self.assertEqual(error.meaning, meaning)
        self.assertEqual(error.detail, detail)
        self.assertEqual(str(error), f"{function} {terminal}: {code:02d} {name}: {detail}")

    def test_error_without_detail_shows_the_meaning(self) -> None:
        # A failure the package finds itself has no explanation of the library's.
        error = kanvel.KanvelError(34, "APDIR00B", "T1")
        self.assertEqual(error.detail, "")
        self.assertEqual(str(error), "APDIR00B T1: 34 NumberMissing: " + kanvel.describe(34)[1])
        explained = kanvel.KanvelError(6, "APALC00B", "T8", detail="T8 is not in x")
        copy = pickle.loads(pickle.dumps(explained))
        self.assertEqual((type(copy), copy.detail, str(copy)),
                         (kanvel.KanvelConnectionError, "T8 is not in x", str(explained)))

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

    def test_arguments_are_refused_before_anything_is_sent(self) -> None:
        # Each call would reach the terminal (and leave call records) if it were not
        # refused first: the one-shots connect, and an unconnected Terminal's calls
        # end with 33 in the log.
        t = kanvel.Terminal("T2")
        when = datetime.datetime(2027, 1, 1)
        cases = [
            # what the library would cut or misread
            ("name longer than 10", lambda: kanvel.connect("T123456789A"), ValueError),
            ("blank in a name", lambda: kanvel.connect("T 1"), ValueError),
            ("empty name", lambda: kanvel.status(""), ValueError),
            ("address longer than 15", lambda: kanvel.connect("127.013.000.0011"), ValueError),
            ("file name longer than 8", lambda: kanvel.query_file("T2", "ABCDEFGHI"), ValueError),
            ("blank in a file name", lambda: kanvel.delete("T2", "A B"), ValueError),
            ("non-ASCII file name", lambda: kanvel.delete("T2", "ÄRTIKEL"), ValueError),
            ("zero byte in a host path",
             lambda: kanvel.download("T2", host_path="a\0b", terminal_file="X"), ValueError),
            ("host path longer than 259 bytes",
             lambda: t.download(host_path="p" * 260, terminal_file="X"), ValueError),
            ("blank in a system file path", lambda: kanvel.download_system("T2", "os image"),
             ValueError),
            ("program in another directory", lambda: kanvel.download_program("T2", "bin/PROG"),
             ValueError),
            ("program name longer than 8", lambda: t.download_program("PROGRAM01"), ValueError),
            ("version length", lambda: kanvel.version("T2", 1793), ValueError),
            ("clock format", lambda: kanvel.set_clock("T2", None, "12"), ValueError),
            ("year before 1980", lambda: kanvel.set_clock("T2", datetime.datetime(1850, 1, 1)),
             ValueError),
            ("year after 2079", lambda: t.set_clock(datetime.datetime(2080, 1, 1)), ValueError),
            ("negative clock limit", lambda: kanvel.sync_host_clock("T2", -1), ValueError),
            ("clock limit past 32 bits", lambda: t.sync_host_clock(2**31), ValueError),
            ("segment of 5 digits", lambda: kanvel.memory_page("T2", "B8000", "1F"), ValueError),
            ("offset of 3 digits", lambda: t.memory_page("B800", "100"), ValueError),
            ("segment not hexadecimal", lambda: kanvel.memory_page("T2", "XY", "00"), ValueError),
            ("event number of one character", lambda: kanvel.event("T2", "7", "UP"), ValueError),
            ("upload name longer than 30", lambda: t.event("07", "U" * 31), ValueError),
            ("upload name the off mark would cut", lambda: kanvel.event("T2", "07", "U" * 27, False),
             ValueError),
            # values of another kind
            ("a date for the time", lambda: kanvel.set_clock("T2", when.date()), TypeError),
            ("a text for the time", lambda: t.set_clock("now"), TypeError),
            ("positional download files", lambda: kanvel.download("T2", "A.DAT", "A"), TypeError),
            ("positional upload files", lambda: t.upload("A", "A.DAT"), TypeError),
            ("a text for replace",
             lambda: kanvel.download("T2", host_path="A.DAT", terminal_file="A", replace="no"),
             TypeError),
            ("a number for delete", lambda: t.upload(terminal_file="A", host_path="A", delete=1),
             TypeError),
            ("a number for the terminal", lambda: kanvel.status(1), TypeError),
            ("a bytes file name", lambda: kanvel.delete("T2", b"A"), TypeError),
            ("a number for the host path",
             lambda: kanvel.download("T2", host_path=5, terminal_file="A"), TypeError),
            ("a float for the clock limit", lambda: kanvel.sync_host_clock("T2", 5.0), TypeError),
            ("a bool for the clock limit", lambda: t.sync_host_clock(True), TypeError),
            ("a text for the version length", lambda: kanvel.version("T2", "5"), TypeError),
            ("a number for the segment", lambda: kanvel.memory_page("T2", 0xB800, "1F"), TypeError),
            ("a text for on", lambda: kanvel.event("T2", "07", "UP", "0"), TypeError),
            ("a number for the program", lambda: kanvel.download_program("T2", 1), TypeError),
            ("a number since", lambda: kanvel.report(since=5), TypeError),
            ("a number until", lambda: kanvel.report(until=5.0), TypeError),
            ("a number for the terminal filter", lambda: kanvel.report(terminal=1), TypeError),
            ("a text for ok", lambda: kanvel.report(ok="yes"), TypeError),
        ]
        for what, call, error in cases:
            with self.subTest(what):
                before = log_text()
                with self.assertRaises(error):
                    call()
                self.assertEqual(log_text(), before, "something was sent")
        # A dotted address may use 15 characters.
        self.assertEqual(_native.terminal_field("127.013.000.001"), b"127.013.000.001")

    def test_clock_years_the_terminal_holds(self) -> None:
        for when in (datetime.datetime(1980, 1, 1), datetime.datetime(2079, 12, 31, 12, 0, 0)):
            with self.subTest(when):
                kanvel.set_clock("T2", when)
                self.assertEqual(kanvel.clock("T2").year, when.year)
        kanvel.set_clock("T2")

    def test_after_purge_calls_end_with_02(self) -> None:
        result = run_python(
            "import kanvel\nkanvel.purge()\n"
            "try:\n    kanvel.status('T1')\n"
            "except kanvel.KanvelStateError as e:\n    print(e.code, e.name)\n",
            dict(os.environ))
        self.assertEqual(result.stdout.strip(), "2 LibraryPurged", result.stderr)

    def test_families_hold_every_code(self) -> None:
        families = (kanvel.KanvelConnectionError, kanvel.KanvelFileError,
                    kanvel.KanvelTerminalError, kanvel.KanvelStateError)
        # 14 and 17: closing or TCP_NODELAY for connect and disconnect, a host file
        # for the calls that write one.
        shared = {14: ("APDLC00B", "APUPLOAD"), 17: ("APALC00B", "APDIR00B")}
        for code in [c for c in kanvel.ReturnCode if c != 0] + [52, 90]:
            calls = shared.get(code, ("APSTR00B",))
            found = {kanvel.KanvelError(code, call).__class__ for call in calls}
            with self.subTest(code=code):
                self.assertEqual(len(found), len(calls))
                for family in found:
                    self.assertIn(family, families)
                    # Each family's documentation names the codes it holds.
                    doc = family.__doc__ or ""
                    shown = "every code the library does not define" if code not in kanvel.MEANINGS \
                        else f"{code:02d}"
                    listed = shown in doc or any(
                        int(a) <= code <= int(b) for a, b in re.findall(r"(\d\d)\s+to\s+(\d\d)", doc))
                    self.assertTrue(listed, f"{family.__name__} does not list {code:02d}")
        self.assertIs(kanvel.KanvelError(14, "APDLC00B").__class__, kanvel.KanvelConnectionError)
        self.assertIs(kanvel.KanvelError(14, "APUPLOAD").__class__, kanvel.KanvelFileError)
        self.assertIs(kanvel.KanvelError(1, "KanvelDisplayLog", name="ReportFileFailed").__class__,
                      kanvel.KanvelFileError)
        self.assertIs(kanvel.KanvelError(1, "APSTR00B").__class__, kanvel.KanvelStateError)
        # Shown as the package's names in a traceback, and kept by pickle.
        error = kanvel.KanvelError(52, "APDEL00B", "T1")
        self.assertEqual(f"{type(error).__module__}.{type(error).__qualname__}", "kanvel.KanvelTerminalError")
        copy = pickle.loads(pickle.dumps(error))
        self.assertEqual((type(copy), str(copy)), (type(error), str(error)))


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


class Package(unittest.TestCase):
    def test_every_public_function_and_method_has_a_docstring(self) -> None:
        public = [(name, getattr(kanvel, name)) for name in kanvel.__all__]
        public += [(f"Terminal.{name}", member) for name, member in vars(kanvel.Terminal).items()
                   if not name.startswith("_")]
        for name, member in public:
            if inspect.isfunction(member) or inspect.isclass(member) or isinstance(member, property):
                with self.subTest(name):
                    self.assertTrue((member.__doc__ or "").strip(), f"{name} has no docstring")

    def test_one_shot_functions_match_the_methods(self) -> None:
        # Each method has its one-shot function, taking the terminal first.
        methods = [name for name, member in vars(kanvel.Terminal).items()
                   if inspect.isfunction(member) and not name.startswith("_") and name != "close"]
        for name in methods:
            with self.subTest(name):
                self.assertIn(name, kanvel.__all__)
                method = inspect.signature(getattr(kanvel.Terminal, name))
                function = inspect.signature(getattr(kanvel, name))
                self.assertEqual(list(function.parameters)[0], "terminal")
                self.assertEqual(list(function.parameters.values())[1:],
                                 list(method.parameters.values())[1:])

    def test_version_follows_the_library(self) -> None:
        # 2.02 gives 2.2.0, the library's version with its parts read as numbers.
        library = re.search(r"\(V([0-9.]+),", kanvel.library_version()).group(1)
        self.assertEqual(tuple(int(part) for part in kanvel.__version__.split(".")),
                         tuple(int(part) for part in library.split(".")) + (0,))

    def test_package_files_are_those_of_the_source_tree(self) -> None:
        source = os.path.join(simulator.SOURCE_DIR, "python", "kanvel")
        # The return codes as the library's table gives them now.
        made = os.path.join(simulator.BINARY_DIR, "python-codes", "_codes.py")
        with open(made) as a, open(os.path.join(source, "_codes.py")) as b:
            self.assertEqual(b.read(), a.read(),
                             f"python/kanvel/_codes.py is not the return-code table's: copy {made} there")
        built = os.path.dirname(kanvel.__file__)
        self.assertEqual(sorted(f for f in os.listdir(built) if f != "__pycache__"),
                         sorted(f for f in os.listdir(source) if f != "__pycache__"))
        own = runpy.run_path(os.path.join(source, "_location.py"))
        self.assertEqual(own["LIBRARY_FILE"], _location.LIBRARY_FILE)
        self.assertEqual(own["LIBRARY_BESIDE"], "")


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
        # "nowhere" names a library file that no loader has, whether or not the
        # library is installed on this machine.
        lonely, nowhere = os.path.join(scratch, "site"), os.path.join(scratch, "nowhere")
        for site, name in ((lonely, _location.LIBRARY_FILE), (nowhere, "libkanvel-nowhere.so.2")):
            shutil.copytree(os.path.dirname(kanvel.__file__), os.path.join(site, "kanvel"))
            with open(os.path.join(site, "kanvel", "_location.py"), "w") as location:
                location.write(f"LIBRARY_FILE = {name!r}\nLIBRARY_BESIDE = 'gone/x.so'\n")
        base = {k: v for k, v in os.environ.items() if k not in ("KANVEL_LIBRARY", "LD_LIBRARY_PATH")}
        cases = [
            ("beside the package", {}, built),
            ("KANVEL_LIBRARY", {"KANVEL_LIBRARY": copy}, copy),
            ("KANVEL_LIBRARY is the only place", {"KANVEL_LIBRARY": os.path.join(scratch, "none.so")},
             "error: the KANVEL library could not be loaded (" + os.path.join(scratch, "none.so")),
            ("system loader", {"PYTHONPATH": lonely, "LD_LIBRARY_PATH": os.path.dirname(built)},
             _location.LIBRARY_FILE),
            ("nowhere", {"PYTHONPATH": nowhere},
             "error: the KANVEL library could not be loaded (libkanvel-nowhere.so.2: "),
        ]
        # The interpreters run side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            results = list(pool.map(lambda case: run_python(self.PROBE, {**base, **case[1]}), cases))
        for (what, extra, expected), result in zip(cases, results):
            with self.subTest(what):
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
