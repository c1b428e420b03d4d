// The command's console: its own standard output, kept apart from what the library
// prints, and whether standard error is a terminal. These have no meaning for the
// library, so they are the command's own; their system calls go through the door.
#pragma once
#include <cstdio>

namespace kanvel::cli {

// The command's standard output, as a stream and as a descriptor.
std::FILE* Out();
int OutFd();

// The library prints on descriptor 1 when it cannot write its log (through printf).
// This gives the command a copy of the descriptor and points descriptor 1 at standard
// error, so that what the library prints never mixes into the command's output (a
// JSON object, a listing). Without a standard output nothing changes.
void KeepStandardOutput();

// Whether standard error is a terminal (for the progress bar).
bool StderrIsTerminal();

}  // namespace kanvel::cli
