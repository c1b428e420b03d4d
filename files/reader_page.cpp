// Memory pages of the terminal: the page command's name and the decoding of its answer.
#include <cstring>

#include "core/fields.h"
#include "files/files.h"
#include "protocol/records.h"

namespace kanvel {

namespace {

constexpr size_t kSegmentWidth = 4;
constexpr size_t kOffsetWidth = 2;

}  // namespace

bool DecodeMemoryPage(std::string_view data, char (&page)[kMemoryPageSize]) {
    // Two hexadecimal characters a byte, each pair read within its own two bytes.
    if (data.size() < 2 * kMemoryPageSize) return false;
    for (size_t i = 0; i < kMemoryPageSize; ++i) {
        std::optional<unsigned> value = ReadHexField(data.substr(2 * i, 2));
        if (!value) return false;
        page[i] = static_cast<char>(*value);
    }
    return true;
}

// "QMU", at most four characters of the segment and two of the offset, in a
// zero-filled buffer: a shorter name leaves zero bytes in the command name field.
void PageCommandName(const char* segment, const char* offset,
                     char (&name)[cmd::kCommandName.width + 1]) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, "QMU", 3);
    std::string_view seg = FieldUpToZero(segment, kSegmentWidth);
    std::string_view off = FieldUpToZero(offset, kOffsetWidth);
    // An absent segment or offset is an empty one.
    if (!seg.empty()) std::memcpy(name + 3, seg.data(), seg.size());
    if (!off.empty()) std::memcpy(name + 3 + seg.size(), off.data(), off.size());
}

}  // namespace kanvel
