// The transport trace hook: one per process, called after every connect, read and
// write of the transport's entry points.
#include "transport/trace_hook.h"

#include <mutex>

namespace kanvel {

namespace detail {
std::atomic<bool> g_transport_hooked{false};
}  // namespace detail

namespace {

std::mutex g_hook_mutex;
TransportHook g_hook = nullptr;
void* g_context = nullptr;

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
