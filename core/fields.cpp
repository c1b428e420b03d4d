// Reading the caller's fields and normalising the terminal name.
#include "core/fields.h"

#include <cstring>

#include "log/log.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

bool EndsText(char c) { return c == ' ' || c == 0; }

// Whether the n bytes read can still go on into a dotted IPv4 address: digits and at
// most three dots, no number longer than three digits, and not already complete with
// a three-digit fourth number.
bool MayGoOnAsAddress(const char* text, size_t n) {
    int dots = 0;
    int digits = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '.') {
            ++dots;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else {
            return false;
        }
        if (dots > 3 || digits > 3) return false;
    }
    return !(dots == 3 && digits == 3);
}

}  // namespace

std::string_view FieldText(const char* field, size_t width) {
    if (field == nullptr) return {};
    size_t n = 0;
    while (n < width && !EndsText(field[n])) ++n;
    return std::string_view(field, n);
}

std::string_view FieldUpToZero(const char* field, size_t width) {
    if (field == nullptr) return {};
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    return std::string_view(field, n);
}

int NormalizeField(const char* field, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    std::memset(buffer, 0, size);
    std::string_view text = FieldText(field, size - 1);
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    return static_cast<int>(text.size());
}

int NormalizeBdeName(const char* field, char* name) {
    // Up to 15 bytes of the field, but never past the end of the name: a name ends
    // at its first blank or zero byte, and bytes beyond the tenth are read only while
    // what was read can still go on into a dotted address. A ten-character name in a
    // ten-byte field is thus never read past.
    char work[kTerminalNameSize] = {};
    size_t n = 0;
    if (field != nullptr) {
        while (n < kAddressNameWidth) {
            if (n >= kNameWidth && !MayGoOnAsAddress(work, n)) break;
            if (EndsText(field[n])) break;
            work[n] = field[n];
            ++n;
        }
    }
    DumpData(work, sizeof work, "*** NormalizeBdeName ***");
    bool address = platform::InetAddr(work).has_value();
    return NormalizeField(work, name, address ? kAddressNameWidth + 1 : kNameWidth + 1);
}

bool CompareNoCase(const char* a, const char* b, int count) {
    auto upper = [](unsigned char c) -> unsigned char {
        return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
    };
    for (int i = 0; i < count; ++i) {
        if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace kanvel
