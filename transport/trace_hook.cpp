// The transport trace hook: one per process, called after every connect, read and
// write of the transport's entry points.
#include "transport/trace_hook.h"

#include <mutex>

#include "platform/platform.h"

namespace kanvel {

namespace detail {
std::atomic<bool> g_transport_hooked{false};
}  // namespace detail

namespace {

std::mutex g_hook_mutex;
TransportHook g_hook = nullptr;
void* g_context = nullptr;

// A fork waits until no thread holds the mutex: the child finds it free.
void PrepareFork() { g_hook_mutex.lock(); }
void AfterFork() { g_hook_mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Leaf, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

}  // namespace

void SetTransportHook(TransportHook hook, void* context) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hook = hook;
    g_context = context;
    detail::g_transport_hooked.store(hook != nullptr, std::memory_order_release);
}

void detail::CallTransportHook(const TransportTrace& trace) {
    TransportHook hook;
    void* context;
    {
        // Hook and context are taken together, so a hook never meets another's context.
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_hook;
        context = g_context;
    }
    if (hook != nullptr) hook(trace, context);
}

}  // namespace kanvel
