// The kanvel command: one subcommand per one-shot call, the log report, the trace of
// a log and the list of exported calls. The exit status is the call's return code;
// usage errors exit with 100 or more.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/fanout.h"
#include "cli/messages.h"
#include "cli/trace.h"
#include "cli/usage.h"
#include "kanvel.h"
#include "kanvel_codes.h"

namespace {

using namespace kanvel::cli;

constexpr int kUsageNoSubcommand = 106;  // as the parser's "required" errors
constexpr int kUsageInvalid = 105;       // as the parser's validation errors

// Runs the action of a subcommand that calls a terminal: the transport watched (and
// traced with --trace), the failure explained on stderr as the library explains it.
int RunOnTerminal(Invocation& run) {
    Tracer tracer(stderr, run.hex);
    WatchTransport(&run.facts, run.trace ? &tracer : nullptr);
    ShowConnectWaits(run.terminal);
    int code = run.action();
    StopShowingConnectWaits();
    StopWatchingTransport();
    std::fflush(Out());
    std::string line = ExplainFailure(code);
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Operate shop-floor data-collection terminals. The exit status is the "
        "call's return code (0 success); a non-zero code is explained on stderr.",
        "kanvel"};
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.failure_message(UsageMessage);
    char library_version[64];
    KanvelQueryVersion(library_version, sizeof library_version);
    app.set_version_flag("--version", std::string("kanvel ") + KANVEL_VERSION_STRING + " (library" +
                                          library_version + ")");
    app.footer(
        "Terminals are named in terminal.ini (found through TERMINI) or given by host name "
        "or address.\nEnvironment: KANVEL_PORT, KANVEL_TIMEOUT, TERMINI, DEBUG_LEVEL, "
        "DEBUG_FILE, DEBUG_SIZE, DEBUG_TCPCOM.\nUsage errors exit with 100 or more.");

    Invocation run;
    std::string timeout;
    app.add_flag("--trace", run.trace, "print every record sent and received on stderr, decoded");
    app.add_flag("--hex", run.hex, "with --trace: the bytes of every record as well");
    app.add_option("--timeout", timeout,
                   "seconds for connecting and for every answer (KANVEL_TIMEOUT)")
        ->type_name("SECONDS")
        ->check(Check(CheckTimeout));
    app.add_option("--parallel", run.parallel,
                   "with a set of terminals: how many run at once (default " +
                       std::to_string(kDefaultParallel) + ")")
        ->type_name("N")
        ->check(Check(CheckParallel));
    app.add_flag("--json", run.json_summary,
                 "with a set of terminals: the summary as one JSON object per terminal");

    AddFileCommands(app, run);
    AddClockCommands(app, run);
    AddTerminalCommands(app, run);
    AddLibraryCommands(app, run);

    RememberArguments(argc, argv);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (!run.action) {
        if (app.get_subcommands().empty()) {
            std::fprintf(stderr, "kanvel: a subcommand is required (kanvel --help lists them)\n");
            return kUsageNoSubcommand;
        }
        return 0;
    }
    const bool on_set = run.on_terminal && NamesASet(run);
    if (run.json_summary && !on_set) {
        std::fprintf(stderr,
                     "kanvel: --json before the subcommand is for a set of terminals (T1,T2, "
                     "--all or --match); a subcommand that prints JSON takes its own --json\n");
        return kUsageInvalid;
    }
    // The library reads KANVEL_TIMEOUT at the first connect of the process.
    if (!timeout.empty()) ::setenv("KANVEL_TIMEOUT", timeout.c_str(), 1);
    // lib-version has the library print its version: that output is the command's.
    if (!run.library_prints) KeepStandardOutput();
    ShowLogMessagesOnce();
    const int code = on_set ? RunOnSet(run) : run.on_terminal ? RunOnTerminal(run) : run.action();
    EndLogMessages();
    return code;
}
