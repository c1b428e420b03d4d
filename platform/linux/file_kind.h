// Inside the platform layer: what kind of object a descriptor or path names, and the
// lock of a sharing mode.
#pragma once
#include <sys/stat.h>

#include "platform/platform.h"

namespace kanvel::platform {

// True for a regular file, or a character device when `allow_device`; otherwise
// false with errno EISDIR (a directory) or EINVAL (anything else).
bool AcceptFileKind(int fd, bool allow_device, bool* regular = nullptr);
// The same for what an fstat already said.
bool AcceptFileKind(const struct stat& st, bool allow_device);
// Clears O_NONBLOCK again after an open that must not wait.
bool MakeBlocking(int fd);
// Takes the whole-file lock of a sharing mode on an open descriptor without waiting
// (files.cpp): EACCES when another opener holds a conflicting one.
bool LockForShare(int fd, Share share);

}  // namespace kanvel::platform
