"""The README as a newcomer reads it: its table of contents, its links (into
docs/maintainers.md too) and its quick start, run as written."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import simulator

README = os.path.join(simulator.SOURCE_DIR, "README.md")
MAINTAINERS = os.path.join(simulator.SOURCE_DIR, "docs", "maintainers.md")
SLEEP = shutil.which("sleep") or "/bin/sleep"


def read(path: str) -> str:
    with open(path, encoding="utf-8") as f:
        return f.read()


def prose(text: str) -> str:
    """The text without its fenced blocks, whose lines are no headings."""
    return re.sub(r"^ *```.*?^ *```[^\n]*$", "", text, flags=re.S | re.M)


def slug(heading: str) -> str:
    """The anchor a Markdown renderer gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")


def anchors(text: str) -> set:
    return {slug(h) for h in re.findall(r"^#+ (.+)$", prose(text), re.M)}


def block_after(text: str, heading: str) -> str:
    section = text[text.index(heading):]
    return re.search(r"```sh\n(.*?)```", section, re.S).group(1)


class Contents(unittest.TestCase):
    def test_lists_every_section_in_order(self) -> None:
        text = prose(read(README))
        sections = [h for h in re.findall(r"^## (.+)$", text, re.M) if h != "Contents"]
        begin = text.index("\n## Contents\n")
        listing = text[begin:text.index("\n## ", begin + 1)]
        entries = re.findall(r"^- \[(.+)\]\(#([^)]+)\)$", listing, re.M)
        self.assertEqual([title for title, _ in entries], sections)
        for title, anchor in entries:
            self.assertEqual(anchor, slug(title), title)

    def test_every_link_finds_its_heading(self) -> None:
        files = {README: read(README), MAINTAINERS: read(MAINTAINERS)}
        targets = {path: anchors(text) for path, text in files.items()}
        links = 0
        for path, text in files.items():
            for target, anchor in re.findall(r"\]\(([^)#\s]*)#([^)\s]+)\)", prose(text)):
                linked = os.path.normpath(os.path.join(os.path.dirname(path), target)) if target else path
                self.assertIn(linked, targets, f"{path}: link to {target}#{anchor}")
                self.assertIn(anchor, targets[linked], f"{path}: link to {target}#{anchor}")
                links += 1
        # The moved sections are reached from the README, and back.
        self.assertIn("](docs/maintainers.md#performance)", files[README])
        self.assertIn("](../README.md)", files[MAINTAINERS])
        self.assertGreater(links, 10)


class QuickStart(unittest.TestCase):
    def test_runs_as_written(self) -> None:
        if shutil.which("cc") is None:
            self.skipTest("no C compiler cc")
        script = block_after(read(README), "## Quick start\n")
        lines = script.splitlines()
        self.assertTrue(lines[0].startswith("cmake "), lines[0])
        # The build is there already; the rest runs against this build instead.
        rest = "\n".join(lines[1:]) + "\n"
        self.assertIn("B=$PWD/build/demo", rest)
        rest = rest.replace("B=$PWD/build/demo", "B=" + os.path.abspath(simulator.BINARY_DIR))
        scratch = tempfile.mkdtemp(prefix="kanvel-quickstart-")
        try:
            env = {k: v for k, v in os.environ.items()
                   if not k.startswith(("KANVEL_", "DEBUG_", "TERMINI", "PYTHONPATH", "LD_LIBRARY_PATH"))}
            tmp, locks = os.path.join(scratch, "tmp"), os.path.join(scratch, "locks")
            os.mkdir(tmp)
            os.mkdir(locks)
            env.update(TMPDIR=tmp, KANVEL_LOCK_DIR=locks)
            # python3 is the interpreter this test runs in (not a launcher in front of
            # it), and a pause of the wait for the simulator lasts until its port file
            # is there (at most 5 s), instead of a tenth of a second.
            programs = os.path.join(scratch, "bin")
            os.mkdir(programs)
            os.symlink(sys.executable, os.path.join(programs, "python3"))
            pause = os.path.join(programs, "sleep")
            with open(pause, "w") as script:
                script.write(f'#!/bin/sh\nn=0\nwhile [ ! -s port ] && [ $n -lt 500 ]; do '
                             f'"{SLEEP}" 0.01; n=$((n + 1)); done\n')
            os.chmod(pause, 0o755)
            env["PATH"] = programs + os.pathsep + env.get("PATH", os.defpath)
            result = subprocess.run(["sh", "-c", rest], cwd=simulator.SOURCE_DIR, env=env,
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertRegex(result.stdout,
                             r"\Atype: 4310-001\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n0\n\Z",
                             result.stderr)
            # It ran in a directory of its own, which holds what it made.
            made = os.listdir(tmp)
            self.assertEqual(len(made), 1, made)
            self.assertLessEqual({"terminal.ini", "port", "start.c", "start"},
                                 set(os.listdir(os.path.join(tmp, made[0]))))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
