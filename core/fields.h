// The caller's fields: fixed-width, blank-padded texts passed by reference, read up to
// their first blank or zero byte and never past their width; the terminal name that
// every table is keyed by.
#pragma once
#include <cstddef>
#include <string_view>

namespace kanvel {

// Width of a terminal name: 10 characters, or 15 for a dotted IPv4 address.
inline constexpr size_t kNameWidth = 10;
inline constexpr size_t kAddressNameWidth = 15;
inline constexpr size_t kTerminalNameSize = 16;

// A caller's text field read up to its first blank or zero byte, never past `width`.
std::string_view FieldText(const char* field, size_t width);
// Bytes of a field up to a zero byte within `width`, otherwise exactly `width` bytes
// (the terminal file name rule).
std::string_view FieldUpToZero(const char* field, size_t width);

// Clears `size` bytes of `buffer`, then copies the field up to its first blank or
// zero byte, at most size-1 characters. nullptr field: empty. Returns the count.
int NormalizeField(const char* field, char* buffer, size_t size);
// The terminal name all tables are keyed by (buffer of 16 bytes).
int NormalizeBdeName(const char* field, char* name);
// Upper-case comparison of exactly `count` positions (a to z only folded).
bool CompareNoCase(const char* a, const char* b, int count);

}  // namespace kanvel
