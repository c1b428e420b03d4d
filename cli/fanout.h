// One subcommand on a set of terminals: a list (T1,T2,T3), every terminal of
// terminal.ini (--all) or those a pattern matches (--match). Each terminal runs the
// subcommand's one-shot call on a connection and a thread of its own, --parallel of
// them at once; a console shows them while they run, a summary names each outcome.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace kanvel::cli {

// The exit statuses of a set (a single terminal exits with its return code).
inline constexpr int kExitSomeFailed = 120;   // a terminal did not end with 00
inline constexpr int kExitInterrupted = 121;  // Ctrl-C: terminals were left unstarted
inline constexpr int kExitNoTerminals = 122;  // the set names no terminal

// Whether the terminal argument of the parsed subcommand names a set.
bool NamesASet(const Invocation& run);

// Runs the subcommand on every terminal of the set and prints the summary; the exit
// status. Usage errors of the set (a host file written without {terminal} in its
// name, ...) are found before any terminal is called.
int RunOnSet(Invocation& run);

// Whether a shell-style pattern matches a name, without regard to case: * any
// characters, ? one, [abc] [a-z] one of them, [!abc] one that is none of them.
bool MatchesPattern(std::string_view pattern, std::string_view name);

// The host file of one terminal of a set: every {terminal} in `pattern` replaced by
// its name.
std::string ForTerminal(const std::string& pattern, const std::string& terminal);

}  // namespace kanvel::cli
