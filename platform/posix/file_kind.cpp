// What kind of object a path or descriptor names, and the following of symbolic links
// for the writers that replace a host file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "platform/posix/file_kind.h"

namespace kanvel::platform {

bool IsSpecialFile(const char* path) {
    struct stat st {};
    if (path == nullptr || stat(path, &st) != 0) return false;
    return !S_ISREG(st.st_mode);
}

bool AcceptFileKind(const struct stat& st, bool allow_device) {
    if (S_ISREG(st.st_mode) || (allow_device && S_ISCHR(st.st_mode))) return true;
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return false;
}

bool AcceptFileKind(int fd, bool allow_device, bool* regular) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (regular != nullptr) *regular = S_ISREG(st.st_mode);
    return AcceptFileKind(st, allow_device);
}

bool MakeBlocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

namespace {

constexpr int kMaxLinks = 40;

// The rule of protected symbolic links: in a sticky directory that everyone may write,
// a link planted by a third user is never followed, so that nobody can steer another
// user's writes to a file of their choice.
bool MayFollow(const struct stat& link, const std::string& dir) {
    struct stat d {};
    if (stat(dir.c_str(), &d) != 0) return false;
    bool shared_sticky = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared_sticky || link.st_uid == geteuid() || link.st_uid == d.st_uid;
}

}  // namespace

bool FollowLinks(const std::string& path, std::string& target) {
    target = path;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (lstat(target.c_str(), &st) != 0) return errno == ENOENT;
        if (!S_ISLNK(st.st_mode)) return true;
        if (hops == kMaxLinks) break;
        const std::string dir = DirectoryOf(target);
        if (!MayFollow(st, dir)) {
            errno = EACCES;
            return false;
        }
        std::string text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = readlink(target.c_str(), text.data(), text.size());
        if (n < 0) return false;
        if (static_cast<size_t>(n) >= text.size()) {  // grew since lstat
            errno = ENAMETOOLONG;
            return false;
        }
        text.resize(static_cast<size_t>(n));
        target = (!text.empty() && text[0] == '/') ? text : dir + "/" + text;
    }
    errno = ELOOP;
    return false;
}

}  // namespace kanvel::platform
