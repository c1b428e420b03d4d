// Feeds arbitrary text to the terminal.ini parser, then looks up a name taken from
// the input. No files: the parser runs over the buffer in memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/terminal_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel;
    // The first byte gives the length of the name to look up (up to 15 characters),
    // taken from the end of the input; the rest is the file's text.
    size_t name_len = size > 0 ? static_cast<size_t>(data[0] % 16) : 0;
    if (name_len + 1 > size) name_len = 0;
    const char* text = reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0);
    size_t text_len = size > 0 ? size - 1 : 0;

    ParseTerminalDirectory(std::span<const char>(text, text_len));

    char name[16] = {};
    std::memcpy(name, reinterpret_cast<const char*>(data) + size - name_len, name_len);
    TerminalEntry found;
    bool hit = FindTerminalEntry(name, &found);
    size_t len = std::strlen(name);
    if (hit) {
        // A hit names the entry whole: same length, same letters apart from case.
        if (len == 0 || len > entry::kName.width) __builtin_trap();
        const char* stored = found.Field(entry::kName);
        for (size_t i = 0; i < entry::kName.width; ++i) {
            char a = i < len ? name[i] : '\0';
            char b = stored[i];
            if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
            if (a != b) __builtin_trap();
        }
    }
    // Every loaded entry has a name; the loaded ones stand together at the front.
    int n = 0;
    TerminalEntry e;
    while (n < kDirectorySize && DirectoryEntry(n, &e)) {
        if (e.bytes[0] == '\0') __builtin_trap();
        ++n;
    }
    for (int i = n; i < kDirectorySize; ++i)
        if (DirectoryEntry(i, nullptr)) __builtin_trap();
    return 0;
}
