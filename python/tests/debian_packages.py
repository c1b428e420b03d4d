"""The Debian packages made by `cpack -G DEB` from the build tree, unpacked into a
scratch root and used from there: a C caller built against its header and
kanvel.pc, and a Python caller, both against its simulator.

Exits with 77 (skipped) when the Debian packaging tools are missing.
"""

from __future__ import annotations

import glob
import hashlib
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import unittest

import simulator

# The tool, and the Debian package that brings it.
TOOLS = {"dpkg-deb": "dpkg", "dpkg-shlibdeps": "dpkg-dev", "file": "file",
         "readelf": "binutils", "objcopy": "binutils", "cc": "gcc", "pkg-config": "pkg-config"}
PACKAGES = ["libkanvel2", "libkanvel-dev", "kanvel-tools", "python3-kanvel"]
# The debug symbols of the packages that hold binaries.
DEBUG_PACKAGES = ["libkanvel2-dbgsym", "kanvel-tools-dbgsym"]
CPACK = os.environ.get("KANVEL_CPACK", "cpack")


def start(command: list[str], **kwargs) -> subprocess.Popen:
    # In a process group of its own, so that a timeout also ends what it started
    # (cpack runs the install scripts, dpkg-shlibdeps and objcopy).
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True, **kwargs)


def finish(process: subprocess.Popen, timeout: float = 60) -> str:
    command = " ".join(process.args)
    try:
        stdout, stderr = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise AssertionError(f"{command} did not end within {timeout} s") from None
    if process.returncode != 0:
        raise AssertionError(f"{command} exited with {process.returncode}:\n{stdout}{stderr}")
    return stdout


def run(command: list[str], timeout: float = 60, **kwargs) -> str:
    return finish(start(command, **kwargs), timeout)


