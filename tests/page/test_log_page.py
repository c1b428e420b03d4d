"""kanvel log --html in a real browser: headless Chromium loads the page of a small
log, and the rendered DOM must hold the counts per terminal and code that the log
holds, every text of the log as text (no element of its own, no script of its own),
the page's own script run to its end under the page's policy, and no script error.
A screenshot of each page is left beside the build for a person to look at.

    test_log_page.py KANVEL [SHOT_DIR]

Exits 77 (skipped) when there is no chromium."""

from __future__ import annotations

import base64
import hashlib
import html.parser
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
from collections import Counter, defaultdict
from typing import Dict, List, Optional, Tuple

KANVEL = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KANVEL_COMMAND", "kanvel")
SHOT_DIR = sys.argv[2] if len(sys.argv) > 2 else tempfile.gettempdir()
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
BOUND_SECONDS = 120  # a browser that hangs fails the test rather than the run

EVIL_NAME = b"<u>\"Q',1</u>"
EVIL_FUNCTION = b"<u>AP'X\"</u>"
EVIL_PARAMS = b"Datei=<script>alert(1)</script> \"quoted\", comma \x1b[31m \xfc"

# (timestamp, function, code, terminal, parameters) of the call records. Codes 00,
# 07, 16 and 33 over six hours; t1 is T1 in another case.
CALLS: List[Tuple[bytes, bytes, int, bytes, bytes]] = [
    (b"20010522061500", b"APALC00B", 0, b"T1", b"Typ="),
    (b"20010522061501", b"APDNLOAD", 0, b"T1", b"Downloaddatei=ARTIKEL.DAT Terminaldatei=ARTIKEL"),
    (b"20010522061502", b"APDLC00B", 0, b"T1", b"Typ="),
    (b"20010522072000", b"APALC00B", 7, b"T2", b"Typ="),
    (b"20010522073000", b"APALC00B", 7, b"T2", b"Typ="),
    (b"20010522074000", b"APSTR00B", 33, b"T2", b""),
    (b"20010522081000", b"APALC00B", 0, b"T2", b"Typ="),
    (b"20010522081100", b"APRTVCLK", 16, b"t1", b""),
    (b"20010522091000", b"APALC00B", 0, b"T3", b"Typ="),
    (b"20010522093000", b"APDLC00B", 0, b"T3", b"Typ="),
    (b"20010522101500", EVIL_FUNCTION, 16, EVIL_NAME, EVIL_PARAMS),
    (b"20010522111500", b"APALC00B", 33, b"T1", b"Typ="),
    (b"20010522115959", b"APSTS00B", 0, EVIL_NAME, b""),
]

# Lines that are no call records: the page counts none of them.
OTHER_LINES = [
    b"20010522060000;tcpcom;TcpcomInitLog;1600;0000;00000;Initialisierung Logdatei 'x' (LogLevel: 100 Dateilaenge: 2000);",
    b"20010522060001;tcpcom;SocketClientOpen;1100;0000;00000;Unterprogramm Start;",
    b"20010522060002;kanvel;SetCobolReturnCode;0001;0001;00000;Programminterner Fehler;",
    b"20010522060003;kanvel;SendMivraCommand;0100;0000;00000;Status 0x12 unbekannt;",
    b"20010522060004;kanvel;APALC00B;0100",
]


def record_line(stamp: bytes, function: bytes, code: int, terminal: bytes, params: bytes) -> bytes:
    message = b"Terminal=" + terminal + (b" " + params if params else b"")
    return b"%s;kanvel;%s;0100;%04d;00000;%s;" % (stamp, function, code, message)


def write_log(path: str, calls: List[Tuple[bytes, bytes, int, bytes, bytes]]) -> None:
    lines = [record_line(*c) + b"\r\n" for c in calls]
    lines[1] = lines[1][:-2] + b"\n"  # a line ended by LF alone
    with open(path, "wb") as log:
        log.write(b"".join(l + b"\r\n" for l in OTHER_LINES[:3]))
        log.write(b"".join(lines[:5]) + OTHER_LINES[3] + b"\r\n" + b"".join(lines[5:]))
        log.write(OTHER_LINES[4] + b"\r\n")


