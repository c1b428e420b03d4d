// The terminal directory: terminal.ini read into 512 entries of 67 bytes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kanvel {

inline constexpr int kDirectorySize = 512;

// Layout of one 67-byte entry; fields not set stay zero bytes, a value that fills
// its field has no terminator.
struct EntryField {
    size_t offset;
    size_t width;
};
namespace entry {
inline constexpr EntryField kName{0, 10};
inline constexpr EntryField kKlasse{10, 4};
inline constexpr EntryField kUeberhang{14, 3};
inline constexpr EntryField kIp{17, 15};
inline constexpr EntryField kVorwahl{32, 10};
inline constexpr EntryField kNummer{42, 15};
inline constexpr EntryField kDurchwahl{57, 5};
inline constexpr EntryField kTerminalId{62, 5};
inline constexpr size_t kSize = 67;
}  // namespace entry

struct TerminalEntry {
    std::array<char, entry::kSize> bytes{};
    const char* Field(EntryField f) const { return bytes.data() + f.offset; }
};

// Path of terminal.ini from TERMINI (a separator is appended unless it ends in one);
// false when its lock fails or the value is too long for the 384-byte buffer.
bool GetTerminalIniPath(std::array<char, 384>& path);
// True when terminal.ini exists at the path GetTerminalIniPath gives.
bool TerminalIniExists();
bool LoadTerminalDirectory();
bool FindTerminalEntry(const char* name, TerminalEntry* entry);
// A copy of entry i of the directory (for the adapter walk); false past the last
// loaded one.
bool DirectoryEntry(int i, TerminalEntry* entry);

// The parser itself, over text in memory (the loader and the fuzz target use it).
// Clears the directory first. Log records name skipped sections and lines.
void ParseTerminalDirectory(std::span<const char> text);
void ClearTerminalDirectory();

// The entry's IP field as four numbers the way "%d.%d.%d.%d" reads them (what follows
// the fourth does not count); nullopt when it is not four numbers of 0..255.
std::optional<uint32_t> ReadIpField(const TerminalEntry& entry);

}  // namespace kanvel
