// File access on Windows. Files are opened with CreateFileA and handed to the C
// runtime as descriptors (always in byte mode: the library writes its own CR LF).
//
// Sharing modes are those of the system: deny-write lets others only read, deny-
// read/write lets nobody else open the file, and a conflict is the sharing violation
// that fails with EACCES, so the open-with-retry loop waits it out as on Linux. Every
// open also allows deleting and renaming: the log is rotated by its writer while it
// still holds the full file (no other writer can slip in between), which a file
// opened through _sopen_s would refuse; a flock on Linux does not prevent it either.
//
// A file is replaced with MoveFileExA and MOVEFILE_REPLACE_EXISTING: a plain rename
// fails over an existing file. Whether a descriptor still names the file at a path
// is decided by the file index (volume serial number and file ID).
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "platform/windows/files_win.h"
#include "platform/windows/win.h"

namespace kanvel::platform {

int ErrnoForFileError(unsigned long err) {
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    default: return EINVAL;
    }
}

void SetErrnoFromSystem() { errno = ErrnoForFileError(::GetLastError()); }

int DescriptorFor(void* handle, bool append, bool read_only) {
    int flags = _O_BINARY | (append ? _O_APPEND : 0) | (read_only ? _O_RDONLY : 0);
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
    }
    return fd;
}

namespace {

// What the handle says about the file: size, read-only attribute, links and file
// index from one query; a file whose deletion waits for its last handle has lost its
// name already and counts as without links. Anything the system does not tell
// leaves the links at 0, so that a caller that relies on them asks the path instead.
void FillFacts(HANDLE h, bool disk, FileFacts& facts) {
    facts = FileFacts{};
    facts.regular = disk;
    facts.links = 0;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!disk || !::GetFileInformationByHandle(h, &info)) return;
    facts.size =
        static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    facts.permission = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    facts.device = info.dwVolumeSerialNumber;
    facts.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    FILE_STANDARD_INFO standard{};
    if (::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
        !standard.DeletePending)
        facts.links = info.nNumberOfLinks;
}

}  // namespace

int SharedOpen(const char* path, int flags, Share share, int permission, FileFacts* facts) {
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return -1;
    }
    DWORD access = 0;
    if (flags & kRead) access |= GENERIC_READ;
    if (flags & kWrite) access |= GENERIC_WRITE;
    if (access == 0) access = GENERIC_READ;
    DWORD sharing = FILE_SHARE_DELETE;
    if (share == Share::DenyNone) sharing |= FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (share == Share::DenyWrite) sharing |= FILE_SHARE_READ;
    DWORD disposition = OPEN_EXISTING;
    if (flags & kExclusiveCreate) disposition = CREATE_NEW;
    else if ((flags & kCreate) && (flags & kTruncate)) disposition = CREATE_ALWAYS;
    else if (flags & kCreate) disposition = OPEN_ALWAYS;
    else if (flags & kTruncate) disposition = TRUNCATE_EXISTING;
    // A new file without any write permission is made read-only, as _sopen would.
    DWORD attributes = (permission & 0222) == 0 && (flags & (kCreate | kExclusiveCreate))
                           ? FILE_ATTRIBUTE_READONLY
                           : FILE_ATTRIBUTE_NORMAL;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // never inherited
    HANDLE h = ::CreateFileA(path, access, sharing, &sa, disposition, attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = ::GetLastError();
        // A directory refuses with "access denied", which must not be retried as a
        // file in use.
        errno = (err == ERROR_ACCESS_DENIED && IsDirectory(path)) ? EISDIR : ErrnoForFileError(err);
        return -1;
    }
    RunOpenedHook(path);
    DWORD type = ::GetFileType(h);
    if (type != FILE_TYPE_DISK && !(type == FILE_TYPE_CHAR && (flags & kAllowDevice))) {
        ::CloseHandle(h);
        errno = EINVAL;
        return -1;
    }
    if (facts != nullptr) FillFacts(h, type == FILE_TYPE_DISK, *facts);
    return DescriptorFor(h, (flags & kAppend) != 0, (flags & kWrite) == 0);
}

