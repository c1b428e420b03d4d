// The log at a glance, beside its report: a summary per terminal, every call record
// as CSV or JSON, and one self-contained HTML page (cli/log_page.cpp). The views
// list the records the report lists, with the report's filters, and escape every
// text taken from the log for the format they write.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/tools.h"

namespace kanvel::cli {

enum class LogView { Summary, Csv, Json, Page };

// What a view reads: the log (after its backup when asked) through the report's
// filters, and for the page the file it writes.
struct LogViewRequest {
    LogView view = LogView::Summary;
    std::string terminal, from, to, function, outcome;
    bool with_backup = false;
    std::string page_path;
};

// Runs a view: 0 when it was written, 1 when a log could not be read or the output
// could not be written (or is a log itself), each said on stderr.
int RunLogView(const LogViewRequest& request);

// ---- What the summary and the page share ------------------------------------------

// The calls of one terminal. Names are grouped without regard to case, as the
// report's terminal filter compares them; the name shown is the first one seen.
struct TerminalCalls {
    std::string name;
    long calls = 0;
    long failed = 0;
    std::map<int, long> failures;  // by code
    std::string last_success;      // its timestamp as the log has it
    std::string last_failure;
    int last_failure_code = 0;
    std::string last_failure_function;
    std::string last_failure_params;
    std::map<long long, long> failed_hours;  // by HourNumber
};

struct LogSummary {
    std::map<std::string, TerminalCalls> terminals;  // by the name in upper case
    std::map<int, long> failures;                    // by code, every terminal
    long calls = 0;
    long failed = 0;
    long untimed = 0;  // records whose timestamp names no time
    std::optional<long long> first_hour, last_hour;
    void Add(const tools::CallRecord& record);
};

// The hours since 1 January 1970 of a timestamp YYYYMMDDhhmmss (local time, as the
// log writes it, counted without time zones); none when it names no time.
std::optional<long long> HourNumber(std::string_view stamp);
// "2001-05-22 07:25:43" for a timestamp that names a time, else empty.
std::string StampTime(std::string_view stamp);
// "2001-05-22 07" of an hour number.
std::string HourText(long long hour);
// "07 ConnectTimeout", or "47 terminal status" for a code that is no library code.
std::string CodeLabel(int code);

// The page of a summary; `source` names the log (and backup), `filters` the filters.
std::string LogPage(const LogSummary& summary, const std::string& source,
                    const std::string& filters);

}  // namespace kanvel::cli
