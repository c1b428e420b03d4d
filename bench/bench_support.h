// Shared pieces of the benchmarks: a private directory with the library's
// environment, the plain-socket client that puts exactly the library's bytes on the
// wire, a simulator in a child process, memory figures of a process, and the paired
// timing of a library run and a plain run under the same machine load.
//
// The plain client is the limit the library is measured against: prefix and record
// in one system call, the answer received without a readiness wait first, nothing
// else. The floor client is the plain client plus exactly the system calls the
// library's behaviour requires of every call, done directly: the machine-wide locks
// taken and given back, waiting input discarded before each request, terminal.ini
// read at every connect and, where the log setting asks for them, the call records
// written by an exclusive open each. Run the benchmarks with DEBUG_LEVEL unset (errors only) and
// with DEBUG_LEVEL 0 (a call record per call); the label of every run says which it measured.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/tools.h"
#include "kanvel.h"
#include "sim/simulator.h"

namespace kanvel::bench {

// The records and the transport as the library's own tools see them.
using namespace kanvel::tools;

using Clock = std::chrono::steady_clock;

// ---- Environment --------------------------------------------------------------

// A fresh directory that holds terminal.ini, the log and the lock files, made the
// current directory: below KANVEL_BENCH_DIR when set (to compare file systems), else
// below /tmp. The log level stays what the run was started with.
class BenchDir {
public:
    BenchDir() {
        const char* base = std::getenv("KANVEL_BENCH_DIR");
        std::string tmpl =
            std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/kanvel-bench-XXXXXX";
        const char* made = mkdtemp(tmpl.data());
        path_ = made != nullptr ? made : "/tmp";
        std::filesystem::current_path(path_);
        setenv("KANVEL_LOCK_DIR", path_.c_str(), 1);
        setenv("TERMINI", path_.c_str(), 1);
        setenv("DEBUG_FILE", File("kanvel.log").c_str(), 1);
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::current_path("/tmp", ec);
        if (path_ != "/tmp") std::filesystem::remove_all(path_, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline bool WriteWholeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "DEBUG_LEVEL=unset" or "DEBUG_LEVEL=<value>": which log setting a run measured.
inline std::string LogLabel() {
    const char* v = std::getenv("DEBUG_LEVEL");
    return std::string("DEBUG_LEVEL=") + (v != nullptr ? v : "unset");
}

// A caller's field: `text` blank-padded to `width`, as a COBOL caller passes it.
inline std::string Field(std::string_view text, size_t width) {
    std::string f(text.substr(0, width));
    f.resize(width, ' ');
    return f;
}

// `size` bytes that never hold the upload's end-of-data mark 0xA6.
inline std::string TransferData(size_t size) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>(i * 7 + i / 256);
        data[i] = static_cast<char>(c == 0xA6 ? 0xA7 : c);
    }
    return data;
}

// ---- The plain-socket client --------------------------------------------------

inline bool ReadFull(int fd, char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Prefix and record in one gather send (the same bytes as two sends), resumed after
// a partial send.
inline bool SendRecord(int fd, const char* record, size_t len) {
    iovec iov[2] = {{const_cast<char*>(kScreenClear), sizeof kScreenClear},
                    {const_cast<char*>(record), len}};
    size_t left = sizeof kScreenClear + len;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    while (left > 0) {
        ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n <= 0) return false;
        left -= static_cast<size_t>(n);
        for (size_t done = static_cast<size_t>(n); done > 0;) {
            size_t step = done < msg.msg_iov->iov_len ? done : msg.msg_iov->iov_len;
            msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + step;
            msg.msg_iov->iov_len -= step;
            done -= step;
            if (msg.msg_iov->iov_len == 0 && msg.msg_iovlen > 1) {
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
        }
    }
    return true;
}

// One command exchange: prefix and request out, the 1920-byte answer in; true when
// the answer carries its end marker.
inline bool PlainExchange(int fd, const CommandRecord& request, CommandRecord& answer) {
    return SendRecord(fd, request.data(), request.size()) &&
           ReadFull(fd, answer.data(), answer.size()) &&
           answer[cmd::kEndMarker.offset] == kAnswerEnd[0] &&
           answer[cmd::kEndMarker.offset + 1] == kAnswerEnd[1];
}

inline bool StatusIs(const CommandRecord& answer, const char (&status)[3]) {
    return answer[cmd::kReturnCode.offset] == status[0] &&
           answer[cmd::kReturnCode.offset + 1] == status[1];
}

// A TCP connection without Nagle delay (as every library connection has); -1 when
// it fails.
inline int PlainConnect(const char* address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void PutFileName(CommandRecord& record, std::string_view name) {
    std::memset(record.data() + cmd::kFileName.offset, ' ', cmd::kFileName.width);
    PutField(record, cmd::kFileName, name);
    record[cmd::kFileKind.offset] = 'D';
}

// Input waiting on `fd` read and dropped without waiting for more: one receive when
// nothing waits (the common case). False when the connection has ended or failed.
inline bool DiscardInput(int fd) {
    char sink[4096];
    for (int i = 0; i < 1024; ++i) {
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

// One exchange, with the waiting input discarded first when `discard`.
inline bool RequestAnswer(int fd, const CommandRecord& request, CommandRecord& answer,
                          bool discard) {
    return (!discard || DiscardInput(fd)) && PlainExchange(fd, request, answer);
}

// The download's traffic: the directory query, then the host file in 1792-byte
// blocks read straight into the record, the first carrying "42" when `replace`, a
// short block ending in the mark 0xA6. `discard`: the waiting input is dropped
// before every request, as the library must.
inline bool PlainDownload(int fd, const char* host_path, std::string_view name, bool replace,
                          bool discard = false) {
    CommandRecord request = CommandRequest("QDIRINFOS", kHandlerUpload);
    CommandRecord answer;
    if (!RequestAnswer(fd, request, answer, discard) || !StatusIs(answer, "00")) return false;
    int file = open(host_path, O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    bool ok = false;
    for (int block = 1;; ++block) {
        InitCommandRecord(request);
        ssize_t n = read(file, request.data() + cmd::kData.offset, kBlockSize);
        if (n < 0) break;
        PutFileName(request, name);
        PutField(request, cmd::kProgram, kHandlerData);
        if (block == 1 && replace) PutField(request, cmd::kReturnCode, "42");
        if (static_cast<size_t>(n) < kBlockSize)
            request[cmd::kData.offset + static_cast<size_t>(n)] = static_cast<char>(0xA6);
        if (!RequestAnswer(fd, request, answer, discard)) break;
        if (StatusIs(answer, "00")) {
            ok = true;
            break;
        }
        if (!StatusIs(answer, "01")) break;
    }
    close(file);
    return ok;
}

// The upload's traffic: block requests carrying the previous block, the host file
// written beside its place as the blocks come, then flushed to the disk and renamed
// into place, and only then the closing request built from the last answer ("42"
// when `del`). `discard`: the waiting input is dropped before every request, the
// closing one included, as the library must.
inline bool PlainUpload(int fd, const char* host_path, std::string_view name, bool del,
                        bool discard = false) {
    std::string temp = std::string(host_path) + ".XXXXXX";
    int file = mkostemp(temp.data(), O_CLOEXEC);
    if (file < 0) return false;
    CommandRecord request, answer;
    InitCommandRecord(request);
    PutFileName(request, name);
    PutField(request, cmd::kProgram, kHandlerUpload);
    const char* data = answer.data() + cmd::kData.offset;
    for (;;) {
        if (!RequestAnswer(fd, request, answer, discard)) break;
        const void* mark = std::memchr(data, 0xA6, kBlockSize);
        if (mark == nullptr ? !StatusIs(answer, "01") : !StatusIs(answer, "00")) break;
        size_t n = mark != nullptr ? static_cast<size_t>(static_cast<const char*>(mark) - data)
                                   : kBlockSize;
        if (n > 0 && write(file, data, n) != static_cast<ssize_t>(n)) break;
        if (mark == nullptr) {
            std::memcpy(request.data() + cmd::kData.offset, data, kBlockSize);
            continue;
        }
        bool stored = fsync(file) == 0;
        stored = close(file) == 0 && stored;
        file = -1;
        stored = stored && std::rename(temp.c_str(), host_path) == 0;
        if (!stored) break;
        CommandRecord closing = answer;
        PutFileName(closing, name);
        PutField(closing, cmd::kReturnCode, del ? "42" : "  ");
        PutField(closing, cmd::kProgram, kHandlerUpload);
        closing[cmd::kEndMarker.offset] = kRequestEnd[0];
        closing[cmd::kEndMarker.offset + 1] = kRequestEnd[1];
        // The answer to the closing request is read but not examined.
        return (!discard || DiscardInput(fd)) && SendRecord(fd, closing.data(), closing.size()) &&
               ReadFull(fd, answer.data(), answer.size());
    }
    if (file >= 0) close(file);
    unlink(temp.c_str());
    return false;
}

// True when both lists hold the same requests, byte for byte and prefix for prefix.
inline bool SameRequests(const std::vector<sim::Received>& a, const std::vector<sim::Received>& b) {
    if (a.size() != b.size() || a.empty()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].bytes != b[i].bytes || a[i].had_prefix != b[i].had_prefix) return false;
    }
    return true;
}

// ---- The floor client -------------------------------------------------------------

// The lines a call appended to the log at `log_path`, which held `from` bytes
// before it, each with its line end.
inline std::vector<std::string> AppendedLines(const std::string& log_path, size_t from) {
    std::string log = ReadWholeFile(log_path);
    std::vector<std::string> lines;
    for (size_t at = from; at < log.size();) {
        size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end + 1;
        lines.push_back(log.substr(at, end - at));
        at = end;
    }
    return lines;
}

inline size_t FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Empty when a call wrote as many records as its log setting asks of it: none with
// DEBUG_LEVEL unset, one with DEBUG_LEVEL 0 (other settings are not checked); else
// what is wrong, for a setup's error.
inline std::string CheckRecordCount(const char* call, const std::vector<std::string>& records) {
    const char* v = std::getenv("DEBUG_LEVEL");
    size_t want = 0;
    if (v != nullptr) {
        if (std::string_view(v) != "0") return "";
        want = 1;
    }
    if (records.size() == want) return "";
    return std::string(call) + " wrote " + std::to_string(records.size()) + " log records, not " +
           std::to_string(want);
}

// The plain client plus exactly the system calls the library's calls must make,
// done directly:
//  - each machine-wide lock "KANVELn" taken is one flock(LOCK_EX | LOCK_NB) and one
//    flock(LOCK_UN) on its lock file "KANVELn.lock" in the lock directory, kept open;
//    the locks a call opens for itself ("KANVEL1", "KANVEL3", "KANVEL4"; the
//    connection table's "KANVEL2" stays open for the process) cost one fstat more,
//    which notices a lock file removed since its last use;
//  - before each request, one receive of the waiting input without waiting;
//  - at every connect, terminal.ini looked for and read to its end under a read
//    lock of the open file, and looked for again at every disconnect;
//  - each call record (the lines given, one per record, empty for none) appended in
//    the writers' turn "KANVELLOG" (a lock the call opens: fstat, lock, unlock) by
//    open(O_RDWR | O_APPEND), a read lock of the open file, one fstat, write and
//    close, to a log of its own.
// Every method gives false when one of its steps failed.
class FloorClient {
public:
    FloorClient(const std::string& lock_dir, std::string ini_path, std::string log_path)
        : ini_path_(std::move(ini_path)), log_path_(std::move(log_path)) {
        for (int n = 1; n <= kLocks; ++n) {
            std::string path = lock_dir + "/" + LockName(n) + ".lock";
            locks_[n - 1] = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            // Open to every user of the machine, as the library makes them (another
            // user's file stays as it is).
            if (locks_[n - 1] >= 0) (void)fchmod(locks_[n - 1], 0666);
        }
        int log = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        log_made_ = log >= 0;
        if (log >= 0) close(log);
    }
    ~FloorClient() {
        for (int fd : locks_)
            if (fd >= 0) close(fd);
    }
    FloorClient(const FloorClient&) = delete;
    FloorClient& operator=(const FloorClient&) = delete;

    bool Ready() const {
        for (int fd : locks_)
            if (fd < 0) return false;
        return log_made_;
    }
    const std::string& LogPath() const { return log_path_; }

    // "KANVEL<n>" taken and given back.
    bool Take(int n) { return Hold(n) && Release(n); }
    bool Hold(int n) { return StillLinked(n) && flock(locks_[n - 1], LOCK_EX | LOCK_NB) == 0; }
    bool Release(int n) { return flock(locks_[n - 1], LOCK_UN) == 0; }

    bool WriteRecords(const std::vector<std::string>& records) {
        for (const std::string& line : records) {
            if (!Hold(kLogTurn)) return false;
            int fd = open(log_path_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
            if (fd < 0) return false;
            struct stat st {};
            bool ok = ReadLock(fd) && fstat(fd, &st) == 0 &&
                      write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
            if (close(fd) != 0 || !ok || !Release(kLogTurn)) return false;
        }
        return true;
    }

    // APSTR00B: the first-call lock, the connection table's lock, the waiting input
    // discarded, the exchange, the record.
    bool Exchange(int fd, const CommandRecord& request, CommandRecord& answer,
                  const std::vector<std::string>& records) {
        return Take(1) && Take(2) && RequestAnswer(fd, request, answer, true) &&
               WriteRecords(records);
    }

    // APALC00B: terminal.ini's path under "KANVEL4" and the file looked for; the file
    // read under "KANVEL3" (the path taken again inside); admission ("KANVEL1",
    // "KANVEL2"); the connection; the socket registered ("KANVEL2"); the record. The
    // connected socket, or -1.
    int Connect(const char* address, int port, const std::vector<std::string>& records) {
        if (!Take(4) || access(ini_path_.c_str(), F_OK) != 0) return -1;
        if (!Hold(3)) return -1;
        bool read = Take(4) && ReadIni();
        if (!Release(3) || !read || !Take(1) || !Take(2)) return -1;
        int fd = PlainConnect(address, port);
        if (fd < 0) return -1;
        if (!Take(2) || !WriteRecords(records)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    // APDLC00B: admission, terminal.ini's path and the file looked for, the socket
    // closed, its entry released ("KANVEL2"), the record.
    bool Disconnect(int fd, const std::vector<std::string>& records) {
        bool ok = Take(1) && Take(2) && Take(4) && access(ini_path_.c_str(), F_OK) == 0;
        ok = close(fd) == 0 && ok;
        return ok && Take(2) && WriteRecords(records);
    }

    // APDNLOAD and APUPLOAD: the call's locks once, the traffic with the input
    // discarded before every request, the record.
    bool Download(int fd, const char* host_path, std::string_view name, bool replace,
                  const std::vector<std::string>& records) {
        return Take(1) && Take(2) && PlainDownload(fd, host_path, name, replace, true) &&
               WriteRecords(records);
    }
    bool Upload(int fd, const char* host_path, std::string_view name, bool del,
                const std::vector<std::string>& records) {
        return Take(1) && Take(2) && PlainUpload(fd, host_path, name, del, true) &&
               WriteRecords(records);
    }

private:
    // The lock file still has its name; only looked at for the locks a call opens.
    bool StillLinked(int n) {
        if (n == 2) return true;
        struct stat st {};
        return fstat(locks_[n - 1], &st) == 0 && st.st_nlink > 0;
    }

    // "KANVEL1" to "KANVEL4", and the log writers' turn.
    static std::string LockName(int n) {
        return n == kLogTurn ? "KANVELLOG" : "KANVEL" + std::to_string(n);
    }
    // The lock a deny-write open takes: a read lock of the open file, without waiting.
    static bool ReadLock(int fd) {
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;
        return fcntl(fd, F_OFD_SETLK, &lock) == 0;
    }

    // open, a read lock, reads to the end, close.
    bool ReadIni() {
        int fd = open(ini_path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ReadLock(fd);
        char buf[16384];
        ssize_t n = 0;
        while (ok && (n = read(fd, buf, sizeof buf)) > 0) {
        }
        ok = ok && n == 0;
        return close(fd) == 0 && ok;
    }

    static constexpr int kLocks = 5;
    static constexpr int kLogTurn = 5;
    int locks_[kLocks] = {-1, -1, -1, -1, -1};
    std::string ini_path_, log_path_;
    bool log_made_ = false;
};

// ---- A simulated terminal in this process --------------------------------------

// Terminal T1 on 127.0.0.1, played by a simulator in this process that keeps its
// newest received request only, with the terminal.ini that names it and KANVEL_PORT
// pointing at it, in a directory of its own, and a floor client on the same lock
// directory and terminal.ini, with its log "floor.log" beside the library's.
class LocalTerminal {
public:
    LocalTerminal() {
        simulator_.SetRecordLimit(1);
        sim::TerminalConfig config;
        config.name = "T1";
        config.address = "127.0.0.1";
        config.store_dir = dir_.File("store");
        terminal_ = &simulator_.AddTerminal(config);
        ini_ = simulator_.TerminalIni();
        WriteWholeFile(dir_.File("terminal.ini"), ini_);
        setenv("KANVEL_PORT", std::to_string(simulator_.CommonPort()).c_str(), 1);
    }
    ~LocalTerminal() {
        if (connected_) {
            char rc[2];
            APDLC00B(Name(), "  ", rc);
        }
        if (plain_ >= 0) close(plain_);
        if (floor_fd_ >= 0) close(floor_fd_);
        simulator_.Stop();
    }
    LocalTerminal(const LocalTerminal&) = delete;
    LocalTerminal& operator=(const LocalTerminal&) = delete;

    const BenchDir& Dir() const { return dir_; }
    sim::Simulator& Simulator() { return simulator_; }
    sim::Terminal& Terminal() { return *terminal_; }
    int Port() const { return simulator_.CommonPort(); }
    const std::string& Ini() const { return ini_; }
    // The terminal-name field a caller passes.
    const char* Name() const { return name_.c_str(); }

    FloorClient& Floor() { return floor_; }

    // Connects the library (APALC00B), a plain client and the floor client to T1, each
    // on a connection of its own, until the end; the failure, or an empty text.
    std::string ConnectAll() {
        char rc[2] = {' ', ' '};
        APALC00B(Name(), "  ", rc);
        connected_ = rc[0] == '0' && rc[1] == '0';
        if (!connected_) return "APALC00B failed";
        plain_ = PlainConnect("127.0.0.1", Port());
        if (plain_ < 0) return "plain connect failed";
        if (!floor_.Ready()) return "the floor client's lock files or log could not be made";
        floor_fd_ = PlainConnect("127.0.0.1", Port());
        return floor_fd_ >= 0 ? "" : "floor connect failed";
    }
    int PlainFd() const { return plain_; }
    int FloorFd() const { return floor_fd_; }

    // The records the library's log gained while `call` ran (none with DEBUG_LEVEL
    // unset, where the log holds errors only), and whether the call succeeded.
    template <typename Call>
    bool RecordsOf(Call&& call, std::vector<std::string>& records) {
        const std::string log = dir_.File("kanvel.log");
        size_t before = FileSize(log);
        bool ok = call();
        records = AppendedLines(log, before);
        return ok;
    }

private:
    BenchDir dir_;
    FloorClient floor_{dir_.Path(), dir_.File("terminal.ini"), dir_.File("floor.log")};
    sim::Simulator simulator_;
    sim::Terminal* terminal_ = nullptr;
    std::string ini_;
    const std::string name_ = Field("T1", 10);
    bool connected_ = false;
    int plain_ = -1;
    int floor_fd_ = -1;
};

// ---- Paired timing --------------------------------------------------------------

// Library and plain runs (and floor runs, where there are) timed in turn within each
// iteration, the order changed every iteration, so that all see the same machine load.
class PairTimer {
public:
    // Runs both, timing each, and `prepare` untimed before each; false when either
    // failed.
    template <typename Library, typename Plain, typename Prepare>
    bool Run(Library&& library, Plain&& plain, Prepare&& prepare) {
        if ((turn_++ & 1) == 0) {
            return Time(prepare, library, library_s_) && Time(prepare, plain, plain_s_);
        }
        return Time(prepare, plain, plain_s_) && Time(prepare, library, library_s_);
    }
    template <typename Library, typename Plain>
    bool Run(Library&& library, Plain&& plain) {
        return Run(library, plain, [] {});
    }
    // Runs the three, timing each, in all six orders in turn, and `prepare` untimed
    // before each; false when any failed.
    template <typename Library, typename Plain, typename Floor, typename Prepare>
    bool RunWithFloor(Library&& library, Plain&& plain, Floor&& floor, Prepare&& prepare) {
        static constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1},
                                              {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
        const int* order = kOrders[turn_++ % 6];
        for (int i = 0; i < 3; ++i) {
            bool ok = order[i] == 0   ? Time(prepare, library, library_s_)
                      : order[i] == 1 ? Time(prepare, plain, plain_s_)
                                      : Time(prepare, floor, floor_s_);
            if (!ok) return false;
        }
        return true;
    }
    double LibrarySeconds() const { return library_s_; }
    double PlainSeconds() const { return plain_s_; }
    double FloorSeconds() const { return floor_s_; }

    // Time per iteration of each and the quotients time_ratio (library / plain) and,
    // where the floor ran, floor_time_ratio (library / floor).
    void ReportTimes(benchmark::State& state) const {
        double n = static_cast<double>(state.iterations());
        if (n <= 0 || plain_s_ <= 0) return;
        state.counters["library_us"] = library_s_ / n * 1e6;
        state.counters["plain_us"] = plain_s_ / n * 1e6;
        state.counters["time_ratio"] = library_s_ / plain_s_;
        if (floor_s_ > 0) {
            state.counters["floor_us"] = floor_s_ / n * 1e6;
            state.counters["floor_time_ratio"] = library_s_ / floor_s_;
        }
        state.SetLabel(LogLabel());
    }
    // Throughput of each over `bytes` per iteration and the quotients throughput_ratio
    // (library / plain) and, where the floor ran, floor_throughput_ratio (library /
    // floor).
    void ReportThroughput(benchmark::State& state, double bytes) const {
        double total = bytes * static_cast<double>(state.iterations());
        if (total <= 0 || plain_s_ <= 0 || library_s_ <= 0) return;
        state.counters["library_MBps"] = total / library_s_ / 1e6;
        state.counters["plain_MBps"] = total / plain_s_ / 1e6;
        state.counters["throughput_ratio"] = plain_s_ / library_s_;
        if (floor_s_ > 0) {
            state.counters["floor_MBps"] = total / floor_s_ / 1e6;
            state.counters["floor_throughput_ratio"] = floor_s_ / library_s_;
        }
        state.SetLabel(LogLabel());
    }

private:
    template <typename Prepare, typename F>
    static bool Time(Prepare& prepare, F& f, double& total) {
        prepare();
        auto t0 = Clock::now();
        bool ok = f();
        total += std::chrono::duration<double>(Clock::now() - t0).count();
        return ok;
    }
    double library_s_ = 0, plain_s_ = 0, floor_s_ = 0;
    unsigned turn_ = 0;
};

// Runs library and plain in turn in every iteration of `state`, `prepare` untimed
// before each. Skips the run, and gives false, when `setup_error` is not empty or a
// run fails.
template <typename Library, typename Plain, typename Prepare>
bool RunPairs(benchmark::State& state, const std::string& setup_error, PairTimer& timer,
              Library&& library, Plain&& plain, Prepare&& prepare) {
    if (!setup_error.empty()) {
        state.SkipWithError(setup_error.c_str());
        return false;
    }
    for (auto _ : state) {
        if (!timer.Run(library, plain, prepare)) {
            state.SkipWithError("a run failed");
            return false;
        }
    }
    return true;
}
template <typename Library, typename Plain>
bool RunPairs(benchmark::State& state, const std::string& setup_error, PairTimer& timer,
              Library&& library, Plain&& plain) {
    return RunPairs(state, setup_error, timer, library, plain, [] {});
}

// Runs library, plain and floor in turn in every iteration of `state`, `prepare`
// untimed before each. Skips the run, and gives false, when `setup_error` is not
// empty or a run fails.
template <typename Library, typename Plain, typename Floor, typename Prepare>
bool RunWithFloor(benchmark::State& state, const std::string& setup_error, PairTimer& timer,
                  Library&& library, Plain&& plain, Floor&& floor, Prepare&& prepare) {
    if (!setup_error.empty()) {
        state.SkipWithError(setup_error.c_str());
        return false;
    }
    for (auto _ : state) {
        if (!timer.RunWithFloor(library, plain, floor, prepare)) {
            state.SkipWithError("a run failed");
            return false;
        }
    }
    return true;
}
template <typename Library, typename Plain, typename Floor>
bool RunWithFloor(benchmark::State& state, const std::string& setup_error, PairTimer& timer,
                  Library&& library, Plain&& plain, Floor&& floor) {
    return RunWithFloor(state, setup_error, timer, library, plain, floor, [] {});
}

// ---- Child processes ----------------------------------------------------------------

// Waits at most `limit_ms` for the child `pid` to end, then stops it by its id; true
// when it ended by itself with status 0.
inline bool Reap(pid_t pid, int limit_ms) {
    int status = 0;
    for (int waited = 0; waited <= limit_ms; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// ---- A simulator in a child process -----------------------------------------------

// Plays the given terminals in a child process, so that neither its memory nor its
// system calls count for the process measured. Fork it before this process starts
// any thread. The child keeps one received request per terminal and stops when the
// parent closes the pipe (or dies).
class ChildSimulator {
public:
    explicit ChildSimulator(const std::vector<sim::TerminalConfig>& terminals) {
        int to_parent[2], to_child[2];
        if (pipe2(to_parent, O_CLOEXEC) != 0) return;
        if (pipe2(to_child, O_CLOEXEC) != 0) {
            close(to_parent[0]);
            close(to_parent[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(to_parent[0]);
            close(to_child[1]);
            Serve(terminals, to_parent[1], to_child[0]);
        }
        close(to_parent[1]);
        close(to_child[0]);
        stop_fd_ = to_child[1];
        if (pid_ < 0) {
            close(to_parent[0]);
            return;
        }
        uint32_t header[2] = {0, 0};
        if (ReadFull(to_parent[0], header, sizeof header)) {
            ini_.resize(header[1]);
            if (ReadFull(to_parent[0], ini_.data(), ini_.size()))
                port_ = static_cast<int>(header[0]);
        }
        close(to_parent[0]);
    }
    ~ChildSimulator() {
        if (stop_fd_ >= 0) close(stop_fd_);
        if (pid_ > 0) Reap(pid_, 10000);
    }
    ChildSimulator(const ChildSimulator&) = delete;
    ChildSimulator& operator=(const ChildSimulator&) = delete;

    bool Ok() const { return port_ > 0; }
    int Port() const { return port_; }
    const std::string& TerminalIni() const { return ini_; }

private:
    static bool ReadFull(int fd, void* buf, size_t len) {
        size_t got = 0;
        while (got < len) {
            ssize_t n = read(fd, static_cast<char*>(buf) + got, len - got);
            if (n <= 0) return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }
    [[noreturn]] static void Serve(const std::vector<sim::TerminalConfig>& terminals, int out,
                                   int stop) {
        {
            sim::Simulator simulator;
            simulator.SetRecordLimit(1);
            for (const auto& t : terminals) simulator.AddTerminal(t);
            std::string ini = simulator.TerminalIni();
            uint32_t header[2] = {simulator.CommonPort(), static_cast<uint32_t>(ini.size())};
            bool sent = write(out, header, sizeof header) == static_cast<ssize_t>(sizeof header) &&
                        write(out, ini.data(), ini.size()) == static_cast<ssize_t>(ini.size());
            close(out);
            char c;
            while (sent && read(stop, &c, 1) > 0) {
            }
            simulator.Stop();
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int stop_fd_ = -1;
    int port_ = 0;
    std::string ini_;
};

// ---- Memory figures of this process -----------------------------------------------

// A "Vm..." line of /proc/self/status in kB; -1 when missing.
inline long StatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t len = std::strlen(key);
    while (std::getline(in, line)) {
        if (line.compare(0, len, key) == 0 && line.size() > len && line[len] == ':')
            return std::strtol(line.c_str() + len + 1, nullptr, 10);
    }
    return -1;
}

// Starts a new peak: the peak resident size becomes the current one.
inline bool ResetPeakRss() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

// Bytes the allocator has handed out and not got back.
inline size_t HeapInUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Runs `body` in a child process forked from this one and returns the numbers it
// writes (at most 8); empty when the child failed or took longer than `limit_s`.
template <typename Body>
std::vector<long> InChild(Body&& body, int limit_s = 120) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<long> out = body();
        ssize_t want = static_cast<ssize_t>(out.size() * sizeof(long));
        _exit(write(fds[1], out.data(), out.size() * sizeof(long)) == want ? 0 : 1);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return {};
    }
    std::vector<long> values(8);
    size_t got = 0;
    auto deadline = Clock::now() + std::chrono::seconds(limit_s);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    while (Clock::now() < deadline) {
        ssize_t n = read(fds[0], reinterpret_cast<char*>(values.data()) + got,
                         values.size() * sizeof(long) - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) break;
        usleep(1000);
    }
    close(fds[0]);
    if (!Reap(pid, 5000)) return {};
    values.resize(got / sizeof(long));
    return values;
}

}  // namespace kanvel::bench
