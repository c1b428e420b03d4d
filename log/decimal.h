// The one reader of decimal numbers in text: environment values, terminal.ini fields,
// answer fields and the log's own records. It needs nothing from the operating system.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace kanvel {

// Reads a decimal number at `at` the way "%d" and atoi do (white space, an optional
// sign, digits; anything else ends it) and moves `at` past it; nullopt without a
// digit. Unlike them it never overflows: large values are held at INT_MAX.
std::optional<long> ScanNumber(std::string_view text, size_t& at);
// The digits alone at `at` (no white space, no sign), the same way.
std::optional<long> ScanDigits(std::string_view text, size_t& at);
// A number the way atoi reads it: 0 without a digit.
long ReadDecimal(std::string_view text);

}  // namespace kanvel
