// The log's views beside its report: the summary per terminal, the call records as
// CSV and as JSON, and the reading they share. CSV and JSON stream one record at a
// time, so they run in fixed memory; the summary and the page hold one entry per
// terminal (and per hour that terminal failed in), never the records themselves.
#include "cli/log_views.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "api/tools.h"
#include "cli/console.h"
#include "cli/messages.h"
#include "kanvel_codes.h"

namespace kanvel::cli {

namespace {

// Empty text passes too, so StampParts tests the length before it asks.
bool Digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// There is no check for overflow or for other characters; StampParts passes at most four
// characters that Digits has accepted.
int Number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// Days since 1 January 1970 of a date of the Gregorian calendar, and back.
long long DaysFromCivil(int y, int m, int d) {
    // January and February count as the end of the year before, which puts the leap day last in
    // the shifted year, where it moves no other month.
    y -= m <= 2;
    // C++ division rounds toward zero, so the 399 is taken off first to make a negative year fall
    // into the era below it and keep yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = static_cast<int>(y - era * 400);
    // With months numbered from March as 0, (153 * month + 2) / 5 is the number of days before
    // that month: 0 for March, 31 for April, 61 for May.
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves the zero from 1 March of year 0 to 1
    // January 1970. That date has era 4 and doe 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + doe - 719468;
}

// Undoes DaysFromCivil step by step and must keep the same March-based year and the same
// constants, or HourText would name another day than HourNumber counted.
void CivilFromDays(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const int doe = static_cast<int>(z - era * 146097);
    // Takes the leap days out before dividing by 365. For 1 January 1970, doe is 135080, and
    // (135080 - 92 + 3 - 0) / 365 gives year 369 of the era. The last term counts only on the
    // final day of an era, which would otherwise come out as year 400.
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // Months 1 and 2 were counted with the year before, so they get the one back: 369 + 1600 + 1
    // is 1970.
    y = static_cast<int>(yoe + era * 400) + (m <= 2);
}

// A timestamp's parts, when all 14 characters are digits in range.
bool StampParts(std::string_view stamp, int (&part)[6]) {
    // The length test comes first: it keeps the substr calls below in range and turns away the
    // empty text that Digits would accept.
    if (stamp.size() != 14 || !Digits(stamp)) return false;
    part[0] = Number(stamp.substr(0, 4));
    part[1] = Number(stamp.substr(4, 2));
    part[2] = Number(stamp.substr(6, 2));
    part[3] = Number(stamp.substr(8, 2));
    part[4] = Number(stamp.substr(10, 2));
    part[5] = Number(stamp.substr(12, 2));
    // The day is held to 31 whatever the month; DaysFromCivil simply counts on, so 30 February
    // 2023 gets the number of 2 March. Second 60 is let through, as a leap second has it.
    return part[1] >= 1 && part[1] <= 12 && part[2] >= 1 && part[2] <= 31 && part[3] <= 23 &&
           part[4] <= 59 && part[5] <= 60;
}

// Changes ASCII letters only and does not depend on the locale. LogSummary::Add uses the result as
// its key for a terminal.
std::string Upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// For the console: every byte that is no printable ASCII character as '.', as the
// report on standard output shows it.
std::string Printable(std::string_view text) {
    // One byte gives one character, so the size of the result is also its width on the console,
    // which SummaryText relies on to align its columns.
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '.';
    return out;
}

// One CSV cell of a text from the log. A control byte (which no call builds, but a
// terminal's answer may bring) is written as '.', so that no cell can drive a
// console or end a row; a cell that a spreadsheet would take for a formula gets a
// leading ', and a cell with a comma or a quote is quoted, its quotes doubled.
std::string CsvCell(std::string_view text) {
    std::string cell;
    // This looks at the text's own first character, and the quotes go round the outside at the
    // end: =1,2 becomes "'=1,2".
    if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@'))
        cell += '\'';
    bool quote = false;
    for (char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, pass as
        // less than 0x20 and be turned into '.'; as it is they are kept.
        const unsigned char u = static_cast<unsigned char>(c);
        // Done before the quoting test, so line breaks are already gone and only a comma or a
        // quote can call for quotes.
        if (u < 0x20 || u == 0x7F) c = '.';
        if (c == ',' || c == '"') quote = true;
        if (c == '"') cell += '"';
        cell += c;
    }
    return quote ? "\"" + cell + "\"" : cell;
}

// The path is kept beside the descriptor for the messages and for the check against standard
// output.
struct OpenedLog {
    std::string path;
    tools::Descriptor fd;
};

// The logs a view reads, the backup first when asked and there; false after saying
// why on stderr.
bool OpenLogs(const LogViewRequest& request, std::vector<OpenedLog>& logs) {
    const std::string log_path = tools::LogPath();
    std::string error;
    if (request.with_backup) {
        const std::string backup = tools::LogBackupPath(log_path);
        // A backup that is not there is reported and the view goes on with the log alone; one that
        // is there but cannot be opened ends the run.
        if (!backup.empty() && tools::FileExists(backup.c_str())) {
            tools::Descriptor fd = tools::OpenToRead(backup, error);
            if (!fd) {
                std::fprintf(stderr, "kanvel: cannot read the backup log %s\n", error.c_str());
                return false;
            }
            logs.push_back({backup, std::move(fd)});
        } else {
            std::fprintf(stderr, "kanvel: there is no backup log %s\n",
                         backup.empty() ? "(none)" : backup.c_str());
        }
    }
    tools::Descriptor fd = tools::OpenToRead(log_path, error);
    if (!fd) {
        std::fprintf(stderr, "kanvel: cannot read the log %s\n", error.c_str());
        return false;
    }
    // The log itself goes in last. ReadRecords then takes the older records first, and RunLogView
    // can count on logs.back() being the log.
    logs.push_back({log_path, std::move(fd)});
    return true;
}

// Hands every call record of the logs that passes the filters to `take`, in file
// order; false after saying on stderr which log could not be read.
template <typename Take>
bool ReadRecords(std::vector<OpenedLog>& logs, const LogViewRequest& request, Take take) {
    const tools::ReportFilters filters{request.terminal.c_str(), request.from.c_str(),
                                       request.to.c_str(), request.function.c_str(),
                                       request.outcome.c_str()};
    char line[tools::LogReader::kLineSize];
    for (OpenedLog& log : logs) {
        tools::LogReader reader(log.fd.Get());
        // The record and the line buffer are used again for the next line, so `take` must copy
        // whatever it keeps, as LogSummary::Add does.
        tools::CallRecord record;
        // A false from `take` ends the reading of all logs at once; the CSV and JSON views use
        // this to stop when a write fails.
        while (reader.ReadLine(line))
            if (tools::ReadCallRecord(line, filters, record) && !take(record)) return false;
        // The loop ends in the same way at the end of the file and on a read error; this tells
        // them apart.
        if (reader.Failed()) {
            std::fprintf(stderr, "kanvel: cannot read the log %s: %s\n", log.path.c_str(),
                         tools::ErrorText(reader.Error()).c_str());
            return false;
        }
        // The descriptor is given up once its log is read, so anything that needs it, such as the
        // same-file check for the page, has to come before ReadRecords.
        log.fd.Reset();
    }
    return true;
}

// The time and the code's name skip CsvCell: StampTime yields digits and fixed punctuation or
// nothing, and the name comes from the code table, not from the log. Either cell stays empty when
// there is no value.
std::string CsvRow(const tools::CallRecord& r) {
    const kanvel_rc_text code = kanvel_rc_describe(r.code);
    std::string row = CsvCell(r.stamp) + "," + StampTime(r.stamp) + "," + CsvCell(r.terminal) +
                      "," + CsvCell(r.function) + "," + std::to_string(r.code) + "," +
                      (code.known ? code.name : "") + "," + CsvCell(r.params) + "\r\n";
    return row;
}

// The stamp goes out as logged even when it cannot be read as a time, in which case time is null.
// Raw takes finished JSON, so strings handed to it go through JsonString first.
std::string JsonRow(const tools::CallRecord& r) {
    const kanvel_rc_text code = kanvel_rc_describe(r.code);
    const std::string time = StampTime(r.stamp);
    return JsonObject()
        .Text("stamp", r.stamp)
        .Raw("time", time.empty() ? "null" : JsonString(time))
        .Text("terminal", std::string(r.terminal))
        .Text("function", r.function)
        .Number("code", r.code)
        .Raw("name", code.known ? JsonString(code.name) : "null")
        .Text("parameters", std::string(r.params))
        .Str();
}

// "07 ConnectTimeout: 2, 16 ExchangeFailed: 1"
std::string FailureList(const TerminalCalls& t) {
    std::string out;
    for (const auto& [code, count] : t.failures)
        out += (out.empty() ? "" : ", ") + CodeLabel(code) + ": " + std::to_string(count);
    return out;
}

// A stamp that is no valid time is shown as logged rather than dropped.
std::string Shown(const std::string& stamp) {
    const std::string time = StampTime(stamp);
    return time.empty() ? Printable(stamp) : time;
}

// The summary as a table for the console, a line per terminal in the order of their
// names, and a line of totals.
std::string SummaryText(const LogSummary& s) {
    struct Row {
        std::string cells[6];
    };
    std::vector<Row> rows;
    // The header is a row like the others, so the widths below allow for it too.
    rows.push_back(
        {{"Terminal", "Calls", "Failed", "Last success", "Last failure", "Failures by code"}});
    for (const auto& [key, t] : s.terminals) {
        // More calls than failures means at least one success, so last_success has been set; the
        // failure cells are guarded by the failed count in the same way.
        Row row{{Printable(t.name), std::to_string(t.calls), std::to_string(t.failed),
                 t.calls > t.failed ? Shown(t.last_success) : "-",
                 t.failed > 0 ? Shown(t.last_failure) + " " + CodeLabel(t.last_failure_code) + " " +
                                    Printable(t.last_failure_function)
                              : "-",
                 t.failed > 0 ? FailureList(t) : "-"}};
        rows.push_back(row);
    }
    size_t width[6] = {};
    for (const Row& row : rows)
        for (size_t i = 0; i < 6; ++i) width[i] = std::max(width[i], row.cells[i].size());
    std::string out;
    for (const Row& row : rows) {
        std::string line;
        for (size_t i = 0; i < 6; ++i) {
            const std::string& cell = row.cells[i];
            // The width is the largest size in its column, so this difference cannot go below
            // zero. The last column gets no padding, which keeps spaces off the line ends.
            const std::string pad(width[i] - cell.size(), ' ');
            if (i > 0) line += "  ";
            // Numbers are right-aligned under their headers.
            line += (i == 1 || i == 2) ? pad + cell : cell + (i < 5 ? pad : "");
        }
        out += line + "\n";
    }
    char total[160];
    std::snprintf(total, sizeof total, "%zu terminal%s, %ld call%s, %ld failed\n",
                  s.terminals.size(), s.terminals.size() == 1 ? "" : "s", s.calls,
                  s.calls == 1 ? "" : "s", s.failed);
    return out + total;
}

// Empty when no filter is set. An outcome other than *OK or *ERR adds nothing.
std::string FilterText(const LogViewRequest& r) {
    std::string out;
    auto add = [&out](const std::string& what) { out += (out.empty() ? "" : ", ") + what; };
    if (!r.terminal.empty()) add("terminal " + r.terminal);
    if (!r.function.empty()) add("call " + r.function);
    if (!r.from.empty()) add("from " + r.from);
    if (!r.to.empty()) add("to " + r.to);
    if (r.outcome == "*OK") add("successful calls only");
    if (r.outcome == "*ERR") add("failed calls only");
    return out;
}

}  // namespace

// Hours since the start of 1970, with minutes and seconds dropped and no time zone applied:
// 19700102030000 gives 1 * 24 + 3, or 27. HourText turns the number back into text.
std::optional<long long> HourNumber(std::string_view stamp) {
    int p[6];
    if (!StampParts(stamp, p)) return std::nullopt;
    return DaysFromCivil(p[0], p[1], p[2]) * 24 + p[3];
}

// Turns 20240229130507 into 2024-02-29 13:05:07. An empty result marks a stamp that is no valid
// time, and the callers choose what to show instead.
std::string StampTime(std::string_view stamp) {
    int p[6];
    if (!StampParts(stamp, p)) return "";
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", p[0], p[1], p[2], p[3], p[4],
                  p[5]);
    return text;
}

