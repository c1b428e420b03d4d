// Pausing, setting the host clock and the error number, the same on every system: the
// pause and the clock setter are taken from the layer's state, where tests replace
// them (seams.h), so that they count pauses and never change the machine's clock.
#include <atomic>
#include <cerrno>

#include "platform/platform.h"
#include "platform/state.h"
#include "platform/system_side.h"

namespace kanvel::platform {

void SleepMs(int ms) { GetPlatformState().seams.sleeper.load(std::memory_order_relaxed)(ms); }

int SetHostClock(const std::tm& local) {
    return GetPlatformState().seams.clock_setter.load()(local);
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
