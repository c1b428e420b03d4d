"""Runs a checker script of scripts/ on small trees written for one check: each tree,
a dict of file name to text, goes into a temporary folder that the script is given
as its root. The tests of the checker scripts import it from tests/support/."""
import concurrent.futures
import os
import pathlib
import subprocess
import sys
import tempfile


def run_check(script, files):
    """(exit status, standard output) of the script on a tree of the given files."""
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root, name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(script), root], capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stdout


def run_each(script, trees):
    """run_check on each tree, the checks running side by side, in the trees' order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as pool:
        return list(pool.map(lambda files: run_check(script, files), trees))