std::string HourText(long long hour) {
    long long days = hour / 24, h = hour % 24;
    // The remainder of a negative hour is negative, so a day is borrowed: hour -1 gives day 0 and
    // h -1, then day -1 and h 23, which is 1969-12-31 23.
    if (h < 0) {
        h += 24;
        --days;
    }
    int y, m, d;
    CivilFromDays(days, y, m, d);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02lld", y, m, d, h);
    return text;
}

std::string CodeLabel(int code) {
    const kanvel_rc_text text = kanvel_rc_describe(code);
    char number[16];
    // Pads to two digits at least, so 7 gives 07, while longer codes are written whole.
    std::snprintf(number, sizeof number, "%02d", code);
    return std::string(number) + " " + (text.known ? text.name : "terminal status");
}

void LogSummary::Add(const tools::CallRecord& r) {
    // Spellings that differ only in case share one entry, and the first one met becomes the name
    // shown.
    TerminalCalls& t = terminals[Upper(r.terminal)];
    if (t.name.empty()) t.name = std::string(r.terminal);
    ++t.calls;
    ++calls;
    const std::optional<long long> hour = HourNumber(r.stamp);
    if (hour) {
        // Minimum and maximum are taken, so these bounds do not depend on the order of the
        // records.
        first_hour = first_hour ? std::min(*first_hour, *hour) : *hour;
        last_hour = last_hour ? std::max(*last_hour, *hour) : *hour;
    } else {
        ++untimed;
    }
    // Code 0 is success, and everything below is for failures. What counts as last is the last
    // record handed in, not the latest stamp, which is why the backup has to be read before the
    // log.
    if (r.code == 0) {
        t.last_success = r.stamp;
        return;
    }
    ++t.failed;
    ++failed;
    ++t.failures[r.code];
    ++failures[r.code];
    t.last_failure = r.stamp;
    t.last_failure_code = r.code;
    t.last_failure_function = r.function;
    t.last_failure_params = std::string(r.params);
    // A failure without a valid time is still in the counts above but in no hour, so the hours may
    // add up to less than t.failed.
    if (hour) ++t.failed_hours[*hour];
}

