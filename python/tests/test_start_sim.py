"""The shell side of starting the simulator: examples/start_sim.sh, which the
examples and the demo source, and the README's session in a shell."""

from __future__ import annotations

import os
import re
import shutil
import stat
import subprocess
import tempfile
import time
import unittest

import simulator

START_SIM = os.path.join(simulator.SOURCE_DIR, "examples", "start_sim.sh")
SLEEP = shutil.which("sleep") or "/bin/sleep"


def shell(script: str, cwd: str, env: dict | None = None, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(["sh", "-c", script], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=timeout)


def gone(pid: int, seconds: float = 3.0) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def write_script(path: str, body: str) -> str:
    with open(path, "w") as made:
        made.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def counted_pauses(work: str, once_there: str = "", once_ended: str = "") -> dict:
    """An environment in which a script's pauses (its sleep) are counted in the file
    "pauses" of `work` and not taken, but for the first: with `once_there`, it lasts
    until that file is not empty; with `once_ended`, until the process whose id that
    file holds has ended; either at most 5 s."""
    bin_dir = os.path.join(work, "bin")
    os.mkdir(bin_dir)
    body = (f'echo "$1" >> "{work}/pauses"\n'
            f'[ -e "{work}/paused" ] && exit 0\n: > "{work}/paused"\n')
    if once_there:
        body += (f'n=0\nwhile [ ! -s "{once_there}" ] && [ $n -lt 500 ]; do '
                 f'"{SLEEP}" 0.01; n=$((n + 1)); done\n')
    if once_ended:
        # Ended: no longer there, or a zombie its parent has not collected yet.
        body += (f'n=0\nwhile [ $n -lt 500 ]; do\n'
                 f'    pid=$(cat "{once_ended}" 2>/dev/null)\n'
                 f'    if [ -n "$pid" ]; then\n'
                 f'        [ -e "/proc/$pid" ] || break\n'
                 f'        [ "$(cut -d" " -f3 "/proc/$pid/stat" 2>/dev/null)" = Z ] && break\n'
                 f'    fi\n'
                 f'    "{SLEEP}" 0.01; n=$((n + 1))\n'
                 f'done\n')
    write_script(os.path.join(bin_dir, "sleep"), body)
    return dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])


class StartSimulator(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="kanvel-startsim-")

    def tearDown(self) -> None:
        shutil.rmtree(self.work, ignore_errors=True)

    def start(self, program: str, *options: str, env: dict | None = None) -> subprocess.CompletedProcess:
        script = (f'. "{START_SIM}"\nstart_simulator "{program}" "{self.work}" {" ".join(options)}\n'
                  'echo "port=$KANVEL_PORT"\nkill "$sim_pid"\n')
        return shell(script, self.work, env)

    def fake(self, body: str) -> str:
        return write_script(os.path.join(self.work, "fake-sim"), body)

    def pauses(self) -> list[str]:
        path = os.path.join(self.work, "pauses")
        if not os.path.exists(path):
            return []
        with open(path) as counted:
            return counted.read().split()

    def test_an_old_ready_file_is_not_taken(self) -> None:
        ready_path = os.path.join(self.work, "ready")
        with open(ready_path, "w") as ready:
            ready.write("1\n")
        # Each pause lasts until there is a ready file again.
        env = counted_pauses(self.work, once_there=ready_path)
        result = self.start(simulator.SIMULATOR, "--terminal", "T1@127.13.2.1", env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        port = re.search(r"port=(\d+)", result.stdout).group(1)
        self.assertNotEqual(port, "1")
        with open(os.path.join(self.work, "ready")) as ready:
            self.assertEqual(ready.read().strip(), port)

    def test_a_simulator_that_exits_ends_the_wait_at_once(self) -> None:
        # The first pause lasts until the simulator has ended.
        env = counted_pauses(self.work, once_ended=os.path.join(self.work, "fake.pid"))
        result = self.start(self.fake("echo $$ > fake.pid\necho 'cannot bind' >&2\nexit 2\n"), env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("the simulator did not start", result.stderr)
        self.assertIn("cannot bind", result.stderr)
        # Not the hundred pauses of a simulator that never gets ready.
        self.assertLessEqual(len(self.pauses()), 10)

    def test_a_simulator_that_never_gets_ready_is_stopped(self) -> None:
        # The pauses cost nothing here: the script gives up after its hundredth.
        env = counted_pauses(self.work, once_there=os.path.join(self.work, "fake.pid"))
        result = self.start(self.fake(f'echo $$ > fake.pid\nexec "{SLEEP}" 60\n'), env=env)
        self.assertEqual(result.returncode, 1)
        self.assertIn("did not get ready within 10 seconds", result.stderr)
        self.assertEqual(self.pauses(), ["0.1"] * 100)
        with open(os.path.join(self.work, "fake.pid")) as pid_file:
            self.assertTrue(gone(int(pid_file.read())), "the simulator was left running")


class ReadmeShellSession(unittest.TestCase):
    def test_session(self) -> None:
        with open(os.path.join(simulator.SOURCE_DIR, "README.md")) as readme:
            text = readme.read()
        section = text[text.index("A session in a shell"):]
        script = re.search(r"```sh\n(.*?)```", section, re.S).group(1)
        work = tempfile.mkdtemp(prefix="kanvel-readme-sh-")
        try:
            # Nothing else is there: the session writes the host file it downloads.
            # An old ready file from an earlier run must not be taken.
            with open(os.path.join(work, "ready"), "w") as ready:
                ready.write("1\n")
            programs = os.path.dirname(simulator.SIMULATOR)
            env = {k: v for k, v in os.environ.items() if not k.startswith(("KANVEL_", "DEBUG_", "TERMINI"))}
            # Its pauses last until there is a ready file again.
            paused = counted_pauses(work, once_there=os.path.join(work, "ready"))
            env.update(PATH=programs + os.pathsep + paused["PATH"], KANVEL_LOCK_DIR=work)
            result = shell(script, work, env)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertRegex(result.stdout, r"T1 +\S+ \S+ APDNLOAD +00")
            self.assertRegex(result.stdout, r"T2 +\S+ \S+ APRTVCLK +00")
        finally:
            shutil.rmtree(work, ignore_errors=True)
