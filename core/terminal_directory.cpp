// The terminal directory: terminal.ini read into a table of 512 entries of 67 bytes.
//
// One parser serves the file loader and the in-memory entry point: both hand it
// pieces of raw text through a reader, and it cuts them into lines the same way.
#include "core/terminal_directory.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/codes.h"
#include "core/fields.h"
#include "core/locks.h"
#include "core/state.h"
#include "log/decimal.h"
#include "log/explain.h"
#include "log/log.h"
#include "platform/platform.h"

namespace kanvel {
namespace {

constexpr const char* kPathLock = "KANVEL4";
constexpr const char* kLoadLock = "KANVEL3";
constexpr const char* kIniName = "terminal.ini";
constexpr size_t kPathSize = 384;

// A line is read in pieces of at most 256 characters; one byte more is looked at so
// that a CR LF pair straddling the end of a piece is still seen as one line end.
constexpr size_t kPieceChars = 256;
constexpr size_t kPieceLook = kPieceChars + 1;
constexpr size_t kLineSize = 512;
constexpr size_t kTokenSize = 81;  // section name, key and value: at most 80 characters
constexpr char kCtrlZ = 0x1A;

CoreState::Directory& Dir() { return GetCoreState().directory; }

// A fork waits until no load and no lookup is under way: the child finds both free.
// A load takes the directory's mutex while it holds its own.
void PrepareFork() {
    Dir().load_mutex.lock();
    Dir().mutex.lock();
}
void AfterFork() {
    Dir().mutex.unlock();
    Dir().load_mutex.unlock();
}
const platform::ForkHandlers kForkHandlers{platform::ForkStage::TerminalDirectory, PrepareFork,
                                           AfterFork, AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

using Line = std::array<char, kLineSize>;
using Token = std::array<char, kTokenSize>;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Takes one line off the front of `piece` into `line` (a zero-terminated text) and
// returns the raw bytes it used: the characters, one for a Ctrl-Z, one for LF, two
// for CR LF. `ended` tells whether a line end (or Ctrl-Z) closed it; a line of more
// than 256 characters is given as 256 and its remainder as further lines.
size_t ReadIniLine(std::span<const char> piece, Line& line, bool& ended) {
    ended = false;
    size_t len = 0;
    size_t limit = piece.size() < kPieceChars ? piece.size() : kPieceChars;
    for (size_t i = 0; i < limit; ++i) {
        char c = piece[i];
        if (c == '\n' || c == kCtrlZ) {
            ended = true;
            line[len] = '\0';
            return i + 1;
        }
        if (c == '\r' && i + 1 < piece.size() && piece[i + 1] == '\n') {
            ended = true;
            line[len] = '\0';
            return i + 2;
        }
        line[len++] = c;
    }
    line[len] = '\0';
    return limit;
}

void TrimLeft(char* text) {
    size_t skip = 0;
    while (IsBlank(text[skip])) ++skip;
    if (skip > 0) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
}

void TrimRight(char* text) {
    size_t len = std::strlen(text);
    while (len > 0 && IsBlank(text[len - 1])) text[--len] = '\0';
}

// Copies from `*p` up to a stop character or the end; false when the token has 81 or
// more characters (its line then does not count). The token stays zero-terminated.
bool CopyToken(const char*& p, Token& out, bool stop_at_bracket) {
    out.fill('\0');
    size_t n = 0;
    while (*p != '\0' && !IsBlank(*p) && *p != '=' && !(stop_at_bracket && *p == ']')) {
        if (n == kTokenSize - 1) return false;  // an 81st character
        out[n++] = *p++;
    }
    return true;
}

void SkipBlanks(const char*& p) {
    while (IsBlank(*p)) ++p;
}

bool ParseSectionName(const char* line, Token& name) {
    name.fill('\0');
    if (*line != '[') return false;
    const char* p = line + 1;
    SkipBlanks(p);
    if (!CopyToken(p, name, true)) return false;
    SkipBlanks(p);
    return *p == ']';
}

bool ParseKeyValue(const char* line, Token& key, Token& value) {
    key.fill('\0');
    value.fill('\0');
    const char* p = line;
    if (!CopyToken(p, key, false)) return false;
    SkipBlanks(p);
    if (*p != '=') return false;
    ++p;
    SkipBlanks(p);
    return CopyToken(p, value, false);
}

// A field given twice takes the later value whole: it is cleared before the copy.
void SetField(TerminalEntry& entry, EntryField field, const char* value) {
    char* dst = entry.bytes.data() + field.offset;
    std::memset(dst, 0, field.width);
    size_t n = std::strlen(value);
    std::memcpy(dst, value, n < field.width ? n : field.width);
}

struct Keyword {
    std::string_view word;
    EntryField field;
};
// Tested in this order; a key selects the first keyword it begins with.
constexpr Keyword kKeywords[] = {
    {"KLASSE", entry::kKlasse},         {"IP", entry::kIp},
    {"UEBERHANG", entry::kUeberhang},   {"VORWAHL", entry::kVorwahl},
    {"NUMMER", entry::kNummer},         {"DURCHWAHL", entry::kDurchwahl},
    {"TERMINALID", entry::kTerminalId},
};

void SetKey(TerminalEntry& entry, const Token& key, const Token& value) {
    for (const Keyword& kw : kKeywords) {
        // The key buffer holds 81 bytes and every keyword is shorter, so the comparison
        // stays inside it; a shorter key meets its zero bytes and does not match.
        if (!CompareNoCase(key.data(), kw.word.data(), static_cast<int>(kw.word.size()))) continue;
        if (kw.field.offset == entry::kUeberhang.offset) {
            char digits[16] = {};
            // "%.3d" prints what "%03.3d" prints (the precision overrides the 0 flag);
            // the number is read as atoi reads it, held within int.
            std::snprintf(digits, sizeof digits, "%.3d",
                          static_cast<int>(ReadDecimal(value.data())));
            digits[kw.field.width] = '\0';
            SetField(entry, kw.field, digits);
        } else {
            SetField(entry, kw.field, value.data());
        }
        return;
    }
}

void LogSkipped(const char* format, int line_no) {
    char message[128];
    std::snprintf(message, sizeof message, format, line_no);
    TcpcomWriteLog("kanvel", "LoadTerminalDirectory", kLevelError, 0, 0, message, "");
}

struct ParseState {
    int count = 0;                     // entries filled so far
    TerminalEntry* current = nullptr;  // entry of the section being read
    bool in_unnamed = false;           // inside a "[]" section, whose keys are ignored
    bool stop = false;
};

void ParseLine(ParseState& st, char* line, int line_no) {
    TrimLeft(line);
    TrimRight(line);
    if (line[0] == ';' || line[0] == '\0') return;  // a comment or a blank line
    Token name, key, value;
    if (ParseSectionName(line, name)) {
        if (name[0] == '\0') {
            // An empty entry would end every scan and hide all later sections.
            LogSkipped("Abschnitt ohne Namen in Zeile %d uebersprungen", line_no);
            st.current = nullptr;
            st.in_unnamed = true;
            return;
        }
        if (st.count == kDirectorySize) {
            st.stop = true;
            return;
        }
        st.current = &Dir().scratch[static_cast<size_t>(st.count++)];
        st.current->bytes.fill('\0');
        st.in_unnamed = false;
        std::memcpy(st.current->bytes.data() + entry::kName.offset, name.data(),
                    std::min(std::strlen(name.data()), entry::kName.width));
        return;
    }
    if (ParseKeyValue(line, key, value)) {
        if (st.current != nullptr) {
            SetKey(*st.current, key, value);
        } else if (!st.in_unnamed) {
            LogSkipped("Zeile %d vor dem ersten Abschnitt uebersprungen", line_no);
        }
    }
}

// The text is read in chunks and cut into lines from there: no seek and no read per
// line, and no dynamic memory (the chunk is used under the load's mutex).
constexpr size_t kChunkSize = kIniChunkSize;

// Runs the parser over text that `read(buffer)` delivers in order: up to the buffer's
// size in bytes, 0 at the end, -1 on a read error. Every line is cut from a window of
// 257 bytes, or of what is left when less is left, as if each were read on its own.
// Returns false on a read error.
template <typename Reader>
bool ParseText(Reader&& read) {
    CoreState::Directory& dir = Dir();
    std::lock_guard<std::mutex> load_guard(dir.load_mutex);
    std::array<char, kChunkSize>& chunk = dir.chunk;
    // Only the entries a section fills are cleared and copied: the rest stay zero.
    ParseState st;
    Line line{};
    size_t begin = 0;  // the unparsed bytes of the chunk: [begin, end)
    size_t end = 0;
    bool at_end = false;
    int line_no = 1;
    while (!st.stop) {
        if (end - begin < kPieceLook && !at_end) {
            std::memmove(chunk.data(), chunk.data() + begin, end - begin);
            end -= begin;
            begin = 0;
            while (end < kChunkSize) {
                long got = read(std::span<char>(chunk.data() + end, kChunkSize - end));
                if (got < 0) return false;
                if (got == 0) {
                    at_end = true;
                    break;
                }
                end += static_cast<size_t>(got);
            }
        }
        if (begin == end) break;
        size_t window = std::min(end - begin, kPieceLook);
        bool ended = false;
        size_t used = ReadIniLine(std::span<const char>(chunk.data() + begin, window), line, ended);
        ParseLine(st, line.data(), line_no);
        begin += used;
        if (ended) ++line_no;
    }
    std::lock_guard<std::mutex> guard(dir.mutex);
    const size_t filled = static_cast<size_t>(st.count);
    std::copy_n(dir.scratch.begin(), filled, dir.live.begin());
    for (size_t i = filled; i < dir.filled; ++i) dir.live[i].bytes.fill('\0');
    dir.filled = filled;
    return true;
}

// Holds a named lock for one scope; `ok` tells whether it was created and acquired.
// Every failure of the lock leaves its record, naming `function` and `code`.
class LockGuard {
public:
    LockGuard(const char* name, const char* function, Rc code)
        : handle_(platform::CreateNamedLock(name)), name_(name), function_(function), code_(code) {
        if (!handle_) {
            Report();
            return;
        }
        held_ = platform::NamedLockGuard(handle_.get(), kLockTimeoutMs);
        if (!held_.Acquired()) {
            Report();
            handle_.reset();
        }
    }
    ~LockGuard() { Release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    bool ok() const { return held_.Acquired(); }
    // Releases and closes; false when the release failed.
    bool Release() {
        if (!held_.Acquired()) return true;
        bool released = held_.Release();
        if (!released) Report();
        handle_.reset();
        return released;
    }

private:
    void Report() const { ReportLockFailure(function_, code_, name_); }

    platform::UniqueNamedLock handle_;
    platform::NamedLockGuard held_;
    const char* name_;
    const char* function_;
    Rc code_;
};

// Why terminal.ini did not load, for the explanation of the connect.
void NoteLoadFailure(const char* path, int err, bool read_failed) {
    explain::IniFacts& ini = explain::Current().ini;
    explain::CopyText(ini.path, path);
    ini.open_err = err;
    ini.read_failed = read_failed;
    explain::Mark(explain::kIni);
}

}  // namespace

bool GetTerminalIniPath(std::array<char, 384>& path) {
    // No code of its own: a caller that needs the path ends in its own code.
    LockGuard lock(kPathLock, "GetTerminalIniPath", Rc::Ok);
    if (!lock.ok()) return false;
    path.fill('\0');
    const char* dir = platform::GetEnv("TERMINI");
    size_t dir_len = dir != nullptr ? std::strlen(dir) : 0;
    size_t sep = (dir_len > 0 && !platform::IsPathSeparator(dir[dir_len - 1])) ? 1 : 0;
    // A value too long for the buffer is refused rather than cut: a cut path could
    // name some other file.
    if (dir_len + sep + std::strlen(kIniName) + 1 > kPathSize) {
        lock.Release();
        char message[128];
        std::snprintf(message, sizeof message,
                      "TERMINI zu lang (%zu Zeichen), Pfad von terminal.ini nicht gebildet",
                      dir_len);
        TcpcomWriteLog("kanvel", "GetTerminalIniPath", kLevelError, 0, 0, message, "");
        explain::Current().ini.termini_length = static_cast<int>(dir_len);
        explain::Mark(explain::kIni);
        return false;
    }
    size_t n = 0;
    if (dir_len > 0) {
        std::memcpy(path.data(), dir, dir_len);
        n = dir_len;
        if (sep) path[n++] = platform::PathSeparator();
    }
    std::memcpy(path.data() + n, kIniName, std::strlen(kIniName));
    if (!lock.Release()) {
        path.fill('\0');
        return false;
    }
    return true;
}

bool TerminalIniExists() {
    std::array<char, 384> path{};
    return GetTerminalIniPath(path) && platform::FileExists(path.data());
}

bool LoadTerminalDirectory() {
    LockGuard lock(kLoadLock, "LoadTerminalDirectory", Rc::DirectoryLoadFailed);
    if (!lock.ok()) return false;
    std::array<char, 384> path{};
    platform::UniqueFd file;
    if (GetTerminalIniPath(path))
        file.Reset(
            platform::OpenWithRetry(path.data(), platform::kRead, platform::Share::DenyWrite, 0));
    if (!file) {
        NoteLoadFailure(path.data(), path[0] != 0 ? platform::LastErrno() : 0, false);
        ClearTerminalDirectory();  // a file that does not open leaves the directory empty
        return false;
    }
    int read_err = 0;
    bool read_ok = ParseText([fd = file.Get(), &read_err](std::span<char> buffer) -> long {
        long got = platform::ReadFdOnce(fd, buffer.data(), buffer.size());
        if (got < 0) read_err = platform::LastErrno();
        return got;
    });
    file.Reset();
    if (!read_ok) NoteLoadFailure(path.data(), read_err, true);
    // A file that cannot be read (a directory, an I/O error) is a failed load, not an
    // empty or shortened directory reported as loaded.
    if (!read_ok) ClearTerminalDirectory();
    bool released = lock.Release();
    return read_ok && released;
}

void ParseTerminalDirectory(std::span<const char> text) {
    size_t at = 0;
    ParseText([text, &at](std::span<char> buffer) -> long {
        size_t n = std::min(buffer.size(), text.size() - at);
        if (n == 0) return 0L;
        std::memcpy(buffer.data(), text.data() + at, n);
        at += n;
        return static_cast<long>(n);
    });
}

bool FindTerminalEntry(const char* name, TerminalEntry* out) {
    if (name == nullptr) return false;
    size_t len = std::strlen(name);
    // The whole name must match: T1 does not find T10, and no name finds an empty one.
    if (len == 0 || len > entry::kName.width) return false;
    std::lock_guard<std::mutex> guard(Dir().mutex);
    for (const TerminalEntry& e : Dir().live) {
        if (e.bytes[0] == '\0') break;
        const char* stored = e.Field(entry::kName);
        size_t stored_len = 0;
        while (stored_len < entry::kName.width && stored[stored_len] != '\0') ++stored_len;
        if (stored_len == len && CompareNoCase(name, stored, static_cast<int>(len))) {
            if (out != nullptr) *out = e;
            return true;
        }
    }
    return false;
}

bool DirectoryEntry(int i, TerminalEntry* out) {
    if (i < 0 || i >= kDirectorySize) return false;
    std::lock_guard<std::mutex> guard(Dir().mutex);
    const TerminalEntry& e = Dir().live[static_cast<size_t>(i)];
    if (e.bytes[0] == '\0') return false;
    if (out != nullptr) *out = e;
    return true;
}

void ClearTerminalDirectory() {
    CoreState::Directory& dir = Dir();
    std::lock_guard<std::mutex> guard(dir.mutex);
    for (size_t i = 0; i < dir.filled; ++i) dir.live[i].bytes.fill('\0');
    dir.filled = 0;
}

// The IP field of an entry read as "%d.%d.%d.%d" reads it: four numbers separated by
// dots; whatever follows the fourth (a longer value cut to the field, "5x") does not
// count. A number outside 0..255 is refused rather than cut to its low 8 bits, which
// would connect a mistyped address to some other host.
std::optional<uint32_t> ReadIpField(const TerminalEntry& entry) {
    const std::string_view text = FieldText(entry.Field(entry::kIp), entry::kIp.width);
    unsigned char bytes[4];
    size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.') return std::nullopt;
            ++at;
        }
        std::optional<long> number = ScanNumber(text, at);
        if (!number || *number < 0 || *number > 255) return std::nullopt;
        bytes[part] = static_cast<unsigned char>(*number);
    }
    uint32_t address;  // network order: the first number first
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

}  // namespace kanvel