def finish_all(processes: list[subprocess.Popen], timeout: float) -> list[str]:
    """What each of `processes`, started side by side, printed; none outlives a failure."""
    try:
        return [finish(process, timeout) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()


def control_file(deb: str, name: str) -> str:
    """The file `name` (control, md5sums, ...) of the control member of `deb`, read
    from the ar archive as dpkg reads it."""
    with open(deb, "rb") as archive:
        if archive.read(8) != b"!<arch>\n":
            raise AssertionError(f"{deb} is no ar archive")
        while len(header := archive.read(60)) == 60:
            member = header[:16].decode("ascii").rstrip(" ").rstrip("/")
            size = int(header[48:58])
            if member.startswith("control.tar"):
                with tarfile.open(fileobj=io.BytesIO(archive.read(size)), mode="r:*") as control:
                    return control.extractfile("./" + name).read().decode()
            archive.seek(size + size % 2, os.SEEK_CUR)
    raise AssertionError(f"{deb} has no control member")


def cpack_components(config: str) -> list[str]:
    with open(config) as text:
        found = re.search(r'^set\(CPACK_COMPONENTS_ALL "([^"]*)"\)$', text.read(), re.MULTILINE)
    if found is None:
        raise AssertionError(f"{config} names no CPACK_COMPONENTS_ALL")
    return found.group(1).split(";")


class DebianPackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.work = tempfile.mkdtemp(prefix="kanvel-debs-")
        # Removed also when making the packages fails.
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        # The packages as `cpack -G DEB` makes them for users (gzip is its compression),
        # made in two cpack runs side by side: kanvel-tools, whose programs and debug
        # symbols are half the work, and the others. Each package is made as in one
        # run, of the same files with the same fields. cpack is told of a generator
        # without a preinstall step, so that it does not walk the whole build again:
        # ctest runs on a complete build.
        config = os.path.join(simulator.BINARY_DIR, "CPackConfig.cmake")
        components = cpack_components(config)
        if "tools" not in components:
            raise AssertionError(f"cpack makes no tools: {components}")
        runs = [["tools"], [name for name in components if name != "tools"]]
        outs = [os.path.join(cls.work, f"out{index}") for index in range(len(runs))]
        making = [start([CPACK, "-G", "DEB", "-D", "CPACK_DEBIAN_COMPRESSION_TYPE=gzip",
                         "-D", "CPACK_CMAKE_GENERATOR=Ninja", "-D", "CPACK_COMPONENTS_ALL=" + ";".join(names),
                         "--config", config, "-B", out])
                  for names, out in zip(runs, outs)]
        finish_all(making, timeout=100)
        cls.root = os.path.join(cls.work, "root")
        debs = [deb for out in outs for pattern in ("*.deb", "*.ddeb")
                for deb in glob.glob(os.path.join(out, pattern))]
        # Unpacked side by side into one root; dpkg-deb names what each data member
        # holds.
        listings = finish_all([start(["dpkg-deb", "-X", deb, cls.root]) for deb in debs], timeout=60)
        cls.debs = {}
        cls.members = {}
        for deb, listing in zip(debs, listings):
            name = re.search(r"^Package: (\S+)$", control_file(deb, "control"), re.MULTILINE).group(1)
            if name in cls.debs:
                raise AssertionError(f"two packages {name}: {cls.debs[name]}, {deb}")
            cls.debs[name] = deb
            cls.members[name] = listing.splitlines()

    def path(self, *parts: str) -> str:
        return os.path.join(self.root, "usr", *parts)

    def field(self, package: str, name: str) -> str:
        return run(["dpkg-deb", "-f", self.debs[package], name]).strip()

    def library_file(self) -> str:
        found = glob.glob(self.path("lib", "**", "libkanvel.so.2.*"), recursive=True)
        self.assertEqual(len(found), 1, found)
        return found[0]

    def test_packages_version_and_depends(self) -> None:
        # The version follows the library's own version text.
        text = run([self.path("bin", "kanvel"), "lib-version"])
        library_version = re.search(r"\(V([0-9.]+),", text).group(1)
        version = library_version + ".0"
        for package in PACKAGES:
            with self.subTest(package):
                self.assertEqual(self.field(package, "Version"), version)
        runtime = f"libkanvel2 (= {version})"
        self.assertIn(runtime, self.field("libkanvel-dev", "Depends"))
        self.assertIn(runtime, self.field("python3-kanvel", "Depends"))
        self.assertIn("python3", self.field("python3-kanvel", "Depends"))
        self.assertIn("libc6", self.field("libkanvel2", "Depends"))

    def test_contents(self) -> None:
        expected = {
            "libkanvel2": [self.library_file()],
            "libkanvel-dev": [self.path("include", "kanvel.h"), self.path("lib", "libkanvel.so")],
            "kanvel-tools": [self.path("bin", "kanvel"), self.path("bin", "kanvel-sim"),
                             self.path("share", "man", "man1", "kanvel.1.gz"),
                             self.path("share", "man", "man1", "kanvel-sim.1.gz"),
                             self.path("share", "man", "man5", "terminal.ini.5.gz")],
            "python3-kanvel": [self.path("lib", "python3", "dist-packages", "kanvel", name)
                               for name in ("__init__.py", "_codes.py", "py.typed")],
        }
        expected["libkanvel-dev"] += [self.path("share", "man", "man3", "kanvel.3.gz")]
        for package, files in expected.items():
            listing = run(["dpkg-deb", "-c", self.debs[package]])
            for path in files:
                with self.subTest(package=package, path=path):
                    self.assertIn("./" + os.path.relpath(path, self.root), listing)
            with open(self.path("share", "doc", package, "copyright")) as copyright_file:
                self.assertIn("License: Apache-2.0", copyright_file.read())
        for name in ("kanvel.pc", "KanvelConfig.cmake"):
            found = glob.glob(self.path("lib", "**", name), recursive=True)
            self.assertEqual(len(found), 1, name)
            with open(found[0]) as config:
                self.assertIn("Apache-2.0", config.read())

    def test_md5sums_name_each_file_with_its_sum(self) -> None:
        # dpkg --verify and debsums read DEBIAN/md5sums: a line for each regular file
        # of the data member, its path relative to the root. The packages hold no
        # path in common, so the scratch root has each one's files as it holds them.
        self.assertEqual(sorted(self.debs), sorted(PACKAGES + DEBUG_PACKAGES))
        owners = {}
        for package, members in sorted(self.members.items()):
            with self.subTest(package):
                expected = {}
                for member in members:
                    path = os.path.join(self.root, member)
                    if os.path.isfile(path) and not os.path.islink(path):
                        relative = os.path.normpath(member)
                        self.assertNotIn(relative, owners, f"also in {owners.get(relative)}")
                        owners[relative] = package
                        with open(path, "rb") as packaged:
                            expected[relative] = hashlib.md5(packaged.read()).hexdigest()
                self.assertTrue(expected)
                listed = {}
                for line in control_file(self.debs[package], "md5sums").splitlines():
                    digest, separator, relative = line.partition("  ")
                    self.assertEqual(separator, "  ", line)
                    self.assertNotIn(relative, listed, line)
                    listed[relative] = digest
                self.assertEqual(listed, expected)

    def test_library_stripped_with_debug_symbols_apart(self) -> None:
        library = self.library_file()
        sections = run(["readelf", "-S", "-W", library])
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)
        build_id = re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", library])).group(1)
        debug = self.path("lib", "debug", ".build-id", build_id[:2], build_id[2:] + ".debug")
        self.assertIn("./" + os.path.relpath(debug, self.root),
                      run(["dpkg-deb", "-c", self.debs["libkanvel2-dbgsym"]]))
        # The debug file keeps what stripping took: the symbol table always, the
        # debug sections when the build made them (RelWithDebInfo, Debug; not
        # Release).
        kept = run(["readelf", "-S", "-W", debug])
        self.assertIn(".symtab", kept)
        built = run(["readelf", "-S", "-W", os.path.join(simulator.BINARY_DIR, "libkanvel.so.2")])
        self.assertEqual(".debug_info" in kept, ".debug_info" in built)

    def test_callers_against_the_simulator(self) -> None:
        work = tempfile.mkdtemp(prefix="session-", dir=self.work)
        shutil.copy(os.path.join(simulator.SOURCE_DIR, "examples", "data", "ARTIKEL.DAT"), work)
        pc_dir = os.path.dirname(glob.glob(self.path("lib", "**", "kanvel.pc"), recursive=True)[0])
        flags = run(["pkg-config", "--cflags", "--libs", "kanvel"],
                    env={**os.environ, "PKG_CONFIG_PATH": pc_dir}).split()
        program = os.path.join(work, "session")
        run(["cc", "-std=c99", "-Wall", "-Werror",
             os.path.join(simulator.SOURCE_DIR, "examples", "c", "session.c"), *flags, "-o", program])
        # The CMake package finds the header and the library of the same root.
        consumer = os.path.join(work, "consumer")
        os.makedirs(consumer)
        with open(os.path.join(consumer, "CMakeLists.txt"), "w") as lists:
            lists.write("cmake_minimum_required(VERSION 3.20)\nproject(consumer C)\n"
                        "find_package(Kanvel 2 REQUIRED)\n"
                        "message(STATUS \"package: ${Kanvel_DIR}\")\n"
                        "add_executable(session ${SESSION})\n"
                        "target_link_libraries(session PRIVATE Kanvel::kanvel)\n")
        configured = run(["cmake", "-S", consumer, "-B", os.path.join(consumer, "build"),
                          "-DCMAKE_PREFIX_PATH=" + self.path(),
                          "-DSESSION=" + os.path.join(simulator.SOURCE_DIR, "examples", "c", "session.c")])
        self.assertIn("package: " + self.path("lib", "cmake", "Kanvel"), configured)
        run(["cmake", "--build", os.path.join(consumer, "build")])
        programs = [program, os.path.join(consumer, "build", "session")]
        config = "[terminal T1]\naddress=127.13.1.1\n"
        with simulator.Simulator(work, config, program=self.path("bin", "kanvel-sim")) as sim:
            env = {k: v for k, v in os.environ.items()
                   if k not in ("KANVEL_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
            env.update(sim.environment())
            for caller in programs:
                printed = run([caller], cwd=work,
                              env={**env, "LD_LIBRARY_PATH": os.path.dirname(self.library_file())})
                self.assertIn("APDNLOAD  00", printed)
            # The Python package finds the library of its own tree by itself.
            printed = run([sys.executable, "-c",
                           "import kanvel\n"
                           "with kanvel.connect('T1') as t:\n"
                           "    print(t.query_file('ARTIKEL'), t.type())\n"
                           "print(kanvel.library_path())\n"],
                          cwd=work, env={**env, "PYTHONPATH": self.path("lib", "python3", "dist-packages")})
            lines = printed.splitlines()
            self.assertEqual(lines[0], "256 4310")
            self.assertEqual(os.path.realpath(lines[1]), os.path.realpath(self.library_file()))


if __name__ == "__main__":
    missing = [f"{tool} ({package})" for tool, package in TOOLS.items() if shutil.which(tool) is None]
    if missing:
        print("debian_packages: skipped: missing " + ", ".join(missing) +
              "; scripts/install-deps.sh installs them")
        sys.exit(77)
    unittest.main()
