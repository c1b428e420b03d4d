// Internal, not exported: a hook through which the transport shows what it does, so
// that the command can print a session as records (kanvel --trace) and name the
// reason of a failed connect. One hook per process; nullptr switches it off. The
// log's own records do not depend on it.
#pragma once
#include <cstdint>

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
inline bool TransportHooked() { return GetTransportState().trace_hook.Hooked(); }

inline void ReportTransport(const TransportTrace& trace) {
    if (TransportHooked()) detail::CallTransportHook(trace);
}

// A connection attempt that failed while the connect still has time: shown after
// each such attempt, before the pause, so that a program can say what the connect
// waits for (a booting terminal refuses for a while). The hook changes nothing of
// the connect; the error number is kept across it.
struct ConnectWait {
    const char* host;
    int port;
    int timeout_s;    // the connect's timeout in whole seconds, rounded up
    int attempt;      // 1 after the first failed attempt
    int error;        // the system's error of that attempt
    int64_t left_ms;  // until the connect gives up
};
// ConnectWaitHook: transport/state.h.
void SetConnectWaitHook(ConnectWaitHook hook, void* context);

namespace detail {
void CallConnectWaitHook(const ConnectWait& wait);
}  // namespace detail

inline bool ConnectWaitHooked() { return GetTransportState().wait_hook.Hooked(); }

}  // namespace kanvel
