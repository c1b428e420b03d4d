// The transport's hooks, one of each per process: the trace hook, called after every
// connect, read and write of the transport's entry points, and the connect-wait hook,
// called after every failed connection attempt that is tried again.
#include "transport/trace_hook.h"

#include <mutex>

#include "platform/platform.h"

namespace kanvel {

namespace detail {
std::atomic<bool> g_transport_hooked{false};
std::atomic<bool> g_connect_wait_hooked{false};
}  // namespace detail

namespace {

std::mutex g_hook_mutex;
TransportHook g_hook = nullptr;
void* g_context = nullptr;
ConnectWaitHook g_wait_hook = nullptr;
void* g_wait_context = nullptr;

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

void SetConnectWaitHook(ConnectWaitHook hook, void* context) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_wait_hook = hook;
    g_wait_context = context;
    detail::g_connect_wait_hooked.store(hook != nullptr, std::memory_order_release);
}

void detail::CallConnectWaitHook(const ConnectWait& wait) {
    ConnectWaitHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_wait_hook;
        context = g_wait_context;
    }
    if (hook == nullptr) return;
    const int err = platform::LastErrno();
    hook(wait, context);
    platform::SetErrno(err);
}

}  // namespace kanvel
