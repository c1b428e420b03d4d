// The log: the writer every part of the library writes its records through, hex
// dumps and the transport trace switch, the configuration from the environment, the
// API layer's dumps and the log report.
#pragma once
#include <string>

#include "platform/platform.h"

namespace kanvel {

// ---- Log writer -------------------------------------------------------------

// Record levels.
inline constexpr int kLevelError = 1;
inline constexpr int kLevelCall = 100;
inline constexpr int kLevelEntry = 1100;
inline constexpr int kLevelDump = 1600;

// The log's size limit when none is given: at this many KB the file rotates.
inline constexpr int kLogSizeDefaultKb = 2000;

// 1 when the log was initialised on `path`, 0 when not (the log is then off).
int TcpcomInitLog(const char* path, int level, int size_kb);
// 0 when the log is off or the line was not written; 1 when written or filtered.
int TcpcomWriteLog(const char* source, const char* function, int level, int code, int err,
                   const char* message, const char* extra);
// Appends one finished line (without line end) under exclusive use, rotating first
// when the file has reached its size limit. 1 written, 0 not.
int LogWriteString(const char* line);
// The backup a full log is renamed to ("kanvel.log" gives "kanve_.log"); empty for a
// path the log cannot use.
std::string LogBackupPath(const std::string& path);

// Snapshot of the writer's settings, for the trace switch, the report and tests.
struct LogSettings {
    int level;
    std::string path;
    int size_kb;
};
LogSettings CurrentLogSettings();
// The log level alone, without a lock (-1 when the log is off).
int CurrentLogLevel();

// ---- Dumps --------------------------------------------------------------------

// Hex dump, 16 bytes a line, each line one record at level 1600.
void TcpcomDumpHex(const char* source, const void* data, int length, const char* marker);
// Re-evaluates the transport trace switch (called at every connection opening).
void TcpcomSetTrace();
bool TcpcomTraceOn();

// ---- Configuration and the API layer's dumps ----------------------------------

// Configures the log from DEBUG_LEVEL, DEBUG_FILE and DEBUG_SIZE on first use.
// 1 when configured, 0 when not (tried again next time).
int ConfigureLog();
bool LogConfigured();
// The path chosen from DEBUG_FILE or the default "kanvel.log".
std::string ConfiguredLogPath();
// Maps DEBUG_LEVEL text (nullptr = unset) to a log level.
int LogLevelFromEnv(const char* value);

// The API layer's dump: configures the log, then dumps with the configured log path
// as the source.
void DumpData(const void* data, int length, const char* marker);

// Begins a host file written whole (platform::BeginHostFile). When it must be written
// in place because nothing can be created beside it, a level-1 record of `function`
// says so: a failure then cannot keep the old content.
bool OpenHostFile(const char* function, const char* path, platform::HostFile& file);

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
