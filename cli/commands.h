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

// What one run of the command parsed, and the action its subcommand runs.
struct Invocation {
    bool trace = false;  // --trace: every record on stderr, decoded
    bool hex = false;    // with it (or with the trace subcommand): the bytes as well
    std::string terminal;
    SessionFacts facts;
    std::function<int()> action;
    // A call on a terminal: the transport is watched and a failure explained.
    bool on_terminal = true;
    // The library's own print is the output (lib-version): standard output stays.
    bool library_prints = false;
};

// The groups, in the order their subcommands are listed.
void AddFileCommands(CLI::App& app, Invocation& run);      // transfers, the file store
void AddClockCommands(CLI::App& app, Invocation& run);     // clock set, get, sync
void AddTerminalCommands(CLI::App& app, Invocation& run);  // identification, program
void AddLibraryCommands(CLI::App& app, Invocation& run);   // version, exports, trace, log

// ---- Shared by the groups ------------------------------------------------------

// A validator for the parser from one of the checks in cli/args.h.
CLI::Validator Check(std::string (*check)(const std::string&));
// Makes `action` what the command runs when `sub` is the subcommand parsed.
void SetAction(CLI::App* sub, Invocation& run, std::function<int()> action);
// The required terminal argument, into run.terminal.
void AddTerminalArgument(CLI::App* sub, Invocation& run);
void AddJsonFlag(CLI::App* sub, bool& json);
// One line on the command's standard output.
void Say(const std::string& text);

// A fixed-width field: the text cut or filled with `fill` to `width`, plus a zero byte
// so that it also reads as a C string.
std::string Field(const std::string& text, size_t width, char fill);
// A field a terminal filled, up to its first zero byte, shown printable and without
// trailing blanks.
std::string FieldShown(const char* data, size_t width);

}  // namespace kanvel::cli
