// Host files written whole on Windows: a new file "<name>.kanvel-tmp-XXXXXX" beside the
// target, renamed over it with MoveFileExA once complete. A writer holds its new file
// open without sharing, so the leftovers of writers that died (which nothing holds)
// are the only ones the next writer of the same path can delete. A symbolic link or
// junction at the path is resolved to the file it names. Windows keeps no permission
// bits beyond "read-only": a new file gets the attributes of a plain create.
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "platform/platform.h"
#include "platform/state.h"
#include "platform/windows/files_win.h"
#include "platform/windows/win.h"

namespace kanvel::platform {

namespace {

constexpr std::string_view kTempTag = ".kanvel-tmp-";
constexpr size_t kSuffixLength = 6;
constexpr int kNameAttempts = 100;
// A new file this young may belong to a writer that has only just created it.
constexpr uint64_t kLeftoverAgeMs = 2000;

size_t NameStart(const std::string& path) {
    size_t sep = path.find_last_of("\\/");
    return sep == std::string::npos ? 0 : sep + 1;
}

std::string DirectoryPart(const std::string& path) {
    size_t start = NameStart(path);
    return start == 0 ? std::string() : path.substr(0, start);  // keeps its separator
}

std::string NewName(const std::string& target) {
    uint64_t x = (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64() ^
                 (++GetPlatformState().temp_names * 0x9E3779B97F4A7C15ull);
    LARGE_INTEGER pc{};
    ::QueryPerformanceCounter(&pc);
    x ^= static_cast<uint64_t>(pc.QuadPart) << 7;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;  // splitmix64 finaliser
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    // Letters of one case only: Windows file names do not tell cases apart.
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = target;
    name += kTempTag;
    for (size_t i = 0; i < kSuffixLength; ++i, x /= 36) name += kAlphabet[x % 36];
    return name;
}

uint64_t AgeMs(const FILETIME& written) {
    FILETIME now_ft{};
    ::GetSystemTimeAsFileTime(&now_ft);
    ULARGE_INTEGER now{}, then{};
    now.LowPart = now_ft.dwLowDateTime;
    now.HighPart = now_ft.dwHighDateTime;
    then.LowPart = written.dwLowDateTime;
    then.HighPart = written.dwHighDateTime;
    return now.QuadPart > then.QuadPart ? (now.QuadPart - then.QuadPart) / 10000 : 0;
}

// Deletes the new files that writers of `target` left when they died. A live
// writer's file is open without sharing, so its deletion fails and it stays.
void RemoveLeftovers(const std::string& target) {
    const std::string pattern = target + std::string(kTempTag) + "*";
    WIN32_FIND_DATAA found{};
    HANDLE search = ::FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const std::string dir = DirectoryPart(target);
    const size_t want = target.size() - NameStart(target) + kTempTag.size() + kSuffixLength;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (std::string_view(found.cFileName).size() != want) continue;
        if (AgeMs(found.ftLastWriteTime) < kLeftoverAgeMs) continue;
        ::DeleteFileA((dir + found.cFileName).c_str());
    } while (::FindNextFileA(search, &found));
    ::FindClose(search);
}

// The path a link or junction at `path` stands for; the path itself otherwise.
bool ResolveLinks(const std::string& path, std::string& target) {
    target = path;
    DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return true;
    HANDLE h =
        ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A link to nothing: the file is made where it points, which only the system
        // knows; write the path itself.
        return true;
    }
    char buffer[MAX_PATH * 4] = {};
    DWORD n = ::GetFinalPathNameByHandleA(h, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
    ::CloseHandle(h);
    if (n == 0 || n >= sizeof buffer) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::string_view final_path(buffer, n);
    if (final_path.substr(0, 4) == "\\\\?\\") final_path.remove_prefix(4);
    target.assign(final_path);
    return true;
}

// The target itself: a device as it stands, or the regular file held by this writer
// alone, whose old content stays until DropOldContent.
bool OpenInPlace(HostFile& file, bool regular) {
    int fd = SharedOpen(file.target.c_str(), kWrite | (regular ? 0 : kAllowDevice),
                        regular ? Share::DenyReadWrite : Share::DenyNone, 0666);
    if (fd < 0) return false;
    file.fd = fd;
    file.in_place = true;
    file.old_content = regular;
    return true;
}

int CreateBeside(HostFile& file) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = NewName(file.target);
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
        HANDLE h = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &sa, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            int fd = DescriptorFor(h, false, false);
            if (fd >= 0) file.temp = std::move(name);
            else ::DeleteFileA(name.c_str());
            return fd;
        }
        DWORD err = ::GetLastError();
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            errno = ErrnoForFileError(err);
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

bool BeginHostFile(const char* path, HostFile& file) {
    file = HostFile{};
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return false;
    }
    if (!ResolveLinks(path, file.target)) return false;
    // Asked before anything else: a device name ("NUL", "COM1") names the device
    // whatever follows it, so no new file could be made beside it.
    if (IsSpecialFile(file.target.c_str())) {
        if (!IsDirectory(file.target.c_str())) return OpenInPlace(file, false);
        errno = EISDIR;
        return false;
    }
    const bool exists = FileExists(file.target.c_str());
    RemoveLeftovers(file.target);
    int fd = CreateBeside(file);
    if (fd < 0) {
        if (!exists) return false;
        file.fallback = true;
        file.fallback_err = errno;
        return OpenInPlace(file, true);
    }
    file.fd = fd;
    return true;
}

bool DropOldContent(HostFile& file) {
    if (!file.old_content) return true;
    __int64 at = _lseeki64(file.fd, 0, SEEK_CUR);
    if (at < 0) return false;
    if (errno_t e = _chsize_s(file.fd, at); e != 0) {
        errno = e;
        return false;
    }
    file.old_content = false;
    return true;
}

HostFileCommit CommitHostFile(HostFile& file, bool durable) {
    bool written = DropOldContent(file);
    written = (!durable || FlushFd(file.fd)) && written;
    written = CloseFd(file.fd) && written;
    file.fd = -1;
    HostFileCommit result = written ? HostFileCommit::Done : HostFileCommit::NotWritten;
    if (file.in_place) return result;
    if (result == HostFileCommit::Done &&
        !::MoveFileExA(file.temp.c_str(), file.target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0))) {
        SetErrnoFromSystem();
        result = HostFileCommit::NotPlaced;
    }
    if (result != HostFileCommit::Done) {
        int e = errno;
        ::DeleteFileA(file.temp.c_str());
        errno = e;
    }
    file.temp.clear();
    return result;
}

void AbandonHostFile(HostFile& file) {
    if (file.fd >= 0) CloseFd(file.fd);
    file.fd = -1;
    if (!file.in_place && !file.temp.empty()) ::DeleteFileA(file.temp.c_str());
    file.temp.clear();
}

}  // namespace kanvel::platform
