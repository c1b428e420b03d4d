// The log writer. Every record is one line, appended by opening the file for
// exclusive use, checking its size, rotating it aside when full, writing and closing:
// so any number of processes can share one log file. A process-local mutex keeps the
// settings and the record consistent between threads; a fork waits until no thread
// holds it, so that a child never finds it held, nor the log open for a record.
//
// Exclusive use among the writers is the log's turn, the named lock "KANVELLOG"
// shared by every process of the machine, held from the open to the close; the file
// itself is opened deny-write, so a reader holds up no writer: on POSIX whatever lock
// it takes on the file (at most a read lock, which deny-write shares), on Windows as
// long as it lets others write, as programs that show a file do. A writer that cannot
// have the turn (its lock cannot be opened, or another process keeps it past the
// wait) opens the log deny-read/write instead, which still keeps it apart from every
// other writer, with the turn or without: their deny-write open conflicts with it.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "log/log.h"
#include "log/log_message.h"
#include "log/state.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

constexpr size_t kPathMax = kLogPathMax;
constexpr size_t kSourceMax = 30;
constexpr size_t kFunctionMax = 30;
constexpr size_t kMessageMax = 200;
constexpr size_t kExtraMax = 100;
constexpr size_t kRecordMax = 2000;
constexpr int kOpenAttempts = 101;
constexpr const char* kTurnLock = "KANVELLOG";
// As long as the open's retries would wait for a file in use.
constexpr int kTurnWaitMs = 5000;

LogState::Writer& Writer() { return GetLogState().writer; }

void PrepareFork() { Writer().mutex.lock(); }
void AfterForkParent() { Writer().mutex.unlock(); }
void AfterForkChild() {
    // The child's thread has another id, so the system refuses it the unlock; the
    // unlock is still made for tools that follow the mutex's owner.
    Writer().mutex.unlock();
    new (&Writer().mutex) std::recursive_mutex;
}
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Log, PrepareFork, AfterForkParent,
                                           AfterForkChild};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

const char* kWriter = "LogWriteString";

