// The tools' door: each call forwards to the library's own routine, and each constant
// is checked against the library's at compile time, so the door cannot drift.
#include "api/tools.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "api/explain.h"
#include "core/codes.h"
#include "core/connection_table.h"
#include "core/terminal_directory.h"
#include "files/files.h"
#include "files/progress.h"
#include "log/decimal.h"
#include "log/log.h"
#include "log/log_message.h"
#include "log/report.h"
#include "platform/hook_slot.h"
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

bool GetTerminalIniPath(std::string& path) {
    std::array<char, 384> text{};
    if (!kanvel::GetTerminalIniPath(text)) return false;
    path = text.data();
    return true;
}

namespace {

bool IsAdapterClass(const char* klasse) {
    static constexpr char kAdapter[] = "ADPT";
    for (size_t i = 0; i < entry::kKlasse.width; ++i) {
        char c = klasse[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != kAdapter[i]) return false;
    }
    return true;
}

}  // namespace

DirectoryListing ListTerminalDirectory(std::vector<DirectorySection>& sections) {
    sections.clear();
    if (!TerminalIniExists()) return DirectoryListing::NoFile;
    if (!LoadTerminalDirectory()) return DirectoryListing::LoadFailed;
    TerminalEntry found;
    for (int i = 0; DirectoryEntry(i, &found); ++i) {
        const char* name = found.Field(entry::kName);
        sections.push_back({std::string(name, strnlen(name, entry::kName.width)),
                            IsAdapterClass(found.Field(entry::kKlasse))});
    }
    return DirectoryListing::Listed;
}

static_assert(kMaxConnections == kConnectionTableSize);

// ---- The transport ------------------------------------------------------------------

int GetTimeoutSeconds() { return kanvel::GetTimeoutSeconds(); }

namespace {

// The tools' one piece of state: their hooks, each taken with its context under one
// lock as the library takes its own.
struct ToolHooks {
    platform::HookSlot<TransportHook> transport;
    platform::HookSlot<ConnectWaitHook> connect_wait;
    platform::HookSlot<LogMessageHook> log_message;
};
ToolHooks& TheToolHooks() {
    static ToolHooks hooks;
    return hooks;
}
platform::HookSlot<TransportHook>& TransportSlot() { return TheToolHooks().transport; }
platform::HookSlot<ConnectWaitHook>& ConnectWaitSlot() { return TheToolHooks().connect_wait; }
platform::HookSlot<LogMessageHook>& LogMessageSlot() { return TheToolHooks().log_message; }
const platform::HookSlotForkRegistration<TransportSlot, ConnectWaitSlot, LogMessageSlot>
    g_fork_registration;

TransportEvent EventOf(kanvel::TransportEvent event) {
    switch (event) {
    case kanvel::TransportEvent::Connect: return TransportEvent::Connect;
    case kanvel::TransportEvent::Write: return TransportEvent::Write;
    case kanvel::TransportEvent::Read: break;
    }
    return TransportEvent::Read;
}

void ForwardTransport(const kanvel::TransportTrace& t, void*) {
    void* context = nullptr;
    const TransportHook hook = TheToolHooks().transport.Take(context);
    if (hook == nullptr) return;
    const TransportTrace trace{EventOf(t.event), t.socket, t.code,      t.host,  t.port,
                               t.error,          t.data,   t.requested, t.length};
    hook(trace, context);
}

}  // namespace

void SetTransportHook(TransportHook hook, void* context) {
    TheToolHooks().transport.Set(hook, context);
    kanvel::SetTransportHook(hook != nullptr ? ForwardTransport : nullptr, nullptr);
}

namespace {

void ForwardConnectWait(const kanvel::ConnectWait& w, void*) {
    void* context = nullptr;
    const ConnectWaitHook hook = TheToolHooks().connect_wait.Take(context);
    if (hook == nullptr) return;
    const ConnectWait wait{w.host, w.port, w.timeout_s, w.attempt, w.error, w.left_ms};
    hook(wait, context);
}

}  // namespace

void SetConnectWaitHook(ConnectWaitHook hook, void* context) {
    TheToolHooks().connect_wait.Set(hook, context);
    kanvel::SetConnectWaitHook(hook != nullptr ? ForwardConnectWait : nullptr, nullptr);
}

bool OpenConnection(int* socket, const char* host, int port, int timeout_s) {
    return TcpcomClientOpen(socket, host, port, std::chrono::seconds(timeout_s)) ==
           TransportCode::Ok;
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
    // The caller's own buffer: two threads may look at two files at once.
    char buffer[8192];
    bool found = false;
    long n = 0;
    while (!found && (n = platform::ReadFd(fd.Get(), buffer, sizeof buffer)) > 0)
        found = std::memchr(buffer, static_cast<unsigned char>(kanvel::kDataEndMark),
                            static_cast<size_t>(n)) != nullptr;
    return found;
}

PrivateCopy::~PrivateCopy() { Remove(); }

void PrivateCopy::Remove() {
    if (!file_.empty()) platform::RemoveFile(file_.c_str());
    if (!dir_.empty()) platform::RemoveEmptyDirectory(dir_.c_str());
    file_.clear();
    dir_.clear();
}

