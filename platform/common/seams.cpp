// The platform layer's test seams (platform/seams.h): each changes the layer's state.
#include "platform/seams.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/state.h"
#include "platform/system_side.h"

namespace kanvel::platform {

void ResetPlatformForTest() {
    ClearLockFailures();
    PlatformState& s = GetPlatformState();
    s.seams.named_host_files_only.store(false);
    s.seams.walk_every_path.store(false);
#if !defined(_WIN32)
    std::lock_guard<std::mutex> guard(s.named_locks.mutex);
    s.named_locks.parking_closed = false;
#endif
}

Sleeper ReplaceSleeper(Sleeper sleeper) {
    return GetPlatformState().seams.sleeper.exchange(sleeper != nullptr ? sleeper
                                                                        : &native::SystemSleep);
}

HostClockSetter ReplaceHostClockSetter(HostClockSetter setter) {
    return GetPlatformState().seams.clock_setter.exchange(
        setter != nullptr ? setter : &native::SystemSetHostClock);
}

OpenedHook ReplaceOpenedHook(OpenedHook hook) {
    return GetPlatformState().seams.opened_hook.exchange(hook);
}

void InjectLockFailure(std::string_view name, LockOp op, bool fail, int err) {
    if (name.empty() || name.size() >= static_cast<size_t>(kLockNameSize)) return;
    PlatformState::LockInjections& injections = GetPlatformState().injections;
    std::lock_guard<std::mutex> guard(injections.mutex);
    for (LockInjection& injection : injections.names) {
        if (injection.named.load(std::memory_order_relaxed)) {
            if (name != injection.name) continue;
        } else {
            // A name is written before it is published, and never changed.
            std::memcpy(injection.name, name.data(), name.size());
            injection.name[name.size()] = 0;
            injection.named.store(true, std::memory_order_release);
        }
        injection.fail[static_cast<int>(op)].store(fail ? err : kNoLockFailure);
        return;
    }
}

void ClearLockFailures() {
    for (LockInjection& injection : GetPlatformState().injections.names) {
        for (auto& f : injection.fail) f.store(kNoLockFailure);
    }
}

void UseNamedHostFilesOnly(bool named_only) {
    GetPlatformState().seams.named_host_files_only.store(named_only);
}

void WalkEveryPath(bool walk) { GetPlatformState().seams.walk_every_path.store(walk); }

}  // namespace kanvel::platform
