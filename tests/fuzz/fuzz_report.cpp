// Feeds arbitrary log lines to the report's reading of a call record, with filters
// taken from the input.
//
// Input: byte 0 chooses which filters are set, then the filter texts and the line
// separated by newlines: terminal, from, to, function, outcome, line.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel;
    if (size < 1 || size > 4000) return 0;
    const uint8_t use = data[0];
    std::vector<std::string> parts(6);
    size_t part = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == '\n' && part < 5) {
            ++part;
            continue;
        }
        if (data[i] == '\0' || data[i] == '\r' || data[i] == '\n') continue;
        parts[part] += static_cast<char>(data[i]);
    }
    // The report reads lines of up to 1999 characters.
    if (parts[5].size() > 1999) parts[5].resize(1999);
    auto text = [&](int i) { return (use >> i) & 1 ? parts[i].c_str() : nullptr; };
    const ReportFilters filters{text(0), text(1), text(2), text(3), text(4)};

    // The line in a buffer of exactly its size, cut into fields in place.
    auto line = std::make_unique<char[]>(parts[5].size() + 1);
    std::memcpy(line.get(), parts[5].c_str(), parts[5].size() + 1);
    char row[256];
    if (!FormatReportRow(line.get(), filters, row, sizeof row)) return 0;
    const size_t length = std::strlen(row);
    if (length >= sizeof row) __builtin_trap();
    // Every row has the same columns: 132 characters with CR LF, as long as the code
    // keeps to two digits.
    std::string copy = parts[5];
    size_t fields = 0, at = 0;
    std::string code_text;
    while (fields < 5 && at < copy.size()) {
        while (at < copy.size() && copy[at] == ';') ++at;
        size_t end = copy.find(';', at);
        if (end == std::string::npos) end = copy.size();
        if (fields == 4) code_text = copy.substr(at, end - at);
        ++fields;
        at = end;
    }
    // As the report reads it: a number beyond int is held at its limit, never wrapped
    // into the range of a two-digit code.
    const long long read = std::strtoll(code_text.c_str(), nullptr, 10);
    const int code = read > INT_MAX ? INT_MAX : read < INT_MIN ? INT_MIN : static_cast<int>(read);
    if (code >= 0 && code <= 99 && (length != 132 || row[130] != '\r' || row[131] != '\n'))
        __builtin_trap();
    return 0;
}
