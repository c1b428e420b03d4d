// Inside the platform layer: paths walked one name at a time, so that a symbolic link
// another user planted is refused wherever it stands in a path, not only at its end.
#pragma once
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace kanvel::platform {

// Where a walk ended: the directory that holds the last name, open for lookups
// only (O_PATH), and that name. `text` is the directory's path as walked, for
// messages and for names beside the file.
struct WalkedPath {
    UniqueFd dir;
    std::string name;
    std::string text;
    std::string Path() const;  // text and name joined
};

// Walks `path` the way the system resolves it, but follows a symbolic link only
// where the rule of protected links allows it: a link in a sticky directory that
// everyone may write is followed only when the caller or the directory's owner owns
// it (EPERM otherwise). Every link on the way is asked, also those reached through
// another link. With `follow_last` a link in the last place is followed too, so that
// `name` is never a link (it need not exist); without it, the last name stands as it
// is. More than 40 links give ELOOP. False with errno set.
bool WalkPath(const char* path, bool follow_last, WalkedPath& out);

// open(2) under the same rule. The last name is followed like the system follows it
// (not with O_NOFOLLOW, nor with O_CREAT | O_EXCL). A path without any link costs one
// system call, as a plain open does.
int OpenWalked(const char* path, int oflags, int mode);

}  // namespace kanvel::platform
