// The library's fork handlers: one set registered with the system, which runs the
// groups of the modules in the order of their stages (the reverse order after the
// fork), so that the mutexes are always taken in the order the code nests them.
#include <pthread.h>

#include <atomic>

#include "platform/platform.h"

namespace kanvel::platform {

namespace {

constexpr int kMaxGroups = 16;
constexpr int kStages = static_cast<int>(ForkStage::Leaf) + 1;

// Written once each, when the library is loaded; read at every fork.
std::atomic<const ForkHandlers*> g_groups[kMaxGroups];
std::atomic<int> g_registered{0};

int Registered() {
    int n = g_registered.load(std::memory_order_acquire);
    return n < kMaxGroups ? n : kMaxGroups;
}

void PrepareFork() {
    const int n = Registered();
    for (int stage = 0; stage < kStages; ++stage) {
        for (int i = 0; i < n; ++i) {
            const ForkHandlers* g = g_groups[i].load(std::memory_order_acquire);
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
            const ForkHandlers* g = g_groups[i].load(std::memory_order_acquire);
            if (g != nullptr && static_cast<int>(g->stage) == stage) (g->*Step)();
        }
    }
}

}  // namespace

void RegisterForkHandlers(const ForkHandlers* handlers) {
    static const bool installed = pthread_atfork(PrepareFork, AfterFork<&ForkHandlers::parent>,
                                                 AfterFork<&ForkHandlers::child>) == 0;
    (void)installed;
    if (handlers == nullptr) return;
    // A slot counted but not yet written is skipped by a fork that comes in between.
    const int i = g_registered.fetch_add(1, std::memory_order_acq_rel);
    if (i < kMaxGroups) g_groups[i].store(handlers, std::memory_order_release);
}

}  // namespace kanvel::platform
