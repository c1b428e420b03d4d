// Feeds arbitrary adapter answers to the reading of the line status ("ST": status,
// "L=" and "I=") and to the key search.
//
// Input: the 526-byte answer (cut or filled with blanks); its first two bytes are
// also looked up as a key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "protocol/isdn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel;
    // The record sits at the end of its own allocation, so a read past it is caught.
    auto* answer = new ControlRecord;
    answer->fill(' ');
    std::memcpy(answer->data(), data, size < kControlRecordSize ? size : kControlRecordSize);

    bool line_free = true;
    const int code = DecodeLineStatus(*answer, &line_free);
    if (code < -9 || code > 99) __builtin_trap();  // "-9" to "99", -1 for no number
    if (code == 0) {
        auto line = FindAnswerKey(*answer, "L=");
        if (!line || !FindAnswerKey(*answer, "I=")) __builtin_trap();
        if (line_free != (*line < answer->size() && (*answer)[*line] == '0')) __builtin_trap();
    }
    if (size >= 2) {
        const char key[2] = {static_cast<char>(data[0]), static_cast<char>(data[1])};
        auto at = FindAnswerKey(*answer, std::string_view(key, 2));
        if (!at || *at < 2 || *at > answer->size() || (*answer)[*at - 2] != key[0] ||
            (*answer)[*at - 1] != key[1])
            __builtin_trap();  // the record begins with the key, so it is found
    }
    delete answer;
    return 0;
}