// A record is assembled in a fixed buffer: no allocation on the way to the file.
class Line {
public:
    void Put(char c) {
        if (size_ < kRecordMax - 2) text_[size_++] = c;
    }
    void Append(const char* s) {
        while (*s) Put(*s++);
    }
    // At most `max` bytes of `text`; CR and LF become blanks, so caller text can
    // neither split a record nor forge a second one.
    void Field(const char* text, size_t max) {
        if (text == nullptr) return;
        for (size_t i = 0; i < max && text[i] != 0; ++i) {
            char c = text[i];
            Put((c == '\r' || c == '\n') ? ' ' : c);
        }
    }
    // As "%.*d" writes it: a minus sign, then at least `precision` digits (none for
    // 0 with precision 0). Written by hand: a record is written on every call.
    void Number(int value, int precision) {
        char digits[12];
        int n = 0;
        uint32_t v = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        while (v != 0) {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
        if (value < 0) Put('-');
        for (int i = n; i < precision; ++i) Put('0');
        while (n > 0) Put(digits[--n]);
    }
    const char* Finish() {
        text_[size_++] = '\r';  // CR LF: the stored format other readers rely on
        text_[size_++] = '\n';
        text_[size_] = 0;
        return text_;
    }

private:
    char text_[kRecordMax + 1] = {};
    size_t size_ = 0;
};

// "%Y%m%d%H%M%S" of `t` into `stamp`; by hand where every field has its usual digits,
// through strftime otherwise. False when nothing could be written.
bool TimeStamp(const std::tm& t, char (&stamp)[15]) {
    const int year = t.tm_year + 1900;
    const int two[] = {t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
    bool usual = year >= 1000 && year <= 9999;
    for (int v : two) usual = usual && v >= 0 && v <= 99;
    if (!usual) return std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &t) != 0;
    for (int i = 3, y = year; i >= 0; --i, y /= 10) stamp[i] = static_cast<char>('0' + y % 10);
    for (int i = 0; i < 5; ++i) {
        stamp[4 + 2 * i] = static_cast<char>('0' + two[i] / 10);
        stamp[5 + 2 * i] = static_cast<char>('0' + two[i] % 10);
    }
    stamp[14] = 0;
    return true;
}

// The backup keeps the directory and replaces the character before the file name's
// last "."; a name without such a "." (or whose backup would be the log itself) gets
// a "_" appended, so that every log path can rotate.
void BackupName(const char* path, char (&backup)[kPathMax + 2]) {
    size_t len = std::strlen(path);
    std::memcpy(backup, path, len + 1);
    size_t name_start = 0;
    for (size_t i = 0; i < len; ++i) {
        if (platform::IsPathSeparator(path[i])) name_start = i + 1;
    }
    const char* dot = std::strrchr(path, '.');
    if (dot != nullptr && static_cast<size_t>(dot - path) > name_start) {
        size_t at = static_cast<size_t>(dot - path) - 1;
        if (backup[at] != '_') {
            backup[at] = '_';
            return;
        }
    }
    backup[len] = '_';
    backup[len + 1] = 0;
}

// One open of the log for exclusive use, retried while it is in use. `create` makes
// a missing file (only that: an existing one is never opened with O_CREAT, which
// the system may refuse in a sticky directory for a file of another user, even to
// root). A new log gets `permission` masked by the umask: the log shows terminal
// names, parameters and traffic, so who else may read or write it stays with the
// umask and mode its owner chose. `facts` tells what the file is like under the lock.
int OpenLogOnce(const char* path, bool create, int permission, platform::Share share,
                platform::FileFacts& facts) {
    // A character device (/dev/null) may take the log; any other special file, such
    // as a FIFO that would hold every caller in the open, is refused.
    int flags = platform::kReadWrite | platform::kAppend | platform::kAllowDevice;
    if (create) flags |= platform::kExclusiveCreate;
    return platform::OpenWithRetry(path, flags, share, create ? permission : 0, &facts);
}

// The log opened for exclusive use, with what it was like once the lock was ours.
//
// Between the open and the lock another writer may have rotated the file away (to
// the backup) or someone may have deleted it; the descriptor must name the log
// before a record goes in. Asking the path costs a system call per record, and is
// needed only where such a move can have happened:
// - a writer rotates only a file at or over `limit`, while it holds the lock;
// - a file once rotated away never gets under the limit again: a writer appends only
//   to a file under the limit or to one the path still named, and the repair of a
//   short write cuts back only to the size measured under the same lock, before its
//   own record;
// - a file deleted has no links left.
// So a file under the limit that still has a link was not rotated: it is the log,
// unless a person or program moved it, which is the same as moving it a moment after
// the record was written. Otherwise (at or over the limit, always so with a limit of
// 0, or deleted) the path decides, and a file that it no longer names is opened anew.
// A new log is checked the same way: with a tiny limit it may have been filled and
// rotated by others between its creation and our lock.
platform::UniqueFd OpenLogExclusive(const char* path, int permission, int64_t limit,
                                    platform::Share share, platform::FileFacts& facts) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        platform::UniqueFd fd(OpenLogOnce(path, false, permission, share, facts));
        if (!fd && platform::LastErrno() == ENOENT)
            fd.Reset(OpenLogOnce(path, true, permission, share, facts));
        if (!fd) {
            if (platform::LastErrno() == EEXIST) continue;  // another writer created it first
            return {};
        }
        if (facts.links != 0 && facts.size < limit) return fd;
        if (platform::FdMatchesPath(fd.Get(), path)) return fd;
    }
    platform::SetErrno(EACCES);
    return {};
}

void PrintOpenFailure(const char* path) {
    PrintLogMessage(LogMessage::OpenFailed,
                    "%s: Datei %s konnte nicht exclusiv geoeffnet werden (%s)\n", kWriter, path,
                    platform::ErrorText(platform::LastErrno()).c_str());
    std::fflush(stdout);
}

