"""The closing line of scripts/test-all.sh, made from real ctest output of a small
project whose tests pass, fail, skip in both ways the project's tests do (exit
code 77, GoogleTest's "[  SKIPPED ]") and are disabled, and from the wine stage's
counts."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import unittest

import simulator

CMAKE = os.environ.get("KANVEL_CMAKE", "cmake")
CTEST = os.environ.get("KANVEL_CTEST", "ctest")
SCRIPT = os.path.join(simulator.SOURCE_DIR, "scripts", "test-all.sh")

PROJECT = """\
cmake_minimum_required(VERSION 3.20)
project(summary NONE)
enable_testing()
add_test(NAME passes COMMAND true)
add_test(NAME passes_too COMMAND true)
add_test(NAME fails COMMAND false)
add_test(NAME skips_77 COMMAND sh -c "exit 77")
set_tests_properties(skips_77 PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME skips_gtest COMMAND sh -c "echo '[  SKIPPED ] Suite.Case'")
set_tests_properties(skips_gtest PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")
add_test(NAME disabled COMMAND true)
set_tests_properties(disabled PROPERTIES DISABLED TRUE)
"""


class Summary(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.work = tempfile.mkdtemp(prefix="kanvel-summary-")
        source, build = os.path.join(cls.work, "src"), os.path.join(cls.work, "build")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as lists:
            lists.write(PROJECT)
        subprocess.run([CMAKE, "-S", source, "-B", build], check=True, capture_output=True,
                       timeout=60)
        # As the test command runs it: failures shown, several at once.
        run = subprocess.run([CTEST, "--test-dir", build, "--output-on-failure", "-j4"],
                             capture_output=True, text=True, timeout=60)
        cls.ctest_output = run.stdout

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls.work, ignore_errors=True)

    def summary(self, *outputs: str) -> str:
        paths = []
        for i, text in enumerate(outputs):
            paths.append(os.path.join(self.work, f"output{i}"))
            with open(paths[-1], "w") as out:
                out.write(text)
        result = subprocess.run(["bash", SCRIPT, "--summary", *paths], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_counts(self) -> None:
        all_passed = "100% tests passed, 0 tests failed out of 12\n\nTotal Test time (real) = 1 sec\n"
        wine = ("wine: cases, Linux: ok\n== wine: 40 passed, 1 failed, 2 skipped\n"
                "97% tests passed, 1 tests failed out of 41\n")
        cases = [
            ("one ctest run", (self.ctest_output,), "tests: 2 passed, 1 failed, 3 skipped"),
            ("two ctest runs", (self.ctest_output + all_passed,),
             "tests: 14 passed, 1 failed, 3 skipped"),
            # The wine stage's own ctest-like line is not counted a second time.
            ("with the wine stage", (all_passed, wine), "tests: 52 passed, 1 failed, 2 skipped"),
            ("nothing ran", ("",), "tests: 0 passed, 0 failed, 0 skipped"),
        ]
        for what, outputs, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.summary(*outputs), expected)


if __name__ == "__main__":
    unittest.main()