def expected_counts(calls: List[Tuple[bytes, bytes, int, bytes, bytes]]):
    """Calls, failures and failures per code of each terminal, names without regard to
    case (the name shown is the first one seen), and the failures per code."""
    shown: Dict[str, str] = {}
    per: Dict[str, Dict[str, object]] = {}
    codes: Counter = Counter()
    for _, _, code, terminal, _ in calls:
        name = terminal.decode("latin-1")
        key = name.upper()
        shown.setdefault(key, name)
        entry = per.setdefault(key, {"calls": 0, "failed": 0, "codes": Counter()})
        entry["calls"] += 1  # type: ignore[operator]
        if code:
            entry["failed"] += 1  # type: ignore[operator]
            entry["codes"][code] += 1  # type: ignore[index]
            codes[code] += 1
    return {shown[k]: v for k, v in per.items()}, codes


class Node:
    def __init__(self, tag: str, attrs: Dict[str, str], parent: Optional["Node"]) -> None:
        self.tag, self.attrs, self.parent = tag, attrs, parent
        self.children: List["Node"] = []
        self.parts: List[object] = []  # texts and child nodes in document order

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def all_text(self) -> str:
        return "".join(p if isinstance(p, str) else p.all_text() for p in self.parts)

    def has_class(self, name: str) -> bool:
        return name in self.attrs.get("class", "").split()


class Dom(html.parser.HTMLParser):
    """The serialised DOM as a tree of nodes, character references resolved."""

    VOID = {"meta", "input", "br", "img", "link", "hr", "wbr", "col", "source"}

    def __init__(self, text: str) -> None:
        super().__init__(convert_charrefs=True)
        self.root = Node("#root", {}, None)
        self.at = self.root
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        node = Node(tag, {k: v or "" for k, v in attrs}, self.at)
        self.at.children.append(node)
        self.at.parts.append(node)
        if tag not in self.VOID:
            self.at = node

    def handle_startendtag(self, tag, attrs):
        node = Node(tag, {k: v or "" for k, v in attrs}, self.at)
        self.at.children.append(node)
        self.at.parts.append(node)

    def handle_endtag(self, tag):
        node = self.at
        while node is not self.root and node.tag != tag:
            node = node.parent  # type: ignore[assignment]
        if node is not self.root:
            self.at = node.parent  # type: ignore[assignment]

    def handle_data(self, data):
        self.at.parts.append(data)

    def find(self, predicate) -> List[Node]:
        return [n for n in self.root.walk() if predicate(n)]


def start_bounded(args: List[str], env: Optional[Dict[str, str]] = None) -> subprocess.Popen:
    """Starts a program in a process group of its own, so that finish_bounded can end
    it and what it started by its id (a browser leaves helper processes behind)."""
    return subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            start_new_session=True)


def finish_bounded(process: subprocess.Popen) -> subprocess.CompletedProcess:
    """Waits for a program started by start_bounded, and ends its process group when the
    program outlives the bound."""
    try:
        out, err = process.communicate(timeout=BOUND_SECONDS)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        raise AssertionError(f"{process.args[0]} did not end within {BOUND_SECONDS} s:\n{err.decode()}")
    return subprocess.CompletedProcess(process.args, process.returncode, out, err)


def run_bounded(args: List[str], env: Optional[Dict[str, str]] = None) -> subprocess.CompletedProcess:
    return finish_bounded(start_bounded(args, env))


