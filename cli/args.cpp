// Argument checks of the command.
#include "cli/args.h"

#include <string_view>

#include "api/tools.h"

namespace kanvel::cli {

namespace {

// A name that parses as a dotted quad is measured against kAddressMax, any other against kNameMax;
// the message in CheckTerminalName spells out both numbers and has to change with them.
constexpr size_t kNameMax = 10;
constexpr size_t kAddressMax = 15;

// An empty text counts as not numeric, so the checks built on this refuse an empty argument before
// reading a digit from it.
bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Does no checking of its own: the caller must have made sure that both characters exist and are
// digits. In "143000290224", Two(text, 2) gives 30.
int Two(std::string_view s, size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool LeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be known to lie in 1 to 12, as it indexes the table directly.
int DaysIn(int month, int year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// Reads a whole number of at most 9 digits; false for anything else.
bool WholeNumber(const std::string& text, long& value) {
    // Nine digits at most is 999999999, which fits even a 32-bit long, so std::stol cannot throw
    // here.
    if (!AllDigits(text) || text.size() > 9) return false;
    value = std::stol(text);
    return true;
}

}  // namespace

std::string CheckTerminalName(const std::string& name) {
    if (name.empty()) return "the terminal name is empty";
    if (name.find(' ') != std::string::npos)
        return "the terminal name \"" + name + "\" holds a blank, where the name would end";
    const bool address = tools::IsDottedAddress(name);
    const size_t limit = address ? kAddressMax : kNameMax;
    if (name.size() > limit)
        return "the terminal name " + name + " has " + std::to_string(name.size()) +
               " characters; a name has at most 10, a dotted IPv4 address at most 15";
    return {};
}

std::string CheckTerminalFile(const std::string& name) {
    constexpr size_t kFileMax = tools::kTerminalFileWidth;
    if (name.empty()) return "the terminal file name is empty";
    if (name.find(' ') != std::string::npos)
        return "the terminal file name \"" + name + "\" holds a blank, where the name would end";
    if (name.size() > kFileMax)
        return "the terminal file name " + name + " has " + std::to_string(name.size()) +
               " characters; a terminal file name has at most " + std::to_string(kFileMax);
    return {};
}

std::string CheckPathField(const std::string& path) {
    constexpr size_t kPathMax = tools::kPathFieldSize - 1;
    if (path.find(' ') != std::string::npos)
        return "the path \"" + path + "\" holds a blank, where the library would end it";
    if (path.size() > kPathMax)
        return "the path " + path + " has " + std::to_string(path.size()) +
               " characters; the library reads at most " + std::to_string(kPathMax);
    return {};
}

std::string CheckClockTime(const std::string& text) {
    if (text == "*SYSVAL") return {};
    if (text.size() != 12 || !AllDigits(text))
        return "the time " + text + " is not HHMMSSDDMMYY (12 digits) or *SYSVAL";
    int hh = Two(text, 0), mm = Two(text, 2), ss = Two(text, 4);
    int day = Two(text, 6), month = Two(text, 8), yy = Two(text, 10);
    if (hh > 23 || mm > 59 || ss > 59) return "the time " + text + " names no time of day (HHMMSS)";
    // Two-digit years below 80 are in the 2000s, as the terminal's clock reads them.
    int year = yy < 80 ? 2000 + yy : 1900 + yy;
    // The order matters: DaysIn is reached only once the month is known to be in range.
    // "120000290224" passes because 2024 is a leap year, while "120000290223" is refused.
    if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year))
        return "the time " + text + " names no date (DDMMYY)";
    return {};
}

std::string CheckReportTime(const std::string& text) {
    if (!AllDigits(text) || text.size() > 14)
        return "the timestamp " + text +
               " is not YYYYMMDDhhmmss or a beginning of it (digits only)";
    struct Part {
        size_t at;
        int low, high;
        const char* what;
    };
    static constexpr Part kParts[] = {{4, 1, 12, "month"},
                                      {6, 1, 31, "day"},
                                      {8, 0, 23, "hour"},
                                      {10, 0, 59, "minute"},
                                      {12, 0, 59, "second"}};
    for (const auto& p : kParts) {
        // Parts stand in ascending position, so the first incomplete one ends the loop. "2024021"
        // has its month 02 checked, then stops at the day, which would need 8 characters.
        if (text.size() < p.at + 2) break;
        int value = Two(text, p.at);
        if (value < p.low || value > p.high)
            return "the timestamp " + text + " has no valid " + p.what + " (" +
                   text.substr(p.at, 2) + ")";
    }
    // The loop has already held the month to 1 to 12 and the day to 1 to 31, so DaysIn is safe to
    // call and only days such as 20230229 are left to refuse.
    if (text.size() >= 8) {
        int year = std::stoi(text.substr(0, 4)), month = Two(text, 4), day = Two(text, 6);
        if (day > DaysIn(month, year)) return "the timestamp " + text + " names no date";
    }
    return {};
}

std::string CheckTimeout(const std::string& text) {
    long value = 0;
    if (!WholeNumber(text, value) || value < 1 || value > 86400)
        return "the timeout " + text + " is not a whole number of seconds from 1 to 86400";
    return {};
}

std::string CheckMaxDiff(const std::string& text) {
    long value = 0;
    // The digit test would refuse a minus sign too; testing it first gives a negative number its
    // own message.
    if (!text.empty() && text[0] == '-') return "MaxDiff " + text + " is negative";
    if (!WholeNumber(text, value)) return "MaxDiff " + text + " is not a whole number of minutes";
    return {};
}

std::string CheckVersionLength(const std::string& text) {
    const std::string limit = std::to_string(tools::kBlockSize);
    const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
    const std::string_view digits = std::string_view(text).substr(sign ? 1 : 0);
    if (!AllDigits(digits)) return "the length " + text + " is not a number (0 to " + limit + ")";
    const long value = digits.size() > 9 ? -1 : std::stol(std::string(digits));
    if (value < 0 || value > static_cast<long>(tools::kBlockSize) || (text[0] == '-' && value != 0))
        return "the length " + text + " is not from 0 to " + limit;
    return {};
}

std::string CheckParallel(const std::string& text) {
    long value = 0;
    if (!WholeNumber(text, value) || value < 1 || value > tools::kMaxConnections)
        return "--parallel " + text + " is not a whole number from 1 to " +
               std::to_string(tools::kMaxConnections) + " (the connections a process can hold)";
    return {};
}

}  // namespace kanvel::cli
