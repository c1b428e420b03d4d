// The log: the writer every part of the library writes its records through, hex
// dumps and the transport trace switch, the configuration from the environment and
// the API layer's dumps.
#pragma once
#include <string>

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
// Records made while a group lives are written together when it ends (the outermost
// group, where groups nest): in one turn of the log, after one size check, so that
// no other writer's record, of this process or another, stands between them and no
// rotation falls among them. Each record keeps its own line and time stamp. The
// group holds the log's mutex: other threads' records wait for its end, so it spans
// no more than the making of its records (and no fork: a child starts without it).
class LogGroup {
public:
    LogGroup();
    ~LogGroup();
    LogGroup(const LogGroup&) = delete;
    LogGroup& operator=(const LogGroup&) = delete;

private:
    bool active_;  // the log was on at the start: nothing to group otherwise
};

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

// Hex dump, 16 bytes a line, each line one record at level 1600; the lines of one
// dump are one group.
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

}  // namespace kanvel
