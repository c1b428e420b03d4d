"""The error a failing call raises, and its families by return code."""

from __future__ import annotations

from typing import FrozenSet, Optional, Tuple, Type

from ._codes import MEANINGS, ReturnCode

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
    terminal it was made for. ``detail`` is the library's own explanation of this
    failure, what failed and why with its facts (``"T9 is not in
    /etc/kanvel/terminal.ini"``), or ``""`` where there is none (a failure the
    package found itself); the error's text shows it in place of the meaning.

    Every error raised is of one of four subclasses, by the family of its code:
    `KanvelConnectionError`, `KanvelFileError`, `KanvelTerminalError` and
    `KanvelStateError`. ``KanvelError(code, call)`` itself makes the one that fits.
    """

    code: int
    name: str
    meaning: str
    call: str
    terminal: str
    detail: str

    #: The codes of the family (the subclasses say which).
    codes: FrozenSet[int] = frozenset()

    def __new__(cls, code: int, call: str = "", terminal: str = "",
                name: Optional[str] = None, meaning: Optional[str] = None,
                detail: str = "") -> "KanvelError":
        if cls is KanvelError:
            cls = family(code, call)
        return super().__new__(cls, code, call, terminal, name, meaning, detail)

    def __init__(self, code: int, call: str = "", terminal: str = "",
                 name: Optional[str] = None, meaning: Optional[str] = None,
                 detail: str = "") -> None:
        super().__init__(code, call, terminal, name, meaning, detail)
        self.code, self.call, self.terminal, self.detail = code, call, terminal, detail
        known_name, known_meaning = describe(code)
        self.name = name if name is not None else known_name
        self.meaning = meaning if meaning is not None else known_meaning

    def __str__(self) -> str:
        where = " ".join(part for part in (self.call, self.terminal) if part)
        return (f"{where + ': ' if where else ''}{self.code:02d} {self.name}: "
                f"{self.detail or self.meaning}")


class KanvelConnectionError(KanvelError):
    """The terminal could not be reached or the line to it failed: its address,
    the connection, the exchange, ISDN dialling.

    Codes: 03 SocketsStartFailed, 05 HostNotResolved, 06 NoAddress, 07
    ConnectTimeout, 16 ExchangeFailed, 35 DirectoryLoadFailed (terminal.ini), 62 to
    69 (the ISDN adapter); 14 CloseOrCreateFailed and 17 NodelayOrOutputCreateFailed
    when the connect or the disconnect reports them (closing the connection,
    TCP_NODELAY).
    """

    codes = frozenset({3, 5, 6, 7, 16, 35, 62, 63, 64, 65, 66, 67, 68, 69})


class KanvelFileError(KanvelError):
    """A host file or the transfer of a file failed.

    Codes: 10 HostFileEmpty, 11 HostFileOpenFailed, 13 NoSpaceOnTerminal, 15
    HostWriteShort, 18 OutputWriteShort, 19 EndOfDataMismatch; 14
    CloseOrCreateFailed and 17 NodelayOrOutputCreateFailed when a call that writes
    a host file reports them (the upload's file, a saved directory, reader table or
    memory page); the failures of the log report (ReportFileFailed,
    ReportHeaderFailed).
    """

    codes = frozenset({10, 11, 13, 15, 18, 19})


class KanvelTerminalError(KanvelError):
    """The terminal answered, but not with success: its own status, an answer the
    library cannot read, or a clock the host cannot take.

    Codes: every code the library does not define itself (name
    ``"TerminalStatus"``: the terminal's or adapter's own status, passed through),
    34 NumberMissing (a number or clock field of the answer), 37
    HostClockNotSynchronised.
    """

    codes = frozenset({34, 37})


class KanvelStateError(KanvelError):
    """The call does not fit the library's state: the named locks, the connection
    table, the terminal's connection state, a released library.

    Codes: 01 InternalError, 02 LibraryPurged, 04 SocketsCleanupFailed, 21 and 23
    (the first-call locks), 24 to 32 (the connection table and its lock), 33
    TerminalStateMismatch, 36 AlreadyRegistered.
    """

    codes = frozenset({1, 2, 4, 21, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 36})


# 14 and 17 each have two meanings; the call that reports them tells which.
_FILE_CALLS = frozenset({"APUPLOAD", "APUPL00B", "APDIR00B", "APRDRTYP", "APDSPPGE",
                         "KanvelUpload", "KanvelQueryDirectory", "KanvelQueryReader",
                         "KanvelDisplayPage", "KanvelDisplayLog"})
_FAMILIES: Tuple[Type[KanvelError], ...] = (KanvelConnectionError, KanvelFileError,
                                             KanvelTerminalError, KanvelStateError)


def family(code: int, call: str = "") -> Type[KanvelError]:
    """The subclass of `KanvelError` for a code reported by a call."""
    if call == "KanvelDisplayLog":
        return KanvelFileError
    if code in (14, 17):
        return KanvelFileError if call in _FILE_CALLS else KanvelConnectionError
    for cls in _FAMILIES:
        if code in cls.codes:
            return cls
    if code in MEANINGS:  # 00: not an error, and no family
        return KanvelError
    return KanvelTerminalError


# Shown and pickled as the package's own names (kanvel.KanvelFileError).
for _cls in (KanvelError,) + _FAMILIES:
    _cls.__module__ = "kanvel"
