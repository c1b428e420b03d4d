// Host files written whole: a new file beside the target (unnamed where the file
// system allows) that is renamed over it once complete. The path is walked once
// (platform/linux/path_walk.h); everything after works in the directory reached, so a
// link put on the way meanwhile changes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/linux/file_kind.h"
#include "platform/linux/path_walk.h"
#include "platform/platform.h"
#include "platform/state.h"

namespace kanvel::platform {

namespace {

constexpr std::string_view kTempTag = ".kanvel-tmp-";
constexpr size_t kSuffixLength = 6;
constexpr int kNameAttempts = 100;
// A named new file this young may belong to a writer that has not locked it yet.
constexpr time_t kLeftoverAgeSeconds = 2;

// The process's file-creation mask, read without changing it (umask() would).
mode_t CurrentUmask() {
    FILE* f = fopen("/proc/self/status", "re");
    mode_t mask = 022;
    if (f == nullptr) return mask;
    char line[256];
    while (fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, "Umask:", 6) == 0) {
            mask = static_cast<mode_t>(std::strtol(line + 6, nullptr, 8));
            break;
        }
    }
    fclose(f);
    return mask;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "<base>.kanvel-tmp-" and six characters that differ from call to call.
std::string NewName(const std::string& base) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t x = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(ts.tv_nsec) ^
                 (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                 (++GetPlatformState().temp_names * 0x9E3779B97F4A7C15ull);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;  // splitmix64 finaliser
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = base + std::string(kTempTag);
    for (size_t i = 0; i < kSuffixLength; ++i, x /= 62) name += kAlphabet[x % 62];
    return name;
}

bool LockExclusive(int fd) {
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0 && errno == EWOULDBLOCK) errno = EACCES;
    return r == 0;
}

// The path of a new file's name beside the target, for messages and tests.
std::string PathBeside(const HostFile& file, const std::string& name) {
    size_t slash = file.target.find_last_of('/');
    return slash == std::string::npos ? "./" + name : file.target.substr(0, slash + 1) + name;
}

// Removes the named new files that writers of `base` left when they died: a live
// writer holds its file locked, and a file younger than a moment is left alone.
void RemoveLeftovers(int dir, const std::string& base) {
    int listed = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* d = fdopendir(listed);
    if (d == nullptr) {
        close(listed);
        return;
    }
    const std::string prefix = base + std::string(kTempTag);
    const time_t now = time(nullptr);
    while (const dirent* e = readdir(d)) {
        std::string_view n = e->d_name;
        if (n.size() != prefix.size() + kSuffixLength || n.substr(0, prefix.size()) != prefix)
            continue;
        const std::string name(n);
        int fd = openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {
        }, named{};
        bool left = fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                    now - held.st_mtime >= kLeftoverAgeSeconds &&
                    flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                    fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    named.st_dev == held.st_dev && named.st_ino == held.st_ino;
        if (left) unlinkat(dir, name.c_str(), 0);
        close(fd);
    }
    closedir(d);
}

