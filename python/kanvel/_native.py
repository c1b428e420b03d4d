"""Finding and loading the shared library, and the fixed-width fields it reads."""

from __future__ import annotations

import ctypes
import os
import re
import threading
from typing import Dict, List, Optional, Sequence, Tuple

from . import _location

_c = ctypes
_IN = _c.c_char_p          # a field the library reads
_OUT = _c.c_char_p         # a buffer the library writes (a ctypes string buffer)
_U32P = _c.POINTER(_c.c_uint32)

# The calls this package makes, with their parameter types. Every AP... operation
# ends with its 2-byte return-code field.
_PROTOTYPES: Dict[str, Tuple[Sequence[type], type]] = {
    "APALC00B": ((_IN, _IN, _OUT), _c.c_int),
    "APDLC00B": ((_IN, _IN, _OUT), _c.c_int),
    "APDNLOAD": ((_IN, _IN, _IN, _IN, _OUT), _c.c_int),
    "APUPLOAD": ((_IN, _IN, _IN, _IN, _OUT), _c.c_int),
    "APDIR00B": ((_IN, _IN, _OUT), _c.c_int),
    "APQRYFIL": ((_IN, _IN, _U32P, _U32P, _OUT), _c.c_int),
    "APDEL00B": ((_IN, _IN, _OUT), _c.c_int),
    "APRTVCLK": ((_IN, _OUT, _OUT, _OUT, _OUT), _c.c_int),
    "APSCL00B": ((_IN, _IN, _IN, _OUT), _c.c_int),
    "APRST00B": ((_IN, _OUT, _OUT), _c.c_int),
    "APTYP00B": ((_IN, _OUT, _OUT), _c.c_int),
    "APDMTVER": ((_IN, _OUT, _c.c_int32, _OUT), _c.c_int),
    "APSTR00B": ((_IN, _OUT), _c.c_int),
    "APCNL00B": ((_IN, _OUT), _c.c_int),
    "APDNP00B": ((_IN, _IN, _IN, _IN, _OUT), _c.c_int),
    "APSYSDNL": ((_IN, _IN, _OUT), _c.c_int),
    "APFMT00B": ((_IN, _OUT, _OUT), _c.c_int),
    "APRDRTYP": ((_IN, _IN, _OUT), _c.c_int),
    "APDSPPGE": ((_IN, _IN, _IN, _IN, _OUT), _c.c_int),
    "APSYNHST": ((_IN, _c.c_int32, _OUT), _c.c_int),
    "APSYSINI": ((_IN, _OUT), _c.c_int),
    "APEVT00B": ((_IN, _OUT, _OUT, _OUT), _c.c_int),
    "APEVT01B": ((_IN, _IN, _IN, _IN, _OUT), _c.c_int),
    "APSTS00B": ((_IN, _IN, _IN, _OUT, _OUT), _c.c_int),
    "KanvelQueryTyp": ((_IN, _OUT), _c.c_int),
    "KanvelQueryVersion": ((_OUT, _c.c_int), _c.c_char_p),
    "KanvelPurge": ((), _c.c_int),
    "KanvelDisplayLog": ((_IN, _IN, _IN, _IN, _IN, _c.c_int, _c.c_int, _IN), _c.c_int),
    "KanvelQueryLastError": ((_OUT, _c.c_int), _c.c_int),
    "KanvelFillLastError": ((_OUT, _OUT), _c.c_int),
    "KanvelDescribeCode": ((_c.c_int, _OUT, _c.c_int, _OUT, _c.c_int), _c.c_int),
}

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None
_library_path = ""


def candidates() -> List[str]:
    """Where the library is looked for, in order.

    KANVEL_LIBRARY, when set, is the only place. Otherwise the library beside this
    package (in its own folder, or in the library folder of the tree it was
    installed into), then the system's loader by name.
    """
    explicit = os.environ.get("KANVEL_LIBRARY", "")
    if explicit:
        return [explicit]
    here = os.path.dirname(os.path.abspath(__file__))
    beside = [os.path.join(here, _location.LIBRARY_FILE)]
    if _location.LIBRARY_BESIDE:
        beside.append(os.path.normpath(os.path.join(here, _location.LIBRARY_BESIDE)))
    return [path for path in beside if os.path.isfile(path)] + [_location.LIBRARY_FILE]


