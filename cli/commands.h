// The subcommands of the kanvel command, registered group by group, and what the
// groups share: the terminal argument and the answers the transport showed.
#pragma once
#include <CLI/CLI.hpp>

#include <cstddef>
#include <functional>
#include <string>

#include "cli/messages.h"
#include "cli/trace.h"

namespace kanvel::cli {

// One call of a subcommand on one terminal: the terminal, the call's context for the
// failure line and the facts the transport showed. A run on a set of terminals makes
// one for each.
struct Call {
    std::string terminal;
    SessionFacts facts;
    // One terminal of a set: no progress bar of its own, and the warnings that hold
    // for the whole set are given once, by the set.
    bool in_set = false;
    // The host file of this call when it is not the one named: a download's private
    // copy, an upload's file named for the terminal.
    std::string host_file;
    const std::string& HostFile(const std::string& named) const {
        return host_file.empty() ? named : host_file;
    }
};
using TerminalAction = std::function<int(Call& call)>;

// What a subcommand does with a host file, which a set of terminals must know: a
// file sent is copied once so that every terminal gets the same bytes, a file written
// gets one name for each terminal.
enum class HostFileUse { None, Sends, Writes };
struct HostFileNeeds {
    HostFileUse use = HostFileUse::None;
    const std::string* path = nullptr;  // the host file as given
    // The library reads the path as a field (up to a blank, at most 259 characters).
    bool field = false;
    // Said of a file sent, once for a whole set (the single call says it itself).
    void (*warn)(const std::string& path) = nullptr;
};

// A set of terminals in a terminal's place: a list (T1,T2,T3), --all or --match.
struct TerminalSetArgs {
    bool all = false;
    std::string match;
};

// The terminals of a set that run at once unless --parallel says otherwise.
inline constexpr int kDefaultParallel = 16;

// What one run of the command parsed, and the action its subcommand runs. A
// subcommand on a terminal runs its call on the Invocation itself.
struct Invocation : Call {
    bool trace = false;  // --trace: every record on stderr, decoded
    bool hex = false;    // with it (or with the trace subcommand): the bytes as well
    std::function<int()> action;
    // A call on a terminal: the transport is watched and a failure explained.
    bool on_terminal = true;
    // The library's own print is the output (lib-version): standard output stays.
    bool library_prints = false;
    // The subcommand's call, for each terminal of a set.
    TerminalAction terminal_action;
    HostFileNeeds host_file_needs;
    TerminalSetArgs set;
    int parallel = kDefaultParallel;  // --parallel: terminals of a set at once
    bool json_summary = false;        // --json before the subcommand: the set's summary as JSON
};

// The groups, in the order their subcommands are listed.
void AddFileCommands(CLI::App& app, Invocation& run);      // transfers, the file store
void AddClockCommands(CLI::App& app, Invocation& run);     // clock set, get, sync
void AddTerminalCommands(CLI::App& app, Invocation& run);  // identification, program
void AddLibraryCommands(CLI::App& app, Invocation& run);   // version, exports, trace, log

// ---- Shared by the groups ------------------------------------------------------

// A validator for the parser from one of the checks in cli/args.h.
CLI::Validator Check(std::string (*check)(const std::string&));
// Makes `action` what the command runs when `sub` is the subcommand parsed: on the
// terminal given, or on each terminal of a set.
void SetAction(CLI::App* sub, Invocation& run, TerminalAction action, HostFileNeeds needs = {});
// The required terminal argument, into run.terminal: a name, or a set of terminals
// (a list T1,T2; --all; --match PATTERN in its place).
void AddTerminalArgument(CLI::App* sub, Invocation& run);
void AddJsonFlag(CLI::App* sub, bool& json);
// Whether the subcommand parsed was given its own --json.
bool SubcommandJson();
// One line on the command's standard output.
void Say(const std::string& text);

// A fixed-width field: the text cut or filled with `fill` to `width`, plus a zero byte
// so that it also reads as a C string.
std::string Field(const std::string& text, size_t width, char fill);
// A field a terminal filled, up to its first zero byte, shown printable and without
// trailing blanks.
std::string FieldShown(const char* data, size_t width);

}  // namespace kanvel::cli
