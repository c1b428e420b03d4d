// The command's console: its own standard output, kept apart from what the library
// prints, and whether standard error is a terminal. These have no meaning for the
// library, so they are the command's own; their system calls go through the door.
#pragma once
#include <cstdio>
#include <string>

namespace kanvel::cli {

// The command's standard output, as a stream and as a descriptor.
std::FILE* Out();
int OutFd();
// Standard error as a subcommand writes its warnings there.
std::FILE* Err();
// The streams a thread's Out() and Err() give while it runs one terminal of a set,
// whose output is shown with the set's summary; nullptr gives the command's own back.
void SetThreadStreams(std::FILE* out, std::FILE* err);

// The library prints on descriptor 1 when it cannot write its log (through printf).
// This gives the command a copy of the descriptor and points descriptor 1 at standard
// error, so that what the library prints never mixes into the command's output (a
// JSON object, a listing). Without a standard output nothing changes.
void KeepStandardOutput();

// Whether standard error is a terminal (for the progress bar).
bool StderrIsTerminal();

// While a connect to `terminal` is refused and tried again, says once on stderr what
// it waits for and until when. Shown on a terminal only; nothing in pipes.
void ShowConnectWaits(const std::string& terminal);
void StopShowingConnectWaits();

// The library's messages of a log it cannot write come once per record; each kind is
// shown once on stderr, and EndLogMessages says how many more there were.
void ShowLogMessagesOnce();
void EndLogMessages();

}  // namespace kanvel::cli
