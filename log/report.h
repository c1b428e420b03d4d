// The log report: the call records of the log as the rows of a table.
#pragma once
#include <cstddef>
#include <string>

namespace kanvel {

// The log report in two steps, so that it can also go to an open descriptor such as
// standard output. Filters that are nullptr or empty do not filter.
struct ReportFilters {
    const char* terminal;
    const char* from;
    const char* to;
    const char* function;
    const char* outcome;  // "*OK", "*ERR" or anything else
};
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
// The report's level-1 record of KanvelDisplayLog: `format` with the path in it, and
// the system's error.
void ErrorRecord(const char* format, const std::string& path, int err);

}  // namespace kanvel
