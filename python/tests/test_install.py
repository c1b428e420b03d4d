"""The package installed the ways its users install it, each then used against
kanvel-sim by the system's python3:

- PipInstall: pip from a clean copy of python/ into a virtual environment that
  sees the system's packages, offline, with Debian's python3-setuptools and
  python3-pip;
- CmakeInstall: `cmake --install` with the prefixes /usr/local and /usr, into a
  place that python3 reads without PYTHONPATH;
- SourceTree: python/ itself on PYTHONPATH.

Run as a program with the class to run: `test_install.py PipInstall`. Exits with
77 (skipped) when every test it ran was skipped.
"""

from __future__ import annotations

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import simulator

SYSTEM_PYTHON = "/usr/bin/python3"
CMAKE = os.environ.get("KANVEL_CMAKE", "cmake")
PACKAGE_SOURCE = os.path.join(simulator.SOURCE_DIR, "python")
BUILT_LIBRARY = os.path.join(simulator.BINARY_DIR, "libkanvel.so.2")
CONFIG = "[terminal T1]\naddress=127.13.2.1\n"

# What an installed package prints about itself, then one call to the simulator.
PROBE = """\
import importlib.metadata, os, kanvel
print(os.path.dirname(kanvel.__file__))
print(kanvel.library_path())
print(kanvel.__version__)
print(kanvel.type("T1"), kanvel.type_variant("T1"))
try:
    print(importlib.metadata.version("kanvel"))
except importlib.metadata.PackageNotFoundError:
    print("no metadata")
"""

work = ""
sim: simulator.Simulator


def setUpModule() -> None:
    global work, sim
    work = tempfile.mkdtemp(prefix="kanvel-install-")
    sim = simulator.Simulator(work, CONFIG).start()


def tearDownModule() -> None:
    sim.stop()
    shutil.rmtree(work, ignore_errors=True)


def run(command: list[str], env: dict[str, str] | None = None,
        cwd: str | None = None) -> subprocess.CompletedProcess:
    result = subprocess.run(command, env=env, cwd=cwd or work, capture_output=True, text=True,
                            timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} exited with {result.returncode}:\n"
                             f"{result.stdout}{result.stderr}")
    return result


def clean_environment(**extra: str) -> dict[str, str]:
    """The test's environment without what points Python or the loader elsewhere,
    with the simulator's settings."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "KANVEL_LIBRARY", "LD_LIBRARY_PATH", "PYTHONHOME")}
    env.update(sim.environment())
    # No call here waits for the timeout; a loaded machine must not make one fail.
    env["KANVEL_TIMEOUT"] = "10"
    env.update(extra)
    return env


def system_python_reads() -> list[str]:
    return run([SYSTEM_PYTHON, "-c", "import sys; print('\\n'.join(sys.path))"],
               env=clean_environment()).stdout.split("\n")


def missing_for_pip() -> str:
    """Why the offline venv install cannot be tried here, or ""."""
    if not os.path.exists(SYSTEM_PYTHON):
        return f"{SYSTEM_PYTHON} is missing (Debian package python3)"
    probe = subprocess.run([SYSTEM_PYTHON, "-c",
                            "import importlib.util, sys\n"
                            "sys.exit(not all(importlib.util.find_spec(m) for m in ('venv', 'setuptools', 'pip')))"],
                           capture_output=True, timeout=60,
                           env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"})
    if probe.returncode != 0:
        return ("venv, setuptools or pip is missing for " + SYSTEM_PYTHON +
                " (Debian packages python3-venv python3-setuptools python3-pip; "
                "scripts/install-deps.sh installs them)")
    return ""


class Probe(unittest.TestCase):
    def probe(self, python: str, env: dict[str, str]) -> list[str]:
        lines = run([python, "-c", PROBE], env=env).stdout.splitlines()
        self.assertEqual(lines[3], "4310 4310-001")
        return lines


class PipInstall(Probe):
    def test_offline_install_into_a_venv(self) -> None:
        missing = missing_for_pip()
        if missing:
            self.skipTest(missing)
        scratch = tempfile.mkdtemp(prefix="pip-", dir=work)
        # A clean checkout of python/: nothing a build or a test left there.
        source = os.path.join(scratch, "python")
        shutil.copytree(PACKAGE_SOURCE, source,
                        ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
        venv = os.path.join(scratch, "venv")
        env = clean_environment(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1",
                                PIP_NO_CACHE_DIR="1")
        # The venv's pip is the system's (python3-pip, seen through the system's
        # packages): a copy of its own, which ensurepip would put there, is the same
        # pip and would take most of the test's time.
        run([SYSTEM_PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", venv], env=env)
        python = os.path.join(venv, "bin", "python")
        run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", source], env=env)
        # Installed by pip, it has no library of its own tree beside it.
        lines = self.probe(python, {**env, "KANVEL_LIBRARY": BUILT_LIBRARY})
        site = run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                   env=env).stdout.strip()
        self.assertEqual(lines[0], os.path.join(site, "kanvel"))
        self.assertEqual(lines[1], BUILT_LIBRARY)
        self.assertEqual(lines[4], lines[2], "pip's version is not kanvel.__version__")
        for name in ("py.typed", "_codes.py", "_errors.py", "_location.py"):
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(site, "kanvel", name)))


class CmakeInstall(Probe):
    @unittest.skipIf(not os.path.exists(SYSTEM_PYTHON), f"{SYSTEM_PYTHON} is missing")
    def test_install_where_python3_reads_the_package(self) -> None:
        reads = system_python_reads()
        for prefix in ("/usr/local", "/usr"):
            with self.subTest(prefix):
                root = tempfile.mkdtemp(prefix="root-", dir=work)
                for component in ("runtime", "python"):
                    run([CMAKE, "--install", simulator.BINARY_DIR, "--prefix", prefix,
                         "--component", component], env={**os.environ, "DESTDIR": root})
                found = glob.glob(os.path.join(root, "**", "kanvel", "__init__.py"), recursive=True)
                self.assertEqual(len(found), 1, found)
                package_dir = os.path.dirname(os.path.dirname(found[0]))
                place = "/" + os.path.relpath(package_dir, root)
                self.assertTrue(place.startswith(prefix + "/"), place)
                # python3 reads the place itself: no PYTHONPATH needed once installed.
                self.assertIn(place, reads)
                # Used from the scratch root, it finds the library installed beside it.
                lines = self.probe(SYSTEM_PYTHON, clean_environment(PYTHONPATH=package_dir))
                self.assertEqual(lines[0], os.path.join(package_dir, "kanvel"))
                library = glob.glob(os.path.join(root + prefix, "lib", "**", "libkanvel.so.2"),
                                    recursive=True)
                self.assertEqual([os.path.realpath(lines[1])], [os.path.realpath(p) for p in library])


class SourceTree(Probe):
    def test_python_folder_on_pythonpath(self) -> None:
        python = SYSTEM_PYTHON if os.path.exists(SYSTEM_PYTHON) else sys.executable
        lines = self.probe(python, clean_environment(PYTHONPATH=PACKAGE_SOURCE,
                                                             KANVEL_LIBRARY=BUILT_LIBRARY,
                                                             PYTHONDONTWRITEBYTECODE="1"))
        self.assertEqual(lines[0], os.path.join(PACKAGE_SOURCE, "kanvel"))
        self.assertEqual(lines[1], BUILT_LIBRARY)


if __name__ == "__main__":
    module = sys.modules[__name__]
    loader = unittest.defaultTestLoader
    suite = (loader.loadTestsFromNames(sys.argv[1:], module) if sys.argv[1:]
             else loader.loadTestsFromModule(module))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)
