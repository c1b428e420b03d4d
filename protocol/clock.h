// The clock: set and read the terminal's clock, and set the host clock from the
// terminal's radio clock.
#pragma once
#include <cstdint>
#include <ctime>
#include <string_view>

namespace kanvel {

// Width of the clock fields (the answer's is cmd::kClockDateTime).
inline constexpr size_t kClockTextWidth = 12;  // HHMMSSDDMMYY out, YYMMDDHHMMSS back

// The terminal's date and time as the clock answer gives it, YYMMDDHHMMSS, read into
// a broken-down local time. False when a group is out of range: a day or month of 0,
// a day beyond its month (leap years counted), a month above 12, an hour above 23, a
// minute or second above 59, or any negative group.
bool ParseTerminalClock(std::string_view text, std::tm& out);

// Sets the host's local time (month 0..11, years since 1900, as in std::tm). 0, or
// 37 with an error record carrying the system's error number and text.
int PortableSetLocalTime(const std::tm& local);

// The allowed clock difference in seconds for a limit in minutes, without overflow for
// any limit. A negative limit is exceeded by every difference, even by none, so it
// never lets the host clock be set.
constexpr int64_t AllowedClockDifference(int32_t max_diff_minutes) {
    return static_cast<int64_t>(max_diff_minutes) * 60;
}

}  // namespace kanvel