// The new file beside the target, private (0600) and locked until the commit.
int CreateBeside(const std::string& base, HostFile& file) {
    if (!GetPlatformState().seams.named_host_files_only.load() &&
        access("/proc/self/fd", F_OK) == 0) {
        int fd = openat(file.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file.unnamed = true;
            LockExclusive(fd);
            return fd;
        }
        // Only a file system without unnamed files falls back to a named one.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
    }
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = NewName(base);
        int fd = openat(file.dir, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            LockExclusive(fd);
            file.temp = PathBeside(file, name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Gives the unnamed new file a name beside the target, ready to be renamed over it.
bool NameUnnamed(HostFile& file) {
    const std::string base = BaseName(file.target);
    const std::string proc = "/proc/self/fd/" + std::to_string(file.fd);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::string name = NewName(base);
        if (linkat(file.fd, "", file.dir, name.c_str(), AT_EMPTY_PATH) == 0 ||
            linkat(AT_FDCWD, proc.c_str(), file.dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            file.temp = PathBeside(file, name);
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// The replaced file's owner and group, as far as the caller may give them away.
void KeepOwner(int fd, const struct stat& old) {
    struct stat now {};
    if (fstat(fd, &now) != 0 || (now.st_uid == old.st_uid && now.st_gid == old.st_gid)) return;
    if (fchown(fd, old.st_uid, old.st_gid) != 0 && errno == EPERM) {
        if (fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // Not a group of the caller's: the file keeps the caller's group.
        }
    }
}

// The target itself: a device as it stands, or a regular file held exclusively,
// whose old content stays until DropOldContent. A link put there meanwhile is not
// followed.
bool OpenInPlace(HostFile& file, bool regular) {
    int fd = openat(file.dir, BaseName(file.target).c_str(),
                    O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = AcceptFileKind(fd, !regular) && MakeBlocking(fd);
    // The lock of a deny-read/write open: never emptied under a download that reads it.
    if (ok && regular) ok = LockForShare(fd, Share::DenyReadWrite);
    if (!ok) {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    file.fd = fd;
    file.in_place = true;
    file.old_content = regular;
    return true;
}

void SyncDirectory(int dir) {
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

bool BeginHostFile(const char* path, HostFile& file) {
    file = HostFile{};
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return false;
    }
    WalkedPath at;
    if (!WalkPath(path, true, at)) return false;
    file.target = at.Path();
    file.dir = at.dir.Release();
    const std::string base = BaseName(file.target);
    struct stat old {};
    bool exists = fstatat(file.dir, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return false;
    if (exists && !S_ISREG(old.st_mode)) {
        if (S_ISCHR(old.st_mode)) return OpenInPlace(file, false);
        errno = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    RemoveLeftovers(file.dir, base);
    int fd = CreateBeside(base, file);
    if (fd < 0) {
        if (!exists) return false;
        file.fallback = true;
        file.fallback_err = errno;
        return OpenInPlace(file, true);
    }
    file.fd = fd;
    if (exists) KeepOwner(fd, old);
    fchmod(fd, exists ? (old.st_mode & 0777) : (0666 & ~CurrentUmask()));
    return true;
}

bool DropOldContent(HostFile& file) {
    if (!file.old_content) return true;
    off_t at = lseek(file.fd, 0, SEEK_CUR);
    if (at < 0 || !TruncateFd(file.fd, static_cast<long>(at))) return false;
    file.old_content = false;
    return true;
}

namespace {

void CloseDirectory(HostFile& file) {
    if (file.dir >= 0) close(file.dir);
    file.dir = -1;
}

}  // namespace

HostFileCommit CommitHostFile(HostFile& file, bool durable) {
    bool written = DropOldContent(file);
    written = (!durable || FlushFd(file.fd)) && written;
    HostFileCommit result = HostFileCommit::Done;
    if (!file.in_place && written && file.unnamed && !NameUnnamed(file))
        result = HostFileCommit::NotPlaced;
    written = CloseFd(file.fd) && written;
    file.fd = -1;
    if (!written) result = HostFileCommit::NotWritten;
    if (file.in_place) {
        CloseDirectory(file);
        return result;
    }
    const std::string temp = BaseName(file.temp);
    if (result == HostFileCommit::Done &&
        renameat(file.dir, temp.c_str(), file.dir, BaseName(file.target).c_str()) != 0)
        result = HostFileCommit::NotPlaced;
    if (result != HostFileCommit::Done && !file.temp.empty()) {
        int e = errno;
        unlinkat(file.dir, temp.c_str(), 0);
        errno = e;
    }
    if (result == HostFileCommit::Done && durable) SyncDirectory(file.dir);
    file.temp.clear();
    CloseDirectory(file);
    return result;
}

void AbandonHostFile(HostFile& file) {
    if (!file.in_place && !file.temp.empty()) unlinkat(file.dir, BaseName(file.temp).c_str(), 0);
    file.temp.clear();
    if (file.fd >= 0) close(file.fd);
    file.fd = -1;
    CloseDirectory(file);
}

}  // namespace kanvel::platform