PrivateCopy::Outcome PrivateCopy::Make(const std::string& path, int& error, std::string& where) {
    Remove();
    size_ = 0;
    platform::UniqueFd in{
        platform::SharedOpen(path.c_str(), platform::kRead, platform::Share::DenyWrite, 0)};
    if (!in) {
        error = platform::LastErrno();
        return Outcome::SourceFailed;
    }
    std::string dir;
    if (!platform::MakePrivateDirectory(dir)) {
        error = platform::LastErrno();
        where = "a private directory for temporary files";
        return Outcome::CopyFailed;
    }
    dir_ = dir;
    size_t slash = path.size();
    while (slash > 0 && !platform::IsPathSeparator(path[slash - 1])) --slash;
    const std::string name = slash < path.size() ? path.substr(slash) : std::string("copy");
    const std::string file = dir + platform::PathSeparator() + name;
    platform::UniqueFd out{
        platform::SharedOpen(file.c_str(),
                             platform::kWrite | platform::kCreate | platform::kExclusiveCreate,
                             platform::Share::DenyNone, 0600)};
    if (!out) {
        error = platform::LastErrno();
        where = file;
        Remove();
        return Outcome::CopyFailed;
    }
    file_ = file;
    std::array<char, 65536> buffer;
    for (;;) {
        const long got = platform::ReadFd(in.Get(), buffer.data(), buffer.size());
        if (got < 0) {
            error = platform::LastErrno();
            Remove();
            return Outcome::SourceFailed;
        }
        if (got == 0) break;
        if (platform::WriteFd(out.Get(), buffer.data(), static_cast<size_t>(got)) != got) {
            error = platform::LastErrno();
            where = file;
            Remove();
            return Outcome::CopyFailed;
        }
        size_ += got;
    }
    if (!out.Reset()) {
        error = platform::LastErrno();
        where = file;
        Remove();
        return Outcome::CopyFailed;
    }
    return Outcome::Made;
}

// ---- Interrupts ---------------------------------------------------------------------

bool CatchInterrupts() { return platform::CatchInterrupts(); }
bool Interrupted() { return platform::Interrupted(); }
void HoldInterrupts(bool hold) { platform::HoldInterrupts(hold); }

// ---- Descriptors --------------------------------------------------------------------

bool CloseFd(int fd) { return platform::CloseFd(fd); }

int DuplicateFd(int fd) { return platform::DuplicateFd(fd); }

bool DuplicateFdOnto(int fd, int target) { return platform::DuplicateFdOnto(fd, target); }

bool IsTerminal(int fd) { return platform::IsTerminal(fd); }

std::FILE* WriteStreamOfFd(int fd) { return platform::WriteStreamOfFd(fd); }

bool WriteAll(int fd, std::string_view data, std::string& error) {
    while (!data.empty()) {
        const long written = platform::WriteFd(fd, data.data(), data.size());
        if (written <= 0) {
            error = platform::ErrorText(written < 0 ? platform::LastErrno() : ENOSPC);
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

struct WholeFile::State {
    platform::HostFile file;
    std::string path;
};

WholeFile::WholeFile() : state_(std::make_unique<State>()) {}
WholeFile::~WholeFile() = default;

bool WholeFile::Begin(const std::string& path, std::string& error) {
    state_->path = path;
    if (platform::BeginHostFile(path.c_str(), state_->file) &&
        platform::DropOldContent(state_->file))
        return true;
    error = path + ": " + platform::ErrorText(platform::LastErrno());
    platform::AbandonHostFile(state_->file);
    return false;
}

int WholeFile::Fd() const { return state_->file.fd; }

bool WholeFile::Commit(std::string& error) {
    if (platform::CommitHostFile(state_->file, false) == platform::HostFileCommit::Done)
        return true;
    error = state_->path + ": " + platform::ErrorText(platform::LastErrno());
    return false;
}

std::string ErrorText(int err) { return platform::ErrorText(err); }

bool FileExists(const char* path) { return platform::FileExists(path); }

bool SameFile(int fd, const char* path) { return platform::FdMatchesPath(fd, path); }

// ---- The log and its report ---------------------------------------------------------

static_assert(kLevelCall == kanvel::kLevelCall);

namespace {

LogMessage MessageOf(kanvel::LogMessage kind) {
    switch (kind) {
    case kanvel::LogMessage::OpenFailed: return LogMessage::OpenFailed;
    case kanvel::LogMessage::RenameFailed: return LogMessage::RenameFailed;
    case kanvel::LogMessage::WriteFailed: return LogMessage::WriteFailed;
    case kanvel::LogMessage::TruncateFailed: break;
    }
    return LogMessage::TruncateFailed;
}

void ForwardLogMessage(kanvel::LogMessage kind, const char* text, void*) {
    void* context = nullptr;
    const LogMessageHook hook = TheToolHooks().log_message.Take(context);
    if (hook != nullptr) hook(MessageOf(kind), text, context);
    else std::fputs(text, stdout);  // switched off meanwhile: printed after all
}

}  // namespace

void SetLogMessageHook(LogMessageHook hook, void* context) {
    TheToolHooks().log_message.Set(hook, context);
    kanvel::SetLogMessageHook(hook != nullptr ? ForwardLogMessage : nullptr, nullptr);
}

std::optional<int> InitialisationLevel(std::string_view line) {
    return kanvel::InitialisationLevel(line);
}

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

bool ReadCallRecord(char* line, const ReportFilters& filters, CallRecord& record) {
    kanvel::CallRecordView view;
    if (!kanvel::ParseCallRecord(line, LibraryFilters(filters), view)) return false;
    record = {view.stamp, view.function, view.code, view.terminal, view.params};
    return true;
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
