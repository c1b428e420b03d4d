"""Operate shop-floor data-collection terminals through the KANVEL library.

A session, connected until the block ends::

    import kanvel
    with kanvel.connect("T1") as t:
        t.download(host_path="ARTIKEL.DAT", terminal_file="ARTIKEL", replace=True)
        for entry in t.directory():
            print(entry.name, entry.size)

Each method of a connected terminal also exists as a one-shot function that takes
the terminal name first and connects, runs the call and disconnects
(``kanvel.download("T1", host_path="ARTIKEL.DAT", terminal_file="ARTIKEL")``); the
first failure wins, as with the library's own one-shot calls. Arguments are checked
before anything is sent: a value of the wrong kind raises `TypeError`, one the
library would cut or misread `ValueError`. Every call that fails raises a
`KanvelError` of the family of its code (`KanvelConnectionError`,
`KanvelFileError`, `KanvelTerminalError`, `KanvelStateError`).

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
from typing import Any, Callable, List, NamedTuple, Optional, Tuple, Type, TypeVar, Union

from . import _native
from ._codes import MEANINGS, ReturnCode
from ._errors import (TERMINAL_STATUS, KanvelConnectionError, KanvelError, KanvelFileError,
                      KanvelStateError, KanvelTerminalError, describe)
from ._native import library_path

#: The package's version.
__version__ = "2.2.0"

__all__ = [
    "KanvelError", "KanvelConnectionError", "KanvelFileError", "KanvelTerminalError",
    "KanvelStateError", "ReturnCode", "MEANINGS", "TERMINAL_STATUS", "DirectoryEntry",
    "Event", "Terminal", "connect", "describe",
    "download", "upload", "download_program", "download_system", "directory", "query_file",
    "delete", "format", "reader_table", "memory_page", "clock", "set_clock",
    "sync_host_clock", "status", "type", "type_variant", "version", "system_init",
    "start_program", "cancel_program", "events", "event", "connection_status",
    "report", "library_version", "library_path", "purge", "parse_directory", "parse_clock",
]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
_T = TypeVar("_T")


class DirectoryEntry(NamedTuple):
    """One file in a terminal's directory."""

    name: str
    #: bytes, as the terminal counts them: its 256-byte units × 256
    size: int
    #: the entry's bytes 8..11, which the library does not interpret
    raw: bytes


class Event(NamedTuple):
    """The event a terminal reports: its number and upload name, without trailing
    blanks."""

    number: str
    upload_name: str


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
    a blank or a zero byte; a size field that holds no number raises
    `KanvelTerminalError` 34."""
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
    are 1980..1999; a text that is no such time raises `KanvelTerminalError` 34."""
    try:
        if not text.isdigit() or len(text) != 12:
            raise ValueError(text)
        yy, month, day, hour, minute, second = (int(text[i:i + 2]) for i in range(0, 12, 2))
        return _datetime.datetime(2000 + yy if yy < 80 else 1900 + yy, month, day,
                                  hour, minute, second)
    except ValueError:
        raise KanvelError(ReturnCode.NumberMissing, "APRTVCLK", terminal) from None


# ---- checks of the arguments, made before anything is sent ------------------------

def _kind(value: object, kinds: Union[type, Tuple[type, ...]], what: str, described: str) -> None:
    # bool is an int to Python, never a count or a limit here.
    if not isinstance(value, kinds) or (isinstance(value, bool) and kinds is int):
        raise TypeError(f"{what} must be {described}, not {builtins.type(value).__name__}")


def _flag(value: bool, what: str) -> bytes:
    _kind(value, bool, what, "a bool")
    return b"1" if value else b"0"


# The terminal reads a two-digit year below 80 as 20YY, else as 19YY.
_CLOCK_YEARS = range(1980, 2080)


def _clock_fields(when: Optional[_datetime.datetime], format: str) -> Tuple[bytes, bytes]:
    """The time and format fields of a clock setting; refused when the fields
    cannot hold them."""
    _kind(format, str, "format", "a str")
    if len(format) != 1 or not format.isascii():
        raise ValueError(f"format {format!r} is not one ASCII character")
    if when is None:
        return b"*SYSVAL     ", format.encode("ascii")
    # A date alone would set the clock to its midnight.
    _kind(when, _datetime.datetime, "the time", "a datetime or None")
    if when.year not in _CLOCK_YEARS:
        raise ValueError(f"the year {when.year} does not fit the terminal's two-digit year "
                         f"({_CLOCK_YEARS.start} to {_CLOCK_YEARS.stop - 1})")
    return when.strftime("%H%M%S%d%m%y").encode("ascii"), format.encode("ascii")


