// Feeds arbitrary answers to the decoding of the type and status query (the 12-byte
// Mivra answer) and to the copy of the version text.
//
// Input: bytes 0..3 the caller's length for the version text (little endian), 4..15
// the Mivra answer, the rest the version answer's data area.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "protocol/identification.h"
#include "protocol/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel;
    if (size < 4 + kMivraSize) return 0;
    int32_t length = 0;
    std::memcpy(&length, data, 4);

    ControlRecord mivra;
    mivra.fill(' ');
    std::memcpy(mivra.data(), data + 4, kMivraSize);
    TerminalType type;
    std::memset(&type, 0x55, sizeof type);
    const int code = DecodeMivraAnswer(mivra, &type);
    if (code != 0 && code != 16) __builtin_trap();
    if (code == 0) {
        const TypeEntry* entry = FindTerminalType(type.status_word[0], type.status_word[1]);
        if (entry == nullptr || std::strcmp(type.model, entry->model) != 0 ||
            std::strncmp(type.variant, entry->variant, sizeof type.variant) != 0 ||
            type.status_word[0] != static_cast<uint8_t>(mivra[7]) ||
            type.status_word[1] != static_cast<uint8_t>(mivra[8]))
            __builtin_trap();
    }

    CommandRecord answer;
    answer.fill(' ');
    const size_t rest = size - 4 - kMivraSize;
    std::memcpy(answer.data() + cmd::kData.offset, data + 4 + kMivraSize,
                rest < cmd::kData.width ? rest : cmd::kData.width);
    // The buffer is exactly as long as the caller says (at most the data area), so
    // any write beyond it is caught.
    const size_t want =
        length <= 0 ? 0
                    : (static_cast<size_t>(length) < cmd::kData.width ? static_cast<size_t>(length)
                                                                      : cmd::kData.width);
    auto buffer = std::make_unique<char[]>(want + 1);
    const size_t copied = CopyVersionText(answer, buffer.get(), length);
    if (copied != want) __builtin_trap();
    if (std::memcmp(buffer.get(), answer.data() + cmd::kData.offset, copied) != 0) __builtin_trap();
    if (CopyVersionText(answer, nullptr, length) != 0) __builtin_trap();
    return 0;
}
