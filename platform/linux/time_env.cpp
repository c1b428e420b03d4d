// Time, the host clock, errors, the environment and the standard streams.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/system_side.h"

namespace kanvel::platform {

namespace native {

void SystemSleep(int ms) {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns, which keeps the nanosecond part below the full second
    // nanosleep refuses.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // A signal makes nanosleep store the unslept rest in ts, so the next round sleeps only that.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace native

int64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool LocalTimeNow(std::tm& out) {
    time_t now = time(nullptr);
    return localtime_r(&now, &out) != nullptr;
}

int64_t WallSeconds() { return static_cast<int64_t>(time(nullptr)); }

std::optional<int64_t> LocalToEpoch(const std::tm& local) {
    // mktime normalizes the fields it is given, so it works on a copy.
    std::tm copy = local;
    copy.tm_isdst = -1;  // let the system decide on daylight saving
    // A result of -1 is also the valid second before the epoch; only errno, cleared beforehand,
    // tells it from a failure.
    errno = 0;
    time_t t = mktime(&copy);
    if (t == static_cast<time_t>(-1) && errno != 0) return std::nullopt;
    return static_cast<int64_t>(t);
}

namespace native {

int SystemSetHostClock(const std::tm& local) {
    auto epoch = LocalToEpoch(local);
    if (!epoch) return EINVAL;
    timespec ts{static_cast<time_t>(*epoch), 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) return errno;
    return 0;
}

}  // namespace native

std::string ErrorText(int err) {
    char buf[256];
    // GNU strerror_r returns the text pointer.
    const char* text = strerror_r(err, buf, sizeof buf);
    // The text may lie outside buf, so the returned pointer is read and copied.
    return text != nullptr ? std::string(text) : std::string();
}

// The system reports errno, as the C library does.
std::string SystemErrorText(int err) { return ErrorText(err); }

const char* GetEnv(const char* name) { return std::getenv(name); }

bool IsTerminal(int fd) { return isatty(fd) != 0; }

int DuplicateFd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

// dup2 closes whatever target named before, and unless both numbers are equal, target stays open
// across an exec.
bool DuplicateFdOnto(int fd, int target) {
    int r;
    do r = dup2(fd, target);
    while (r < 0 && errno == EINTR);
    return r == target;
}

// On nullptr the descriptor is still open and the caller's to close.
std::FILE* WriteStreamOfFd(int fd) { return fdopen(fd, "w"); }

}  // namespace kanvel::platform