bool WriteLineLocked(const char* line) {
    const char* path = Writer().path;
    const int64_t limit = static_cast<int64_t>(Writer().size_kb) * 1024;
    // The turn is given back after the file is closed (declared before it).
    platform::UniqueNamedLock turn(platform::CreateNamedLock(kTurnLock));
    platform::NamedLockGuard my_turn;
    if (turn) my_turn = platform::NamedLockGuard(turn.get(), kTurnWaitMs);
    const platform::Share share =
        my_turn.Acquired() ? platform::Share::DenyWrite : platform::Share::DenyReadWrite;
    platform::FileFacts facts;
    platform::UniqueFd fd = OpenLogExclusive(path, 0666, limit, share, facts);
    if (!fd) {
        PrintOpenFailure(path);
        return false;
    }
    if (facts.size >= limit) {
        // Rotate while this writer still holds the full file: exactly one writer
        // rotates, and no other writer can append to the file being moved aside.
        char backup[kPathMax + 2];
        BackupName(path, backup);
        platform::RemoveFile(backup);
        if (!platform::RenameFile(path, backup)) {
            PrintLogMessage(LogMessage::RenameFailed,
                            "%s: Fehler (%s) beim Umbenennen von %s nach %s\n", kWriter,
                            platform::ErrorText(platform::LastErrno()).c_str(), path, backup);
            return false;
        }
        // The full file closes after the open. Another writer may have started the
        // new file while this one waited for it: the record goes in all the same.
        const int permission = facts.permission;
        fd = OpenLogExclusive(path, permission, limit, share, facts);
        if (!fd) {
            PrintOpenFailure(path);
            return false;
        }
    }
    // The size under the lock, before this record: where a part of it is cut back to.
    const bool size_known = facts.size <= LONG_MAX;  // 32-bit long on Windows
    const long size = size_known ? static_cast<long>(facts.size) : 0;
    size_t length = std::strlen(line);
    long written = platform::WriteFd(fd.Get(), line, length);
    bool written_whole = true;
    if (written != static_cast<long>(length)) {
        int err = platform::LastErrno();
        // A part of a record (a full disk) would glue the next record to it. This
        // writer still holds the file alone: take the part back, so the log loses
        // this one record and nothing else.
        bool cut = written <= 0 || !size_known || platform::TruncateFd(fd.Get(), size);
        PrintLogMessage(
            LogMessage::WriteFailed,
            "%s: Fehler (%s) beim Schreiben der Fehlerdatei (%s)\nzu schreibende Laenge: %ld; "
            "geschrieben: %ld\n",
            kWriter, platform::ErrorText(err).c_str(), path, static_cast<long>(length),
            written < 0 ? 0L : written);
        if (!cut)  // the part stays: say so, the next record may follow it on its line
            PrintLogMessage(LogMessage::TruncateFailed,
                            "%s: Fehler (%s) beim Kuerzen der Fehlerdatei (%s) auf %ld Bytes\n",
                            kWriter, platform::ErrorText(platform::LastErrno()).c_str(), path,
                            size);
        std::fflush(stdout);
        written_whole = false;
    }
    return written_whole;
}

bool WriteLogLocked(const char* source, const char* function, int level, int code, int err,
                    const char* message, const char* extra) {
    int log_level = Writer().level.load();
    if (log_level == -1) return false;
    if (level > log_level) return true;
    Line line;
    std::tm now{};
    char stamp[15] = {};
    if (!platform::LocalTimeNow(now) || !TimeStamp(now, stamp)) std::strcpy(stamp, "?");
    line.Append(stamp);
    line.Put(';');
    line.Field(source, kSourceMax);
    line.Put(';');
    line.Field(function, kFunctionMax);
    line.Put(';');
    line.Number(level, 4);
    line.Put(';');
    line.Number(code, 4);
    line.Put(';');
    line.Number(err, 5);
    line.Put(';');
    line.Field(message, kMessageMax);
    line.Put(';');
    line.Field(extra, kExtraMax);
    return WriteLineLocked(line.Finish());
}

}  // namespace

int TcpcomInitLog(const char* path, int level, int size_kb) {
    LogState::Writer& w = Writer();
    std::lock_guard<std::recursive_mutex> guard(w.mutex);
    size_t len = path != nullptr ? std::strlen(path) : 0;
    if (len > 0 && len < 260) {
        std::memcpy(w.path, path, len);
        w.path[len] = 0;
        w.size_kb = size_kb;
        w.level.store(kLevelDump);
        char message[400];
        std::snprintf(message, sizeof message,
                      "Initialisierung Logdatei '%s' (LogLevel: %d Dateilaenge: %d)", path, level,
                      size_kb);
        if (WriteLogLocked("tcpcom", "TcpcomInitLog", kLevelDump, 0, 0, message, "")) {
            w.level.store(level);
            return 1;
        }
    }
    w.path[0] = 0;
    w.level.store(-1);
    return 0;
}

int TcpcomWriteLog(const char* source, const char* function, int level, int code, int err,
                   const char* message, const char* extra) {
    LogState::Writer& w = Writer();
    int log_level = w.level.load();
    if (log_level == -1) return 0;
    if (level > log_level) return 1;  // filtered: no lock, no formatting
    std::lock_guard<std::recursive_mutex> guard(w.mutex);
    return WriteLogLocked(source, function, level, code, err, message, extra) ? 1 : 0;
}

int LogWriteString(const char* line) {
    std::lock_guard<std::recursive_mutex> guard(Writer().mutex);
    if (Writer().path[0] == 0) return 0;
    return WriteLineLocked(line) ? 1 : 0;
}

LogSettings CurrentLogSettings() {
    LogState::Writer& w = Writer();
    std::lock_guard<std::recursive_mutex> guard(w.mutex);
    return LogSettings{w.level.load(), w.path, w.size_kb};
}

int CurrentLogLevel() { return Writer().level.load(); }

std::string LogBackupPath(const std::string& path) {
    if (path.empty() || path.size() > kPathMax) return {};
    char backup[kPathMax + 2];
    BackupName(path.c_str(), backup);
    return backup;
}

}  // namespace kanvel
