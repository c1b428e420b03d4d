// The transport's hooks, one of each per process: the trace hook, called after every
// connect, read and write of the transport's entry points, and the connect-wait hook,
// called after every failed connection attempt that is tried again.
#include "transport/trace_hook.h"

#include <mutex>

#include "platform/platform.h"
#include "transport/state.h"

namespace kanvel {

namespace {

TransportState::TraceHook& Hook() { return GetTransportState().trace_hook; }

// A fork waits until no thread holds the mutex: the child finds it free.
void PrepareFork() { Hook().mutex.lock(); }
void AfterFork() { Hook().mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Leaf, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

}  // namespace

void SetTransportHook(TransportHook hook, void* context) {
    TransportState::TraceHook& h = Hook();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.hook = hook;
    h.context = context;
    h.hooked.store(hook != nullptr, std::memory_order_release);
}

void detail::CallTransportHook(const TransportTrace& trace) {
    TransportHook hook;
    void* context;
    {
        // Hook and context are taken together, so a hook never meets another's context.
        TransportState::TraceHook& h = Hook();
        std::lock_guard<std::mutex> lock(h.mutex);
        hook = h.hook;
        context = h.context;
    }
    if (hook != nullptr) hook(trace, context);
}

void SetConnectWaitHook(ConnectWaitHook hook, void* context) {
    TransportState::TraceHook& h = Hook();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.wait_hook = hook;
    h.wait_context = context;
    h.wait_hooked.store(hook != nullptr, std::memory_order_release);
}

void detail::CallConnectWaitHook(const ConnectWait& wait) {
    ConnectWaitHook hook;
    void* context;
    {
        TransportState::TraceHook& h = Hook();
        std::lock_guard<std::mutex> lock(h.mutex);
        hook = h.wait_hook;
        context = h.wait_context;
    }
    if (hook == nullptr) return;
    const int err = platform::LastErrno();
    hook(wait, context);
    platform::SetErrno(err);
}

}  // namespace kanvel