_HEX = re.compile(r"[0-9A-Fa-f]+")


def _hex_field(value: str, width: int, what: str) -> bytes:
    _kind(value, str, what, "a str")
    if not _HEX.fullmatch(value) or len(value) > width:
        # The library would take only the first characters of a longer one.
        raise ValueError(f"{what} {value!r} is not 1 to {width} hexadecimal digits")
    return value.encode("ascii")


_MAX_DIFF = 2**31 - 1
_VERSION_AREA = 1792
_EVENT_NAME_WIDTH = 30
# Switching an event off writes "01" over the upload name's 27th and 28th bytes.
_EVENT_NAME_WIDTH_OFF = 26

# The status words of the type query and the model variants they stand for, as the
# library's type table has them.
_VARIANTS = {b"\xb5\xd8": "4310-001", b"??": "4310-001", b"\xb5\x62": "4310-002",
             b"\xa2\xd8": "4650-006"}


def _code(rc: bytes) -> int:
    return int(rc) if rc.isdigit() else int(ReturnCode.InternalError)


def _text_of(field: bytes) -> str:
    return field.split(b"\0", 1)[0].rstrip(b" ").decode("latin-1")


def _saved(terminal: "Terminal", call: str, *args: Any) -> bytes:
    # The library saves these answers in a host file; hand back its bytes.
    with tempfile.TemporaryDirectory(prefix="kanvel-") as work:
        path = os.path.join(work, "saved")
        terminal._run(call, *args, _native.path_field(path, blank_ends=call == "APDIR00B"))
        with open(path, "rb") as saved:
            return saved.read()


# ---- the operations: each checks its arguments and gives the work to run ---------

_Work = Callable[["Terminal"], _T]


def _download(host_path: PathLike, terminal_file: str, replace: bool) -> _Work[None]:
    args = (_native.path_field(host_path), _native.file_field(terminal_file),
            _flag(replace, "replace"))
    return lambda t: t._run("APDNLOAD", *args)


def _upload(terminal_file: str, host_path: PathLike, delete: bool) -> _Work[None]:
    args = (_native.path_field(host_path), _native.file_field(terminal_file),
            _flag(delete, "delete"))
    return lambda t: t._run("APUPLOAD", *args)


def _download_program(program: str) -> _Work[None]:
    name = _native.program_field(program)
    return lambda t: t._run("APDNP00B", name, None, None)


def _download_system(host_path: PathLike) -> _Work[None]:
    path = _native.path_field(host_path, blank_ends=True)
    return lambda t: t._run("APSYSDNL", path)


def _directory() -> _Work[List[DirectoryEntry]]:
    return lambda t: parse_directory(_saved(t, "APDIR00B"), t.name)


def _query_file(name: str) -> _Work[Optional[int]]:
    field = _native.file_field(name)

    def work(t: Terminal) -> Optional[int]:
        exists, size = ctypes.c_uint32(0), ctypes.c_uint32(0)
        t._run("APQRYFIL", field, ctypes.byref(exists), ctypes.byref(size))
        return size.value if exists.value else None
    return work


def _delete(name: str) -> _Work[None]:
    field = _native.file_field(name)
    return lambda t: t._run("APDEL00B", field)


def _format() -> _Work[str]:
    def work(t: Terminal) -> str:
        free = ctypes.create_string_buffer(4)
        t._run("APFMT00B", free)
        return free.raw.decode("latin-1")
    return work


def _reader_table() -> _Work[bytes]:
    return lambda t: _saved(t, "APRDRTYP")


def _memory_page(segment: str, offset: str) -> _Work[bytes]:
    fields = (_hex_field(segment, 4, "segment"), _hex_field(offset, 2, "offset"))
    return lambda t: _saved(t, "APDSPPGE", *fields)


