// The platform layer's state, and the lock failures that tests inject, looked up by
// both sides.
#include "platform/state.h"

namespace kanvel::platform {

PlatformState& GetPlatformState() { return ProcessState<PlatformState>(); }

thread_local PlatformThreadState t_platform;

int InjectedLockFailure(std::string_view name, LockOp op) {
    for (const LockInjection& injection : GetPlatformState().injections.names) {
        if (!injection.named.load(std::memory_order_acquire)) break;
        if (name == injection.name)
            return injection.fail[static_cast<int>(op)].load(std::memory_order_relaxed);
    }
    return kNoLockFailure;
}

}  // namespace kanvel::platform
