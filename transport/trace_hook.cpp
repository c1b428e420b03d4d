// The transport trace hook: one per process, called after every connect, read and
// write of the transport's entry points.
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

}  // namespace kanvel
