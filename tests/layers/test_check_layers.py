"""scripts/check-layers.py on small trees: every include a folder may not see is
refused, by file and line, and what it may see passes."""
import pathlib
import sys
import unittest

TESTS = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "support"))
import checker_trees  # noqa: E402

SCRIPT = TESTS.parent / "scripts" / "check-layers.py"

# The headers every tree has: the installed ones, one per library layer, the simulator's
# and the door, which stands on include/ alone.
BASE = {
    "include/kanvel.h": "",
    "include/kanvel_codes.h.in": "",
    "platform/platform.h": "",
    "tcpcom/tcpcom.h": '#include "platform/platform.h"\n',
    "core/codes.h": "",
    "protocol/records.h": '#include "core/codes.h"\n',
    "files/files.h": '#include "protocol/records.h"\n',
    "api/connect.h": '#include "files/files.h"\n',
    "api/tools.h": '#include <cstddef>\n#include "kanvel.h"\n',
    "api/tools.cpp": '#include "api/tools.h"\n#include "protocol/records.h"\n',
    "sim/simulator.h": "",
    "cli/args.h": "",
    "bench/bench_support.h": '#include "sim/simulator.h"\n',
}

# (file, its text, whether the check passes). A refused include is on line 2.
CASES = [
    ("cli/main.cpp",
     '#include <CLI/CLI.hpp>\n#include "api/tools.h"\n#include "cli/args.h"\n'
     '#include "kanvel.h"\n#include "kanvel_codes.h"\n#include "args.h"\n', True),
    ("bench/bench_x.cpp",
     '#include <benchmark/benchmark.h>\n#include "sim/simulator.h"\n#include "api/tools.h"\n'
     '#include "bench/bench_support.h"\n#include <sys/socket.h>\n', True),
    ("cli/trace.cpp", '#include "api/tools.h"\n#include "protocol/records.h"\n', False),
    ("cli/trace.cpp", '#include "api/tools.h"\n#include <tcpcom/tcpcom.h>\n', False),
    ("cli/main.cpp", '#include "api/tools.h"\n#include "api/connect.h"\n', False),
    ("cli/main.cpp", '#include "api/tools.h"\n#include "sim/simulator.h"\n', False),
    ("cli/main.cpp", '#include "api/tools.h"\n#include "records.h"\n', False),
    ("bench/bench_x.cpp", '#include "sim/simulator.h"\n#include "platform/platform.h"\n', False),
    ("bench/bench_x.cpp", '#include "sim/simulator.h"\n#include "cli/args.h"\n', False),
    ("api/tools.h", '#include <cstddef>\n#include "core/codes.h"\n', False),
    ("core/frame.cpp", '#include "core/codes.h"\n#include "api/connect.h"\n', False),
    ("core/frame.cpp", '#include "core/codes.h"\n#include "cli/args.h"\n', False),
]


class CheckLayers(unittest.TestCase):
    def test_the_base_tree_passes(self):
        code, out = checker_trees.run_check(SCRIPT, BASE)
        self.assertEqual(code, 0, out)

    def test_each_include_is_passed_or_refused(self):
        checked = checker_trees.run_each(SCRIPT, [{**BASE, name: text} for name, text, _ in CASES])
        for (name, text, passes), (code, out) in zip(CASES, checked):
            with self.subTest(file=name, text=text):
                if passes:
                    self.assertEqual(code, 0, out)
                else:
                    self.assertEqual(code, 1, out)
                    self.assertIn(f"{name}:2:", out)
                    self.assertEqual(out.count(f"{name}:"), 1, out)


if __name__ == "__main__":
    unittest.main()
