"""Where the package finds the library. The build tree and cmake --install put a
copy of this file beside the package that names the library of their own tree;
this one, for the package installed on its own (pip), leaves the library to
KANVEL_LIBRARY and the system's loader."""

LIBRARY_FILE = "libkanvel.so.2"
LIBRARY_BESIDE = ""