class LogPage(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="kanvel-page-")
        # The log's own path holds markup too: it is named in the page.
        self.log_dir = os.path.join(self.work, "q\"&<u>x")
        os.mkdir(self.log_dir)
        self.log = os.path.join(self.log_dir, "kanvel.log")
        self.env = dict(os.environ, DEBUG_FILE=self.log, KANVEL_LOCK_DIR=self.work)
        self.env.pop("DEBUG_LEVEL", None)

    def tearDown(self) -> None:
        shutil.rmtree(self.work, ignore_errors=True)

    def make_page(self, name: str, args: List[str] = ()) -> Tuple[str, str]:
        page = os.path.join(self.work, name)
        made = run_bounded([KANVEL, "log", "--html", page, *args], env=self.env)
        self.assertEqual(made.returncode, 0, made.stderr.decode())
        with open(page, "rb") as f:
            return page, f.read().decode("utf-8")

    def browse(self, *views: Tuple[str, Optional[str], str]) -> List[Tuple[Dom, str]]:
        """The DOM and the console of each view (page, screenshot or None, fragment),
        and its screenshot where one is named. The browsers of all the views run side
        by side, each with a profile of its own."""
        launches: List[Tuple[int, Optional[str], subprocess.Popen]] = []

        def launch(index: int, shot_path: Optional[str], flags: List[str], url: str) -> None:
            profile = os.path.join(self.work, f"profile-{len(launches)}")
            common = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                      "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0"]
            launches.append((index, shot_path, start_bounded(common + flags + [url])))

        try:
            for index, (page, shot, fragment) in enumerate(views):
                url = pathlib.Path(page).as_uri() + fragment
                launch(index, None, ["--dump-dom"], url)
                if shot is not None:
                    shot_path = os.path.join(SHOT_DIR, shot)
                    launch(index, shot_path, ["--hide-scrollbars", "--window-size=1400,1500",
                                              "--screenshot=" + shot_path], url)
            ended = [(index, shot_path, finish_bounded(process))
                     for index, shot_path, process in launches]
        finally:
            for _, _, process in launches:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.communicate()
        results: List[Tuple[Dom, str]] = []
        for index in range(len(views)):
            dumped = ""
            console = ""
            for _, shot_path, done in (e for e in ended if e[0] == index):
                self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace"))
                console += done.stderr.decode(errors="replace")
                if shot_path is None:
                    dumped = done.stdout.decode("utf-8")
                    continue
                with open(shot_path, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
                print(f"screenshot: {shot_path}")
            results.append((Dom(dumped), console))
        return results

    def assert_page_ran_clean(self, text: str, dom: Dom, console: str) -> None:
        # Nothing is fetched: no source or link to anything outside the page.
        self.assertIsNone(re.search(r"\s(src|href)=", text))
        self.assertIsNone(re.search(r"https?:", text.replace("http-equiv", "")))
        # The one script is the page's own, allowed by its hash and no other way.
        scripts = re.findall(r"<script>(.*?)</script>", text, re.S)
        self.assertEqual(len(scripts), 1)
        digest = base64.b64encode(hashlib.sha256(scripts[0].encode()).digest()).decode()
        policy = re.search(r"script-src '(sha256-[^']*)'", text)
        self.assertEqual(policy and policy.group(1), "sha256-" + digest,
                         "kScriptHash in cli/log_page.cpp must be the script's")
        self.assertEqual(len(dom.find(lambda n: n.tag == "script")), 1)
        html_node = dom.find(lambda n: n.tag == "html")[0]
        self.assertEqual(html_node.attrs.get("data-script"), "done", console)
        self.assertNotIn("Uncaught", console)
        self.assertNotIn("Content Security Policy", console)

    def test_counts_escapes_and_script(self) -> None:
        write_log(self.log, CALLS)
        with open(self.log, "rb") as f:
            before = f.read()
        page, text = self.make_page("page.html")
        # The page as it opens, and opened by a link that names a terminal.
        (dom, console), (linked, linked_console) = self.browse(
            (page, "kanvel-log-page.png", ""), (page, None, "#terminal=t2"))
        self.assert_page_ran_clean(text, dom, console)
        # The page reads the log and leaves it as it was, but for the record of the
        # log's own start that every run of the command writes.
        with open(self.log, "rb") as f:
            after = f.read()
        self.assertEqual(after[:len(before)], before)

        per_terminal, per_code = expected_counts(CALLS)
        rows = dom.find(lambda n: n.tag == "tr" and "data-terminal" in n.attrs)
        self.assertEqual(sorted(r.attrs["data-terminal"] for r in rows), sorted(per_terminal))
        for row in rows:
            want = per_terminal[row.attrs["data-terminal"]]
            with self.subTest(terminal=row.attrs["data-terminal"]):
                self.assertEqual(int(row.attrs["data-calls"]), want["calls"])
                self.assertEqual(int(row.attrs["data-failed"]), want["failed"])
                cells = [c for c in row.children if c.tag == "td"]
                self.assertEqual(cells[0].all_text(), row.attrs["data-terminal"])
                self.assertEqual(int(cells[1].all_text().replace(",", "")), want["calls"])
                self.assertEqual(int(cells[2].all_text().replace(",", "")), want["failed"])
                chips = {int(c.attrs["data-code"]): int(c.attrs["data-count"])
                         for c in cells[3].walk() if "data-code" in c.attrs}
                self.assertEqual(chips, dict(want["codes"]))
        # A bar per code, and heat-map cells that add up to each terminal's failures.
        bars = {int(b.attrs["data-code"]): int(b.attrs["data-count"])
                for b in dom.find(lambda n: n.tag == "g" and n.has_class("bar"))}
        self.assertEqual(bars, dict(per_code))
        self.assertEqual(sorted(bars), [7, 16, 33])
        cells_per_row: Dict[str, int] = defaultdict(int)
        for row in dom.find(lambda n: n.tag == "g" and n.has_class("row")):
            for cell in row.walk():
                if cell.tag == "rect":
                    cells_per_row[row.attrs["data-terminal"]] += int(cell.attrs["data-count"])
        self.assertEqual(dict(cells_per_row), {k: v["failed"] for k, v in per_terminal.items()})
        # T2 failed three times in the hour from 07:00: the one cell of three.
        t2 = [c for c in dom.find(lambda n: n.tag == "rect" and n.attrs.get("data-count") == "3")]
        self.assertEqual([c.attrs["data-hour"] for c in t2], ["2001-05-22 07"])

        # The texts of the log are text: the name, the call and the parameters with
        # their markup, quotes and commas, the control byte in caret form, the byte
        # that is no UTF-8 as the letter it is in Latin-1; and the log's path.
        self.assertEqual(dom.find(lambda n: n.tag == "u"), [])
        self.assertIn(EVIL_NAME.decode(), per_terminal)
        texts = dom.root.all_text()
        self.assertIn(EVIL_FUNCTION.decode(), texts)
        self.assertIn("Datei=<script>alert(1)</script> \"quoted\", comma ^[[31m \u00fc", texts)
        self.assertIn(self.log, texts)
        self.assertNotIn("<script>alert", text)
        self.assertNotIn("<u>", text)

        # A link that names a terminal shows that one alone, in the table and the map.
        dom, console = linked, linked_console
        self.assertEqual(dom.find(lambda n: n.tag == "html")[0].attrs.get("data-script"), "done",
                         console)
        shown = [r.attrs["data-terminal"] for r in dom.find(
            lambda n: n.tag == "tr" and "data-terminal" in n.attrs and "hidden" not in n.attrs)]
        self.assertEqual(shown, ["T2"])
        drawn = [g.attrs["data-terminal"] for g in dom.find(
            lambda n: n.tag == "g" and n.has_class("row") and n.attrs.get("display") != "none")]
        self.assertEqual(drawn, ["T2"])
        self.assertEqual(dom.find(lambda n: n.attrs.get("id") == "shown")[0].all_text(),
                         "1 of 4 terminals")

        # The report's filters hold for the page too.
        page, text = self.make_page("t2.html", ["--terminal", "t2", "--errors"])
        rows = Dom(text).find(lambda n: n.tag == "tr" and "data-terminal" in n.attrs)
        self.assertEqual([(r.attrs["data-terminal"], r.attrs["data-calls"]) for r in rows],
                         [("T2", "3")])

    def test_charts_are_drawn_when_nothing_failed(self) -> None:
        write_log(self.log, [c for c in CALLS if c[2] == 0])
        page, text = self.make_page("clean.html")
        [(dom, console)] = self.browse((page, "kanvel-log-page-clean.png", ""))
        self.assert_page_ran_clean(text, dom, console)
        rows = dom.find(lambda n: n.tag == "g" and n.has_class("row"))
        self.assertEqual(len(rows), 4)  # T1, T2, T3 and the one with the markup
        cells = [c for r in rows for c in r.walk() if c.tag == "rect"]
        self.assertEqual(len(cells), 4 * 6)  # six hours from 06:00 to 11:59
        self.assertTrue(all(c.attrs["data-count"] == "0" for c in cells))
        codes = dom.find(lambda n: n.attrs.get("id") == "codes")
        self.assertEqual(len(codes), 1)
        self.assertIn("No failed calls.", codes[0].all_text())
        self.assertEqual(dom.find(lambda n: n.tag == "g" and n.has_class("bar")), [])


if __name__ == "__main__":
    if CHROMIUM is None:
        print("skipped: no chromium (scripts/install-deps.sh installs it)")
        sys.exit(77)
    unittest.main(argv=[sys.argv[0], "-v"])