def library() -> ctypes.CDLL:
    """The loaded library, loaded on first use."""
    global _library, _library_path
    with _lock:
        if _library is not None:
            return _library
        errors = []
        for path in candidates():
            try:
                loaded = ctypes.CDLL(path)
            except OSError as error:
                errors.append(f"{path}: {error}")
                continue
            for name, (argtypes, restype) in _PROTOTYPES.items():
                function = getattr(loaded, name)
                function.argtypes = list(argtypes)
                function.restype = restype
            _library, _library_path = loaded, path
            return loaded
        raise OSError(
            "the KANVEL library could not be loaded (" + "; ".join(errors) +
            "); set KANVEL_LIBRARY to the path of " + _location.LIBRARY_FILE)


def last_error(code: int) -> str:
    """The library's explanation of the calling thread's last failure, read right after
    the failing call on the same thread; "" when that failure is not one of ``code``."""
    text = _c.create_string_buffer(1024)
    if library().KanvelQueryLastError(text, len(text)) != code:
        return ""
    return os.fsdecode(text.value)


def library_path() -> str:
    """The path (or, when the system's loader found it, the name) the library was
    loaded from."""
    library()
    return _library_path


# ---- fields ---------------------------------------------------------------------

TERMINAL_WIDTH = 10          # a name; a dotted IPv4 address may take 15
ADDRESS_WIDTH = 15
FILE_WIDTH = 8
PATH_LIMIT = 259             # host paths the library copies into fixed buffers

# The library reads a name past its 10th character only while it could still be a
# dotted address: digits and dots.
_ADDRESS = re.compile(r"[0-9.]+")


def text_field(value: str, what: str) -> bytes:
    """A name or code as the library reads it: ASCII, without blanks or control
    characters."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str, not {type(value).__name__}")
    if not value:
        raise ValueError(f"{what} is empty")
    try:
        raw = value.encode("ascii")
    except UnicodeEncodeError:
        raise ValueError(f"{what} {value!r} holds characters outside ASCII") from None
    if any(byte <= 0x20 or byte == 0x7F for byte in raw):
        # A blank or a zero byte would end the field early.
        raise ValueError(f"{what} {value!r} holds a blank or a control character")
    return raw


def terminal_field(name: str) -> bytes:
    """A terminal name blank-padded to its field; refused when the library would
    cut it (and so talk to another terminal)."""
    raw = text_field(name, "terminal name")
    width = ADDRESS_WIDTH if _ADDRESS.fullmatch(name) else TERMINAL_WIDTH
    if len(raw) > width:
        raise ValueError(f"terminal name {name!r} is longer than {width} characters")
    return raw.ljust(width)


def file_field(name: str) -> bytes:
    """A terminal file name blank-padded to 8 characters, the way the terminal
    stores and compares it."""
    raw = text_field(name, "terminal file name")
    if len(raw) > FILE_WIDTH:
        raise ValueError(f"terminal file name {name!r} is longer than {FILE_WIDTH} characters")
    return raw.ljust(FILE_WIDTH)


def program_field(program: str) -> bytes:
    """A program file of the current directory: the library takes its name, at
    most 8 characters, as the program's name in the terminal."""
    raw = text_field(program, "program")
    if b"/" in raw or len(raw) > FILE_WIDTH:
        raise ValueError(f"program {program!r} is not a file name of at most {FILE_WIDTH} "
                         "characters in the current directory")
    return raw


def path_field(path: "os.PathLike[str] | str | bytes", *, blank_ends: bool = False) -> bytes:
    """A host path as a zero-terminated text. Where the library reads the path only
    up to its first blank (``blank_ends``), a blank is refused."""
    raw = os.fsencode(path)
    if not raw:
        raise ValueError("host path is empty")
    if b"\0" in raw:
        raise ValueError(f"host path {path!r} holds a zero byte")
    if len(raw) > PATH_LIMIT:
        raise ValueError(f"host path {path!r} is longer than {PATH_LIMIT} bytes")
    if blank_ends and b" " in raw:
        raise ValueError(f"host path {path!r} holds a blank, where the library would end it")
    return raw


def filter_field(value: Optional[str], what: str = "filter") -> Optional[bytes]:
    """An optional text filter of the report; None and "" do not filter."""
    if value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(f"{what} must be a str or None, not {type(value).__name__}")
    if value == "":
        return None
    return value.encode("ascii")
