"""Starts kanvel-sim for a test and stops it again by its process id."""

from __future__ import annotations

import os
import subprocess
import time
from typing import Dict, Optional

SOURCE_DIR = os.environ.get("KANVEL_SOURCE_DIR",
                            os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY_DIR = os.environ.get("KANVEL_BINARY_DIR", "")
SIMULATOR = os.environ.get("KANVEL_SIM", os.path.join(BINARY_DIR, "bin", "kanvel-sim"))


class Simulator:
    """kanvel-sim with a configuration, listening in `work` (terminal.ini, the ready
    file and its log go there). The wait for it is bounded; a simulator that exits
    or does not get ready in time fails the start with its log."""

    def __init__(self, work: str, config: str, program: str = SIMULATOR,
                 start_seconds: float = 10.0) -> None:
        self.work = work
        self.program = program
        self.start_seconds = start_seconds
        self.config_path = os.path.join(work, "sim.ini")
        self.ready_path = os.path.join(work, "ready")
        self.log_path = os.path.join(work, "sim.log")
        with open(self.config_path, "w") as config_file:
            config_file.write(config)
        self.process: Optional[subprocess.Popen[bytes]] = None
        self.port = 0

    def start(self) -> "Simulator":
        if os.path.exists(self.ready_path):
            os.remove(self.ready_path)  # an old file would name an old port
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen(
                [self.program, "--config", self.config_path,
                 "--write-ini", os.path.join(self.work, "terminal.ini"),
                 "--ready-file", self.ready_path],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + self.start_seconds
        while True:
            if os.path.exists(self.ready_path):
                with open(self.ready_path) as ready:
                    text = ready.read().strip()
                if text:
                    self.port = int(text)
                    return self
            if self.process.poll() is not None:
                raise RuntimeError(f"kanvel-sim exited with {self.process.returncode}:\n{self.log()}")
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"kanvel-sim not ready within {self.start_seconds} s:\n{self.log()}")
            time.sleep(0.02)

    def log(self) -> str:
        with open(self.log_path, "rb") as log:
            return log.read().decode("latin-1")

    def environment(self) -> Dict[str, str]:
        """What points the library at this simulator, with its own locks and log."""
        return {
            "KANVEL_PORT": str(self.port),
            "TERMINI": self.work,
            "KANVEL_LOCK_DIR": self.work,
            "DEBUG_LEVEL": "0",
            "DEBUG_FILE": os.path.join(self.work, "kanvel.log"),
            "KANVEL_TIMEOUT": "1",
        }

    def stop(self) -> None:
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.process = None

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc: object) -> None:
        self.stop()
