// Inside the transport: everything it keeps for the life of the process, in one
// object, made on first use, and what it keeps per thread.
#pragma once
#include <atomic>
#include <mutex>

namespace kanvel {

struct TransportTrace;
using TransportHook = void (*)(const TransportTrace& trace, void* context);
// A test's, run between reading KANVEL_TIMEOUT and fixing the value.
using TimeoutReadHook = void (*)();

struct TransportState {
    // The sockets layer (socket_client.cpp): still to be started at load (Windows
    // Sockets; there is nothing to start on POSIX), and again after SocketCleanup.
    // One thread starts or releases it, under `mutex`. `startup_fails`: a test's.
    struct SocketsLayer {
        std::atomic<bool> startup_needed{true};
        std::mutex mutex;
        std::atomic<bool> startup_fails{false};
    } sockets_layer;

    // The receive timeout (timeout.cpp): 0 until the first call that needs it fixes it.
    struct Timeout {
        std::atomic<int> seconds{0};
        std::atomic<TimeoutReadHook> read_hook{nullptr};
    } timeout;

    // The trace hook (trace_hook.cpp): hook and context under `mutex`, `hooked` read
    // without it on every read and write.
    struct TraceHook {
        std::atomic<bool> hooked{false};
        std::mutex mutex;
        TransportHook hook = nullptr;
        void* context = nullptr;
    } trace_hook;
};
TransportState& GetTransportState();

struct TransportThreadState {
    // The socket whose waiting input this thread has just discarded and found open,
    // for the send that follows at once; -1 when none.
    int seen_open = -1;
};
extern thread_local TransportThreadState t_transport;

}  // namespace kanvel
