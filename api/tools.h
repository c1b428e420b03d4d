// The library as its own tools see it: what the kanvel command and the benchmarks
// need beyond include/ (the exported calls), and nothing more. Nothing here is
// exported; the tools link the internal static library. This header stands on its
// own, so that the internals can change without the tools following them: api/tools.cpp
// forwards every call and pins every constant to the library's own.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kanvel::tools {

// ---- The records on the wire ------------------------------------------------------
// The layout the trace decodes and the benchmarks' plain client writes.

struct RecordField {
    size_t offset;
    size_t width;
};

inline constexpr size_t kCommandRecordSize = 1920;
inline constexpr size_t kBlockSize = 1792;  // data bytes of one transfer block
namespace cmd {
inline constexpr RecordField kTag{1, 1};             // 0xD8
inline constexpr RecordField kCommandName{3, 9};     // "QDIRINFOS", or name + kind letter
inline constexpr RecordField kFileName{3, 8};        // a transfer's terminal file
inline constexpr RecordField kFileKind{11, 1};       // 'D' data file, 'P' program
inline constexpr RecordField kTerminalField{3, 10};  // event operations
inline constexpr RecordField kReturnCode{49, 2};     // status / request option
inline constexpr RecordField kProgram{72, 8};        // handler program name
inline constexpr RecordField kData{81, kBlockSize};
inline constexpr RecordField kEndMarker{1917, 2};
inline constexpr RecordField kClockDateTime{209, 12};  // the clock answer's YYMMDDHHMMSS
inline constexpr RecordField kClockRadio{224, 1};      // the clock answer's radio status
}  // namespace cmd

inline constexpr size_t kControlRecordSize = 526;
inline constexpr size_t kMivraSize = 12;  // a control record in its Mivra form
namespace ctl {
inline constexpr RecordField kStartMarker{1, 2};
inline constexpr RecordField kMivraCode{7, 2};       // request code / answer status word
inline constexpr RecordField kAdapterCommand{9, 2};  // "ST" "ID" "DN" "CL"; answer status
inline constexpr RecordField kArgument{12, 512};
}  // namespace ctl

inline constexpr char kRequestEnd[2] = {static_cast<char>(0xCA), static_cast<char>(0xCE)};
inline constexpr char kAnswerEnd[2] = {static_cast<char>(0xCE), static_cast<char>(0xCA)};
inline constexpr char kScreenClear[4] = {0x1B, 0x5B, 0x32, 0x4A};  // before every request

// Handler programs on the terminal.
inline constexpr std::string_view kHandlerUpload = "HBXUPL00";
inline constexpr std::string_view kHandlerCommand = "HBXCMD00";
inline constexpr std::string_view kHandlerProgram = "HBXDNL00";
inline constexpr std::string_view kHandlerSystem = "HBXDNL20";
inline constexpr std::string_view kHandlerData = "HBXDNL50";

// The byte after the last data of a data-file block (an upload's data ends at the
// first), and after a program's or operating-system file's.
inline constexpr char kDataEndMark = static_cast<char>(0xA6);
inline constexpr char kProgramEndMark = '.';

// The directory answer: 16-byte entries in the data area, the name first, the size
// in 256-byte units at offset 12 (four characters); entry 0 holds the capacity.
inline constexpr size_t kTerminalFileWidth = 8;
inline constexpr size_t kDirEntrySize = 16;
inline constexpr size_t kDirSizeOffset = 12;
inline constexpr size_t kDirSizeWidth = 4;
inline constexpr long kDirUnit = 256;
// A size field's number as the library reads it (digits after leading blanks, no
// sign); nullopt when it holds none.
std::optional<long> ReadFieldNumber(std::string_view field);

using CommandRecord = std::array<char, kCommandRecordSize>;
// A blank request.
void InitCommandRecord(CommandRecord& record);
// A request with `command` in the command name field, addressed to `handler`.
CommandRecord CommandRequest(std::string_view command, std::string_view handler);
// `text` left-aligned into a field, never past its width.
void PutField(CommandRecord& record, RecordField field, std::string_view text);

// ---- Caller's fields ----------------------------------------------------------------

// A path field holds at most kPathFieldSize - 1 characters.
inline constexpr size_t kPathFieldSize = 260;
// Whether a terminal name is a dotted IPv4 address "a.b.c.d", which may have 15
// characters where a name has 10.
bool IsDottedAddress(std::string_view name);

// ---- The clock ----------------------------------------------------------------------

inline constexpr size_t kClockTextWidth = 12;
// The terminal's YYMMDDHHMMSS as a local time; false when it names none.
bool ParseTerminalClock(std::string_view text, std::tm& out);

// ---- terminal.ini -------------------------------------------------------------------

