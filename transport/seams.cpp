// The transport's test seams (transport/seams.h).
#include "transport/seams.h"

#include <atomic>
#include <cstdint>

#include "transport/state.h"

namespace kanvel {

void ResetTransportForTest() {
    TransportState& s = GetTransportState();
    s.timeout.seconds.store(0, std::memory_order_release);
    s.timeout.test_ms.store(0, std::memory_order_release);
    s.sockets_layer.startup_fails.store(false);
}

void SetTimeoutMsForTest(int64_t ms) {
    GetTransportState().timeout.test_ms.store(ms > 0 ? ms : 0, std::memory_order_release);
}

void SetTimeoutReadHookForTest(TimeoutReadHook hook) {
    GetTransportState().timeout.read_hook.store(hook);
}

void InjectSocketStartupFailure(bool fail) {
    GetTransportState().sockets_layer.startup_fails.store(fail);
}

}  // namespace kanvel
