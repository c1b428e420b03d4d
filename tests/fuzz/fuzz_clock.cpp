// Feeds arbitrary clock texts (the 12 bytes YYMMDDhhmmss of the clock answer) to the
// reader that the host clock is set from, and status fields to the answer status rule.
//
// Input: 12 bytes of clock text (each group read within its own two bytes), then two
// bytes of answer status.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

#include "protocol/clock.h"
#include "protocol/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel;
    if (size < kClockTextWidth) return 0;
    auto text = std::make_unique<char[]>(kClockTextWidth);  // nothing beyond the field
    for (size_t i = 0; i < kClockTextWidth; ++i) text[i] = static_cast<char>(data[i]);

    std::tm t{};
    if (ParseTerminalClock(std::string_view(text.get(), kClockTextWidth), t)) {
        if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour < 0 ||
            t.tm_hour > 23 || t.tm_min < 0 || t.tm_min > 59 || t.tm_sec < 0 || t.tm_sec > 59 ||
            t.tm_year < 0 || t.tm_year > 199 || t.tm_wday < 0 || t.tm_wday > 6)
            __builtin_trap();
        // What was read, written out again, reads the same.
        char again[16];
        std::snprintf(again, sizeof again, "%02d%02d%02d%02d%02d%02d", t.tm_year % 100,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        std::tm u{};
        if (!ParseTerminalClock(std::string_view(again, kClockTextWidth), u) ||
            u.tm_year != t.tm_year || u.tm_mon != t.tm_mon || u.tm_mday != t.tm_mday ||
            u.tm_hour != t.tm_hour || u.tm_min != t.tm_min || u.tm_sec != t.tm_sec ||
            u.tm_wday != t.tm_wday)
            __builtin_trap();
    }
    // Too short a text is refused, never read past.
    if (ParseTerminalClock(std::string_view(text.get(), kClockTextWidth - 1), t)) __builtin_trap();

    if (size >= kClockTextWidth + 2) {
        auto status = std::make_unique<char[]>(2);
        status[0] = static_cast<char>(data[kClockTextWidth]);
        status[1] = static_cast<char>(data[kClockTextWidth + 1]);
        int code = AnswerReturnCode(status.get());
        if (code < -9 || code > 99) __builtin_trap();  // "-9" to "99", -1 for no number
        if (status[0] == '0' && status[1] == '0' && code != 0) __builtin_trap();
    }
    return 0;
}
