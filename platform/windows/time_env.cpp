// Time, the host clock, errors and the environment on Windows. Every wait is
// measured on the performance counter, which never jumps when the host clock is set;
// the host clock is set with SetLocalTime, whose refusal is reported with the
// system's error code.
#include <io.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/state.h"
#include "platform/system_side.h"
#include "platform/windows/win.h"

namespace kanvel::platform {

namespace native {

void SystemSleep(int ms) {
    if (ms > 0) ::Sleep(static_cast<DWORD>(ms));
}

int64_t CounterFrequency() {
    LARGE_INTEGER f{};
    return ::QueryPerformanceFrequency(&f) && f.QuadPart > 0 ? static_cast<int64_t>(f.QuadPart) : 0;
}

}  // namespace native

// The performance counter: steady, and finer than the tick count (whose 15.6 ms
// steps would cut the short waits of the transport).
int64_t MonotonicMs() {
    const int64_t frequency = GetPlatformState().counter_frequency;
    if (frequency == 0) return static_cast<int64_t>(::GetTickCount64());
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const int64_t ticks = now.QuadPart;
    return ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
}

bool LocalTimeNow(std::tm& out) {
    time_t now = time(nullptr);
    return localtime_s(&out, &now) == 0;
}

int64_t WallSeconds() { return static_cast<int64_t>(time(nullptr)); }

std::optional<int64_t> LocalToEpoch(const std::tm& local) {
    std::tm copy = local;
    copy.tm_isdst = -1;  // let the system decide on daylight saving
    time_t t = mktime(&copy);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(t);
}

namespace native {

// SetLocalTime takes only a valid calendar date: a day or month beyond its end is
// carried into the next month or year first, as mktime does on POSIX.
int SystemSetHostClock(const std::tm& local) {
    auto epoch = LocalToEpoch(local);
    std::tm t{};
    time_t seconds = epoch ? static_cast<time_t>(*epoch) : 0;
    if (!epoch || localtime_s(&t, &seconds) != 0) return ERROR_INVALID_PARAMETER;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(t.tm_year + 1900);
    st.wMonth = static_cast<WORD>(t.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(t.tm_wday);
    st.wDay = static_cast<WORD>(t.tm_mday);
    st.wHour = static_cast<WORD>(t.tm_hour);
    st.wMinute = static_cast<WORD>(t.tm_min);
    st.wSecond = static_cast<WORD>(t.tm_sec);
    st.wMilliseconds = 0;
    if (!::SetLocalTime(&st)) {
        DWORD err = ::GetLastError();
        return err != 0 ? static_cast<int>(err) : ERROR_INVALID_PARAMETER;
    }
    return 0;
}

}  // namespace native

// The C runtime's text for an errno value (its buffer is per thread).
std::string ErrorText(int err) {
    const char* text = std::strerror(err);
    return text != nullptr ? std::string(text) : std::string();
}

std::string SystemErrorText(int err) {
    char buffer[2000] = {};
    DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                               static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                               buffer, sizeof buffer - 1, nullptr);
    // The message table ends its texts with a line end.
    while (n > 0 && (buffer[n - 1] == '\r' || buffer[n - 1] == '\n' || buffer[n - 1] == ' ')) --n;
    return std::string(buffer, n);
}

const char* GetEnv(const char* name) { return std::getenv(name); }

bool IsTerminal(int fd) { return _isatty(fd) != 0; }

int DuplicateFd(int fd) { return _dup(fd); }

bool DuplicateFdOnto(int fd, int target) { return _dup2(fd, target) == 0; }

std::FILE* WriteStreamOfFd(int fd) { return _fdopen(fd, "w"); }

}  // namespace kanvel::platform
