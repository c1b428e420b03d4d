"""Operate shop-floor data-collection terminals through the KANVEL library.

A session, connected until the block ends::

    import kanvel
    with kanvel.connect("T1") as t:
        t.download("ARTIKEL.DAT", "ARTIKEL", replace=True)
        for entry in t.directory():
            print(entry.name, entry.size)

Each method of a connected terminal also exists as a one-shot function that takes
the terminal name first and connects, runs the call and disconnects
(``kanvel.download("T1", "ARTIKEL.DAT", "ARTIKEL")``); the first failure wins, as
with the library's own one-shot calls. Every failing call raises `KanvelError`.

The library is looked for through ``KANVEL_LIBRARY`` (a path), then beside this
package, then through the system's loader.
"""

from __future__ import annotations

import builtins
import ctypes
import datetime as _datetime
import os
import re
import tempfile
import threading
from types import TracebackType
from typing import Any, List, NamedTuple, Optional, Tuple, Type, Union

from . import _native
from ._codes import MEANINGS, ReturnCode
from ._native import library_path

__all__ = [
    "KanvelError", "ReturnCode", "TERMINAL_STATUS", "DirectoryEntry", "Terminal",
    "connect", "describe", "download", "upload", "directory", "query_file", "delete",
    "clock", "set_clock", "status", "type", "version", "start_program", "cancel_program",
    "report", "library_version", "library_path", "purge", "parse_directory", "parse_clock",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

#: The name given to a code the terminal or adapter reported itself.
TERMINAL_STATUS = "TerminalStatus"
_TERMINAL_STATUS_MEANING = "status reported by the terminal"


def describe(code: int) -> Tuple[str, str]:
    """The name and meaning of a return code; any code the library does not define
    itself is a status reported by the terminal (or adapter)."""
    if code in MEANINGS:
        return ReturnCode(code).name, MEANINGS[code]
    return TERMINAL_STATUS, _TERMINAL_STATUS_MEANING


class KanvelError(Exception):
    """A call that did not end with 00.

    ``code`` is the return code, ``name`` its name in the library's table of codes
    (``"TerminalStatus"`` for a status the terminal reported), ``meaning`` the
    table's one-line explanation, ``call`` the library call and ``terminal`` the
    terminal it was made for.
    """

    code: int
    name: str
    meaning: str
    call: str
    terminal: str

    def __init__(self, code: int, call: str = "", terminal: str = "",
                 name: Optional[str] = None, meaning: Optional[str] = None) -> None:
        super().__init__(code, call, terminal, name, meaning)
        self.code, self.call, self.terminal = code, call, terminal
        known_name, known_meaning = describe(code)
        self.name = name if name is not None else known_name
        self.meaning = meaning if meaning is not None else known_meaning

    def __str__(self) -> str:
        where = " ".join(part for part in (self.call, self.terminal) if part)
        return f"{where + ': ' if where else ''}{self.code:02d} {self.name}: {self.meaning}"


class DirectoryEntry(NamedTuple):
    """One file in a terminal's directory."""

    name: str
    #: bytes, as the terminal counts them: its 256-byte units × 256
    size: int
    #: the entry's bytes 8..11, which the library does not interpret
    raw: bytes


_ENTRY = 16
_NUMBER = re.compile(rb"\s*(\d+)")


def _number(field: bytes) -> Optional[int]:
    # Read the way the library reads a size field: blanks first, then digits; a sign
    # makes it no number.
    match = _NUMBER.match(field)
    return int(match.group(1)) if match else None


def parse_directory(data: bytes, terminal: str = "") -> List[DirectoryEntry]:
    """The file entries of a saved directory (the 1792 bytes of the directory
    answer, header entry first). The list ends at the first entry that begins with
    a blank or a zero byte."""
    entries = []
    for at in range(_ENTRY, len(data) - _ENTRY + 1, _ENTRY):
        entry = data[at:at + _ENTRY]
        if entry[0] in (0x20, 0x00):
            break
        units = _number(entry[12:16])
        if units is None:
            raise KanvelError(ReturnCode.NumberMissing, "APDIR00B", terminal)
        entries.append(DirectoryEntry(entry[:8].rstrip(b" ").decode("latin-1"),
                                      units * 256, bytes(entry[8:12])))
    return entries


def parse_clock(text: bytes, terminal: str = "") -> _datetime.datetime:
    """The terminal's YYMMDDhhmmss as a datetime: years 00..79 are 2000..2079, 80..99
    are 1980..1999."""
    try:
        if not text.isdigit() or len(text) != 12:
            raise ValueError(text)
        yy, month, day, hour, minute, second = (int(text[i:i + 2]) for i in range(0, 12, 2))
        return _datetime.datetime(2000 + yy if yy < 80 else 1900 + yy, month, day,
                                  hour, minute, second)
    except ValueError:
        raise KanvelError(ReturnCode.NumberMissing, "APRTVCLK", terminal) from None


# The terminal reads a two-digit year below 80 as 20YY, else as 19YY.
_CLOCK_YEARS = range(1980, 2080)


def _clock_fields(when: Optional[_datetime.datetime], format: str) -> Tuple[bytes, bytes]:
    """The time and format fields of a clock setting; refused (before anything is
    sent) when the fields cannot hold them."""
    if not isinstance(format, str):
        raise TypeError(f"format must be a str, not {builtins.type(format).__name__}")
    if len(format) != 1 or not format.isascii():
        raise ValueError(f"format {format!r} is not one ASCII character")
    if when is None:
        return b"*SYSVAL     ", format.encode("ascii")
    if not isinstance(when, _datetime.datetime):
        raise TypeError(f"the time must be a datetime or None, not "
                        f"{builtins.type(when).__name__}")
    if when.year not in _CLOCK_YEARS:
        raise ValueError(f"the year {when.year} does not fit the terminal's two-digit year "
                         f"({_CLOCK_YEARS.start} to {_CLOCK_YEARS.stop - 1})")
    return when.strftime("%H%M%S%d%m%y").encode("ascii"), format.encode("ascii")


def _code(rc: bytes) -> int:
    return int(rc) if rc.isdigit() else int(ReturnCode.InternalError)


def _flag(value: bool) -> bytes:
    return b"1" if value else b"0"


class Terminal:
    """A terminal connected by `connect`; disconnect with `close` or by leaving the
    ``with`` block. Calls on one terminal are run one at a time."""

    def __init__(self, name: str) -> None:
        self._name = name
        self._field = _native.terminal_field(name)
        self._lock = threading.Lock()
        self._connected = False

    @property
    def name(self) -> str:
        return self._name

    def _run(self, call: str, *args: Any) -> None:
        rc = ctypes.create_string_buffer(2)
        with self._lock:
            getattr(_native.library(), call)(self._field, *args, rc)
        code = _code(rc.raw)
        if code != 0:
            raise KanvelError(code, call, self._name)

    def _open(self) -> "Terminal":
        self._run("APALC00B", b"  ")
        self._connected = True
        return self

    def close(self) -> None:
        """Disconnect (an ISDN adapter hangs up first). A second close does nothing."""
        if self._connected:
            self._connected = False
            self._run("APDLC00B", b"  ")

    def __enter__(self) -> "Terminal":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 trace: Optional[TracebackType]) -> None:
        if error is None:
            self.close()
            return
        try:
            self.close()
        except KanvelError:
            pass  # the first failure wins

    def download(self, host_path: PathLike, terminal_file: str, replace: bool = False) -> None:
        """Send a host file; an existing terminal file is replaced only with
        ``replace``."""
        self._run("APDNLOAD", _native.path_field(host_path), _native.file_field(terminal_file),
                  _flag(replace))

    def upload(self, terminal_file: str, host_path: PathLike, delete: bool = False) -> None:
        """Fetch a terminal file into a host file, which is replaced only once the
        whole file has arrived; with ``delete`` the terminal then deletes its copy."""
        self._run("APUPLOAD", _native.path_field(host_path), _native.file_field(terminal_file),
                  _flag(delete))

    def directory(self) -> List[DirectoryEntry]:
        """The files on the terminal."""
        with tempfile.TemporaryDirectory(prefix="kanvel-") as work:
            path = os.path.join(work, "directory")
            self._run("APDIR00B", _native.path_field(path, output=True))
            with open(path, "rb") as saved:
                data = saved.read()
        return parse_directory(data, self._name)

    def query_file(self, name: str) -> Optional[int]:
        """The size of a terminal file in bytes (units of 256), or None when the
        terminal has no such file."""
        exists, size = ctypes.c_uint32(0), ctypes.c_uint32(0)
        self._run("APQRYFIL", _native.file_field(name), ctypes.byref(exists), ctypes.byref(size))
        return size.value if exists.value else None

    def delete(self, name: str) -> None:
        """Delete a terminal file."""
        self._run("APDEL00B", _native.file_field(name))

    def clock(self) -> _datetime.datetime:
        """The terminal's date and time."""
        stamp = ctypes.create_string_buffer(12)
        fmt, radio = ctypes.create_string_buffer(1), ctypes.create_string_buffer(1)
        self._run("APRTVCLK", stamp, fmt, radio)
        return parse_clock(stamp.raw, self._name)

    def set_clock(self, when: Optional[_datetime.datetime] = None, format: str = "1") -> None:
        """Set the terminal's clock to ``when`` (to the second, a year from 1980 to
        2079), or to the host's local time when it is None. ``format`` is the
        one-character format code."""
        self._run("APSCL00B", *_clock_fields(when, format))

    def status(self) -> bytes:
        """The terminal's two status bytes, as it sends them."""
        word = ctypes.create_string_buffer(2)
        self._run("APRST00B", word)
        return word.raw

    def type(self) -> str:
        """The terminal's model number, e.g. "4310"."""
        model = ctypes.create_string_buffer(5)
        self._run("APTYP00B", model)
        return model.raw.split(b"\0", 1)[0].decode("latin-1")

    def version(self, length: int = 128) -> str:
        """The version text of the terminal's handler program: the first ``length``
        bytes (0..1792) of its answer, without trailing blanks."""
        if not 0 <= length <= 1792:
            raise ValueError(f"length {length} is not within 0..1792")
        text = ctypes.create_string_buffer(max(length, 1))
        self._run("APDMTVER", text, length)
        return text.raw[:length].split(b"\0", 1)[0].rstrip(b" ").decode("latin-1")

    def start_program(self) -> None:
        """Start the terminal's application program."""
        self._run("APSTR00B")

    def cancel_program(self) -> None:
        """Cancel the terminal's application program."""
        self._run("APCNL00B")


