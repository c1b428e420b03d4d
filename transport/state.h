// Inside the transport: everything it keeps for the life of the process, in one
// object, made on first use, and what it keeps per thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/hook_slot.h"

namespace kanvel {

struct TransportTrace;
using TransportHook = void (*)(const TransportTrace& trace, void* context);
struct ConnectWait;
using ConnectWaitHook = void (*)(const ConnectWait& wait, void* context);
// A test's, run between reading KANVEL_TIMEOUT and fixing the value.
using TimeoutReadHook = void (*)();

struct TransportState {
    // The sockets layer (socket_client.cpp): still to be started at load (Windows
    // Sockets; there is nothing to start on Linux), and again after SocketCleanup.
    // One thread starts or releases it, under `mutex`. `startup_fails`: a test's.
    struct SocketsLayer {
        std::atomic<bool> startup_needed{true};
        std::mutex mutex;
        std::atomic<bool> startup_fails{false};
    } sockets_layer;

    // The receive timeout (timeout.cpp): `seconds` 0 until the first call that needs
    // it fixes it; `test_ms` a test's timeout in ms, 0: none.
    struct Timeout {
        std::atomic<int> seconds{0};
        std::atomic<TimeoutReadHook> read_hook{nullptr};
        std::atomic<int64_t> test_ms{0};
    } timeout;

    // The trace hook, whose flag every read and write looks at, and the connect-wait
    // hook (trace_hook.cpp).
    platform::HookSlot<TransportHook> trace_hook;
    platform::HookSlot<ConnectWaitHook> wait_hook;
};
TransportState& GetTransportState();

struct TransportThreadState {
    // The socket whose waiting input this thread has just discarded and found open,
    // for the send that follows at once; -1 when none.
    int seen_open = -1;
};
extern thread_local TransportThreadState t_transport;

}  // namespace kanvel
