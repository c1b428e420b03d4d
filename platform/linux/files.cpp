// File access with sharing modes. A sharing mode becomes a non-blocking lock of the
// whole file taken right after the open: deny-write a read lock, deny-read/write a
// write lock. They are record locks of the open file (OFD locks), not flock: a write
// lock needs a descriptor open for writing, so whoever can only read a file can take
// at most a read lock, which keeps writers out but never another deny-write opener
// (the load of terminal.ini, a download) and never a reader; flock, which any reader
// may take exclusively, does not touch them. A conflict is reported as EACCES, the
// "file in use" that open-with-retry waits out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/file_kind.h"
#include "platform/linux/path_walk.h"
#include "platform/platform.h"

namespace kanvel::platform {

namespace {

int CloseKeepingErrno(int fd) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
}

}  // namespace

// Takes the sharing lock without waiting: EACCES when another opener holds it,
// EBADF for deny-read/write on a descriptor that cannot write.
bool LockForShare(int fd, Share share) {
    if (share == Share::DenyNone) return true;
    struct flock whole {};
    whole.l_type = share == Share::DenyWrite ? F_RDLCK : F_WRLCK;
    whole.l_whence = SEEK_SET;  // from the start, l_len 0: to any end the file gets
    int r;
    do {
        r = fcntl(fd, F_OFD_SETLK, &whole);
    } while (r != 0 && errno == EINTR);
    if (r == 0) return true;
    if (errno == EAGAIN) errno = EACCES;
    return false;
}

int SharedOpen(const char* path, int flags, Share share, int permission, FileFacts* facts) {
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return -1;
    }
    int oflags = O_CLOEXEC;
    if ((flags & kReadWrite) == kReadWrite) oflags |= O_RDWR;
    else if (flags & kWrite) oflags |= O_WRONLY;
    else oflags |= O_RDONLY;
    if (flags & kCreate) oflags |= O_CREAT;
    if (flags & kExclusiveCreate) oflags |= O_CREAT | O_EXCL;
    if (flags & kAppend) oflags |= O_APPEND;
    const bool allow_device = (flags & kAllowDevice) != 0;
    // Truncation waits until the sharing lock is held, so that a file in use by
    // another opener is never emptied under it. The open never waits for a FIFO's
    // peer; what it opened is then checked and, if kept, made blocking again.
    int fd = OpenWalked(path, oflags | O_NONBLOCK, permission);
    if (fd < 0) return -1;
    RunOpenedHook(path);
    // The lock comes first, so that the one fstat that checks the kind also tells the
    // caller what the file is like while the lock is held. An object refused for its
    // kind is refused with its own error even when it cannot be locked.
    struct stat st {};
    if (!LockForShare(fd, share)) {
        int e = errno;
        if (fstat(fd, &st) == 0 && !AcceptFileKind(st, allow_device)) e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (fstat(fd, &st) != 0 || !AcceptFileKind(st, allow_device)) return CloseKeepingErrno(fd);
    // A regular file ignores O_NONBLOCK: only a device is made blocking.
    const bool regular = S_ISREG(st.st_mode);
    if (!regular && !MakeBlocking(fd)) return CloseKeepingErrno(fd);
    if ((flags & kTruncate) && ftruncate(fd, 0) != 0) return CloseKeepingErrno(fd);
    if (facts != nullptr) {
        facts->size = (flags & kTruncate) ? 0 : static_cast<int64_t>(st.st_size);
        facts->permission = static_cast<int>(st.st_mode & 07777);
        facts->links = static_cast<uint64_t>(st.st_nlink);
        facts->device = static_cast<uint64_t>(st.st_dev);
        facts->inode = static_cast<uint64_t>(st.st_ino);
        facts->regular = regular;
    }
    return fd;
}

bool CloseFd(int fd) { return fd >= 0 && close(fd) == 0; }

namespace {

// Calls `step(done)` (a read or write of the bytes from `done` on) until `len` bytes
// are done or it moves none; EINTR is repeated. The count done, or -1 when an error
// comes before the first byte.
template <typename Step>
long RepeatUntilDone(size_t len, Step step) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<long>(done) : -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

}  // namespace

long ReadFd(int fd, void* buf, size_t len) {
    auto* p = static_cast<char*>(buf);
    return RepeatUntilDone(len, [&](size_t done) { return read(fd, p + done, len - done); });
}

long ReadFdOnce(int fd, void* buf, size_t len) {
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long WriteFd(int fd, const void* buf, size_t len) {
    const auto* p = static_cast<const char*>(buf);
    return RepeatUntilDone(len, [&](size_t done) { return write(fd, p + done, len - done); });
}

bool SeekFd(int fd, long offset) { return lseek(fd, offset, SEEK_SET) == offset; }

bool TruncateFd(int fd, long size) {
    int r;
    do {
        r = ftruncate(fd, static_cast<off_t>(size));
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

bool FileSizeFd(int fd, long& size, int& permission) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    size = static_cast<long>(st.st_size);
    permission = static_cast<int>(st.st_mode & 07777);
    return true;
}

bool FdMatchesPath(int fd, const char* path) {
    struct stat a {
    }, b{};
    if (fstat(fd, &a) != 0 || stat(path, &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool FileExists(const char* path) {
    return path != nullptr && *path != 0 && access(path, F_OK) == 0;
}

// Both walk the directories of their paths as an open does (the last name is never
// followed: it is the name itself that goes).
bool RemoveFile(const char* path) {
    WalkedPath at;
    return WalkPath(path, false, at) && unlinkat(at.dir.Get(), at.name.c_str(), 0) == 0;
}

bool RemoveEmptyDirectory(const char* path) {
    WalkedPath at;
    return WalkPath(path, false, at) && unlinkat(at.dir.Get(), at.name.c_str(), AT_REMOVEDIR) == 0;
}

// mkdtemp makes the directory with mode 0700 and a name nobody had.
bool MakePrivateDirectory(std::string& path) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp");
    while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
    pattern += "/kanvel-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    path = pattern;
    return true;
}

bool RenameFile(const char* from, const char* to) {
    WalkedPath a, b;
    return WalkPath(from, false, a) && WalkPath(to, false, b) &&
           renameat(a.dir.Get(), a.name.c_str(), b.dir.Get(), b.name.c_str()) == 0;
}

bool FlushFd(int fd) { return fsync(fd) == 0 || errno == EINVAL || errno == EROFS; }

char PathSeparator() { return '/'; }
bool IsPathSeparator(char c) { return c == '/'; }

}  // namespace kanvel::platform
