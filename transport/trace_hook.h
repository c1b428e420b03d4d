// Internal, not exported: a hook through which the transport shows what it does, so
// that the command can print a session as records (kanvel --trace) and name the
// reason of a failed connect. One hook per process; nullptr switches it off. The
// log's own records do not depend on it.
#pragma once
#include <atomic>

#include "transport/state.h"

namespace kanvel {

enum class TransportEvent { Connect, Write, Read };

struct TransportTrace {
    TransportEvent event;
    int socket;        // Connect: the socket opened, -1 when none was
    int code;          // the transport's result code, 0 for success
    const char* host;  // Connect: the address connected to
    int port;          // Connect
    int error;         // Connect: the system's error of the failing step, 0 on success
    const void* data;  // Write: the bytes handed over; Read: the bytes received
    int requested;     // Write, Read: the length asked for
    int length;        // Write: bytes sent; Read: bytes received
};

// TransportHook: transport/state.h.
void SetTransportHook(TransportHook hook, void* context);

namespace detail {
void CallTransportHook(const TransportTrace& trace);
}  // namespace detail

// Cheap when no hook is set: the transport calls it on every read and write.
inline bool TransportHooked() {
    return GetTransportState().trace_hook.hooked.load(std::memory_order_acquire);
}

inline void ReportTransport(const TransportTrace& trace) {
    if (TransportHooked()) detail::CallTransportHook(trace);
}

}  // namespace kanvel
