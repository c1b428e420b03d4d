// The log report: the call records of the log as the rows of a table.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kanvel {

// A log read one line at a time through a fixed buffer, so that a log of any size,
// with lines of any length, is read in fixed memory.
class LogLineReader {
public:
    static constexpr size_t kLineSize = 2000;  // lines of up to 1999 characters

    explicit LogLineReader(int fd) : fd_(fd) {}
    // Reads one line into `line` (without its CR LF or LF). The rest of a line longer
    // than the buffer is skipped, so no fragment of it is ever taken for a line of its
    // own; `cut` (when given) tells whether that happened. False at the end of the
    // file or on a read error.
    bool ReadLine(char (&line)[kLineSize], bool* cut = nullptr);
    bool Failed() const { return failed_; }
    int Error() const { return error_; }

private:
    int Next();

    int fd_;
    char buffer_[65536];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool failed_ = false;
    int error_ = 0;
};

// The log report in two steps, so that it can also go to an open descriptor such as
// standard output. Filters that are nullptr or empty do not filter.
struct ReportFilters {
    const char* terminal;
    const char* from;
    const char* to;
    const char* function;
    const char* outcome;  // "*OK", "*ERR" or anything else
    // Rows for a console (the command's standard output): every byte of a row that
    // is no printable ASCII character, such as a control byte of a terminal's clock
    // answer in its call record, is shown as '.'. A report file keeps the bytes.
    bool printable = false;
};
// A call record as the report lists it, pointing into the line it was read from.
struct CallRecordView {
    const char* stamp = "";     // the timestamp field as the log has it
    const char* function = "";  // the call's name
    int code = 0;
    std::string_view terminal;  // at most 19 characters
    std::string_view params;    // the parameter list, at most 200 characters
};
// One line of the log (without its line end) as the call record the report would
// list, or false when it is none or a filter leaves it out. The line is cut into its
// fields in place, and the record points into it.
bool ParseCallRecord(char* line, const ReportFilters& filters, CallRecordView& record);
// One line of the log (without its line end) as a report row ended by CR LF, or false
// when the line is no call record or a filter leaves it out. The line is cut into its
// fields in place; the row is cut to `row_size`.
bool FormatReportRow(char* line, const ReportFilters& filters, char* row, size_t row_size);
// Opens the configured log for the report: its descriptor (and path), or -1 after
// the error record.
int OpenLogForReport(std::string& log_path);
// Writes the report of the open log into `out_fd`; `out_name` names it in error
// records. 0, 1 or -1 as KanvelDisplayLog returns them.
int WriteLogReport(int log_fd, const std::string& log_path, const ReportFilters& filters,
                   int out_fd, const std::string& out_name);
// The log level that an initialisation record of the log writer names (its
// "LogLevel: " number), or nullopt for any other line.
std::optional<int> InitialisationLevel(std::string_view line);
// The report's level-1 record of KanvelDisplayLog: `format` with the path in it, and
// the system's error.
void ErrorRecord(const char* format, const std::string& path, int err);

}  // namespace kanvel