// Returns 0 when the view was written in full and 1 otherwise. The logs are opened and compared
// with the output before anything is written.
int RunLogView(const LogViewRequest& request) {
    std::vector<OpenedLog> logs;
    if (!OpenLogs(request, logs)) return 1;
    if (request.view == LogView::Page) {
        for (const OpenedLog& log : logs) {
            // The page must not take the place of the log it is drawn from. The comparison is by
            // file, so another path to the same log is caught as well.
            if (tools::SameFile(log.fd.Get(), request.page_path.c_str())) {
                std::fprintf(stderr, "kanvel: the page %s would be the log file %s itself\n",
                             request.page_path.c_str(), log.path.c_str());
                return 1;
            }
        }
    } else {
        for (const OpenedLog& log : logs) {
            // With standard output sent into a log, the rows would land in the very file being
            // read.
            if (tools::SameFile(OutFd(), log.path.c_str())) {
                std::fprintf(stderr, "kanvel: standard output is the log file %s itself\n",
                             log.path.c_str());
                return 1;
            }
        }
    }
    std::string source = logs.back().path;
    if (logs.size() > 1) source += " (after its backup " + logs.front().path + ")";

    std::FILE* out = Out();
    bool ok = true;
    if (request.view == LogView::Csv) {
        std::fputs("stamp,time,terminal,function,code,name,parameters\r\n", out);
        ok = ReadRecords(logs, request, [out](const tools::CallRecord& r) {
            return std::fputs(CsvRow(r).c_str(), out) >= 0;
        });
    } else if (request.view == LogView::Json) {
        // One JSON array, a record to a line.
        long rows = 0;
        std::fputs("[", out);
        ok = ReadRecords(logs, request, [out, &rows](const tools::CallRecord& r) {
            // The comma goes before a record, not after it, so no record needs to know whether it
            // is the last.
            return std::fprintf(out, "%s\n%s", rows++ ? "," : "", JsonRow(r).c_str()) >= 0;
        });
        // Without records the output is [] on one line. The bracket is also written when reading
        // failed, and the exit status then tells of the failure.
        std::fputs(rows ? "\n]\n" : "]\n", out);
    } else {
        LogSummary summary;
        ok = ReadRecords(logs, request, [&summary](const tools::CallRecord& r) {
            summary.Add(r);
            return true;
        });
        // The summary and the page are made only after all logs were read, so a failed read yields
        // neither.
        if (ok && request.view == LogView::Summary) {
            std::fputs(SummaryText(summary).c_str(), out);
        } else if (ok) {
            tools::WholeFile page;
            std::string error;
            const std::string text = LogPage(summary, source, FilterText(request));
            bool written = page.Begin(request.page_path, error);
            if (written && !tools::WriteAll(page.Fd(), text, error)) {
                error = request.page_path + ": " + error;
                written = false;
            }
            // Commit is reached only when Begin and WriteAll both succeeded; a failure in any of
            // the three leaves its reason in error for the one message here.
            if (!written || !page.Commit(error)) {
                std::fprintf(stderr, "kanvel: cannot write the page %s\n", error.c_str());
                return 1;
            }
            std::fprintf(out, "wrote %s: %zu terminal%s, %ld call%s, %ld failed\n",
                         request.page_path.c_str(), summary.terminals.size(),
                         summary.terminals.size() == 1 ? "" : "s", summary.calls,
                         summary.calls == 1 ? "" : "s", summary.failed);
        }
    }
    if (!ok) return 1;
    // Output is buffered, so a full disk may not show until this flush. ferror also catches
    // earlier failures, such as that of the CSV header, whose result is not looked at.
    if (std::fflush(out) != 0 || std::ferror(out)) {
        std::fprintf(stderr, "kanvel: cannot write to standard output\n");
        return 1;
    }
    return 0;
}

}  // namespace kanvel::cli
