// The receive and connection timeout: read once from KANVEL_TIMEOUT by the first call
// that needs it and fixed for the life of the process.
#include <atomic>

#include "log/decimal.h"
#include "platform/platform.h"
#include "transport/tcpcom.h"

namespace kanvel {

namespace {

constexpr int kDefaultTimeoutSeconds = 25;

std::atomic<int> g_timeout_seconds{0};
using ReadHook = void (*)();  // a test's, run between reading and fixing the value
std::atomic<ReadHook> g_read_hook{nullptr};

}  // namespace

int GetTimeoutSeconds() {
    int cached = g_timeout_seconds.load(std::memory_order_acquire);
    if (cached != 0) return cached;
    int value = kDefaultTimeoutSeconds;
    if (const char* env = platform::GetEnv("KANVEL_TIMEOUT"); env != nullptr) {
        long read = ReadDecimal(env);
        // A negative value would leave every answer read without a time limit.
        if (read > 0) value = static_cast<int>(read);
    }
    if (ReadHook hook = g_read_hook.load()) hook();
    int expected = 0;
    // The first caller fixes the value; a concurrent first caller keeps the stored one.
    if (!g_timeout_seconds.compare_exchange_strong(expected, value, std::memory_order_acq_rel))
        return expected;
    return value;
}

void ResetTimeoutForTest() { g_timeout_seconds.store(0, std::memory_order_release); }

void SetTimeoutReadHookForTest(ReadHook hook) { g_read_hook.store(hook); }

}  // namespace kanvel
