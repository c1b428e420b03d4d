#include "log/decimal.h"

#include <climits>

namespace kanvel {

std::optional<long> ScanDigits(std::string_view text, size_t& at) {
    const size_t first = at;
    long long value = 0;  // wider than int on every system (long is 32 bits on Windows)
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        if (value < INT_MAX) value = value * 10 + (text[at] - '0');
        ++at;
    }
    if (at == first) return std::nullopt;
    return static_cast<long>(value > INT_MAX ? INT_MAX : value);
}

std::optional<long> ScanNumber(std::string_view text, size_t& at) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (at < text.size() && space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::optional<long> value = ScanDigits(text, at);
    if (value && negative) *value = -*value;
    return value;
}

long ReadDecimal(std::string_view text) {
    size_t at = 0;
    return ScanNumber(text, at).value_or(0);
}

}  // namespace kanvel