def _clock() -> _Work[_datetime.datetime]:
    def work(t: Terminal) -> _datetime.datetime:
        stamp = ctypes.create_string_buffer(12)
        fmt, radio = ctypes.create_string_buffer(1), ctypes.create_string_buffer(1)
        t._run("APRTVCLK", stamp, fmt, radio)
        return parse_clock(stamp.raw, t.name)
    return work


def _set_clock(when: Optional[_datetime.datetime], format: str) -> _Work[None]:
    fields = _clock_fields(when, format)
    return lambda t: t._run("APSCL00B", *fields)


def _sync_host_clock(max_diff: int) -> _Work[None]:
    _kind(max_diff, int, "max_diff", "an int (minutes)")
    if not 0 <= max_diff <= _MAX_DIFF:
        raise ValueError(f"max_diff {max_diff} is not within 0..{_MAX_DIFF} minutes")
    return lambda t: t._run("APSYNHST", max_diff)


def _status() -> _Work[bytes]:
    def work(t: Terminal) -> bytes:
        word = ctypes.create_string_buffer(2)
        t._run("APRST00B", word)
        return word.raw
    return work


def _type() -> _Work[str]:
    def work(t: Terminal) -> str:
        model = ctypes.create_string_buffer(5)
        t._run("APTYP00B", model)
        return _text_of(model.raw)
    return work


def _type_variant() -> _Work[str]:
    def work(t: Terminal) -> str:
        word = _status()(t)
        if word not in _VARIANTS:
            raise KanvelError(ReturnCode.ExchangeFailed, "APRST00B", t.name)
        return _VARIANTS[word]
    return work


def _version(length: int) -> _Work[str]:
    _kind(length, int, "length", "an int")
    if not 0 <= length <= _VERSION_AREA:
        raise ValueError(f"length {length} is not within 0..{_VERSION_AREA}")

    def work(t: Terminal) -> str:
        text = ctypes.create_string_buffer(max(length, 1))
        t._run("APDMTVER", text, length)
        return _text_of(text.raw[:length])
    return work


def _plain(call: str) -> _Work[None]:
    return lambda t: t._run(call)


def _events() -> _Work[Event]:
    def work(t: Terminal) -> Event:
        number, name = ctypes.create_string_buffer(2), ctypes.create_string_buffer(30)
        t._run("APEVT00B", number, name)
        return Event(_text_of(number.raw), _text_of(name.raw))
    return work


def _event(number: str, upload_name: str, on: bool) -> _Work[None]:
    switch = _flag(on, "on")
    number_field = _native.text_field(number, "event number")
    if len(number_field) != 2:
        raise ValueError(f"event number {number!r} is not two characters")
    width = _EVENT_NAME_WIDTH if on else _EVENT_NAME_WIDTH_OFF
    name_field = _native.text_field(upload_name, "upload name")
    if len(name_field) > width:
        raise ValueError(f"upload name {upload_name!r} is longer than {width} characters"
                         + ("" if on else " (switching off marks the 27th and 28th)"))
    fields = (number_field, name_field.ljust(_EVENT_NAME_WIDTH), switch)
    return lambda t: t._run("APEVT01B", *fields)


