// Inside the platform layer: what kind of object a descriptor or path names, and the
// following of symbolic links for the host-file writer.
#pragma once
#include <sys/stat.h>

#include <string>

namespace kanvel::platform {

// True for a regular file, or a character device when `allow_device`; otherwise
// false with errno EISDIR (a directory) or EINVAL (anything else).
bool AcceptFileKind(int fd, bool allow_device, bool* regular = nullptr);
// The same for what an fstat already said.
bool AcceptFileKind(const struct stat& st, bool allow_device);
// Clears O_NONBLOCK again after an open that must not wait.
bool MakeBlocking(int fd);
// The directory part of a path ("." for a bare name, "/" for one at the root).
std::string DirectoryOf(const std::string& path);
// Follows symbolic links at the end of `path` to the object they name, which need not
// exist. A link in a sticky, world-writable directory is followed only when the
// caller or the directory's owner owns it (EACCES otherwise); more than 40 links
// give ELOOP. False with errno set.
bool FollowLinks(const std::string& path, std::string& target);

}  // namespace kanvel::platform
