// The library's one door to the operating system. Nothing outside platform/ includes
// Linux or Windows headers: named locks, file opening with sharing modes, sleeping,
// clocks, setting the host clock, sockets and the system's error texts live here.
// Two sides supply it, linux/ and windows/, each function in the file of the same name
// on both; common/ holds what needs no system call. scripts/check-platform-sides.py
// keeps them so.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kanvel::platform {

// ---- Time ------------------------------------------------------------------

// Every pause of the library goes through a sleeper, which tests replace to count
// pauses instead of timing them (platform/seams.h).
void SleepMs(int ms);
using Sleeper = void (*)(int ms);
// Milliseconds on a monotonic clock: every timeout is measured on it, so setting the
// host clock never stretches or cuts a wait.
int64_t MonotonicMs();
// Local wall-clock time, for log timestamps and "*SYSVAL".
bool LocalTimeNow(std::tm& out);
// Seconds since the epoch on the wall clock.
int64_t WallSeconds();
// Converts broken-down local time to seconds since the epoch (mktime, the system
// deciding on daylight saving); nullopt when not representable.
std::optional<int64_t> LocalToEpoch(const std::tm& local);

// Sets the host's local time. Returns 0 on success, else the system's error number.
// Tests replace the setter so that no test changes the machine's clock.
using HostClockSetter = int (*)(const std::tm& local);
int SetHostClock(const std::tm& local);

// ---- Errors ----------------------------------------------------------------

int LastErrno();
void SetErrno(int e);
std::string ErrorText(int err);  // the system's message for an error number
// The system's message for an error number that a system routine reported rather
// than the C runtime (SetHostClock returns such numbers): on Linux the same as
// ErrorText, on Windows the system message table's text for GetLastError's codes.
std::string SystemErrorText(int err);

// ---- Environment -----------------------------------------------------------

// nullptr when unset.
const char* GetEnv(const char* name);
// True when the descriptor is a terminal (the command's progress bar).
bool IsTerminal(int fd);
// A second descriptor for what `fd` names (not inherited by programs run), or -1.
int DuplicateFd(int fd);
// Makes `target` name what `fd` names; false on failure.
bool DuplicateFdOnto(int fd, int target);
// A buffered stream writing to `fd`, which it then owns; nullptr on failure.
std::FILE* WriteStreamOfFd(int fd);

// ---- Named locks -----------------------------------------------------------
// Shared by all processes of the machine: a lock file "<name>.lock" in KANVEL_LOCK_DIR
// (default /tmp), locked with flock, plus a process-local mutex so that threads of one
// process exclude each other too. A holder that dies releases the lock. Any user who
// can open the lock file can hold the lock, as with a machine-wide named mutex: a
// missing lock file is created readable and writable for everyone, and one that
// cannot be opened for writing is opened for reading (locking needs no more). A child
// made by fork never shares its parent's lock: its handles open the file anew.
// On Windows they are named mutexes of the session instead, held by a thread
// (platform/windows/named_lock.cpp says what that changes). On both, the thread that
// holds a lock and asks for it again, through any handle of its name, is refused at
// once with EDEADLK and keeps its one hold: a wait would only wait for itself.

struct NamedLock;  // opaque handle

enum class LockOp { Create, Acquire, Release };

NamedLock* CreateNamedLock(const char* name);  // nullptr on failure
bool AcquireNamedLock(NamedLock* lock, int timeout_ms);
bool ReleaseNamedLock(NamedLock* lock);
bool CloseNamedLock(NamedLock* lock);  // false for nullptr
// A closed handle may be kept open for the next use of its name in this process;
// this closes every such handle, and handles closed later are not kept (KanvelPurge).
void CloseParkedNamedLocks();
// Makes every wait for the lock through this handle, the current ones and any later
// one, give up at once with ECANCELED; a thread that holds it keeps it until it
// releases. For a handle that threads share and that is about to be closed.
void CancelNamedLockWaits(NamedLock* lock);