def _connection_status(field: bytes) -> bool:
    status, rc = ctypes.create_string_buffer(5), ctypes.create_string_buffer(2)
    _native.library().APSTS00B(field, b"  ", b"  ", status, rc)
    return status.raw == b"00060"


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
        """The terminal's name, as given to `connect`."""
        return self._name

    def _run(self, call: str, *args: Any) -> None:
        rc = ctypes.create_string_buffer(2)
        detail = ""
        with self._lock:
            getattr(_native.library(), call)(self._field, *args, rc)
            code = _code(rc.raw)
            if code != 0:
                detail = _native.last_error(code)
        if code != 0:
            raise KanvelError(code, call, self._name, detail=detail)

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

    def download(self, *, host_path: PathLike, terminal_file: str,
                 replace: bool = False) -> None:
        """Send the host file ``host_path`` into the terminal as ``terminal_file`` (at
        most 8 characters); an existing terminal file is replaced only with
        ``replace``."""
        _download(host_path, terminal_file, replace)(self)

    def upload(self, *, terminal_file: str, host_path: PathLike, delete: bool = False) -> None:
        """Fetch ``terminal_file`` into the host file ``host_path``, which is replaced
        only once the whole file has arrived; with ``delete`` the terminal then
        deletes its copy."""
        _upload(terminal_file, host_path, delete)(self)

    def download_program(self, program: str) -> None:
        """Send an application program: ``program`` is a file in the current
        directory whose name (at most 8 characters, no directory) is the program's
        name in the terminal."""
        _download_program(program)(self)

    def download_system(self, host_path: PathLike) -> None:
        """Send an operating-system file (a host path without blanks)."""
        _download_system(host_path)(self)

    def directory(self) -> List[DirectoryEntry]:
        """The files on the terminal."""
        return _directory()(self)

    def query_file(self, name: str) -> Optional[int]:
        """The size of a terminal file in bytes (units of 256), or None when the
        terminal has no such file."""
        return _query_file(name)(self)

    def delete(self, name: str) -> None:
        """Delete a terminal file."""
        _delete(name)(self)

    def format(self) -> str:
        """Send the format command; the terminal's free memory as the four
        characters it reports."""
        return _format()(self)

    def reader_table(self) -> bytes:
        """The terminal's reader table: the 1792 bytes of its answer."""
        return _reader_table()(self)

    def memory_page(self, segment: str, offset: str) -> bytes:
        """The 256 bytes of the memory page at ``segment`` (1 to 4 hexadecimal
        digits) and ``offset`` (1 or 2), e.g. ``memory_page("B800", "1F")``."""
        return _memory_page(segment, offset)(self)

    def clock(self) -> _datetime.datetime:
        """The terminal's date and time."""
        return _clock()(self)

    def set_clock(self, when: Optional[_datetime.datetime] = None, format: str = "1") -> None:
        """Set the terminal's clock to ``when`` (a datetime, to the second, a year
        from 1980 to 2079), or to the host's local time when it is None. ``format``
        is the one-character format code."""
        _set_clock(when, format)(self)

    def sync_host_clock(self, max_diff: int) -> None:
        """Set the host's clock to the terminal's radio clock when that is
        synchronised and the two differ by at most ``max_diff`` minutes; otherwise
        `KanvelTerminalError` 37. Setting the host clock takes the right to."""
        _sync_host_clock(max_diff)(self)

    def status(self) -> bytes:
        """The terminal's two status bytes, as it sends them."""
        return _status()(self)

    def type(self) -> str:
        """The terminal's model number, e.g. "4310"."""
        return _type()(self)

    def type_variant(self) -> str:
        """The terminal's model variant, e.g. "4310-001". On a connected terminal it
        is read from the status word of the type query (the call record names
        APRST00B); the one-shot `kanvel.type_variant` runs the library's own
        variant query."""
        return _type_variant()(self)

    def version(self, length: int = 128) -> str:
        """The version text of the terminal's handler program: the first ``length``
        bytes (0..1792) of its answer, without trailing blanks."""
        return _version(length)(self)

    def system_init(self) -> None:
        """Send the system initialisation to the terminal's firmware."""
        _plain("APSYSINI")(self)

    def start_program(self) -> None:
        """Start the terminal's application program."""
        _plain("APSTR00B")(self)

    def cancel_program(self) -> None:
        """Cancel the terminal's application program."""
        _plain("APCNL00B")(self)

    def events(self) -> Event:
        """The event the terminal reports: its number and upload name."""
        return _events()(self)

    def event(self, number: str, upload_name: str, on: bool = True) -> None:
        """Switch the upload of event ``number`` (two characters) under
        ``upload_name`` (at most 30 characters, 26 when switching off) on or off."""
        _event(number, upload_name, on)(self)

    def connection_status(self) -> bool:
        """True while the library holds this terminal connected in this process."""
        return _connection_status(self._field)


def connect(terminal: str) -> Terminal:
    """Connect to a terminal named in terminal.ini (or by host name or address)."""
    return Terminal(terminal)._open()


# ---- one-shot calls: connect, one call, disconnect ---------------------------------

def _one_shot(terminal: str, work: _Work[_T]) -> _T:
    with connect(terminal) as t:
        return work(t)


def download(terminal: str, *, host_path: PathLike, terminal_file: str,
             replace: bool = False) -> None:
    """Connect, `Terminal.download`, disconnect."""
    _one_shot(terminal, _download(host_path, terminal_file, replace))


def upload(terminal: str, *, terminal_file: str, host_path: PathLike,
           delete: bool = False) -> None:
    """Connect, `Terminal.upload`, disconnect."""
    _one_shot(terminal, _upload(terminal_file, host_path, delete))


