// Interrupts on Linux: a handler that only sets a flag, for SIGINT and SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "platform/platform.h"

namespace kanvel::platform {

namespace {

// Lock-free, so that the handler may set it.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnInterrupt(int) { g_interrupted.store(1, std::memory_order_relaxed); }

sigset_t InterruptSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

bool CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // A system call of the thread that takes the signal goes on where it can.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

bool Interrupted() { return g_interrupted.load(std::memory_order_relaxed) != 0; }

void HoldInterrupts(bool hold) {
    const sigset_t set = InterruptSignals();
    pthread_sigmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace kanvel::platform
