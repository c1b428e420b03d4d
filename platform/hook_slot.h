// A hook of the process: a function and the context it is called with. Both are set
// and taken together under the slot's mutex, so that a hook never meets another's
// context; a flag read without the mutex tells a call cheaply whether one is set.
#pragma once
#include <atomic>
#include <mutex>

#include "platform/platform.h"

namespace kanvel::platform {

template <auto... Slots>
class HookSlotForkRegistration;

template <typename Hook>
class HookSlot {
public:
    // nullptr switches the hook off.
    void Set(Hook hook, void* context) {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = hook;
        context_ = context;
        hooked_.store(hook != nullptr, std::memory_order_release);
    }
    // One atomic load: what a call costs when no hook is set.
    bool Hooked() const { return hooked_.load(std::memory_order_acquire); }
    // The hook (nullptr when none is set any more) and its context, taken together.
    Hook Take(void*& context) {
        std::lock_guard<std::mutex> lock(mutex_);
        context = context_;
        return hook_;
    }

private:
    template <auto... Slots>
    friend class HookSlotForkRegistration;

    std::atomic<bool> hooked_{false};
    std::mutex mutex_;
    Hook hook_ = nullptr;
    void* context_ = nullptr;
};

// Registers the fork handlers of a module's hook slots, which the functions `Slots`
// return, as a static object: a fork waits until no thread holds a slot's mutex, so
// that the child finds each free. No other mutex is taken under one (ForkStage::Leaf).
template <auto... Slots>
class HookSlotForkRegistration {
public:
    HookSlotForkRegistration() { RegisterForkHandlers(&kHandlers); }

private:
    static void Prepare() { (Slots().mutex_.lock(), ...); }
    static void After() { (Slots().mutex_.unlock(), ...); }
    static constexpr ForkHandlers kHandlers{ForkStage::Leaf, Prepare, After, After};
};

}  // namespace kanvel::platform
