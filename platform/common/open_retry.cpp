// Opening a file that another program holds: the sharing conflict is waited out, as
// the same loop does on every system.
#include <atomic>
#include <cerrno>

#include "platform/platform.h"
#include "platform/state.h"

namespace kanvel::platform {

namespace {

constexpr int kOpenAttempts = 101;
constexpr int kOpenPauseMs = 50;

}  // namespace

void RunOpenedHook(const char* path) {
    if (OpenedHook hook = GetPlatformState().seams.opened_hook.load(std::memory_order_relaxed))
        hook(path);
}

int OpenWithRetry(const char* path, int flags, Share share, int permission, FileFacts* facts) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = SharedOpen(path, flags, share, permission, facts);
        if (fd >= 0) return fd;
        int err = LastErrno();
        if (err != EACCES && err != EMFILE) return -1;
        SleepMs(kOpenPauseMs);
    }
    return -1;
}

}  // namespace kanvel::platform
