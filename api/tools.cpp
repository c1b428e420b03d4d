// The tools' door: each call forwards to the library's own routine, and each constant
// is checked against the library's at compile time, so the door cannot drift.
#include "api/tools.h"

#include <array>
#include <cstring>
#include <mutex>

#include "api/explain.h"
#include "core/codes.h"
#include "files/files.h"
#include "files/progress.h"
#include "log/decimal.h"
#include "log/log.h"
#include "log/report.h"
#include "platform/platform.h"
#include "protocol/clock.h"
#include "protocol/records.h"
#include "transport/tcpcom.h"
#include "transport/trace_hook.h"

namespace kanvel::tools {

namespace {

constexpr bool Same(RecordField door, kanvel::RecordField library) {
    return door.offset == library.offset && door.width == library.width;
}

constexpr bool Same(const char (&door)[2], const char (&library)[2]) {
    return door[0] == library[0] && door[1] == library[1];
}

}  // namespace

// ---- The records on the wire ------------------------------------------------------

static_assert(kCommandRecordSize == kanvel::kCommandRecordSize);
static_assert(kBlockSize == kanvel::kBlockSize);
static_assert(Same(cmd::kTag, kanvel::cmd::kTag));
static_assert(Same(cmd::kCommandName, kanvel::cmd::kCommandName));
static_assert(Same(cmd::kFileName, kanvel::cmd::kFileName));
static_assert(Same(cmd::kFileKind, kanvel::cmd::kFileKind));
static_assert(Same(cmd::kTerminalField, kanvel::cmd::kTerminalField));
static_assert(Same(cmd::kReturnCode, kanvel::cmd::kReturnCode));
static_assert(Same(cmd::kProgram, kanvel::cmd::kProgram));
static_assert(Same(cmd::kData, kanvel::cmd::kData));
static_assert(Same(cmd::kEndMarker, kanvel::cmd::kEndMarker));
static_assert(Same(cmd::kClockDateTime, kanvel::cmd::kClockDateTime));
static_assert(Same(cmd::kClockRadio, kanvel::cmd::kClockRadio));
static_assert(kControlRecordSize == kanvel::kControlRecordSize);
static_assert(kMivraSize == kanvel::kMivraSize);
static_assert(Same(ctl::kStartMarker, kanvel::ctl::kStartMarker));
static_assert(Same(ctl::kMivraCode, kanvel::ctl::kMivraCode));
static_assert(Same(ctl::kAdapterCommand, kanvel::ctl::kAdapterCommand));
static_assert(Same(ctl::kArgument, kanvel::ctl::kArgument));
static_assert(Same(kRequestEnd, kanvel::kRequestEnd));
static_assert(Same(kAnswerEnd, kanvel::kAnswerEnd));
static_assert(std::string_view(kScreenClear, 4) == std::string_view(kanvel::kScreenClear, 4));
static_assert(kHandlerUpload == kanvel::kHandlerUpload);
static_assert(kHandlerCommand == kanvel::kHandlerCommand);
static_assert(kHandlerProgram == kanvel::kHandlerProgram);
static_assert(kHandlerSystem == kanvel::kHandlerSystem);
static_assert(kHandlerData == kanvel::kHandlerData);
static_assert(kDataEndMark == kanvel::kDataEndMark);
static_assert(kProgramEndMark == kanvel::kProgramEndMark);
static_assert(kTerminalFileWidth == kanvel::kTerminalFileWidth);
static_assert(kDirEntrySize == kanvel::kDirEntrySize);
static_assert(kDirSizeOffset == kanvel::kDirSizeOffset);
static_assert(kDirSizeWidth == kanvel::kDirSizeWidth);
static_assert(kDirUnit == kanvel::kDirUnit);

std::optional<long> ReadFieldNumber(std::string_view field) {
    return kanvel::ReadFieldNumber(field);
}

void InitCommandRecord(CommandRecord& record) { kanvel::InitCommandRecord(record); }

CommandRecord CommandRequest(std::string_view command, std::string_view handler) {
    return kanvel::CommandRequest(command, handler);
}

void PutField(CommandRecord& record, RecordField field, std::string_view text) {
    kanvel::PutField(record, kanvel::RecordField{field.offset, field.width}, text);
}

// ---- Caller's fields ----------------------------------------------------------------

static_assert(kPathFieldSize == kanvel::kPathFieldSize);

bool IsDottedAddress(std::string_view name) { return platform::ParseDottedQuad(name).has_value(); }

// ---- The clock ----------------------------------------------------------------------

static_assert(kClockTextWidth == kanvel::kClockTextWidth);

bool ParseTerminalClock(std::string_view text, std::tm& out) {
    return kanvel::ParseTerminalClock(text, out);
}

// ---- The transport ------------------------------------------------------------------

int GetTimeoutSeconds() { return kanvel::GetTimeoutSeconds(); }

namespace {

// The tool's hook, taken with its context under one lock as the library takes its own.
std::mutex g_hook_mutex;
TransportHook g_hook = nullptr;
void* g_context = nullptr;

TransportEvent EventOf(kanvel::TransportEvent event) {
    switch (event) {
    case kanvel::TransportEvent::Connect: return TransportEvent::Connect;
    case kanvel::TransportEvent::Write: return TransportEvent::Write;
    case kanvel::TransportEvent::Read: break;
    }
    return TransportEvent::Read;
}

void ForwardTransport(const kanvel::TransportTrace& t, void*) {
    TransportHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_hook;
        context = g_context;
    }
    if (hook == nullptr) return;
    const TransportTrace trace{EventOf(t.event), t.socket, t.code,      t.host,  t.port,
                               t.error,          t.data,   t.requested, t.length};
    hook(trace, context);
}

}  // namespace