def connect(terminal: str) -> Terminal:
    """Connect to a terminal named in terminal.ini (or by host name or address)."""
    return Terminal(terminal)._open()


# ---- one-shot calls: connect, one call, disconnect ---------------------------------

def download(terminal: str, host_path: PathLike, terminal_file: str,
             replace: bool = False) -> None:
    with connect(terminal) as t:
        t.download(host_path, terminal_file, replace)


def upload(terminal: str, terminal_file: str, host_path: PathLike, delete: bool = False) -> None:
    with connect(terminal) as t:
        t.upload(terminal_file, host_path, delete)


def directory(terminal: str) -> List[DirectoryEntry]:
    with connect(terminal) as t:
        return t.directory()


def query_file(terminal: str, name: str) -> Optional[int]:
    with connect(terminal) as t:
        return t.query_file(name)


def delete(terminal: str, name: str) -> None:
    with connect(terminal) as t:
        t.delete(name)


def clock(terminal: str) -> _datetime.datetime:
    with connect(terminal) as t:
        return t.clock()


def set_clock(terminal: str, when: Optional[_datetime.datetime] = None,
              format: str = "1") -> None:
    _clock_fields(when, format)  # refused before connecting
    with connect(terminal) as t:
        t.set_clock(when, format)


def status(terminal: str) -> bytes:
    with connect(terminal) as t:
        return t.status()


