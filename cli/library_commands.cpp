// The subcommands of the library itself, which reach no terminal: its version, its
// exported calls, the trace of a log and the log as a report.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/tools.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/log_views.h"
#include "kanvel.h"

namespace kanvel::cli {

namespace {

// The report goes straight to standard output, with no file in between; standard
// output that is the log file itself is refused, as an output file would be.
int ReportToStdout(const char* terminal, const char* from, const char* to, const char* function,
                   const char* outcome) {
    std::string log_path;
    tools::Descriptor log_fd(tools::OpenLogForReport(log_path));
    if (!log_fd) return 1;
    if (tools::SameFile(OutFd(), log_path.c_str())) {
        std::fprintf(stderr, "kanvel: standard output is the log file itself\n");
        return 1;
    }
    return tools::WriteLogReport(log_fd.Get(), log_path,
                                 {terminal, from, to, function, outcome, /*printable=*/true},
                                 OutFd(), "(Standardausgabe)");
}

// The report of the backup and then of the log under one header: the library writes
// the header and the backup's rows, the log's rows follow in the library's row format.
int ReportWithBackupToStdout(const tools::ReportFilters& filters) {
    const std::string log_path = tools::LogPath();
    const std::string backup = tools::LogBackupPath(log_path);
    if (backup.empty() || !tools::FileExists(backup.c_str())) {
        std::fprintf(stderr, "kanvel: there is no backup log %s\n",
                     backup.empty() ? "(none)" : backup.c_str());
        return ReportToStdout(filters.terminal, filters.from, filters.to, filters.function,
                              filters.outcome);
    }
    for (const std::string& path : {log_path, backup}) {
        if (tools::SameFile(OutFd(), path.c_str())) {
            std::fprintf(stderr, "kanvel: standard output is the log file %s itself\n",
                         path.c_str());
            return 1;
        }
    }
    // Both are opened first, so that neither is waited on (a FIFO is refused) and a
    // log that cannot be read is found before any row goes out.
    std::string error;
    tools::Descriptor backup_fd = tools::OpenToRead(backup, error);
    if (!backup_fd) {
        std::fprintf(stderr, "kanvel: cannot read the backup log %s\n", error.c_str());
        return 1;
    }
    tools::Descriptor log_fd = tools::OpenToRead(log_path, error);
    if (!log_fd) {
        std::fprintf(stderr, "kanvel: cannot read the log %s\n", error.c_str());
        return 1;
    }
    int result =
        tools::WriteLogReport(backup_fd.Get(), backup, filters, OutFd(), "(Standardausgabe)");
    backup_fd.Reset();
    if (result != 0) return result;
    // The log's rows as the report reads them: lines of up to 1999 characters, in
    // fixed memory.
    auto reader = std::make_unique<tools::LogReader>(log_fd.Get());
    char line[tools::LogReader::kLineSize], row[256];
    while (reader->ReadLine(line)) {
        if (tools::FormatReportRow(line, filters, row, sizeof row) && std::fputs(row, Out()) < 0)
            return 1;
    }
    if (reader->Failed() || std::fflush(Out()) != 0) return 1;
    return 0;
}

// ---- Why a report is empty -------------------------------------------------------

// What a log holds, for telling why its report has no rows.
struct LogHolds {
    bool call_record = false;
    int highest_level = -1;  // the highest log level its initialisation records name
};

// Reads a log up to its first call record.
void ReadWhatLogHolds(const std::string& path, LogHolds& holds) {
    std::string error;
    tools::Descriptor fd = tools::OpenToRead(path, error);
    if (!fd) return;
    auto reader = std::make_unique<tools::LogReader>(fd.Get());
    char line[tools::LogReader::kLineSize], row[256];
    const tools::ReportFilters all{nullptr, nullptr, nullptr, nullptr, nullptr};
    while (!holds.call_record && reader->ReadLine(line)) {
        if (const std::optional<int> level = tools::InitialisationLevel(line))
            holds.highest_level = std::max(holds.highest_level, *level);
        holds.call_record = tools::FormatReportRow(line, all, row, sizeof row);
    }
}

std::string DebugLevelHere() {
    const char* value = std::getenv("DEBUG_LEVEL");
    return value == nullptr ? std::string("here DEBUG_LEVEL is unset")
                            : "here DEBUG_LEVEL=\"" + std::string(value) + "\"";
}

// After a report: when the log holds no call record at all, says why on stderr and
// how call records are turned on. `result` is the report's.
void ExplainEmptyLog(int result, bool with_backup) {
    const std::string log_path = tools::LogPath();
    std::string error;
    if (log_path.empty()) {
        std::fprintf(stderr,
                     "kanvel: there is no log: DEBUG_FILE is set but empty, which turns it off\n");
        return;
    }
    if (!tools::OpenToRead(log_path, error)) {
        std::fprintf(stderr,
                     "kanvel: there is no log file to report: %s; the library writes its log to "
                     "DEBUG_FILE (default kanvel.log), with a record of every call when "
                     "DEBUG_LEVEL=0\n",
                     error.c_str());
        return;
    }
    if (result != 0) return;  // the log is there: what failed was the output
    LogHolds holds;
    if (with_backup) ReadWhatLogHolds(tools::LogBackupPath(log_path), holds);
    ReadWhatLogHolds(log_path, holds);
    if (holds.call_record) return;
    if (holds.highest_level >= tools::kLevelCall)
        std::fprintf(stderr,
                     "kanvel: %s holds no call records: they were on (log level %d), but no call "
                     "has been recorded yet\n",
                     log_path.c_str(), holds.highest_level);
    else
        std::fprintf(stderr,
                     "kanvel: %s holds no call records: they were off (log level %d) in every "
                     "program that wrote it; DEBUG_LEVEL=0 in a program's environment records "
                     "every call it makes (2 adds traces and hex dumps), %s\n",
                     log_path.c_str(), holds.highest_level, DebugLevelHere().c_str());
}

void AddLibraryInformation(CLI::App& app, Invocation& run) {
    auto* libver = app.add_subcommand("lib-version", "show the library's version");
    libver->callback([&run] {
        run.on_terminal = false;
        run.library_prints = true;
        run.action = [] {
            KanvelVersion();
            return 0;
        };
    });

    auto* exports = app.add_subcommand("exports", "list the library's exported calls and ordinals");
    exports->callback([&run] {
        run.on_terminal = false;
        run.action = [] {
            for (const auto& e : tools::ExportedCalls())
                std::fprintf(Out(), "%2d  %.*s\n", e.ordinal, static_cast<int>(e.name.size()),
                             e.name.data());
            return 0;
        };
    });
}

// The exit status of `log` when the report's header line could not be written (the
// report's -1): above the parser's usage codes (100 to 114, 127), below 128.
constexpr int kExitReportHeaderNotWritten = 123;

// What the trace and log subcommands parse.
struct LogOptions {
    std::vector<std::string> trace_logs;
    bool trace_backup = false;
    std::string terminal, from, to, function, output;
    bool ok_only = false, errors_only = false, with_backup = false;
    bool summary = false, csv = false, json = false;
    std::string page;
};

void AddTrace(CLI::App& app, Invocation& run, const std::shared_ptr<LogOptions>& o) {
    auto* trace_log =
        app.add_subcommand("trace", "decode the records of a log written at DEBUG_LEVEL 2");
    trace_log->add_option("log", o->trace_logs,
                          "log files in order, a backup before its log (default: DEBUG_FILE "
                          "or kanvel.log)");
    trace_log->add_flag("--hex", run.hex, "the bytes of every record as well");
    trace_log->add_flag("--backup", o->trace_backup,
                        "begin with the backup of the (first) log, when there is one");
    trace_log->callback([&run, o] {
        run.on_terminal = false;
        run.action = [&run, o] {
            std::vector<std::string>& logs = o->trace_logs;
            if (logs.empty()) {
                const char* configured = std::getenv("DEBUG_FILE");
                logs.push_back(configured != nullptr && *configured != '\0' ? configured
                                                                            : "kanvel.log");
            }
            const std::string backup = tools::LogBackupPath(logs.front());
            if (o->trace_backup && !backup.empty() && tools::FileExists(backup.c_str()))
                logs.insert(logs.begin(), backup);
            Tracer tracer(Out(), run.hex);
            std::string error;
            if (!TraceLog(logs, tracer, error)) {
                std::fprintf(stderr, "kanvel: cannot read the log %s\n", error.c_str());
                return 1;
            }
            return 0;
        };
    });
}

void AddLog(CLI::App& app, Invocation& run, const std::shared_ptr<LogOptions>& o) {
    auto* log = app.add_subcommand("log", "print the call records of the log as a table");
    log->add_option("--terminal", o->terminal, "only this terminal (any case)");
    log->add_option("--from", o->from,
                    "only records at or after this time (YYYYMMDDhhmmss, or a prefix)")
        ->type_name("TIMESTAMP")
        ->check(Check(CheckReportTime));
    log->add_option("--to", o->to,
                    "only records up to this time; a prefix compares as the start of its period, "
                    "so give YYYYMMDD235959 to include a day")
        ->type_name("TIMESTAMP")
        ->check(Check(CheckReportTime));
    log->add_option("--function", o->function, "only this call, e.g. APDNLOAD (any case)");
    auto* ok_flag = log->add_flag("--ok", o->ok_only, "only successful calls");
    log->add_flag("--errors", o->errors_only, "only failed calls")->excludes(ok_flag);
    auto* output_option = log->add_option("-o,--output", o->output,
                                          "write the report to this file instead of stdout");
    log->add_flag(
           "--backup", o->with_backup,
           "begin with the backup log (kanve_.log beside kanvel.log), which holds the older records")
        ->excludes(output_option);
    // The log at a glance (cli/log_views.h), with the same filters.
    auto* summary_flag =
        log->add_flag("--summary", o->summary,
                      "per terminal: calls, failures by code, the last success and failure");
    auto* csv_flag = log->add_flag("--csv", o->csv, "every call record as a CSV row");
    auto* json_flag = log->add_flag("--json", o->json, "every call record as a JSON object");
    auto* page_option =
        log->add_option("--html", o->page,
                        "write one self-contained HTML page: the terminals, their failures per "
                        "hour and per code")
            ->type_name("FILE")
            ->check(CLI::Validator(
                [](std::string& path) { return path.empty() ? std::string("an empty path") : ""; },
                "FILE"));
    const std::vector<CLI::Option*> views{summary_flag, csv_flag, json_flag, page_option};
    for (size_t i = 0; i < views.size(); ++i) {
        views[i]->excludes(output_option);
        for (size_t j = i + 1; j < views.size(); ++j) views[i]->excludes(views[j]);
    }
    log->callback([&run, o] {
        run.on_terminal = false;
        run.action = [o] {
            const char* outcome = o->ok_only ? "*OK" : o->errors_only ? "*ERR" : "";
            if (o->summary || o->csv || o->json || !o->page.empty()) {
                LogViewRequest view;
                view.view = o->summary ? LogView::Summary
                            : o->csv   ? LogView::Csv
                            : o->json  ? LogView::Json
                                       : LogView::Page;
                view.terminal = o->terminal;
                view.from = o->from;
                view.to = o->to;
                view.function = o->function;
                view.outcome = outcome;
                view.with_backup = o->with_backup;
                view.page_path = o->page;
                return RunLogView(view);
            }
            int result;
            if (o->with_backup)
                result = ReportWithBackupToStdout({o->terminal.c_str(), o->from.c_str(),
                                                   o->to.c_str(), o->function.c_str(), outcome,
                                                   /*printable=*/true});
            else if (o->output.empty())
                result = ReportToStdout(o->terminal.c_str(), o->from.c_str(), o->to.c_str(),
                                        o->function.c_str(), outcome);
            else
                result = KanvelDisplayLog(o->terminal.c_str(), o->output.c_str(), o->from.c_str(),
                                          o->to.c_str(), o->function.c_str(), 0, 0, outcome);
            if (result == 1)
                std::fprintf(stderr,
                             "kanvel: 1: the log or the output file could not be opened, "
                             "read or written (or the output is the log itself)\n");
            if (result == 0 || result == 1) ExplainEmptyLog(result, o->with_backup);
            else if (result != 0)
                std::fprintf(stderr, "kanvel: %d: the report's header line could not be written\n",
                             result);
            return result == 0 ? 0 : (result == 1 ? 1 : kExitReportHeaderNotWritten);
        };
    });
}

}  // namespace

void AddLibraryCommands(CLI::App& app, Invocation& run) {
    AddLibraryInformation(app, run);
    auto options = std::make_shared<LogOptions>();
    AddTrace(app, run, options);
    AddLog(app, run, options);
}

}  // namespace kanvel::cli