void SetTransportHook(TransportHook hook, void* context) {
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        g_hook = hook;
        g_context = context;
    }
    kanvel::SetTransportHook(hook != nullptr ? ForwardTransport : nullptr, nullptr);
}

bool OpenConnection(int* socket, const char* host, int port, int timeout_s) {
    return TcpcomClientOpen(socket, host, port, timeout_s) == TransportCode::Ok;
}

void CloseConnection(int socket) { TcpcomClose(socket); }

int RunCommand(int socket, const CommandRecord& request, CommandRecord& answer) {
    return kanvel::RunCommand(socket, request, answer);
}

std::optional<uint16_t> ServicePort(const char* service) { return platform::ServicePort(service); }

// ---- Transfers ----------------------------------------------------------------------

void SetTransferProgress(TransferProgress hook, void* context) {
    kanvel::SetTransferProgress(hook, context);
}

std::string UploadClosingWarning() {
    char text[kExplanationSize];
    kanvel::UploadClosingWarning(text, sizeof text);
    return text;
}

bool HoldsDataEndMark(const char* path) {
    platform::UniqueFd fd(
        platform::SharedOpen(path, platform::kRead, platform::Share::DenyNone, 0));
    if (!fd) return false;
    static char buffer[65536];
    bool found = false;
    long n = 0;
    while (!found && (n = platform::ReadFd(fd.Get(), buffer, sizeof buffer)) > 0)
        found = std::memchr(buffer, static_cast<unsigned char>(kanvel::kDataEndMark),
                            static_cast<size_t>(n)) != nullptr;
    return found;
}

// ---- Descriptors --------------------------------------------------------------------

bool CloseFd(int fd) { return platform::CloseFd(fd); }

int DuplicateFd(int fd) { return platform::DuplicateFd(fd); }

bool DuplicateFdOnto(int fd, int target) { return platform::DuplicateFdOnto(fd, target); }

bool IsTerminal(int fd) { return platform::IsTerminal(fd); }

std::FILE* WriteStreamOfFd(int fd) { return platform::WriteStreamOfFd(fd); }

std::string ErrorText(int err) { return platform::ErrorText(err); }

bool FileExists(const char* path) { return platform::FileExists(path); }

bool SameFile(int fd, const char* path) { return platform::FdMatchesPath(fd, path); }

// ---- The log and its report ---------------------------------------------------------

std::string LogPath() {
    if (!LogConfigured()) ConfigureLog();
    return ConfiguredLogPath();
}

std::string LogBackupPath(const std::string& log_path) { return kanvel::LogBackupPath(log_path); }

Descriptor OpenToRead(const std::string& path, std::string& error) {
    const int fd =
        platform::SharedOpen(path.c_str(), platform::kRead, platform::Share::DenyNone, 0);
    if (fd < 0) {
        const int err = platform::LastErrno();
        error = path + ": " +
                (platform::IsSpecialFile(path.c_str()) ? std::string("not a regular file")
                                                       : platform::ErrorText(err));
    }
    return Descriptor(fd);
}

namespace {

kanvel::ReportFilters LibraryFilters(const ReportFilters& f) {
    return {f.terminal, f.from, f.to, f.function, f.outcome, f.printable};
}

}  // namespace

int OpenLogForReport(std::string& log_path) { return kanvel::OpenLogForReport(log_path); }

int WriteLogReport(int log_fd, const std::string& log_path, const ReportFilters& filters,
                   int out_fd, const std::string& out_name) {
    return kanvel::WriteLogReport(log_fd, log_path, LibraryFilters(filters), out_fd, out_name);
}

bool FormatReportRow(char* line, const ReportFilters& filters, char* row, size_t row_size) {
    return kanvel::FormatReportRow(line, LibraryFilters(filters), row, row_size);
}

static_assert(LogReader::kLineSize == LogLineReader::kLineSize);

struct LogReader::State {
    explicit State(int fd) : reader(fd) {}
    LogLineReader reader;
};

LogReader::LogReader(int fd) : state_(std::make_unique<State>(fd)) {}
LogReader::~LogReader() = default;

bool LogReader::ReadLine(char (&line)[kLineSize], bool* cut) {
    return state_->reader.ReadLine(line, cut);
}

bool LogReader::Failed() const { return state_->reader.Failed(); }

int LogReader::Error() const { return state_->reader.Error(); }

// ---- The exported calls -------------------------------------------------------------

namespace {

constexpr auto kExportedCalls = [] {
    std::array<ExportedCall, std::size(kExports)> calls{};
    for (size_t i = 0; i < calls.size(); ++i) calls[i] = {kExports[i].name, kExports[i].ordinal};
    return calls;
}();

}  // namespace

std::span<const ExportedCall> ExportedCalls() { return kExportedCalls; }

}  // namespace kanvel::tools
