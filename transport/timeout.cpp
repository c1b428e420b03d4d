// The receive and connection timeout: read once from KANVEL_TIMEOUT, in whole seconds,
// by the first call that needs it and fixed for the life of the process. Below this
// edge the library carries it in milliseconds.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "log/decimal.h"
#include "platform/platform.h"
#include "transport/state.h"
#include "transport/tcpcom.h"

namespace kanvel {

namespace {

constexpr int kDefaultTimeoutSeconds = 25;

}  // namespace

int GetTimeoutSeconds() {
    TransportState::Timeout& timeout = GetTransportState().timeout;
    // A test's timeout in ms shows, where the records speak in seconds, rounded up.
    if (int64_t test_ms = timeout.test_ms.load(std::memory_order_acquire); test_ms > 0)
        return ShownSeconds(std::chrono::milliseconds(test_ms));
    int cached = timeout.seconds.load(std::memory_order_acquire);
    if (cached != 0) return cached;
    int value = kDefaultTimeoutSeconds;
    if (const char* env = platform::GetEnv("KANVEL_TIMEOUT"); env != nullptr) {
        long read = ReadDecimal(env);
        // A negative value would leave every answer read without a time limit.
        if (read > 0) value = static_cast<int>(read);
    }
    if (TimeoutReadHook hook = timeout.read_hook.load()) hook();
    int expected = 0;
    // The first caller fixes the value; a concurrent first caller keeps the stored one.
    if (!timeout.seconds.compare_exchange_strong(expected, value, std::memory_order_acq_rel))
        return expected;
    return value;
}

std::chrono::milliseconds GetTimeoutMs() {
    const int64_t test_ms = GetTransportState().timeout.test_ms.load(std::memory_order_acquire);
    if (test_ms > 0) return std::chrono::milliseconds(test_ms);
    return std::chrono::seconds(GetTimeoutSeconds());
}

int ShownSeconds(std::chrono::milliseconds timeout) {
    const int64_t ms = timeout.count();
    const int64_t s = ms > 0 ? (ms + 999) / 1000 : ms / 1000;
    return s > 0x7fffffff ? 0x7fffffff : (s < -0x7fffffff ? -0x7fffffff : static_cast<int>(s));
}

}  // namespace kanvel
