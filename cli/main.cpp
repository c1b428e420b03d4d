// The kanvel command: one subcommand per one-shot call, the log report, the trace of
// a log and the list of exported calls. The exit status is the call's return code;
// usage errors exit with 100 or more.
#include <CLI/CLI.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/tools.h"
#include "cli/args.h"
#include "cli/console.h"
#include "cli/messages.h"
#include "cli/trace.h"
#include "kanvel.h"
#include "kanvel_codes.h"

namespace {

using namespace kanvel::cli;
namespace tools = kanvel::tools;

constexpr int kUsageNoSubcommand = 106;  // as the parser's "required" errors

// ---- Progress bar -------------------------------------------------------------

struct Progress {
    bool drawn = false;
};

void DrawProgress(long done, long total, void* context) {
    auto* progress = static_cast<Progress*>(context);
    progress->drawn = true;
    if (total > 0) {
        long percent = done >= total ? 100 : done * 100 / total;
        constexpr int kWidth = 40;
        int filled = static_cast<int>(percent * kWidth / 100);
        std::fprintf(stderr, "\r[%.*s%*s] %3ld%% %ld/%ld bytes", filled,
                     "########################################", kWidth - filled, "", percent, done,
                     total);
    } else {
        std::fprintf(stderr, "\r%ld bytes", done);
    }
    std::fflush(stderr);
}

// Runs a transfer with a progress bar on stderr when stderr is a terminal and no
// trace is printed there.
int WithProgress(bool tracing, const std::function<int()>& transfer) {
    Progress progress;
    bool show = !tracing && StderrIsTerminal();
    if (show) tools::SetTransferProgress(DrawProgress, &progress);
    int code = transfer();
    if (show) {
        tools::SetTransferProgress(nullptr, nullptr);
        if (progress.drawn) std::fputc('\n', stderr);
    }
    return code;
}

// ---- Fields ---------------------------------------------------------------------

// A fixed-width field: the text cut or filled with `fill` to `width`, plus a zero byte
// so that it also reads as a C string.
std::string Field(const std::string& text, size_t width, char fill) {
    std::string field = text.substr(0, width);
    field.resize(width, fill);
    return field;
}

// A field a terminal filled, up to its first zero byte, shown printable and without
// trailing blanks.
std::string FieldShown(const char* data, size_t width) {
    std::string text = Printable(std::string_view(data, strnlen(data, width)));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// YYMMDDHHMMSS, years below 80 in the 2000s.
std::string ClockText(const char* t) {
    int yy = (t[0] - '0') * 10 + (t[1] - '0');
    int year = yy < 80 ? 2000 + yy : 1900 + yy;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%.2s-%.2s %.2s:%.2s:%.2s", year, t + 2, t + 4, t + 6,
                  t + 8, t + 10);
    return text;
}

// The terminal's YYMMDDHHMMSS as a time when it is one: twelve digits naming a date
// and a time of day that exist. Anything else is no time, and is never shown as one.
std::optional<std::string> TerminalTime(std::string_view text) {
    if (text.size() != tools::kClockTextWidth) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::tm local{};
    if (!tools::ParseTerminalClock(text, local)) return std::nullopt;
    return ClockText(text.data());
}

// Size of a host file for the success line; -1 when it cannot be read.
long long FileSize(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? -1 : static_cast<long long>(size);
}

std::string Bytes(long long size) {
    return size < 0 ? std::string("? bytes") : Thousands(size) + " bytes";
}

// The warning after an upload whose closing request the terminal did not confirm
// (the upload itself succeeded); empty when it confirmed it.
std::string ClosingWarning(const std::string& terminal, const std::string& file) {
    using tools::ClosingAnswer;
    const tools::UploadClosing closing = tools::LastUploadClosing();
    std::string reason;
    switch (closing.answer) {
    case ClosingAnswer::None:
    case ClosingAnswer::Confirmed: return {};
    case ClosingAnswer::Status:
        reason = closing.status >= 0 ? "status " + std::to_string(closing.status)
                                     : std::string("a status that is no number");
        break;
    case ClosingAnswer::Closed: reason = "the connection closed"; break;
    case ClosingAnswer::NoAnswer:
        reason = "no answer within " + std::to_string(tools::GetTimeoutSeconds()) + " s";
        break;
    case ClosingAnswer::CutShort:
        reason = "the answer was cut short, " + Thousands(closing.received) + " of " +
                 Thousands(static_cast<long long>(tools::kCommandRecordSize)) + " bytes";
        break;
    case ClosingAnswer::WrongMarker: reason = "the answer had a wrong end marker"; break;
    }
    return "kanvel: warning: " + terminal + " did not confirm the closing request (" + reason +
           ")" + (closing.delete_asked ? ": " + file + " may still be on the terminal" : "") + "\n";
}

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

// A validator for the parser from one of the checks.
CLI::Validator Check(std::string (*check)(const std::string&)) {
    return CLI::Validator([check](std::string& value) { return check(value); }, "");
}

// The parser's message for arguments it did not expect: an unknown subcommand or
// option is named as such.
std::string FailureMessage(const CLI::App* app, const CLI::Error& e) {
    std::string text = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        size_t colon = text.find(": ");
        std::string args = colon == std::string::npos ? text : text.substr(colon + 2);
        std::string first = args.substr(0, args.find(' '));
        const bool top = app->get_subcommands().empty();
        if (!first.empty() && first[0] == '-') text = "unknown option " + args;
        else if (top) text = "unknown subcommand " + first;
        else text = "unexpected argument " + args;
        text += " (kanvel --help lists subcommands and options)";
    }
    return "kanvel: " + text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Operate shop-floor data-collection terminals. The exit status is the "
        "call's return code (0 success); a non-zero code is explained on stderr.",
        "kanvel"};
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.failure_message(FailureMessage);
    char library_version[64];
    KanvelQueryVersion(library_version, sizeof library_version);
    app.set_version_flag("--version", std::string("kanvel ") + KANVEL_VERSION_STRING + " (library" +
                                          library_version + ")");
    app.footer(
        "Terminals are named in terminal.ini (found through TERMINI) or given by host name "
        "or address.\nEnvironment: KANVEL_PORT, KANVEL_TIMEOUT, TERMINI, DEBUG_LEVEL, "
        "DEBUG_FILE, DEBUG_SIZE, DEBUG_TCPCOM.\nUsage errors exit with 100 or more.");

    bool trace = false, hex = false;
    std::string timeout;
    app.add_flag("--trace", trace, "print every record sent and received on stderr, decoded");
    app.add_flag("--hex", hex, "with --trace: the bytes of every record as well");
    app.add_option("--timeout", timeout,
                   "seconds for connecting and for every answer (KANVEL_TIMEOUT)")
        ->type_name("SECONDS")
        ->check(Check(CheckTimeout));

    std::function<int()> action;
    CallContext context;
    std::string terminal, host_file, terminal_file, output, file, program, time_text = "*SYSVAL",
                                                                           format = "1";
    std::string segment, offset, max_diff;
    bool replace = false, del = false, json = false;
    int length = 128;

    auto add_terminal = [&](CLI::App* sub) {
        sub->add_option("terminal", terminal, "terminal name (at most 10 characters) or address")
            ->required()
            ->type_name("TERMINAL")
            ->check(Check(CheckTerminalName));
    };
    auto add_json = [&](CLI::App* sub) {
        sub->add_flag("--json", json, "print the result as one JSON object");
    };
    auto say = [](const std::string& text) { std::fprintf(Out(), "%s\n", text.c_str()); };

    // ---- Files
    auto* download = app.add_subcommand("download", "download a host file into the terminal");
    add_terminal(download);
    download->add_option("host-file", host_file, "host file to send")->required();
    download->add_option("terminal-file", terminal_file, "name in the terminal (8 characters)")
        ->required();
    download->add_flag("--replace", replace, "replace an existing terminal file");
    download->callback([&] {
        action = [&] {
            context.input_file = host_file;
            if (tools::HoldsDataEndMark(host_file.c_str()))
                std::fprintf(
                    stderr,
                    "kanvel: warning: %s holds the byte 0xA6, which an upload takes as the end "
                    "of the data: the file cannot come back from the terminal whole\n",
                    host_file.c_str());
            int code = WithProgress(trace, [&] {
                return KanvelDownload(terminal.c_str(), host_file.c_str(), terminal_file.c_str(),
                                      replace ? 1 : 0);
            });
            if (code == 0)
                say("downloaded " + host_file + " to " + terminal + " as " +
                    terminal_file.substr(0, 8) + ", " + Bytes(FileSize(host_file)));
            return code;
        };
    });

    auto* upload = app.add_subcommand("upload", "upload a terminal file to the host");
    add_terminal(upload);
    upload->add_option("host-file", host_file, "host file to write")->required();
    upload->add_option("terminal-file", terminal_file, "name in the terminal (8 characters)")
        ->required();
    upload->add_flag("--delete", del, "delete the terminal's file once it has arrived");
    upload->callback([&] {
        action = [&] {
            context.output_file = host_file;
            int code = WithProgress(trace, [&] {
                return KanvelUpload(terminal.c_str(), host_file.c_str(), terminal_file.c_str(),
                                    del ? 1 : 0);
            });
            if (code != 0) return code;
            // The deletion is claimed only when the terminal confirmed the request.
            const std::string warning = ClosingWarning(terminal, terminal_file.substr(0, 8));
            say("uploaded " + terminal_file.substr(0, 8) + " from " + terminal + " to " +
                host_file + ", " + Bytes(FileSize(host_file)) +
                (del && warning.empty() ? "; deleted on the terminal" : ""));
            std::fputs(warning.c_str(), stderr);
            return code;
        };
    });

    auto* prog = app.add_subcommand("program", "download an application program");
    add_terminal(prog);
    prog->add_option("program", program, "host file of the program (no blank, 259 characters)")
        ->required()
        ->check(Check(CheckPathField));
    prog->callback([&] {
        action = [&] {
            context.input_file = program;
            int code = WithProgress(trace, [&] {
                return KanvelDownloadProgram(terminal.c_str(), program.c_str());
            });
            if (code == 0)
                say("downloaded program " + program + " to " + terminal + ", " +
                    Bytes(FileSize(program)));
            return code;
        };
    });

    auto* sysdnl = app.add_subcommand("system-download", "download an operating-system file");
    add_terminal(sysdnl);
    sysdnl
        ->add_option("os-file", file,
                     "host file of the operating system (no blank, 259 characters)")
        ->required()
        ->check(Check(CheckPathField));
    sysdnl->callback([&] {
        action = [&] {
            context.input_file = file;
            int code = WithProgress(trace, [&] {
                return KanvelSystemDownload(terminal.c_str(), file.c_str());
            });
            if (code == 0)
                say("downloaded operating-system file " + file + " to " + terminal + ", " +
                    Bytes(FileSize(file)));
            return code;
        };
    });

    SessionFacts facts;
    auto* dir =
        app.add_subcommand("dir", "list the terminal's directory, and save it in a host file");
    add_terminal(dir);
    dir->add_option("output", output,
                    "host file to write the directory into (1792 bytes; no blank, 259 characters)")
        ->check(Check(CheckPathField));
    add_json(dir);
    dir->callback([&] {
        action = [&] {
            context.output_file = output;
            // Without an output file the directory is listed only.
            const std::string target = output.empty() ? "/dev/null" : output;
            int code = KanvelQueryDirectory(terminal.c_str(), target.c_str());
            if (code != 0) return code;
            long long capacity = 0;
            std::vector<DirFile> files;
            if (!DecodeDirectory(facts.directory_answer, capacity, files)) {
                std::fprintf(stderr, "kanvel: the directory answer of %s holds no capacity\n",
                             terminal.c_str());
                return code;
            }
            long long used = 0;
            for (const auto& f : files) used += f.size;
            if (json) {
                std::vector<std::string> items;
                for (const auto& f : files)
                    items.push_back(JsonObject().Text("name", f.name).Number("size", f.size).Str());
                say(JsonObject()
                        .Text("terminal", terminal)
                        .Number("capacity", capacity)
                        .Number("used", used)
                        .Number("free", capacity - used)
                        .Raw("files", JsonArray(items))
                        .Str());
            } else {
                for (const auto& f : files)
                    std::fprintf(Out(), "%-8s %12s bytes\n", Printable(f.name).c_str(),
                                 Thousands(f.size).c_str());
                std::fprintf(Out(), "%zu file%s, %s bytes; capacity %s bytes, %s bytes free\n",
                             files.size(), files.size() == 1 ? "" : "s", Thousands(used).c_str(),
                             Thousands(capacity).c_str(), Thousands(capacity - used).c_str());
                if (!output.empty()) say("saved the directory of " + terminal + " in " + output);
            }
            return code;
        };
    });

    auto* query =
        app.add_subcommand("query-file", "tell whether a terminal file exists, and its size");
    add_terminal(query);
    query->add_option("file", file, "terminal file name (8 characters)")->required();
    add_json(query);
    query->callback([&] {
        action = [&] {
            uint32_t exists = 0, size = 0;
            // The terminal compares all eight bytes of the name, blanks included.
            std::string name = Field(file, 8, ' ');
            int code = KanvelQueryFile(terminal.c_str(), name.c_str(), &exists, &size);
            if (code != 0) return code;
            if (json)
                say(JsonObject()
                        .Text("terminal", terminal)
                        .Text("file", file.substr(0, 8))
                        .Bool("exists", exists == 1)
                        .Number("size", exists == 1 ? size : 0)
                        .Str());
            else if (exists == 1) std::fprintf(Out(), "exists: yes\nsize: %u bytes\n", size);
            else std::fprintf(Out(), "exists: no\n");
            return code;
        };
    });

    auto* remove = app.add_subcommand("delete", "delete a terminal file");
    add_terminal(remove);
    remove->add_option("file", file, "terminal file name (8 characters)")->required();
    remove->callback([&] {
        action = [&] {
            int code = KanvelDelete(terminal.c_str(), file.c_str());
            if (code == 0) say("deleted " + file.substr(0, 8) + " on " + terminal);
            return code;
        };
    });

    auto* fmt = app.add_subcommand("format", "send the format command and show the free memory");
    add_terminal(fmt);
    fmt->callback([&] {
        action = [&] {
            char free_memory[4] = {0, 0, 0, 0};
            int code = KanvelFormat(terminal.c_str(), free_memory);
            if (code == 0)
                std::fprintf(Out(), "free memory: %s\n", FieldShown(free_memory, 4).c_str());
            return code;
        };
    });

    auto* reader = app.add_subcommand("reader", "save the reader table in a host file");
    add_terminal(reader);
    reader->add_option("output", output, "host file to write")->required();
    reader->callback([&] {
        action = [&] {
            context.output_file = output;
            int code = KanvelQueryReader(terminal.c_str(), output.c_str());
            if (code == 0) say("saved the reader table of " + terminal + " in " + output);
            return code;
        };
    });

    auto* page = app.add_subcommand("page", "save a 256-byte memory page in a host file");
    add_terminal(page);
    page->add_option("segment", segment, "segment, 4 characters")->required();
    page->add_option("offset", offset, "offset, 2 characters")->required();
    page->add_option("output", output, "host file to write")->required();
    page->callback([&] {
        action = [&] {
            context.output_file = output;
            std::string seg = Field(segment, 4, '\0'), off = Field(offset, 2, '\0');
            int code =
                KanvelDisplayPage(terminal.c_str(), seg.c_str(), off.c_str(), output.c_str());
            if (code == 0)
                say("saved memory page " + segment + "/" + offset + " of " + terminal + " in " +
                    output);
            return code;
        };
    });

    // ---- Clock
    auto* clock = app.add_subcommand("clock", "set or read the terminal's clock");
    clock->require_subcommand(1);
    auto* clock_set = clock->add_subcommand("set", "set the terminal clock");
    add_terminal(clock_set);
    clock_set
        ->add_option("time", time_text,
                     "HHMMSSDDMMYY, or *SYSVAL for the host's local time (the default)")
        ->type_name("HHMMSSDDMMYY")
        ->check(Check(CheckClockTime));
    clock_set->add_option("--format", format, "format code, one character")->capture_default_str();
    clock_set->callback([&] {
        action = [&] {
            std::string field = Field(time_text, 12, ' ');
            std::string fmt_field = Field(format, 1, ' ');
            int code = KanvelSetClock(terminal.c_str(), field.c_str(), fmt_field.c_str());
            if (code == 0) {
                const std::string& t = time_text;
                std::string when = t == "*SYSVAL" ? std::string("the host's local time")
                                                  : ClockText((t.substr(10, 2) + t.substr(8, 2) +
                                                               t.substr(6, 2) + t.substr(0, 6))
                                                                  .c_str());
                say("set the clock of " + terminal + " to " + when + ", format " + fmt_field);
            }
            return code;
        };
    });
    auto* clock_get = clock->add_subcommand("get", "read the terminal clock");
    add_terminal(clock_get);
    add_json(clock_get);
    clock_get->callback([&] {
        action = [&] {
            char date_time[13] = {}, fmt_code = ' ', radio = ' ';
            std::memset(date_time, '0', 12);
            int code = KanvelRetrieveClock(terminal.c_str(), date_time, &fmt_code, &radio);
            if (code != 0) return code;
            bool synchronised = radio == 'W' || radio == 'S';
            const std::string_view stamp(date_time, tools::kClockTextWidth);
            const std::optional<std::string> when = TerminalTime(stamp);
            if (json) {
                say(JsonObject()
                        .Text("terminal", terminal)
                        .Raw("time", when ? JsonString(*when) : "null")
                        .Text("text", std::string(stamp))
                        .Text("format", std::string(1, fmt_code))
                        .Text("radio", std::string(1, radio))
                        .Bool("synchronised", synchronised)
                        .Str());
                return code;
            }
            if (when) say("time: " + *when);
            else say("time: not a date and time: \"" + Printable(stamp) + "\"");
            say("format: " + Printable(std::string_view(&fmt_code, 1)));
            say("radio clock: " + Printable(std::string_view(&radio, 1)) + " (" +
                (synchronised ? "synchronised" : "not synchronised") + ")");
            return code;
        };
    });
    auto* clock_sync = clock->add_subcommand(
        "sync", "set the host clock from the terminal's radio clock (needs the right to set it)");
    add_terminal(clock_sync);
    clock_sync->add_option("max-diff", max_diff, "largest difference allowed, in minutes")
        ->required()
        ->type_name("MINUTES")
        ->check(Check(CheckMaxDiff));
    clock_sync->callback([&] {
        action = [&] {
            context.max_diff = std::atol(max_diff.c_str());
            int code = KanvelSyncHost(terminal.c_str(), std::atoi(max_diff.c_str()));
            if (code == 0) say("set the host clock from the radio clock of " + terminal);
            return code;
        };
    });

    // ---- Identification and program control
    auto* type = app.add_subcommand("type", "show the terminal's type (model variant)");
    add_terminal(type);
    add_json(type);
    type->callback([&] {
        action = [&] {
            char variant[10] = {};
            int code = KanvelQueryTyp(terminal.c_str(), variant);
            if (code != 0) return code;
            std::string text = FieldShown(variant, sizeof variant);
            if (json) say(JsonObject().Text("terminal", terminal).Text("type", text).Str());
            else say("type: " + text);
            return code;
        };
    });

    auto* version = app.add_subcommand("version", "show the terminal's version text");
    add_terminal(version);
    version->add_option("--length", length, "bytes of the answer to read (at most 1792)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1792));
    add_json(version);
    version->callback([&] {
        action = [&] {
            std::string buffer(static_cast<size_t>(length), '\0');
            int code = KanvelTerminalVersion(terminal.c_str(), buffer.data(), length);
            if (code != 0) return code;
            std::string text = FieldShown(buffer.data(), buffer.size());
            if (json) say(JsonObject().Text("terminal", terminal).Text("version", text).Str());
            else say(text);
            return code;
        };
    });

    auto* status = app.add_subcommand("status", "show the terminal's status word");
    add_terminal(status);
    add_json(status);
    status->callback([&] {
        action = [&] {
            char word[2] = {0, 0};
            int code = KanvelGetMivraStatus(terminal.c_str(), word);
            if (code != 0) return code;
            unsigned a = static_cast<unsigned char>(word[0]),
                     b = static_cast<unsigned char>(word[1]);
            if (json) {
                char hex_text[8];
                std::snprintf(hex_text, sizeof hex_text, "%02X%02X", a, b);
                say(JsonObject()
                        .Text("terminal", terminal)
                        .Text("status", hex_text)
                        .Raw("bytes", JsonArray({std::to_string(a), std::to_string(b)}))
                        .Str());
            } else {
                std::fprintf(Out(), "status: 0x%02x 0x%02x\n", a, b);
            }
            return code;
        };
    });

    auto simple = [&](const char* name, const char* help, int (*call)(const char*),
                      const char* done) {
        auto* sub = app.add_subcommand(name, help);
        add_terminal(sub);
        sub->callback([&, call, done] {
            action = [&, call, done] {
                int code = call(terminal.c_str());
                if (code == 0) say(std::string(done) + terminal);
                return code;
            };
        });
    };
    simple("start", "start the terminal's application program", KanvelStartProgram,
           "started the application program on ");
    simple("cancel", "cancel the terminal's application program", KanvelCancelProgram,
           "cancelled the application program on ");
    simple("system-init", "initialise the terminal's system", KanvelSystemInit,
           "initialised the system of ");

    // ---- The library
    auto* libver = app.add_subcommand("lib-version", "show the library's version");
    libver->callback([&] {
        action = [&] {
            KanvelVersion();
            return 0;
        };
    });

    auto* exports = app.add_subcommand("exports", "list the library's exported calls and ordinals");
    exports->callback([&] {
        action = [&] {
            for (const auto& e : tools::ExportedCalls())
                std::fprintf(Out(), "%2d  %.*s\n", e.ordinal, static_cast<int>(e.name.size()),
                             e.name.data());
            return 0;
        };
    });

    std::vector<std::string> trace_logs;
    auto* trace_log =
        app.add_subcommand("trace", "decode the records of a log written at DEBUG_LEVEL 2");
    trace_log->add_option("log", trace_logs,
                          "log files in order, a backup before its log (default: DEBUG_FILE "
                          "or kanvel.log)");
    trace_log->add_flag("--hex", hex, "the bytes of every record as well");
    bool trace_backup = false;
    trace_log->add_flag("--backup", trace_backup,
                        "begin with the backup of the (first) log, when there is one");
    trace_log->callback([&] {
        action = [&] {
            if (trace_logs.empty()) {
                const char* configured = std::getenv("DEBUG_FILE");
                trace_logs.push_back(configured != nullptr && *configured != '\0' ? configured
                                                                                  : "kanvel.log");
            }
            const std::string backup = tools::LogBackupPath(trace_logs.front());
            if (trace_backup && !backup.empty() && tools::FileExists(backup.c_str()))
                trace_logs.insert(trace_logs.begin(), backup);
            Tracer tracer(Out(), hex);
            std::string error;
            if (!TraceLog(trace_logs, tracer, error)) {
                std::fprintf(stderr, "kanvel: cannot read the log %s\n", error.c_str());
                return 1;
            }
            return 0;
        };
    });

    std::string log_terminal, log_from, log_to, log_function, log_output;
    bool ok_only = false, errors_only = false;
    auto* log = app.add_subcommand("log", "print the call records of the log as a table");
    log->add_option("--terminal", log_terminal, "only this terminal (any case)");
    log->add_option("--from", log_from,
                    "only records at or after this time (YYYYMMDDhhmmss, or a prefix)")
        ->type_name("TIMESTAMP")
        ->check(Check(CheckReportTime));
    log->add_option("--to", log_to,
                    "only records up to this time; a prefix compares as the start of its period, "
                    "so give YYYYMMDD235959 to include a day")
        ->type_name("TIMESTAMP")
        ->check(Check(CheckReportTime));
    log->add_option("--function", log_function, "only this call, e.g. APDNLOAD (any case)");
    auto* ok_flag = log->add_flag("--ok", ok_only, "only successful calls");
    log->add_flag("--errors", errors_only, "only failed calls")->excludes(ok_flag);
    bool with_backup = false;
    auto* output_option = log->add_option("-o,--output", log_output,
                                          "write the report to this file instead of stdout");
    log->add_flag(
           "--backup", with_backup,
           "begin with the backup log (kanve_.log beside kanvel.log), which holds the older records")
        ->excludes(output_option);
    log->callback([&] {
        action = [&] {
            const char* outcome = ok_only ? "*OK" : errors_only ? "*ERR" : "";
            int result;
            if (with_backup)
                result = ReportWithBackupToStdout({log_terminal.c_str(), log_from.c_str(),
                                                   log_to.c_str(), log_function.c_str(), outcome,
                                                   /*printable=*/true});
            else if (log_output.empty())
                result = ReportToStdout(log_terminal.c_str(), log_from.c_str(), log_to.c_str(),
                                        log_function.c_str(), outcome);
            else
                result =
                    KanvelDisplayLog(log_terminal.c_str(), log_output.c_str(), log_from.c_str(),
                                     log_to.c_str(), log_function.c_str(), 0, 0, outcome);
            if (result == 1)
                std::fprintf(stderr,
                             "kanvel: 1: the log or the output file could not be opened, "
                             "read or written (or the output is the log itself)\n");
            else if (result != 0)
                std::fprintf(stderr, "kanvel: %d: the report's header line could not be written\n",
                             result);
            return result == 0 ? 0 : (result == 1 ? 1 : 255);
        };
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    if (!action) {
        if (app.get_subcommands().empty()) {
            std::fprintf(stderr, "kanvel: a subcommand is required (kanvel --help lists them)\n");
            return kUsageNoSubcommand;
        }
        return 0;
    }
    // The library reads KANVEL_TIMEOUT at the first connect of the process.
    if (!timeout.empty()) ::setenv("KANVEL_TIMEOUT", timeout.c_str(), 1);
    // lib-version has the library print its version: that output is the command's.
    if (!libver->parsed()) KeepStandardOutput();
    for (CLI::App* sub : {log, libver, exports, trace_log})
        if (sub->parsed()) return action();

    context.terminal = terminal;
    Tracer tracer(stderr, hex);
    WatchTransport(&facts, trace ? &tracer : nullptr);
    int code = action();
    StopWatchingTransport();
    std::fflush(Out());
    std::string line = ExplainFailure(code, context, facts);
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
    return code;
}