// The path the library reads terminal.ini at (TERMINI, or the current directory);
// false when TERMINI is too long for it.
bool GetTerminalIniPath(std::string& path);
// The sections of terminal.ini in file order, loaded as a connect loads the file:
// each section's name (at most 10 characters) and whether its KLASSE marks an ISDN
// adapter ("ADPT", in any case). Loading stops where a connect's lookup stops (an
// empty section name ends the scan).
struct DirectorySection {
    std::string name;
    bool adapter = false;
};
enum class DirectoryListing { Listed, NoFile, LoadFailed };
DirectoryListing ListTerminalDirectory(std::vector<DirectorySection>& sections);

// The connections one process can hold open at once.
inline constexpr int kMaxConnections = 512;

// ---- The transport ------------------------------------------------------------------

// The receive and connection timeout in seconds (KANVEL_TIMEOUT, read once).
int GetTimeoutSeconds();

// What the transport does, shown to a hook: every connect, write and read.
enum class TransportEvent { Connect, Write, Read };
struct TransportTrace {
    TransportEvent event;
    int socket;        // Connect: the socket opened, -1 when none was
    int code;          // the transport's result code, 0 for success
    const char* host;  // Connect: the address connected to
    int port;          // Connect
    int error;         // Connect: the system's error of the failing step, 0 on success
    const void* data;  // Write: the bytes handed over; Read: the bytes received
    int requested;     // Write, Read: the length asked for
    int length;        // Write: bytes sent; Read: bytes received
};
using TransportHook = void (*)(const TransportTrace& trace, void* context);
// One hook per process; nullptr switches it off.
void SetTransportHook(TransportHook hook, void* context);

// A connection attempt that failed while the connect still has time (a terminal
// that is booting refuses for a while): shown after each such attempt, before the
// pause. One hook per process; nullptr switches it off.
struct ConnectWait {
    const char* host;
    int port;
    int timeout_s;
    int attempt;        // 1 after the first failed attempt
    int error;          // the system's error of that attempt
    long long left_ms;  // until the connect gives up
};
using ConnectWaitHook = void (*)(const ConnectWait& wait, void* context);
void SetConnectWaitHook(ConnectWaitHook hook, void* context);

// A connection of the transport's own (TCP_NODELAY set, attempts repeated within
// `timeout_s`): true with its socket in `socket`.
bool OpenConnection(int* socket, const char* host, int port, int timeout_s);
void CloseConnection(int socket);
// One exchange of a command record as every operation runs it: 16 when it fails,
// else the code of the answer's status.
int RunCommand(int socket, const CommandRecord& request, CommandRecord& answer);
// The services database's port for `service` (as a connect looks up "telnet").
std::optional<uint16_t> ServicePort(const char* service);

// ---- Transfers ----------------------------------------------------------------------

// Called after every block: `done` bytes so far of `total` (-1 when unknown). One
// hook per process; nullptr switches it off.
using TransferProgress = void (*)(long done, long total, void* context);
void SetTransferProgress(TransferProgress hook, void* context);

// The warning that the terminal did not confirm the closing request of this thread's
// last upload, so that a file it was asked to delete may still be there: "T1 did not
// confirm the closing request (status 51): ARTIKEL may still be on the terminal";
// empty when it confirmed it.
std::string UploadClosingWarning();

// Whether a host file holds kDataEndMark, so that it cannot come back whole from an
// upload; false when it cannot be read (the download reports that).
bool HoldsDataEndMark(const char* path);

// A copy of a host file, made once so that every terminal of a set is sent the same
// bytes however the file changes meanwhile. The file is read as a download reads it
// (a regular file only, writers held off while it is read) into a directory that
// only this user may enter, as a file of mode 0600 under the same name; the copy and
// its directory go when the object goes.
class PrivateCopy {
public:
    PrivateCopy() = default;
    ~PrivateCopy();
    PrivateCopy(const PrivateCopy&) = delete;
    PrivateCopy& operator=(const PrivateCopy&) = delete;

    enum class Outcome { Made, SourceFailed, CopyFailed };
    // SourceFailed: `path` cannot be read (`error` the system's error number);
    // CopyFailed: no private copy could be made (`error` and, in `where`, the path).
    Outcome Make(const std::string& path, int& error, std::string& where);
    const std::string& Path() const { return file_; }
    long long Size() const { return size_; }

private:
    void Remove();
    std::string dir_, file_;
    long long size_ = 0;
};

// ---- Interrupts ---------------------------------------------------------------------

// Ctrl-C and SIGTERM only set a flag from CatchInterrupts on; HoldInterrupts keeps
// them from the calling thread and the threads it starts meanwhile.
bool CatchInterrupts();
bool Interrupted();
void HoldInterrupts(bool hold);

// ---- Descriptors --------------------------------------------------------------------

