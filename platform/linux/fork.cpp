// The library's fork handlers: one set registered with the system, which runs the
// groups of the modules in the order of their stages (the reverse order after the
// fork), so that the mutexes are always taken in the order the code nests them.
#include <pthread.h>

#include <atomic>

#include "platform/platform.h"
#include "platform/state.h"

namespace kanvel::platform {

namespace {

constexpr int kMaxGroups = PlatformState::Fork::kMaxGroups;
constexpr int kStages = static_cast<int>(ForkStage::Leaf) + 1;

PlatformState::Fork& Groups() { return GetPlatformState().fork; }

int Registered() {
    int n = Groups().registered.load(std::memory_order_acquire);
    return n < kMaxGroups ? n : kMaxGroups;
}

void PrepareFork() {
    const int n = Registered();
    for (int stage = 0; stage < kStages; ++stage) {
        for (int i = 0; i < n; ++i) {
            const ForkHandlers* g = Groups().groups[i].load(std::memory_order_acquire);
            if (g != nullptr && static_cast<int>(g->stage) == stage) g->prepare();
        }
    }
}

// Gives back what PrepareFork took, the last taken first.
template <void (*ForkHandlers::*Step)()>
void AfterFork() {
    const int n = Registered();
    for (int stage = kStages - 1; stage >= 0; --stage) {
        for (int i = n - 1; i >= 0; --i) {
            const ForkHandlers* g = Groups().groups[i].load(std::memory_order_acquire);
            if (g != nullptr && static_cast<int>(g->stage) == stage) (g->*Step)();
        }
    }
}

}  // namespace

void RegisterForkHandlers(const ForkHandlers* handlers) {
    // The groups register while the library is loaded, one after another.
    if (!Groups().installed.exchange(true))
        pthread_atfork(PrepareFork, AfterFork<&ForkHandlers::parent>,
                       AfterFork<&ForkHandlers::child>);
    if (handlers == nullptr) return;
    // A slot counted but not yet written is skipped by a fork that comes in between.
    const int i = Groups().registered.fetch_add(1, std::memory_order_acq_rel);
    if (i < kMaxGroups) Groups().groups[i].store(handlers, std::memory_order_release);
}

}  // namespace kanvel::platform
