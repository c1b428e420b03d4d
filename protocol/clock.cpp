// The clock: the terminal's clock answer read as a date, and the host clock set from it.
#include "protocol/clock.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "core/codes.h"
#include "log/decimal.h"
#include "log/explain.h"
#include "log/log.h"
#include "platform/platform.h"

namespace kanvel {
namespace {

// One two-character group as a decimal number: leading blanks skipped, an optional
// sign, digits up to the first other character; no digits reads as 0.
int ReadGroup(std::string_view text, size_t at) {
    const std::string_view group = text.substr(at, 2);
    // Only blanks lead a group: other white space ends it before any digit.
    if (!group.empty() && group[0] != ' ' && group[0] >= '\t' && group[0] <= '\r') return 0;
    size_t i = 0;
    return static_cast<int>(ScanNumber(group, i).value_or(0));
}

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int month, int year) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// Day of the week (0 Sunday) of a date in the Gregorian calendar.
int DayOfWeek(int year, int month, int day) {
    static constexpr int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3) year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

}  // namespace

bool ParseTerminalClock(std::string_view text, std::tm& out) {
    if (text.size() < kClockTextWidth) return false;
    const int day = ReadGroup(text, 4);
    const int month = ReadGroup(text, 2);
    const int year_digits = ReadGroup(text, 0);
    const int hour = ReadGroup(text, 6);
    const int minute = ReadGroup(text, 8);
    const int second = ReadGroup(text, 10);
    // A date the calendar does not have is refused rather than carried into the next
    // month: the host clock must never be set to a time the terminal did not show.
    if (day <= 0 || month <= 0 || month > 12 || year_digits < 0) return false;
    const int year = year_digits < 80 ? 2000 + year_digits : 1900 + year_digits;
    if (day > DaysInMonth(month, year)) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
        return false;
    }
    out = std::tm{};
    out.tm_sec = second;
    out.tm_min = minute;
    out.tm_hour = hour;
    out.tm_mday = day;
    out.tm_mon = month - 1;
    out.tm_year = year - 1900;
    out.tm_wday = DayOfWeek(year, month, day);
    out.tm_isdst = -1;
    return true;
}

int PortableSetLocalTime(const std::tm& local) {
    const int err = platform::SetHostClock(local);
    if (err == 0) return ToInt(Rc::Ok);

    char message[80];
    if (std::strftime(message, sizeof message,
                      "Fehler beim Setzen der Systemuhrzeit (%d.%m.%Y %H:%M:%S)", &local) == 0) {
        std::snprintf(message, sizeof message, "Fehler beim Setzen der Systemuhrzeit");
    }
    std::string text = platform::SystemErrorText(err);
    if (text.size() > 1999) text.resize(1999);
    TcpcomWriteLog("kanvel", "PortableSetLocalTime", kLevelError,
                   ToInt(Rc::HostClockNotSynchronised), err, message, text.c_str());
    explain::ClockFacts& facts = explain::Current().clock;
    facts.fault = explain::ClockFault::SetRefused;
    facts.err = err;
    explain::Mark(explain::kClock);
    return ToInt(Rc::HostClockNotSynchronised);
}

}  // namespace kanvel
