"""scripts/check-platform-sides.py on small trees: a function of the platform headers
that one side defines in another file, or not at all, or also beside common/, and a
file that only one side has, are refused by name; the tree that matches passes."""
import pathlib
import sys
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "support"))
import checker_trees  # noqa: E402

SCRIPT = TESTS.parent / "scripts" / "check-platform-sides.py"

SIDE_FILES = {
    "files.cpp": "namespace kanvel::platform {\n"
                 "namespace {\nvoid Helper() {}\n}  // namespace\n"
                 "// void InComment() {\n"
                 "int Open(int flags) { return flags; }\n"
                 "bool NativeOnly() { return true; }  // declared by the side's own header\n"
                 "}  // namespace kanvel::platform\n",
    "time.cpp": "namespace kanvel::platform {\nnamespace native {\n"
                "void Pause(int ms) { const char* t = \"}\"; (void)t; }\n"
                "}  // namespace native\n}  // namespace kanvel::platform\n",
    "walk.cpp": "namespace kanvel::platform {\nvoid Seam(bool) {}\n}\n",
}

# The headers declare Common, Open, native::Pause and the seam Seam; the seams'
# header also declares a function outside the platform namespace, which no side
# defines.
BASE = {
    "platform/platform.h":
        "#pragma once\nnamespace kanvel::platform {\n"
        "using Hook = void (*)(int ms);\n"
        "struct Guard {\n    void Release();\n};\n"
        "enum class Op { A, B };\n"
        "void Common();\n"
        "int Open(int flags = 0);\n"
        "}  // namespace kanvel::platform\n",
    "platform/system_side.h":
        "namespace kanvel::platform::native {\nvoid Pause(int ms);\n}\n",
    "platform/seams.h":
        "namespace kanvel {\nvoid ResetFrameForTest();\n"
        "namespace platform {\nvoid Seam(bool on);\n}  // namespace platform\n}\n",
    "platform/common/seams.cpp":
        "namespace kanvel::platform {\nvoid Common() {}\n}  // namespace kanvel::platform\n",
    **{f"platform/{side}/{name}": text for side in ("linux", "windows")
       for name, text in SIDE_FILES.items()},
}

OPEN = "int Open(int flags) { return flags; }\n"

# (what changes in the base tree, the fault reported).
CASES = [
    ({"platform/windows/files.cpp": BASE["platform/windows/files.cpp"].replace(OPEN, ""),
      "platform/windows/time.cpp": BASE["platform/windows/time.cpp"] +
      "namespace kanvel::platform {\n" + OPEN + "}\n"},
     "Open: defined in platform/linux/files.cpp but in platform/windows/time.cpp"),
    ({"platform/windows/walk.cpp": "namespace kanvel::platform {\n}\n"},
     "Seam: not defined in platform/windows/"),
    ({"platform/linux/files.cpp": BASE["platform/linux/files.cpp"].replace(
        OPEN, "namespace {\n" + OPEN + "}\n")},
     "Open: not defined in platform/linux/"),
    ({"platform/windows/time.cpp": "namespace kanvel::platform {\nvoid Pause(int) {}\n}\n"},
     "native::Pause: not defined in platform/windows/"),
    ({"platform/windows/walk.cpp": BASE["platform/windows/walk.cpp"] +
      "namespace kanvel::platform {\n" + OPEN + "}\n"},
     "Open: defined in platform/windows/files.cpp and platform/windows/walk.cpp"),
    ({"platform/linux/extra.cpp": "namespace kanvel::platform {\n}\n"},
     "platform/windows/ has no extra.cpp, which platform/linux/ has"),
    ({"platform/linux/walk.cpp": BASE["platform/linux/walk.cpp"] +
      "namespace kanvel::platform {\nvoid Common() {}\n}\n"},
     "Common: defined in platform/common/seams.cpp and in platform/linux/walk.cpp"),
]


class CheckPlatformSides(unittest.TestCase):
    def test_the_base_tree_passes(self):
        code, out = checker_trees.run_check(SCRIPT, BASE)
        self.assertEqual(code, 0, out)
        self.assertIn("each of the 4 functions", out)

    def test_each_drift_is_refused(self):
        checked = checker_trees.run_each(SCRIPT, [{**BASE, **change} for change, _ in CASES])
        for (change, fault), (code, out) in zip(CASES, checked):
            with self.subTest(fault=fault):
                self.assertEqual(code, 1, out)
                self.assertEqual(out.splitlines()[0], fault, out)
                self.assertEqual(len(out.splitlines()), 2, out)  # the fault and the total


if __name__ == "__main__":
    unittest.main()
