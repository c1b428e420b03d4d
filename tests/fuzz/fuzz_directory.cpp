// Feeds arbitrary directory answers to the two readers of the directory: the free
// space of the download's check and the file lookup of the file query.
//
// Input: byte 0 picks the entry whose name is looked up (0..111, or a name that no
// entry has from 224 on), the rest is the data area (cut or filled with blanks to its
// 1792 bytes, which sit at the end of their own allocation).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "files/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel;
    if (size < 1) return 0;
    const unsigned pick = data[0];
    auto area = std::make_unique<char[]>(kBlockSize);
    std::memset(area.get(), ' ', kBlockSize);
    std::memcpy(area.get(), data + 1, size - 1 < kBlockSize ? size - 1 : kBlockSize);
    const std::string_view view(area.get(), kBlockSize);

    if (std::optional<long long> free_bytes = DirectoryFreeBytes(view)) {
        if (*free_bytes % kDirUnit != 0) __builtin_trap();
    } else if (ReadFieldNumber(view.substr(kDirSizeOffset, kDirSizeWidth))) {
        __builtin_trap();  // a capacity that reads as a number gives a free space
    }

    const size_t entries = kBlockSize / kDirEntrySize;
    const size_t index = pick % entries;
    char wanted[kTerminalFileWidth];
    if (pick >= 224) std::memcpy(wanted, "\x01nosuch\x02", kTerminalFileWidth);
    else std::memcpy(wanted, area.get() + index * kDirEntrySize, kTerminalFileWidth);
    const std::string_view name(wanted, kTerminalFileWidth);
    const DirectoryFile found = FindDirectoryFile(view, name);

    // The lookup sees the entries from the first one on, up to the first that begins
    // with a blank.
    size_t end = 1;
    while (end < entries && area[end * kDirEntrySize] != ' ') ++end;
    bool listed = false;
    for (size_t e = 1; e < end && !listed; ++e)
        listed = std::memcmp(area.get() + e * kDirEntrySize, wanted, kTerminalFileWidth) == 0;
    if (found.exists != listed) __builtin_trap();
    if (pick < 224 && index >= 1 && index < end && !found.exists) __builtin_trap();
    // A name shorter than the field matches nothing.
    if (FindDirectoryFile(view, name.substr(0, 7)).exists) __builtin_trap();
    return 0;
}