bool CloseFd(int fd) { return fd >= 0 && _close(fd) == 0; }

namespace {

constexpr size_t kChunk = 1u << 30;  // the runtime counts in unsigned int

}  // namespace

long ReadFd(int fd, void* buf, size_t len) {
    auto* p = static_cast<char*>(buf);
    size_t done = 0;
    while (done < len) {
        size_t want = len - done < kChunk ? len - done : kChunk;
        int n = _read(fd, p + done, static_cast<unsigned>(want));
        if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

long ReadFdOnce(int fd, void* buf, size_t len) {
    return _read(fd, buf, static_cast<unsigned>(len < kChunk ? len : kChunk));
}

long WriteFd(int fd, const void* buf, size_t len) {
    const auto* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < len) {
        size_t want = len - done < kChunk ? len - done : kChunk;
        int n = _write(fd, p + done, static_cast<unsigned>(want));
        if (n < 0) return done > 0 ? static_cast<long>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<long>(done);
}

bool SeekFd(int fd, long offset) { return _lseek(fd, offset, SEEK_SET) == offset; }

bool TruncateFd(int fd, long size) {
    errno_t e = _chsize_s(fd, size);
    if (e != 0) errno = e;
    return e == 0;
}

bool FileSizeFd(int fd, long& size, int& permission) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0) return false;
    if (st.st_size > LONG_MAX) {
        errno = EOVERFLOW;
        return false;
    }
    size = static_cast<long>(st.st_size);
    permission = static_cast<int>(st.st_mode & 0777);
    return true;
}

namespace {

bool FileIndex(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return h != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(h, &info) != 0;
}

}  // namespace

bool FdMatchesPath(int fd, const char* path) {
    BY_HANDLE_FILE_INFORMATION held{}, named{};
    if (!FileIndex(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), held)) return false;
    HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool ok = FileIndex(h, named);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    // A serial number of 0 is taken as unknown: wine reports it for a file renamed
    // while open (the log after its rotation).
    bool same_volume = held.dwVolumeSerialNumber == named.dwVolumeSerialNumber ||
                       held.dwVolumeSerialNumber == 0 || named.dwVolumeSerialNumber == 0;
    return ok && same_volume && held.nFileIndexHigh == named.nFileIndexHigh &&
           held.nFileIndexLow == named.nFileIndexLow;
}

bool FileExists(const char* path) {
    return path != nullptr && *path != 0 && ::GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool RemoveFile(const char* path) {
    if (::DeleteFileA(path)) return true;
    SetErrnoFromSystem();
    return false;
}

bool RemoveEmptyDirectory(const char* path) {
    if (::RemoveDirectoryA(path)) return true;
    SetErrnoFromSystem();
    return false;
}

// Below the user's own directory for temporary files, under a name tried until one
// is new.
bool MakePrivateDirectory(std::string& path) {
    std::string base;
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != 0) {
        base = tmpdir;
    } else {
        char buffer[MAX_PATH + 1];
        const DWORD length = ::GetTempPathA(sizeof buffer, buffer);
        if (length == 0 || length > MAX_PATH) {
            SetErrnoFromSystem();
            return false;
        }
        base.assign(buffer, length);
    }
    while (base.size() > 1 && IsPathSeparator(base.back())) base.pop_back();
    unsigned long long seed =
        ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "\\kanvel-%06llx",
                      (seed + attempt * 7919ULL) & 0xFFFFFFULL);
        const std::string candidate = base + name;
        if (::CreateDirectoryA(candidate.c_str(), nullptr)) {
            path = candidate;
            return true;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    SetErrnoFromSystem();
    return false;
}

bool RenameFile(const char* from, const char* to) {
    if (::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
    SetErrnoFromSystem();
    return false;
}

bool FlushFd(int fd) {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    // A device or pipe has nothing to flush to a disk.
    if (::GetFileType(h) != FILE_TYPE_DISK || ::FlushFileBuffers(h)) return true;
    errno = ErrnoForFileError(::GetLastError());
    return false;
}

char PathSeparator() { return '\\'; }
bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace kanvel::platform
