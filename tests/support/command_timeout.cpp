// Built into kanvel-for-tests alone, the command's test build: with
// KANVEL_TEST_TIMEOUT_MS set to a whole number of milliseconds, the receive and
// connection timeout is that many ms in place of --timeout's (or KANVEL_TIMEOUT's)
// whole seconds, so that a test of what the command does after a timeout waits a
// fraction of a second. The records and messages show it in whole seconds, rounded up
// (200 ms shows as "1 s"). Without the variable the program is the command kanvel.
#include <cstdio>
#include <cstdlib>

#include "transport/seams.h"

namespace {

// Set before main runs, so before the command's first connect reads the timeout. A
// value that is no whole number from 1 to 86400000 ends the program: a test's mistake, never a
// timeout quietly left as it was.
const bool g_timeout_set = [] {
    const char* text = std::getenv("KANVEL_TEST_TIMEOUT_MS");
    if (text == nullptr) return false;
    char* end = nullptr;
    const long long ms = std::strtoll(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || ms <= 0 || ms > 86400000) {
        std::fprintf(stderr, "kanvel-for-tests: KANVEL_TEST_TIMEOUT_MS=%s: no whole number of ms\n",
                     text);
        std::exit(2);
    }
    kanvel::SetTimeoutMsForTest(ms);
    return true;
}();

}  // namespace