def download_program(terminal: str, program: str) -> None:
    """Connect, `Terminal.download_program`, disconnect."""
    _one_shot(terminal, _download_program(program))


def download_system(terminal: str, host_path: PathLike) -> None:
    """Connect, `Terminal.download_system`, disconnect."""
    _one_shot(terminal, _download_system(host_path))


def directory(terminal: str) -> List[DirectoryEntry]:
    """Connect, `Terminal.directory`, disconnect."""
    return _one_shot(terminal, _directory())


def query_file(terminal: str, name: str) -> Optional[int]:
    """Connect, `Terminal.query_file`, disconnect."""
    return _one_shot(terminal, _query_file(name))


def delete(terminal: str, name: str) -> None:
    """Connect, `Terminal.delete`, disconnect."""
    _one_shot(terminal, _delete(name))


def format(terminal: str) -> str:  # noqa: A001 - the terminal's format command
    """Connect, `Terminal.format`, disconnect."""
    return _one_shot(terminal, _format())


def reader_table(terminal: str) -> bytes:
    """Connect, `Terminal.reader_table`, disconnect."""
    return _one_shot(terminal, _reader_table())


def memory_page(terminal: str, segment: str, offset: str) -> bytes:
    """Connect, `Terminal.memory_page`, disconnect."""
    return _one_shot(terminal, _memory_page(segment, offset))


def clock(terminal: str) -> _datetime.datetime:
    """Connect, `Terminal.clock`, disconnect."""
    return _one_shot(terminal, _clock())


def set_clock(terminal: str, when: Optional[_datetime.datetime] = None,
              format: str = "1") -> None:
    """Connect, `Terminal.set_clock`, disconnect."""
    _one_shot(terminal, _set_clock(when, format))


def sync_host_clock(terminal: str, max_diff: int) -> None:
    """Connect, `Terminal.sync_host_clock`, disconnect."""
    _one_shot(terminal, _sync_host_clock(max_diff))


def status(terminal: str) -> bytes:
    """Connect, `Terminal.status`, disconnect."""
    return _one_shot(terminal, _status())


def type(terminal: str) -> str:  # noqa: A001 - the terminal's type query
    """Connect, `Terminal.type`, disconnect."""
    return _one_shot(terminal, _type())


def type_variant(terminal: str) -> str:
    """The terminal's model variant, e.g. "4310-001", by the library's one-shot
    variant query (a failure names the call KanvelQueryTyp)."""
    field = _native.terminal_field(terminal)
    variant = ctypes.create_string_buffer(10)
    code = _native.library().KanvelQueryTyp(field, variant)
    if code != 0:
        raise KanvelError(code, "KanvelQueryTyp", terminal, detail=_native.last_error(code))
    return _text_of(variant.raw)


def version(terminal: str, length: int = 128) -> str:
    """Connect, `Terminal.version`, disconnect."""
    return _one_shot(terminal, _version(length))


def system_init(terminal: str) -> None:
    """Connect, `Terminal.system_init`, disconnect."""
    _one_shot(terminal, _plain("APSYSINI"))


def start_program(terminal: str) -> None:
    """Connect, `Terminal.start_program`, disconnect."""
    _one_shot(terminal, _plain("APSTR00B"))


def cancel_program(terminal: str) -> None:
    """Connect, `Terminal.cancel_program`, disconnect."""
    _one_shot(terminal, _plain("APCNL00B"))


def events(terminal: str) -> Event:
    """Connect, `Terminal.events`, disconnect."""
    return _one_shot(terminal, _events())


def event(terminal: str, number: str, upload_name: str, on: bool = True) -> None:
    """Connect, `Terminal.event`, disconnect."""
    _one_shot(terminal, _event(number, upload_name, on))


def connection_status(terminal: str) -> bool:
    """True when the terminal has an open connection in this process. Looks in the
    library's connection table only: nothing is connected or sent."""
    return _connection_status(_native.terminal_field(terminal))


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
    keeps only code 00, False only the others. A failure raises `KanvelFileError`.
    """
    if ok is not None:
        _kind(ok, bool, "ok", "a bool or None")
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
    raises `KanvelStateError` 02."""
    _native.library().KanvelPurge()
