// The kanvel command: one subcommand per one-shot call, the log report and the list
// of exported calls. The exit status is the call's return code.
#include <CLI/CLI.hpp>


#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

#include "api/codes.h"
#include "api/kanvel.h"
#include "files/progress.h"
#include "platform/platform.h"

namespace {

// One line on stderr for a non-zero code: number, name and meaning.
void Explain(int code) {
    if (code == 0) return;
    for (const auto& rc : kanvel::kReturnCodes) {
        if (rc.number == code) {
            std::fprintf(stderr, "kanvel: %02d %.*s: %.*s\n", code,
                         static_cast<int>(rc.name.size()), rc.name.data(),
                         static_cast<int>(rc.meaning.size()), rc.meaning.data());
            return;
        }
    }
    std::fprintf(stderr, "kanvel: %02d: status reported by the terminal\n", code);
}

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
                     "########################################", kWidth - filled, "", percent,
                     done, total);
    } else {
        std::fprintf(stderr, "\r%ld bytes", done);
    }
    std::fflush(stderr);
}

// Runs a transfer with a progress bar on stderr when stderr is a terminal.
int WithProgress(const std::function<int()>& transfer) {
    Progress progress;
    bool show = kanvel::platform::IsTerminal(2);
    if (show) kanvel::SetTransferProgress(DrawProgress, &progress);
    int code = transfer();
    if (show) {
        kanvel::SetTransferProgress(nullptr, nullptr);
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

std::string Printable(const char* data, size_t width) {
    std::string text;
    for (size_t i = 0; i < width && data[i] != '\0'; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        text += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    }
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

// The report goes to a temporary file first, then to stdout, so that the report
// itself always writes a plain file.
int ReportToStdout(const char* terminal, const char* from, const char* to,
                   const char* function, const char* outcome) {
    std::string temp;
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    int fd = kanvel::platform::CreateTempBeside((base / "kanvel-report").c_str(), temp);
    if (fd < 0) {
        std::fprintf(stderr, "kanvel: no temporary file for the report\n");
        return 1;
    }
    kanvel::platform::CloseFd(fd);
    int result = KanvelDisplayLog(terminal, temp.c_str(), from, to, function, 0, 0, outcome);
    if (result == 0) {
        std::ifstream in(temp, std::ios::binary);
        std::cout << in.rdbuf();
        std::cout.flush();
    }
    kanvel::platform::RemoveFile(temp.c_str());
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Operate shop-floor data-collection terminals. The exit status is the "
                 "call's return code (0 success); a non-zero code is explained on stderr.",
                 "kanvel"};
    app.require_subcommand(1);
    app.footer(
        "Terminals are named in terminal.ini (found through TERMINI) or given by host name "
        "or address.\nEnvironment: KANVEL_PORT, KANVEL_TIMEOUT, TERMINI, DEBUG_LEVEL, "
        "DEBUG_FILE, DEBUG_SIZE, DEBUG_TCPCOM.\nUsage errors exit with 100 or more.");

    std::function<int()> action;
    std::string terminal, host_file, terminal_file, output, file, program, time_text = "*SYSVAL",
                                                                        format = "1";
    std::string segment, offset;
    bool replace = false, del = false;
    int max_diff = 0, length = 128;

    auto add_terminal = [&](CLI::App* sub) {
        sub->add_option("terminal", terminal, "terminal name or address")->required();
    };

    // ---- Files
    auto* download = app.add_subcommand("download", "download a host file into the terminal");
    add_terminal(download);
    download->add_option("host-file", host_file, "host file to send")->required();
    download->add_option("terminal-file", terminal_file, "name in the terminal (8 characters)")
        ->required();
    download->add_flag("--replace", replace, "replace an existing terminal file");
    download->callback([&] {
        action = [&] {
            return WithProgress([&] {
                return KanvelDownload(terminal.c_str(), host_file.c_str(), terminal_file.c_str(),
                                      replace ? 1 : 0);
            });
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
            return WithProgress([&] {
                return KanvelUpload(terminal.c_str(), host_file.c_str(), terminal_file.c_str(),
                                    del ? 1 : 0);
            });
        };
    });

    auto* prog = app.add_subcommand("program", "download an application program");
    add_terminal(prog);
    prog->add_option("program", program, "host file of the program")->required();
    prog->callback([&] {
        action = [&] {
            return WithProgress([&] { return KanvelDownloadProgram(terminal.c_str(), program.c_str()); });
        };
    });

    auto* sysdnl = app.add_subcommand("system-download", "download an operating-system file");
    add_terminal(sysdnl);
    sysdnl->add_option("os-file", file, "host file of the operating system")->required();
    sysdnl->callback([&] {
        action = [&] {
            return WithProgress([&] { return KanvelSystemDownload(terminal.c_str(), file.c_str()); });
        };
    });

    auto* dir = app.add_subcommand("dir", "save the terminal's directory in a host file");
    add_terminal(dir);
    dir->add_option("output", output, "host file to write")->required();
    dir->callback([&] {
        action = [&] { return KanvelQueryDirectory(terminal.c_str(), output.c_str()); };
    });

    auto* query = app.add_subcommand("query-file", "tell whether a terminal file exists, and its size");
    add_terminal(query);
    query->add_option("file", file, "terminal file name (8 characters)")->required();
    query->callback([&] {
        action = [&] {
            uint32_t exists = 0, size = 0;
            // The terminal compares all eight bytes of the name, blanks included.
            std::string name = Field(file, 8, ' ');
            int code = KanvelQueryFile(terminal.c_str(), name.c_str(), &exists, &size);
            if (code == 0) {
                if (exists == 1)
                    std::printf("exists: yes\nsize: %u bytes\n", size);
                else
                    std::printf("exists: no\n");
            }
            return code;
        };
    });

    auto* remove = app.add_subcommand("delete", "delete a terminal file");
    add_terminal(remove);
    remove->add_option("file", file, "terminal file name (8 characters)")->required();
    remove->callback([&] { action = [&] { return KanvelDelete(terminal.c_str(), file.c_str()); }; });

    auto* fmt = app.add_subcommand("format", "send the format command and show the free memory");
    add_terminal(fmt);
    fmt->callback([&] {
        action = [&] {
            char free_memory[4] = {0, 0, 0, 0};
            int code = KanvelFormat(terminal.c_str(), free_memory);
            if (code == 0) std::printf("free memory: %s\n", Printable(free_memory, 4).c_str());
            return code;
        };
    });

    auto* reader = app.add_subcommand("reader", "save the reader table in a host file");
    add_terminal(reader);
    reader->add_option("output", output, "host file to write")->required();
    reader->callback([&] {
        action = [&] { return KanvelQueryReader(terminal.c_str(), output.c_str()); };
    });

    auto* page = app.add_subcommand("page", "save a 256-byte memory page in a host file");
    add_terminal(page);
    page->add_option("segment", segment, "segment, 4 characters")->required();
    page->add_option("offset", offset, "offset, 2 characters")->required();
    page->add_option("output", output, "host file to write")->required();
    page->callback([&] {
        action = [&] {
            std::string seg = Field(segment, 4, '\0'), off = Field(offset, 2, '\0');
            return KanvelDisplayPage(terminal.c_str(), seg.c_str(), off.c_str(), output.c_str());
        };
    });

    // ---- Clock
    auto* clock = app.add_subcommand("clock", "set or read the terminal's clock");
    clock->require_subcommand(1);
    auto* clock_set = clock->add_subcommand("set", "set the terminal clock");
    add_terminal(clock_set);
    clock_set->add_option("time", time_text,
                          "HHMMSSDDMMYY, or *SYSVAL for the host's local time (the default)");
    clock_set->add_option("--format", format, "format code, one character")->capture_default_str();
    clock_set->callback([&] {
        action = [&] {
            std::string field = Field(time_text, 12, ' ');
            std::string fmt_field = Field(format, 1, ' ');
            return KanvelSetClock(terminal.c_str(), field.c_str(), fmt_field.c_str());
        };
    });
    auto* clock_get = clock->add_subcommand("get", "read the terminal clock");
    add_terminal(clock_get);
    clock_get->callback([&] {
        action = [&] {
            char date_time[12], fmt_code = ' ', radio = ' ';
            std::memset(date_time, '0', sizeof date_time);
            int code = KanvelRetrieveClock(terminal.c_str(), date_time, &fmt_code, &radio);
            if (code == 0) {
                bool synchronised = radio == 'W' || radio == 'S';
                std::printf("time: %s\nformat: %c\nradio clock: %c (%s)\n",
                            ClockText(date_time).c_str(), fmt_code, radio,
                            synchronised ? "synchronised" : "not synchronised");
            }
            return code;
        };
    });
    auto* clock_sync = clock->add_subcommand(
        "sync", "set the host clock from the terminal's radio clock (needs the right to set it)");
    add_terminal(clock_sync);
    clock_sync->add_option("max-diff", max_diff, "largest difference allowed, in minutes")
        ->required();
    clock_sync->callback([&] {
        action = [&] { return KanvelSyncHost(terminal.c_str(), max_diff); };
    });

    // ---- Identification and program control
    auto* type = app.add_subcommand("type", "show the terminal's type (model variant)");
    add_terminal(type);
    type->callback([&] {
        action = [&] {
            char variant[10] = {};
            int code = KanvelQueryTyp(terminal.c_str(), variant);
            if (code == 0) std::printf("type: %s\n", Printable(variant, sizeof variant).c_str());
            return code;
        };
    });

    auto* version = app.add_subcommand("version", "show the terminal's version text");
    add_terminal(version);
    version->add_option("--length", length, "bytes of the answer to read (at most 1792)")
        ->capture_default_str()
        ->check(CLI::Range(0, 1792));
    version->callback([&] {
        action = [&] {
            std::string buffer(static_cast<size_t>(length), '\0');
            int code = KanvelTerminalVersion(terminal.c_str(), buffer.data(), length);
            if (code == 0) std::printf("%s\n", Printable(buffer.data(), buffer.size()).c_str());
            return code;
        };
    });

    auto* status = app.add_subcommand("status", "show the terminal's status word");
    add_terminal(status);
    status->callback([&] {
        action = [&] {
            char word[2] = {0, 0};
            int code = KanvelGetMivraStatus(terminal.c_str(), word);
            if (code == 0)
                std::printf("status: 0x%02x 0x%02x\n", static_cast<unsigned char>(word[0]),
                            static_cast<unsigned char>(word[1]));
            return code;
        };
    });

    auto* start = app.add_subcommand("start", "start the terminal's application program");
    add_terminal(start);
    start->callback([&] { action = [&] { return KanvelStartProgram(terminal.c_str()); }; });

    auto* cancel = app.add_subcommand("cancel", "cancel the terminal's application program");
    add_terminal(cancel);
    cancel->callback([&] { action = [&] { return KanvelCancelProgram(terminal.c_str()); }; });

    auto* sysini = app.add_subcommand("system-init", "initialise the terminal's system");
    add_terminal(sysini);
    sysini->callback([&] { action = [&] { return KanvelSystemInit(terminal.c_str()); }; });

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
            for (const auto& e : kanvel::kExports)
                std::printf("%2d  %.*s\n", e.ordinal, static_cast<int>(e.name.size()), e.name.data());
            return 0;
        };
    });

    std::string log_terminal, log_from, log_to, log_function, log_output;
    bool ok_only = false, errors_only = false;
    auto* log = app.add_subcommand("log", "print the call records of the log as a table");
    log->add_option("--terminal", log_terminal, "only this terminal (any case)");
    log->add_option("--from", log_from, "only records at or after this time (YYYYMMDDhhmmss, or a prefix)");
    log->add_option("--to", log_to,
                    "only records up to this time; a prefix compares as the start of its period, "
                    "so give YYYYMMDD235959 to include a day");
    log->add_option("--function", log_function, "only this call, e.g. APDNLOAD (any case)");
    auto* ok_flag = log->add_flag("--ok", ok_only, "only successful calls");
    log->add_flag("--errors", errors_only, "only failed calls")->excludes(ok_flag);
    log->add_option("-o,--output", log_output, "write the report to this file instead of stdout");
    log->callback([&] {
        action = [&] {
            const char* outcome = ok_only ? "*OK" : errors_only ? "*ERR" : "";
            int result;
            if (log_output.empty())
                result = ReportToStdout(log_terminal.c_str(), log_from.c_str(), log_to.c_str(),
                                        log_function.c_str(), outcome);
            else
                result = KanvelDisplayLog(log_terminal.c_str(), log_output.c_str(),
                                          log_from.c_str(), log_to.c_str(),
                                          log_function.c_str(), 0, 0, outcome);
            if (result == 1)
                std::fprintf(stderr, "kanvel: 1: the log or the output file could not be opened, "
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
    if (!action) return 0;
    int code = action();
    std::fflush(stdout);
    // The log subcommand explains its own results; every other code is a return code.
    if (!log->parsed()) Explain(code);
    return code;
}