bool CloseFd(int fd);
// A second descriptor of `fd` (closed on exec), or -1.
int DuplicateFd(int fd);
// Makes `target` a copy of `fd`; false on failure.
bool DuplicateFdOnto(int fd, int target);
// Whether `fd` is a terminal.
bool IsTerminal(int fd);
// A stream that writes to `fd` (owning it), or nullptr.
std::FILE* WriteStreamOfFd(int fd);
// Owns a descriptor the library opened (-1: none) and closes it when it goes.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = other.fd_;
            other.fd_ = -1;
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { Reset(); }

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset() {
        if (fd_ >= 0) CloseFd(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// All of `data` to `fd`; false (with the system's error in `error`) when not.
bool WriteAll(int fd, std::string_view data, std::string& error);

// A file the command writes whole (the log's page): it takes the place of the old
// file only once it is complete, so that a failure leaves the old one as it was.
class WholeFile {
public:
    WholeFile();
    ~WholeFile();  // an uncommitted file is dropped
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;
    // False with the path and the reason in `error`.
    bool Begin(const std::string& path, std::string& error);
    int Fd() const;
    bool Commit(std::string& error);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The system's text for an error number, as the log shows it.
std::string ErrorText(int err);
bool FileExists(const char* path);
// Whether `fd` is the file at `path` (the report's "output is the log" check).
bool SameFile(int fd, const char* path);

// ---- The log and its report ---------------------------------------------------------

// The record level of a call record: a log level below it writes none.
inline constexpr int kLevelCall = 100;

// What the log writer prints on standard output when the log file cannot be used,
// handed to a hook in place of the print. The hook runs while the log is held and
// must not write to it. One hook per process; nullptr switches it off (the messages
// are printed again).
enum class LogMessage { OpenFailed, RenameFailed, WriteFailed, TruncateFailed };
using LogMessageHook = void (*)(LogMessage kind, const char* text, void* context);
void SetLogMessageHook(LogMessageHook hook, void* context);

// The log level an initialisation record of the log names ("LogLevel: "), or
// nullopt for any other line.
std::optional<int> InitialisationLevel(std::string_view line);

// The log's path as the library configures it (DEBUG_FILE, or "kanvel.log").
std::string LogPath();
// The backup a full log is renamed to; empty for a path the log cannot use.
std::string LogBackupPath(const std::string& log_path);
// Opens a log to read as the report does: a regular file only, so that a FIFO is
// never waited on. None, with `error` set to the path and the reason, on failure.
Descriptor OpenToRead(const std::string& path, std::string& error);

// Filters that are nullptr or empty do not filter.
struct ReportFilters {
    const char* terminal;
    const char* from;
    const char* to;
    const char* function;
    const char* outcome;     // "*OK", "*ERR" or anything else
    bool printable = false;  // rows for a console: bytes that are no printable ASCII as '.'
};
// Opens the configured log for the report: its descriptor (and path), or -1 after
// the error record.
int OpenLogForReport(std::string& log_path);
// The report of the open log into `out_fd`, `out_name` naming it in error records:
// 0, 1 or -1 as KanvelDisplayLog returns them.
int WriteLogReport(int log_fd, const std::string& log_path, const ReportFilters& filters,
                   int out_fd, const std::string& out_name);
// One log line (without its line end) as a report row ended by CR LF; false when it
// is no call record or a filter leaves it out. The line is cut up in place.
bool FormatReportRow(char* line, const ReportFilters& filters, char* row, size_t row_size);

// A call record of the log as the report lists it (the views of the log read it so,
// to list the same records); it points into the line it was read from.
struct CallRecord {
    const char* stamp = "";     // the timestamp as the log has it: YYYYMMDDhhmmss, or not
    const char* function = "";  // the call's name
    int code = 0;
    std::string_view terminal;  // at most 19 characters
    std::string_view params;    // the parameter list, at most 200 characters
};
// One log line (without its line end) as a call record; false when it is none or a
// filter leaves it out. The line is cut up in place.
bool ReadCallRecord(char* line, const ReportFilters& filters, CallRecord& record);

// A log read a line at a time in fixed memory, as the report reads it.
class LogReader {
public:
    static constexpr size_t kLineSize = 2000;  // lines of up to 1999 characters

    explicit LogReader(int fd);
    ~LogReader();
    LogReader(const LogReader&) = delete;
    LogReader& operator=(const LogReader&) = delete;
    // The next line without its line end; the rest of a longer line is skipped and
    // `cut` (when given) says so. False at the end or on a read error.
    bool ReadLine(char (&line)[kLineSize], bool* cut = nullptr);
    bool Failed() const;
    int Error() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// ---- The exported calls -------------------------------------------------------------

struct ExportedCall {
    std::string_view name;
    int ordinal;
};
// Every exported call with its ordinal, in the library's table order.
std::span<const ExportedCall> ExportedCalls();

}  // namespace kanvel::tools
