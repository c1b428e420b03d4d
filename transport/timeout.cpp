// The receive and connection timeout: read once from KANVEL_TIMEOUT, in whole seconds,
// by the first call that needs it and fixed for the life of the process. Below this
// edge the library carries it in milliseconds.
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
std::atomic<int64_t> g_test_timeout_ms{0};  // a test's timeout in ms; 0: none

}  // namespace

int GetTimeoutSeconds() {
    // A test's timeout in ms shows, where the records speak in seconds, rounded up.
    if (int64_t test_ms = g_test_timeout_ms.load(std::memory_order_acquire); test_ms > 0)
        return ShownSeconds(std::chrono::milliseconds(test_ms));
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

std::chrono::milliseconds GetTimeoutMs() {
    if (int64_t test_ms = g_test_timeout_ms.load(std::memory_order_acquire); test_ms > 0)
        return std::chrono::milliseconds(test_ms);
    return std::chrono::seconds(GetTimeoutSeconds());
}

int ShownSeconds(std::chrono::milliseconds timeout) {
    const int64_t ms = timeout.count();
    const int64_t s = ms > 0 ? (ms + 999) / 1000 : ms / 1000;
    return s > 0x7fffffff ? 0x7fffffff : (s < -0x7fffffff ? -0x7fffffff : static_cast<int>(s));
}

void ResetTimeoutForTest() {
    g_timeout_seconds.store(0, std::memory_order_release);
    g_test_timeout_ms.store(0, std::memory_order_release);
}

void SetTimeoutMsForTest(int64_t ms) {
    g_test_timeout_ms.store(ms > 0 ? ms : 0, std::memory_order_release);
}

void SetTimeoutReadHookForTest(ReadHook hook) { g_read_hook.store(hook); }

}  // namespace kanvel
