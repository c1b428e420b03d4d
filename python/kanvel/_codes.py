"""The library's return codes, made from its return-code table (core/return_codes.inc)."""

import enum
from typing import Dict


class ReturnCode(enum.IntEnum):
    """The codes the library itself produces; any other code is a status the
    terminal or adapter reported."""

    Ok = 0
    InternalError = 1
    LibraryPurged = 2
    SocketsStartFailed = 3
    SocketsCleanupFailed = 4
    HostNotResolved = 5
    NoAddress = 6
    ConnectTimeout = 7
    HostFileEmpty = 10
    HostFileOpenFailed = 11
    NoSpaceOnTerminal = 13
    CloseOrCreateFailed = 14
    HostWriteShort = 15
    ExchangeFailed = 16
    NodelayOrOutputCreateFailed = 17
    OutputWriteShort = 18
    EndOfDataMismatch = 19
    InitLockCreateFailed = 21
    FirstCallLockFailed = 23
    TableLockLookup = 24
    TableUnlockLookup = 25
    TableNameMissing = 26
    TableLockRegister = 27
    TableUnlockRegister = 28
    TableFull = 29
    TableLockRelease = 30
    TableUnlockRelease = 31
    TableReleaseMissing = 32
    TerminalStateMismatch = 33
    NumberMissing = 34
    DirectoryLoadFailed = 35
    AlreadyRegistered = 36
    HostClockNotSynchronised = 37
    AdapterIdFailed = 62
    AdapterDialFailed = 63
    AdapterHangUpFailed = 64
    AdapterLineStatusFailed = 65
    NoAdapterConnected = 66
    DialNameUnknown = 67
    AdapterLineBusy = 68
    TerminalNotConfirmed = 69


MEANINGS: Dict[int, str] = {
    0: "success",
    1: "internal error (invalid return code, lock release, unknown call)",
    2: "the library has been released by KanvelPurge in this process",
    3: "the sockets layer failed to start",
    4: "releasing the sockets layer failed",
    5: "the host name or address did not resolve",
    6: "no address for the terminal, or no socket could be created",
    7: "no connection within the timeout",
    10: "the host file to download cannot be opened or is empty",
    11: "the host file cannot be opened for the transfer",
    13: "the host file is larger than the terminal's free space",
    14: "closing the connection failed, or the upload's host file cannot be created",
    15: "fewer bytes written to the upload's host file than a block held",
    16: "the exchange with the terminal failed",
    17: "setting TCP_NODELAY failed, or an output host file cannot be created",
    18: "an output host file was not fully written, or a memory page pair is no number",
    19: "answer status and end-of-data mark disagree",
    21: "creating the connection-table lock failed at the first call",
    23: "the first-call lock could not be created or acquired",
    24: "connection-table lock not acquired while looking up",
    25: "releasing the connection-table lock failed after a lookup",
    26: "terminal name not in the connection table",
    27: "connection-table lock not acquired while registering",
    28: "releasing the connection-table lock failed after registering",
    29: "connection table full (512 open connections)",
    30: "connection-table lock not acquired while releasing",
    31: "releasing the connection-table lock failed after removing an entry",
    32: "terminal name not in the connection table when releasing",
    33: "the call does not fit the terminal's connection state",
    34: "a number expected in an answer is missing, or a clock field is out of range",
    35: "terminal.ini exists but could not be loaded",
    36: "terminal name already registered in the connection table",
    37: "host clock not synchronised",
    62: "the adapter's identification command failed",
    63: "the adapter's dial command failed",
    64: "the adapter's hang-up command failed",
    65: "the adapter's line status command failed",
    66: "no ISDN adapter connected the terminal",
    67: "terminal or adapter name not in the terminal directory",
    68: "the adapter's line is not free",
    69: "the terminal did not confirm after dialling",
}
