// Feeds arbitrary data areas to the decoding of a memory page (two hexadecimal
// characters a byte).
//
// Input: the data area, cut or filled with blanks to its 1792 bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "files/files.h"

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel;
    auto area = std::make_unique<char[]>(kBlockSize);
    std::memset(area.get(), ' ', kBlockSize);
    std::memcpy(area.get(), data, size < kBlockSize ? size : kBlockSize);

    char page[kMemoryPageSize];
    const bool ok = DecodeMemoryPage(std::string_view(area.get(), kBlockSize), page);
    bool all_hex = true;
    for (size_t i = 0; i < kMemoryPageSize; ++i) {
        const int hi = Hex(area[2 * i]);
        const int lo = Hex(area[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            all_hex = false;
            continue;
        }
        // A pair of two digits is that byte.
        if (ok && static_cast<uint8_t>(page[i]) != hi * 16 + lo) __builtin_trap();
    }
    if (all_hex && !ok) __builtin_trap();
    // An area too short for the page is refused, never read past.
    if (DecodeMemoryPage(std::string_view(area.get(), 2 * kMemoryPageSize - 1), page))
        __builtin_trap();
    return 0;
}
