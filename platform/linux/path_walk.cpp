// Paths walked one name at a time under the rule of protected links: in a sticky
// directory that everyone may write (such as /tmp), a symbolic link planted by a
// third user is never followed, so that nobody can steer another user's opens to a
// file of their choice, whether the link stands in place of the file or of any
// directory on the way to it. Each step opens the next directory relative to the
// one before, so what was checked is what is used.
#include "platform/linux/path_walk.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

#include "platform/state.h"

namespace kanvel::platform {

namespace {

constexpr int kMaxLinks = 40;
constexpr int kLookup = O_PATH | O_DIRECTORY | O_CLOEXEC;

bool MayFollow(int dir, const struct stat& link) {
    struct stat d {};
    if (fstat(dir, &d) != 0) return false;
    bool shared_sticky = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared_sticky || link.st_uid == geteuid() || link.st_uid == d.st_uid;
}

// The system's own links to open objects (/proc/self/fd/N, /dev/stdout's target)
// name no path to walk: the system takes that step itself.
bool OnProcFs(int dir) {
    struct statfs fs {};
    return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

void Join(std::string& text, std::string_view name) {
    if (!text.empty() && text.back() != '/') text += '/';
    text += name;
}

// Puts the names of `path` on the stack, the first on top. A path that ends in "/"
// names a directory, as "path/." does.
void PushNames(std::vector<std::string>& todo, std::string_view path) {
    std::vector<std::string_view> names;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    if (names.empty() || path.back() == '/') names.push_back(".");
    for (size_t i = names.size(); i-- > 0;) todo.emplace_back(names[i]);
}

bool StartAt(WalkedPath& at, bool root) {
    at.dir.Reset(open(root ? "/" : ".", kLookup));
    at.text.assign(root ? 1 : 0, '/');
    return static_cast<bool>(at.dir);
}

bool ReadLink(int dir, const std::string& name, const struct stat& st, std::string& text) {
    text.assign(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    ssize_t n = readlinkat(dir, name.c_str(), text.data(), text.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) >= text.size()) {  // grew since it was looked at
        errno = ENAMETOOLONG;
        return false;
    }
    text.resize(static_cast<size_t>(n));
    if (text.empty()) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// Checks a link in `at.dir` against the rule and counts it. False with errno.
bool MayFollowLink(const WalkedPath& at, const struct stat& st, int& links) {
    if (++links > kMaxLinks) {
        errno = ELOOP;
        return false;
    }
    if (!MayFollow(at.dir.Get(), st)) {
        errno = EPERM;  // not EACCES, which open-with-retry would wait out as "in use"
        return false;
    }
    return true;
}

// Walks the names of `path` from `at.dir` on; see WalkPath.
bool Walk(std::string_view path, bool follow_last, WalkedPath& at, int& links) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    if (path.front() == '/' && !StartAt(at, true)) return false;
    std::vector<std::string> todo;
    PushNames(todo, path);
    for (;;) {
        std::string name = std::move(todo.back());
        todo.pop_back();
        const bool last = todo.empty();
        if (last && (!follow_last || name == ".")) {
            at.name = std::move(name);
            return true;
        }
        if (name == ".") continue;
        if (!last) {
            int fd = openat(at.dir.Get(), name.c_str(), kLookup | O_NOFOLLOW);
            if (fd >= 0) {
                at.dir.Reset(fd);
                Join(at.text, name);
                continue;
            }
            if (errno != ENOTDIR) return false;  // ENOTDIR: a link, or no directory
        }
        struct stat st {};
        if (fstatat(at.dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (!last || errno != ENOENT) return false;
            at.name = std::move(name);  // a file yet to be made
            return true;
        }
        if (!S_ISLNK(st.st_mode)) {
            if (!last) {
                errno = ENOTDIR;
                return false;
            }
            at.name = std::move(name);
            return true;
        }
        if (!MayFollowLink(at, st, links)) return false;
        if (!last && OnProcFs(at.dir.Get())) {
            int fd = openat(at.dir.Get(), name.c_str(), kLookup);
            if (fd < 0) return false;
            at.dir.Reset(fd);
            Join(at.text, name);
            continue;
        }
        std::string text;
        if (!ReadLink(at.dir.Get(), name, st, text)) return false;
        if (text.front() == '/' && !StartAt(at, true)) return false;
        PushNames(todo, text);
    }
}

// openat2 that refuses every link: the common path without any link, in one call.
// -1 with ELOOP when there is a link somewhere, or with ENOSYS when the system cannot.
int OpenWithoutLinks(const char* path, int oflags, int mode) {
    // openat2 is missing before Linux 5.6, or where a filter refuses it.
    PlatformState& state = GetPlatformState();
    if (!state.openat2.load(std::memory_order_relaxed) ||
        state.seams.walk_every_path.load(std::memory_order_relaxed)) {
        errno = ENOSYS;
        return -1;
    }
    struct open_how how {};
    how.flags = static_cast<uint64_t>(oflags);
    how.mode = (oflags & (O_CREAT | O_TMPFILE)) ? static_cast<uint64_t>(mode) : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do {
        fd = syscall(SYS_openat2, AT_FDCWD, path, &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOSYS) state.openat2.store(false, std::memory_order_relaxed);
    return static_cast<int>(fd);
}

}  // namespace

std::string WalkedPath::Path() const {
    std::string path = text;
    Join(path, name);
    return path;
}

bool WalkPath(const char* path, bool follow_last, WalkedPath& out) {
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return false;
    }
    int links = 0;
    return StartAt(out, *path == '/') && Walk(path, follow_last, out, links);
}

int OpenWalked(const char* path, int oflags, int mode) {
    if (path == nullptr || *path == 0) {
        errno = ENOENT;
        return -1;
    }
    int fd = OpenWithoutLinks(path, oflags, mode);
    // Anything but a link on the way (or no openat2 at all) is the open's own answer;
    // a filter that refuses openat2 shows as EPERM.
    if (fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EPERM)) return fd;
    const bool follow_last = !(oflags & O_NOFOLLOW) && !((oflags & O_CREAT) && (oflags & O_EXCL));
    WalkedPath at;
    int links = 0;
    if (!StartAt(at, *path == '/')) return -1;
    std::string rest = path;
    for (;;) {
        if (!Walk(rest, false, at, links)) return -1;
        fd = openat(at.dir.Get(), at.name.c_str(), oflags | O_NOFOLLOW, mode);
        if (fd >= 0 || errno != ELOOP || !follow_last) return fd;
        struct stat st {};
        if (fstatat(at.dir.Get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISLNK(st.st_mode)) {
            errno = ELOOP;
            return -1;
        }
        if (!MayFollowLink(at, st, links)) return -1;
        if (OnProcFs(at.dir.Get())) return openat(at.dir.Get(), at.name.c_str(), oflags, mode);
        if (!ReadLink(at.dir.Get(), at.name, st, rest)) return -1;
    }
}

}  // namespace kanvel::platform