def type(terminal: str) -> str:  # noqa: A001 - the terminal's type query
    with connect(terminal) as t:
        return t.type()


def version(terminal: str, length: int = 128) -> str:
    with connect(terminal) as t:
        return t.version(length)


def start_program(terminal: str) -> None:
    with connect(terminal) as t:
        t.start_program()


def cancel_program(terminal: str) -> None:
    with connect(terminal) as t:
        t.cancel_program()


# ---- the library itself -----------------------------------------------------------

_REPORT_FAILURES = {
    1: ("ReportFileFailed", "the log or the output file could not be opened, read or written"),
    -1: ("ReportHeaderFailed", "the report's header line could not be written"),
}


def _stamp(value: Union[None, str, _datetime.datetime], what: str) -> Optional[str]:
    if isinstance(value, _datetime.datetime):
        return value.strftime("%Y%m%d%H%M%S")
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{what} must be a datetime, a str or None, not "
                        f"{builtins.type(value).__name__}")
    return value


def report(output: Optional[PathLike] = None, *, terminal: Optional[str] = None,
           function: Optional[str] = None,
           since: Union[None, str, _datetime.datetime] = None,
           until: Union[None, str, _datetime.datetime] = None,
           ok: Optional[bool] = None) -> str:
    """The log report (one row per call record of DEBUG_FILE) as text; also kept in
    ``output`` when given.

    ``terminal`` and ``function`` match without regard to case; ``since`` and
    ``until`` are datetimes or timestamps YYYYMMDDhhmmss (a prefix compares as the
    start of its period, so ``until="20010522"`` excludes that day); ``ok`` True
    keeps only code 00, False only the others.
    """
    outcome = None if ok is None else (b"*OK" if ok else b"*ERR")
    filters = (_native.filter_field(terminal, "terminal"),
               _native.filter_field(_stamp(since, "since"), "since"),
               _native.filter_field(_stamp(until, "until"), "until"),
               _native.filter_field(function, "function"))
    with tempfile.TemporaryDirectory(prefix="kanvel-") as work:
        path = _native.path_field(output if output is not None else os.path.join(work, "report"))
        result = _native.library().KanvelDisplayLog(
            filters[0], path, filters[1], filters[2], filters[3], 0, 0, outcome)
        if result != 0:
            name, meaning = _REPORT_FAILURES.get(result, _REPORT_FAILURES[1])
            raise KanvelError(result, "KanvelDisplayLog", terminal or "", name, meaning)
        with open(path, "rb") as written:
            return written.read().decode("latin-1")


def library_version() -> str:
    """The library's version text, " KANVEL - (V2.02, May 22 2001)"."""
    text = ctypes.create_string_buffer(64)
    _native.library().KanvelQueryVersion(text, len(text))
    return text.value.decode("latin-1")


def purge() -> None:
    """Release the library's sockets layer and connection-table lock at the end of
    a program, after the last disconnect. Every later call that needs a connection
    raises KanvelError 02."""
    _native.library().KanvelPurge()
