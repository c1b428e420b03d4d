// The strict dotted-address reader, the same on every system: it needs nothing from
// the operating system.
#include <cstring>

#include "platform/platform.h"

namespace kanvel::platform {

std::optional<uint32_t> ParseDottedQuad(std::string_view text) {
    unsigned char bytes[4] = {};
    size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            if (value > 255) return std::nullopt;
            ++pos;
        }
        if (pos == start) return std::nullopt;
        bytes[part] = static_cast<unsigned char>(value);
    }
    if (pos != text.size()) return std::nullopt;
    // Network order is the order of the bytes in memory.
    uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

}  // namespace kanvel::platform