// Holds a lock from a successful Acquire to the end of its scope (or an earlier
// Release); move-only. Acquired() tells whether the wait succeeded.
class NamedLockGuard {
public:
    NamedLockGuard() = default;
    NamedLockGuard(NamedLock* lock, int timeout_ms)
        : lock_(AcquireNamedLock(lock, timeout_ms) ? lock : nullptr) {}
    NamedLockGuard(NamedLockGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    NamedLockGuard& operator=(NamedLockGuard&& other) noexcept {
        if (this != &other) {
            Release();
            lock_ = other.lock_;
            other.lock_ = nullptr;
        }
        return *this;
    }
    NamedLockGuard(const NamedLockGuard&) = delete;
    NamedLockGuard& operator=(const NamedLockGuard&) = delete;
    ~NamedLockGuard() { Release(); }

    bool Acquired() const { return lock_ != nullptr; }
    // Gives the lock back now; false when that failed or nothing was held.
    bool Release() {
        NamedLock* held = lock_;
        lock_ = nullptr;
        return held != nullptr && ReleaseNamedLock(held);
    }

private:
    NamedLock* lock_ = nullptr;
};

// Owns a handle from CreateNamedLock and closes it when it goes. Declared before a
// NamedLockGuard on it, it closes after the lock is given back.
struct NamedLockCloser {
    void operator()(NamedLock* lock) const { CloseNamedLock(lock); }
};
using UniqueNamedLock = std::unique_ptr<NamedLock, NamedLockCloser>;

// Why the last failed lock operation of the calling thread failed: the lock's name,
// the object that stands for it (the lock file's path here, the mutex's name on
// Windows; empty for a handle that was never opened) and the system's error number
// (ETIMEDOUT when the time limit ran out). Successful operations leave it as it is,
// so read it right after the failing call; the layers above write it to the log.
struct LockFailure {
    LockOp op = LockOp::Create;
    std::string name;
    std::string path;
    int err = 0;
    bool timed_out = false;
};
const LockFailure& LastLockFailure();

// ---- Process-wide state ------------------------------------------------------

// The one state object of a layer: made on first use and never destroyed, so that it
// serves every call, also one from the destructor of a static object at exit.
template <typename State>
State& ProcessState() {
    alignas(State) static unsigned char storage[sizeof(State)];
    static State* const state = new (storage) State();
    return *state;
}

// ---- Fork ------------------------------------------------------------------
// A child made by fork has only the thread that called fork. So that it never finds a
// mutex of the library held by a thread it does not have, nor the data behind one
// half changed, the forking thread takes every registered group of mutexes right
// before the fork, group by group in the order of ForkStage, and gives them back right
// after it: the parent unlocks them, the child makes them anew (its thread has another
// id, which a recursive mutex would refuse) together with whatever counted threads it
// does not have. On Windows, which has no fork, registering does nothing.

// The order in which the groups are taken: code that holds a mutex of one stage only
// ever waits for mutexes of later stages.
enum class ForkStage {
    TerminalDirectory,
    LogSettings,
    ConnectionTable,
    Log,
    NamedLocks,
    Leaf,  // mutexes under which no other is taken
};
struct ForkHandlers {
    ForkStage stage;
    void (*prepare)();  // takes the group's mutexes
    void (*parent)();   // gives them back
    void (*child)();    // makes them anew, free
};
// `handlers` must live as long as the process (a static).
void RegisterForkHandlers(const ForkHandlers* handlers);
// Registers a module's group when the library is loaded, as a static object.
struct ForkRegistration {
    explicit ForkRegistration(const ForkHandlers* handlers) { RegisterForkHandlers(handlers); }
};

// ---- Files -----------------------------------------------------------------

enum class Share { DenyNone, DenyWrite, DenyReadWrite };

enum OpenFlags : int {
    kRead = 1,
    kWrite = 2,
    kReadWrite = 3,
    kCreate = 4,
    kTruncate = 8,
    kAppend = 16,
    kExclusiveCreate = 32,
    kAllowDevice = 64,  // a character device (such as /dev/null) may be opened too
};

// Opens with a sharing mode: deny-write takes a shared lock, deny-read/write an
// exclusive one; a conflict fails with EACCES ("file in use"), as a Windows
// sharing violation does. On Linux these are record locks of the open file: the
// exclusive one needs a descriptor open for writing (EBADF otherwise), so whoever
// can only read a file can keep at most writers out, never a deny-write opener;
// flock does not touch them. Never inherited by child programs. On Linux a symbolic
// link anywhere in the path is followed only as BeginHostFile follows one (below). Never waits on a
// special file: the open itself must not block (a FIFO without a peer), and anything but a regular
// file (or, with kAllowDevice, a character device) is refused, EISDIR for a directory and EINVAL
// for the rest. On Windows the system's own sharing modes, with renaming and deleting always
// allowed (the log rotates while its writer holds it).
//
// `facts`, when given, receives what the file was like once the sharing lock was
// held (after a kTruncate, its size is 0): on Linux from the one fstat that also
// checks the kind, on Windows from the handle.
struct FileFacts {
    int64_t size = 0;
    int permission = 0666;  // the permission bits (on Windows 0444 for a read-only file)
    uint64_t links = 1;     // 0: the file has lost its name (deleted), or Windows cannot say
    uint64_t device = 0;    // with `inode`, which file it is (the volume and file index
    uint64_t inode = 0;     // on Windows)
    bool regular = true;    // false for a character device
};
int SharedOpen(const char* path, int flags, Share share, int permission,
               FileFacts* facts = nullptr);
bool CloseFd(int fd);
// What tests run inside SharedOpen right after the open, before the sharing lock is
// taken (on Windows, where the open takes the lock, after it): nothing otherwise.
using OpenedHook = void (*)(const char* path);
void RunOpenedHook(const char* path);
// SharedOpen retried every 50 ms (at most 101 attempts) while the file is in use
// (EACCES) or descriptors run out (EMFILE); -1 on failure or any other error.
int OpenWithRetry(const char* path, int flags, Share share, int permission,
                  FileFacts* facts = nullptr);

// Owns a descriptor (-1: none) and closes it with CloseFd at the end of its scope;
// move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor over without closing it.
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd`; false when that close failed.
    bool Reset(int fd = -1) {
        const int old = fd_;
        fd_ = fd;
        return old < 0 || CloseFd(old);
    }

private:
    int fd_ = -1;
};
// Reads/writes, retrying on EINTR; return the count or -1.
long ReadFd(int fd, void* buf, size_t len);
// One read: what the file gives at once, up to `len` bytes; 0 at its end, -1 on an
// error. For a reader that reads until 0 anyway, which ReadFd would ask twice.
long ReadFdOnce(int fd, void* buf, size_t len);
long WriteFd(int fd, const void* buf, size_t len);
bool SeekFd(int fd, long offset);
// Cuts the file back to `size` bytes (the log takes back a record it could not
// write whole).
bool TruncateFd(int fd, long size);
bool FileSizeFd(int fd, long& size, int& permission);
// True when the descriptor still names the file at path (the log re-checks this after
// taking its lock, so a writer never appends to a file another writer rotated away).
bool FdMatchesPath(int fd, const char* path);
bool FileExists(const char* path);
bool RemoveFile(const char* path);
bool RenameFile(const char* from, const char* to);
bool FlushFd(int fd);  // fsync
// True when `path` names an existing object that is not a regular file (a device,
// directory, FIFO or socket).
bool IsSpecialFile(const char* path);

// ---- Host files written whole ------------------------------------------------
// A host file the library writes (an upload, an output file, a report) goes into a
// new file that takes the place of the old one only once it is complete, so that a
// failure leaves the previous file as it was. Every platform must:
// - follow symbolic links in the path and write the file they lead to, but refuse
//   (EPERM) a link, wherever it stands in the path, that lies in a sticky,
//   world-writable directory and whose owner is neither the caller nor the
//   directory's owner (SharedOpen applies the same rule);
// - give the new file the permission bits of the regular file it replaces (never
//   set-id or sticky bits) and, where the caller may set them, its owner and group;
//   a new path gets the permissions of a plain create;
// - leave nothing that lasts when the process dies before the commit: an unnamed
//   file, or a name "<name>.kanvel-tmp-XXXXXX" beside it that the next write of the
//   same path removes once no live writer holds it;
// - write a character device (such as /dev/null) in place and refuse any other
//   special file (EISDIR for a directory, EINVAL for the rest), without blocking;
// - write an existing regular file in place when no file can be created beside it
//   (`fallback` is then set: the old content cannot be kept on a failure once the
//   new content has begun), keeping its old content until DropOldContent.
struct HostFile;
void AbandonHostFile(HostFile& file);
struct HostFile {
    HostFile() = default;
    HostFile(const HostFile&) = delete;
    HostFile& operator=(const HostFile&) = delete;
    // Takes over `other`'s file, dropping the one this held.
    HostFile& operator=(HostFile&& other) noexcept {
        if (this != &other) {
            AbandonHostFile(*this);
            fd = std::exchange(other.fd, -1);
            dir = std::exchange(other.dir, -1);
            in_place = other.in_place;
            fallback = other.fallback;
            fallback_err = other.fallback_err;
            target = std::move(other.target);
            temp = std::exchange(other.temp, std::string());
            unnamed = other.unnamed;
            old_content = other.old_content;
        }
        return *this;
    }
    // A file neither committed nor abandoned is abandoned when it goes.
    ~HostFile() { AbandonHostFile(*this); }

    int fd = -1;
    int dir = -1;              // Linux: the directory that holds the target, walked to once
    bool in_place = false;     // the target itself is written (device or fallback)
    bool fallback = false;     // in place because nothing could be created beside it
    int fallback_err = 0;      // the system's error that prevented the new file
    std::string target;        // the file that is replaced (a link already followed)
    std::string temp;          // the new file's name beside it, while it has one
    bool unnamed = false;      // the new file has no name until the commit
    bool old_content = false;  // in place: the old content is still there beyond the offset
};
// False with the system's error (LastErrno) when the file cannot be created.
bool BeginHostFile(const char* path, HostFile& file);
enum class HostFileCommit { Done, NotWritten, NotPlaced };
// A regular file written in place keeps its old content until its writer has the
// first of the new (an upload: the terminal's first block): this cuts it at the
// current offset, so that a failure before then leaves the file as it was. Nothing
// to do for a new file beside the target, a device or a second time. False with
// the system's error.
bool DropOldContent(HostFile& file);
// Flushes the data to the disk first when `durable`, then puts the new file in
// place (a file written in place is cut at what was written). On failure the new file is gone and
// the old one is as it was.
HostFileCommit CommitHostFile(HostFile& file, bool durable);
// Drops the new file; the old one stays as it was. Nothing to do after a commit or
// an earlier abandon.
void AbandonHostFile(HostFile& file);

// ---- Private files ---------------------------------------------------------

// A new directory that only the caller may enter (mode 0700 on Linux), below TMPDIR
// when it is set and not empty, else below the system's directory for temporary
// files: true with its path (without a separator at the end), false with the
// system's error (LastErrno).
bool MakePrivateDirectory(std::string& path);
// Removes a directory that is empty; false with the system's error.
bool RemoveEmptyDirectory(const char* path);

// ---- Interrupts --------------------------------------------------------------

// From the first call on, Ctrl-C (SIGINT) and SIGTERM only set a flag that
// Interrupted reads, each time they come (on Windows Ctrl-C and Ctrl-Break): a
// program that asks for this ends its work itself. False when the handler cannot
// be set.
bool CatchInterrupts();
bool Interrupted();
// Keeps those signals from the calling thread (true) or gives them back (false);
// threads it starts meanwhile inherit that, so that no system call of their work is
// cut short by a signal meant for the program. Nothing to do on Windows, where the
// handler runs on a thread of its own.
void HoldInterrupts(bool hold);

// ---- Paths -----------------------------------------------------------------

// The separator put between a directory and a file name ("/" on Linux, "\" on
// Windows), and whether a character separates path parts (Windows accepts "/" too).
char PathSeparator();
bool IsPathSeparator(char c);

// ---- Sockets ---------------------------------------------------------------

// Starts the sockets layer (Windows Sockets 1.1 on Windows; nothing to start on
// Linux): false when it cannot be started or grants another version.
bool StartSocketsLayer();
// Releases what StartSocketsLayer started: false when the release fails.
bool StopSocketsLayer();
// A socket for one ConnectOnce (on Linux non-blocking until connected); -1 on failure.
int CreateTcpSocket();
bool CloseSocket(int fd);

// Owns a socket (-1: none) until it is handed on, and closes it with `close` at the
// end of its scope; move-only. What it closes on its own is a socket that a failure
// left behind, so that close keeps the last error as the failing step set it.
class UniqueSocket {
public:
    using Closer = bool (*)(int socket);
    UniqueSocket() = default;
    explicit UniqueSocket(int socket, Closer close = CloseSocket)
        : socket_(socket), close_(close) {}
    UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.Release()), close_(other.close_) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
            close_ = other.close_;
        }
        return *this;
    }
    UniqueSocket(const UniqueSocket&) = delete;
    UniqueSocket& operator=(const UniqueSocket&) = delete;
    ~UniqueSocket() { Reset(); }

    int Get() const { return socket_; }
    explicit operator bool() const { return socket_ >= 0; }
    // Hands the socket over without closing it.
    int Release() {
        const int socket = socket_;
        socket_ = -1;
        return socket;
    }
    // Closes the socket held, if any, keeping the last error, and holds `socket`.
    void Reset(int socket = -1) {
        const int old = socket_;
        socket_ = socket;
        if (old < 0) return;
        const int err = LastErrno();
        close_(old);
        SetErrno(err);
    }
    // Closes the socket now, for a caller that reports the outcome: false when
    // closing failed or nothing was held.
    bool Close() {
        const int old = Release();
        return old >= 0 && close_(old);
    }

private:
    int socket_ = -1;
    Closer close_ = CloseSocket;
};

bool SetNoDelay(int fd, int value);
// One connection attempt on a socket from CreateTcpSocket, ending within wait_ms; the
// socket is blocking once connected. A socket whose attempt failed is only closed.
bool ConnectOnce(int fd, uint32_t addr_network_order, uint16_t port, int wait_ms);
// 1 readable, 0 time ran out, -1 the wait failed.
int WaitReadable(int fd, int timeout_ms);
long Recv(int fd, void* buf, size_t len);  // -1 on failure
// One receive of at most `len` bytes that waits at most timeout_ms for the first of
// them, with the results of WaitReadable and then Recv: the count (0: the peer has
// closed); -1 with *timed_out set when nothing arrived in time; -1 otherwise when the
// wait or the receive failed (the error as Recv leaves it). A timeout of 0 or less only
// looks at what has already arrived. A signal does not lengthen the wait.
long ReceiveWithin(int fd, void* buf, size_t len, int timeout_ms, bool* timed_out);
long Send(int fd, const void* buf, size_t len);  // MSG_NOSIGNAL; -1 on failure
// Sends `first` and then `second` with one call where the system has one (the bytes
// on the wire are those of two sends); the count sent, or -1.
long SendTwo(int fd, const void* first, size_t first_len, const void* second, size_t second_len);
// Reads and throws away whatever is already waiting, without waiting for more.
// `open`, when given, tells whether the last look found the connection open (neither
// closed nor reset by the peer) with nothing more waiting; false when it cannot say.
long DiscardPending(int fd, bool* open = nullptr);
// Whether the peer has closed or reset the connection, seen without waiting and
// without reading: the Winsock number of why (10054 reset, 10058 closed), 0 while the
// connection can still carry an answer.
int ConnectionGone(int fd);
// The last socket error as its Winsock number, for the log texts.
int LastSocketError();
// The address (network order) and port of the other end of a connected socket; false
// when the system cannot say (the connection reset). Leaves the last error as it was.
bool PeerAddress(int fd, uint32_t* addr_network_order, uint16_t* port);
// Classic inet_addr: dotted text (also the short forms) to an address in network
// order; nullopt for the all-ones failure value.
std::optional<uint32_t> InetAddr(const char* text);
// A complete dotted IPv4 address "a.b.c.d" with each number 0..255 only.
std::optional<uint32_t> ParseDottedQuad(std::string_view text);
// Name resolution (only IPv4); nullopt when it finds nothing.
std::optional<uint32_t> ResolveHostName(const char* name);
// Port of a TCP service from the services database, host byte order.
std::optional<uint16_t> ServicePort(const char* service);

}  // namespace kanvel::platform
