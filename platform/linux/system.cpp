// The sockets layer, path separators and system error texts on POSIX: there is no
// sockets layer to start or release, paths use "/", and the system reports errno.
#include "platform/platform.h"

namespace kanvel::platform {

bool StartSocketsLayer() { return true; }
bool StopSocketsLayer() { return true; }

char PathSeparator() { return '/'; }
bool IsPathSeparator(char c) { return c == '/'; }

std::string SystemErrorText(int err) { return ErrorText(err); }

}  // namespace kanvel::platform
