// The receive and connection timeout: read once from KANVEL_TIMEOUT by the first call
// that needs it and fixed for the life of the process.
#include <atomic>

#include "log/decimal.h"
#include "platform/platform.h"
#include "transport/state.h"
#include "transport/tcpcom.h"

namespace kanvel {

namespace {

constexpr int kDefaultTimeoutSeconds = 25;

}  // namespace

int GetTimeoutSeconds() {
    std::atomic<int>& fixed = GetTransportState().timeout.seconds;
    int cached = fixed.load(std::memory_order_acquire);
    if (cached != 0) return cached;
    int value = kDefaultTimeoutSeconds;
    if (const char* env = platform::GetEnv("KANVEL_TIMEOUT"); env != nullptr) {
        long read = ReadDecimal(env);
        // A negative value would leave every answer read without a time limit.
        if (read > 0) value = static_cast<int>(read);
    }
    if (TimeoutReadHook hook = GetTransportState().timeout.read_hook.load()) hook();
    int expected = 0;
    // The first caller fixes the value; a concurrent first caller keeps the stored one.
    if (!fixed.compare_exchange_strong(expected, value, std::memory_order_acq_rel)) return expected;
    return value;
}

}  // namespace kanvel
