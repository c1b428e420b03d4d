// What kind of object a path names, for the writers that replace a host file by
// renaming a temporary file over it.
#include <sys/stat.h>

#include "platform/platform.h"

namespace kanvel::platform {

bool IsSpecialFile(const char* path) {
    struct stat st{};
    if (path == nullptr || stat(path, &st) != 0) return false;
    return !S_ISREG(st.st_mode);
}

}  // namespace kanvel::platform
