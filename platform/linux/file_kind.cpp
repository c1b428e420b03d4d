// What kind of object a path or descriptor names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/file_kind.h"
#include "platform/platform.h"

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

}  // namespace kanvel::platform
