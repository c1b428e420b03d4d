// Pausing, setting the host clock and the error number, the same on every system: the
// pause and the clock setter can be replaced, so that tests count pauses and never
// change the machine's clock.
#include <atomic>
#include <cerrno>

#include "platform/platform.h"
#include "platform/system_side.h"

namespace kanvel::platform {

namespace {

std::atomic<Sleeper> g_sleeper{&native::SystemSleep};
std::atomic<HostClockSetter> g_clock_setter{&native::SystemSetHostClock};

}  // namespace

void SleepMs(int ms) { g_sleeper.load(std::memory_order_relaxed)(ms); }

Sleeper ReplaceSleeper(Sleeper sleeper) {
    return g_sleeper.exchange(sleeper != nullptr ? sleeper : &native::SystemSleep);
}

int SetHostClock(const std::tm& local) { return g_clock_setter.load()(local); }

HostClockSetter ReplaceHostClockSetter(HostClockSetter setter) {
    return g_clock_setter.exchange(setter != nullptr ? setter : &native::SystemSetHostClock);
}

bool native::IsSafeLockName(const char* name) {
    if (name == nullptr || *name == 0) return false;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

int LastErrno() { return errno; }
void SetErrno(int e) { errno = e; }

}  // namespace kanvel::platform
