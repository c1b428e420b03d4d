// The transport's hooks, one of each per process: the trace hook, called after every
// connect, read and write of the transport's entry points, and the connect-wait hook,
// called after every failed connection attempt that is tried again.
#include "transport/trace_hook.h"

#include "platform/hook_slot.h"
#include "platform/platform.h"
#include "transport/state.h"

namespace kanvel {

namespace {

platform::HookSlot<TransportHook>& TraceHook() { return GetTransportState().trace_hook; }
platform::HookSlot<ConnectWaitHook>& WaitHook() { return GetTransportState().wait_hook; }
const platform::HookSlotForkRegistration<TraceHook, WaitHook> g_fork_registration;

}  // namespace

void SetTransportHook(TransportHook hook, void* context) { TraceHook().Set(hook, context); }

void detail::CallTransportHook(const TransportTrace& trace) {
    void* context = nullptr;
    const TransportHook hook = TraceHook().Take(context);
    if (hook != nullptr) hook(trace, context);
}

void SetConnectWaitHook(ConnectWaitHook hook, void* context) { WaitHook().Set(hook, context); }

void detail::CallConnectWaitHook(const ConnectWait& wait) {
    void* context = nullptr;
    const ConnectWaitHook hook = WaitHook().Take(context);
    if (hook == nullptr) return;
    const int err = platform::LastErrno();
    hook(wait, context);
    platform::SetErrno(err);
}

}  // namespace kanvel
