/*
 * Turns text into simulator settings. Sections of an ini-style file become terminal and adapter
 * configurations, and single keys with their values are checked and applied to members that
 * already run. Both routes use the same value parsers, so a fault or a delay is read alike at
 * start and later: they meet in ReadAnswerKey, which ReadMemberKey calls for the file and
 * ApplyAnswerKey for a running member. Failure is a false result with a message in `error`, to
 * which the file reader adds the line number. No state is kept between calls; results go to the
 * caller's configuration or through the member's setters.
 */
#include "sim/config.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kanvel::sim {
namespace {

// The carriage return is in the set so that files with CRLF line ends read the same; getline has
// already removed the newline. Text of blanks alone gives an empty string.
std::string Strip(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Extraction skips whitespace before each word, so blank text gives an empty vector and no element
// is an empty string. Callers therefore need only check for the presence of w[0], not for its
// length.
std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Takes the whole of `v` as a decimal number within lo..hi, both included. Empty text is turned
// away first, because strtol would leave `end` at the terminator and it would pass as 0. "12x"
// stops at the x and fails; a number too large for long comes back as the limit of long, which the
// bounds used here exclude. `out` may be overwritten even on failure, so callers copy it only
// after success.
bool Number(const std::string& v, long lo, long hi, long& out) {
    if (v.empty()) return false;
    char* end = nullptr;
    out = std::strtol(v.c_str(), &end, 10);
    return *end == '\0' && out >= lo && out <= hi;
}

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

constexpr long kMaxMs = 3600000;  // an hour: anything longer is a typing slip

// Every key of each section, in the order the README names them; and those that may
// change while the simulator runs.
constexpr const char* kSimulatorKeys[] = {"port"};
// For the file and for live changes these key tables shape only the messages. What is accepted is
// set by the if chains in ParseSimConfig, ReadMemberKey and the Apply functions, so a new key
// needs an entry in both places.
constexpr const char* kTerminalKeys[] = {"address", "port",   "store",  "capacity",
                                         "status",  "call",   "id",     "overhang",
                                         "version", "format", "radio",  "cut",
                                         "fault",   "delay",  "refuse", "full"};
constexpr const char* kAdapterKeys[] = {"address", "port",  "call",  "line",
                                        "cut",     "fault", "delay", "refuse"};
constexpr const char* kTerminalLiveKeys[] = {"capacity", "status", "radio",  "cut",
                                             "fault",    "delay",  "refuse", "full"};
constexpr const char* kAdapterLiveKeys[] = {"line", "cut", "fault", "delay", "refuse"};
// These two tables also decide: ClearTerminal and ClearAdapter refuse a name that is not listed.
// There is no "cut" because that key sets the member's fault, which "fault" clears.
constexpr const char* kTerminalClearable[] = {"fault", "delay", "refuse", "full"};
constexpr const char* kAdapterClearable[] = {"fault", "delay", "refuse", "line"};

template <size_t N>
std::string KeyList(const char* const (&keys)[N]) {
    std::string out;
    for (const char* k : keys) out += (out.empty() ? "" : ", ") + std::string(k);
    return out;
}

template <size_t N>
bool Known(const char* const (&keys)[N], const std::string& key) {
    for (const char* k : keys)
        if (key == k) return true;
    return false;
}

template <size_t N>
std::string UnknownKey(const std::string& key, const char* const (&keys)[N]) {
    return "unknown key " + key + "; the keys are: " + KeyList(keys);
}

// A running member can change only how it behaves; the rest names it or where it is.
template <size_t N, size_t M>
std::string NotLive(const std::string& key, const char* const (&all)[N],
                    const char* const (&live)[M]) {
    // The callers come here after no live key matched, so the key is either unknown or fixed, and
    // this test gives each its own message. For a terminal "port" is fixed, while "prot" is
    // unknown.
    if (!Known(all, key)) return UnknownKey(key, all);
    return key + " cannot change while the simulator runs; the keys that can: " + KeyList(live);
}

// The fault kinds by the names the key fault= uses, and the values each takes.
struct KindName {
    FaultKind kind;
    const char* name;
};
// Read in both directions: ParseFault finds the kind by its name and FaultSpec the name by its
// kind, so a kind or a name must not appear twice. Names must be in lower case, since ParseFault
// lowers the word before it compares.
constexpr KindName kKinds[] = {
    {FaultKind::None, "none"},
    {FaultKind::WrongMarker, "wrong-marker"},
    {FaultKind::NoEndMarker, "no-end-marker"},
    {FaultKind::Status, "status"},
    {FaultKind::ShortAnswer, "short"},
    {FaultKind::LongAnswer, "long"},
    {FaultKind::OneBytePieces, "one-byte"},
    {FaultKind::Stall, "no-answer"},
    {FaultKind::CloseMidRecord, "close-mid"},
    {FaultKind::LateAnswer, "late"},
    {FaultKind::CutAnswer, "cut"},
    {FaultKind::NoAnswerClose, "close"},
    {FaultKind::CloseAfter, "close-after"},
    {FaultKind::Reset, "reset"},
    {FaultKind::DuplicateAnswer, "duplicate"},
    {FaultKind::EndlessFile, "endless-file"},
    {FaultKind::NoLineKey, "no-line-key"},
    {FaultKind::NoIdKey, "no-id-key"},
};

std::string KindList() {
    std::string out;
    for (const auto& k : kKinds) out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

constexpr const char* kFaultUsage =
    "fault is KIND [VALUE] [nth=N] [skip=N] [count=N|all] [on=NAME]: status CODE, late MS, "
    "cut BYTES MS|never";

// "BYTES DELAY_MS [COUNT]" of the key cut; DELAY_MS may be "never".
bool CutFault(const std::string& value, Fault& fault) {
    std::vector<std::string> w = Words(value);
    // -1 means "never" for the delay and no limit for the count, and stays when no number replaces
    // it. "100 never" gives 100 bytes, delay -1 and count -1; "100 500 2" gives 100, 500 and 2.
    long b = 0, d = -1, c = -1;
    if (w.size() < 2 || w.size() > 3 || !Number(w[0], 0, 1 << 20, b)) return false;
    if (w[1] != "never" && !Number(w[1], 0, kMaxMs, d)) return false;
    if (w.size() == 3 && !Number(w[2], 1, 1 << 30, c)) return false;
    // Reached only when all the words were good, so a bad value leaves the caller's fault as it
    // was. Starting from a new Fault keeps nothing of the previous one.
    fault = Fault{};
    fault.kind = FaultKind::CutAnswer;
    fault.cut_bytes = static_cast<int>(b);
    fault.delay_ms = static_cast<int>(d);
    fault.count = static_cast<int>(c);
    return true;
}

constexpr const char* kCutUsage =
    "cut is BYTES DELAY_MS [COUNT]: answers cut after BYTES, the rest DELAY_MS later "
    "(or never)";

// "MS [JITTER]" of the key delay.
bool ParseDelay(const std::string& value, int& ms, int& jitter) {
    std::vector<std::string> w = Words(value);
    long d = 0, j = 0;
    if (w.empty() || w.size() > 2 || !Number(w[0], 0, kMaxMs, d)) return false;
    if (w.size() == 2 && !Number(w[1], 0, kMaxMs, j)) return false;
    // Both results are written together, so a good MS with a bad JITTER changes neither. Without a
    // JITTER it becomes 0 and does not keep its former value.
    ms = static_cast<int>(d);
    jitter = static_cast<int>(j);
    return true;
}

constexpr const char* kDelayUsage =
    "delay is MS [JITTER]: every answer MS ms late, give or take up to JITTER ms";

// "MS", "on" (until cleared) or "off" of the key refuse.
bool ParseRefuse(const std::string& value, int& ms) {
    // One int carries three outcomes: -1 until cleared, 0 for no refusal, otherwise a time in ms.
    // A typed 0 thus equals "off", and a typed -1 is refused because the range starts at 0.
    long n = 0;
    if (value == "on") ms = -1;
    else if (value == "off") ms = 0;
    else if (Number(value, 0, kMaxMs, n)) ms = static_cast<int>(n);
    else return false;
    return true;
}

constexpr const char* kRefuseUsage =
    "refuse is MS, on or off: connections refused for MS ms, until cleared, or no longer";

bool ParseYesNo(const std::string& value, bool& out) {
    if (value == "yes" || value == "on") out = true;
    else if (value == "no" || value == "off") out = false;
    else return false;
    return true;
}

// "B5D8" gives 11 * 16 + 5 = 0xB5 and 13 * 16 + 8 = 0xD8. All four digits are checked before the
// first is used, since Hex returns -1 for a bad one; on failure `word` is untouched.
bool ParseStatusWord(const std::string& value, uint8_t word[2]) {
    if (value.size() != 4) return false;
    for (char c : value)
        if (Hex(c) < 0) return false;
    word[0] = static_cast<uint8_t>(Hex(value[0]) * 16 + Hex(value[1]));
    word[1] = static_cast<uint8_t>(Hex(value[2]) * 16 + Hex(value[3]));
    return true;
}

// A value ends where a ";" after a blank starts a comment; a ";" inside a word stays.
std::string WithoutComment(const std::string& value) {
    // Starts at 1 because the test looks one character back. The value must still have the blanks
    // that followed the "=": " 5 ; five" is cut to " 5 ", and " ;x" to a single blank. Stripped
    // beforehand, the second would be ";x" and pass as a word.
    for (size_t i = 1; i < value.size(); ++i)
        if (value[i] == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t'))
            return value.substr(0, i);
    return value;
}

}  // namespace

// Reads the words from left to right with `at` as the cursor: the kind, the values this kind
// needs, then options in any order. Everything is collected in `f`, and the caller's fault is
// written only at the end, so bad text leaves it alone. "cut 64 never count=2 on=X" gives
// cut_bytes 64, delay_ms -1, count 2 and command X.
bool ParseFault(const std::string& spec, Fault& fault, std::string& error) {
    std::vector<std::string> w = Words(spec);
    if (w.empty()) {
        error = kFaultUsage;
        return false;
    }
    Fault f;
    bool known = false;
    for (const auto& k : kKinds)
        if (Lower(w[0]) == k.name) {
            f.kind = k.kind;
            known = true;
        }
    if (!known) {
        error = "unknown fault " + w[0] + "; the faults are: " + KindList();
        return false;
    }
    size_t at = 1;
    // Takes the next word as a required value and moves the cursor on. A word with "=" is an
    // option, so "late nth=3" is reported as a missing MS and not as a bad number. The pointer
    // returned points into `w`, which must not change while it is used.
    auto value = [&](const char* what) -> const std::string* {
        if (at < w.size() && w[at].find('=') == std::string::npos) return &w[at++];
        error = std::string(kFaultUsage) + " (" + what + " missing)";
        return nullptr;
    };
    long n = 0;
    if (f.kind == FaultKind::Status) {
        const std::string* code = value("CODE");
        if (code == nullptr) return false;
        if (code->size() != 2) {
            error = "status takes two characters, e.g. 05";
            return false;
        }
        f.status = *code;
    } else if (f.kind == FaultKind::LateAnswer) {
        const std::string* ms = value("MS");
        if (ms == nullptr) return false;
        if (!Number(*ms, 0, kMaxMs, n)) {
            error = "late takes the delay in ms";
            return false;
        }
        f.delay_ms = static_cast<int>(n);
    } else if (f.kind == FaultKind::CutAnswer) {
        const std::string* bytes = value("BYTES");
        // MS is asked for only when BYTES was found; a second call would otherwise replace the
        // message about BYTES with one about MS.
        const std::string* ms = bytes ? value("MS") : nullptr;
        if (ms == nullptr) return false;
        if (!Number(*bytes, 0, 1 << 20, n)) {
            error = "cut takes the bytes sent at once";
            return false;
        }
        f.cut_bytes = static_cast<int>(n);
        if (*ms == "never") f.delay_ms = -1;
        else if (Number(*ms, 0, kMaxMs, n)) f.delay_ms = static_cast<int>(n);
        else {
            error = "cut takes the delay of the rest in ms, or never";
            return false;
        }
    }
    bool nth = false, skip = false, count = false;
    // `v` is empty for a word without "=", which no branch accepts, so a stray word ends in the
    // error. Ranges and the exclusion of nth and skip are part of the same conditions, so a breach
    // of either ends there too.
    for (; at < w.size(); ++at) {
        size_t eq = w[at].find('=');
        std::string key = eq == std::string::npos ? w[at] : Lower(w[at].substr(0, eq));
        std::string v = eq == std::string::npos ? "" : w[at].substr(eq + 1);
        if (key == "nth" && Number(v, 1, 1 << 30, n) && !skip) {
            // nth counts from 1 and skip from 0: nth=3 passes over two answers, just as skip=2
            // does.
            f.skip = static_cast<int>(n - 1);
            nth = true;
        } else if (key == "skip" && Number(v, 0, 1 << 30, n) && !nth) {
            f.skip = static_cast<int>(n);
            skip = true;
        } else if (key == "count" && (v == "all" || Number(v, 1, 1 << 30, n))) {
            f.count = v == "all" ? -1 : static_cast<int>(n);
            count = true;
        } else if (key == "on" && !v.empty()) {
            f.command = v;
        } else {
            error = "unexpected " + w[at] + " in the fault; " + kFaultUsage +
                    " (nth and skip exclude each other)";
            return false;
        }
    }
    // "The third answer" is one answer unless said otherwise.
    if (nth && !count) f.count = 1;
    // Options after "none" are checked but then dropped.
    fault = f.kind == FaultKind::None ? Fault{} : f;
    return true;
}

// nth is not written back as such: "wrong-marker nth=3" was stored as skip 2 and count 1, and
// comes out as "wrong-marker skip=2 count=1". A negative count, which stands for all, is left out.
std::string FaultSpec(const Fault& f) {
    std::string out = "none";
    for (const auto& k : kKinds)
        if (k.kind == f.kind) out = k.name;
    if (f.kind == FaultKind::None) return out;
    if (f.kind == FaultKind::Status) out += " " + f.status;
    if (f.kind == FaultKind::LateAnswer) out += " " + std::to_string(f.delay_ms);
    if (f.kind == FaultKind::CutAnswer)
        out += " " + std::to_string(f.cut_bytes) + " " +
               (f.delay_ms < 0 ? std::string("never") : std::to_string(f.delay_ms));
    if (f.skip > 0) out += " skip=" + std::to_string(f.skip);
    if (f.count >= 0) out += " count=" + std::to_string(f.count);
    if (!f.command.empty()) out += " on=" + f.command;
    return out;
}

// Splits at the first "@" and then at the first ":" behind it: "T1@host:2000" gives T1, host and
// 2000. A typed port must be 1..65535, as 0 tells the caller that none was given. When the port is
// bad, `name` and `address` have already been written.
bool ParseNameAtAddress(const std::string& name_at_address, std::string& name, std::string& address,
                        uint16_t& port, std::string& error) {
    size_t at = name_at_address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == name_at_address.size()) {
        error = "expected NAME@ADDRESS[:PORT]: " + name_at_address;
        return false;
    }
    name = name_at_address.substr(0, at);
    address = name_at_address.substr(at + 1);
    port = 0;
    size_t colon = address.find(':');
    if (colon != std::string::npos) {
        long p;
        if (!Number(address.substr(colon + 1), 1, 65535, p)) {
            error = "bad port in " + name_at_address;
            return false;
        }
        port = static_cast<uint16_t>(p);
        address = address.substr(0, colon);
    }
    return true;
}

namespace {

// The keys of how a member answers, which terminals and adapters share in the file and
// while running: "cut" and "fault" give `fault`, "delay" gives `ms` and `jitter`; a
// wrong value leaves them as they were. False when `key` is none of them; true when it
// is, with `error` empty when the value was taken.
bool ReadAnswerKey(const std::string& key, const std::string& value, Fault& fault, int& ms,
                   int& jitter, std::string& error) {
    // An empty `error` is what tells a good value from a bad one when the result is true, so a
    // message left from an earlier call must go first.
    error.clear();
    if (key == "cut") {
        if (!CutFault(value, fault)) error = kCutUsage;
    } else if (key == "fault") {
        if (!ParseFault(value, fault, error) && error.empty()) error = "bad fault";
    } else if (key == "delay") {
        if (!ParseDelay(value, ms, jitter)) error = kDelayUsage;
    } else return false;
    return true;
}

// The keys of the file that terminals and adapters share: "address", "call", "refuse"
// and those of how the member answers. False when `key` is none of them; true when it
// is, with `error` empty when the value was taken.
template <typename MemberConfig>
bool ReadMemberKey(MemberConfig& m, const std::string& key, const std::string& value,
                   std::string& error) {
    // Fits either configuration type because both have the fields named here. ReadAnswerKey has
    // just emptied `error`, so the address and call branches count as success without touching it.
    if (ReadAnswerKey(key, value, m.fault, m.delay_ms, m.jitter_ms, error)) return true;
    if (key == "address") m.address = value;
    else if (key == "call") m.call_number = value;
    else if (key == "refuse") {
        if (!ParseRefuse(value, m.refuse_ms)) error = kRefuseUsage;
    } else return false;
    return true;
}

}  // namespace

// Stops at the first bad line. Results go straight into `config`: sections are appended to what it
// already holds, and after a failure the members read so far stay in it. A repeated key overwrites
// the earlier value, except that cut and fault also replace each other.
bool ParseSimConfig(const std::string& text, SimConfig& config, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // For Terminal and Adapter the matching vector has at least one element, because the header
    // code appends the member before a key can be read. The back() calls below depend on that.
    enum class In { None, Simulator, Terminal, Adapter } section = In::None;
    auto fail = [&](const std::string& what) {
        error = "line " + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        line = Strip(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            if (line.back() != ']') return fail("bad section header");
            std::istringstream h(line.substr(1, line.size() - 2));
            std::string kind, name, rest;
            h >> kind >> name >> rest;
            kind = Lower(kind);
            if (!rest.empty()) return fail("bad section header");
            if (kind == "simulator" && name.empty()) {
                section = In::Simulator;
                continue;
            }
            if (name.empty()) return fail("section without a name");
            if (kind == "terminal") {
                section = In::Terminal;
                config.terminals.emplace_back();
                config.terminals.back().name = name;
            } else if (kind == "adapter") {
                section = In::Adapter;
                config.adapters.emplace_back();
                config.adapters.back().name = name;
            } else {
                return fail("unknown section kind " + kind +
                            "; the kinds are: simulator, "
                            "terminal, adapter");
            }
            continue;
        }
        // Only the first "=" splits, so the value may hold more of them: "fault = late 200 nth=2"
        // gives the key "fault" and the value "late 200 nth=2".
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected key=value");
        std::string key = Lower(Strip(line.substr(0, eq)));
        std::string value = Strip(WithoutComment(line.substr(eq + 1)));
        long n = 0;
        std::string why;
        if (section == In::None) return fail("key outside a section");
        if (key == "port") {
            if (!Number(value, 0, 65535, n)) return fail("bad port");
            if (section == In::Simulator) config.port = static_cast<uint16_t>(n);
            else if (section == In::Terminal)
                config.terminals.back().port = static_cast<uint16_t>(n);
            else config.adapters.back().port = static_cast<uint16_t>(n);
            continue;
        }
        if (section == In::Simulator) return fail(UnknownKey(key, kSimulatorKeys));
        if (section == In::Adapter) {
            AdapterConfig& a = config.adapters.back();
            // True with `why` filled means that the key was right and its value wrong. False means
            // the key is not a shared one, and the search goes on below.
            if (ReadMemberKey(a, key, value, why)) {
                if (!why.empty()) return fail(why);
            } else if (key == "line") {
                if (value != "free" && value != "busy") return fail("line is free or busy");
                a.line_free = value == "free";
            } else return fail(UnknownKey(key, kAdapterKeys));
            continue;
        }
        TerminalConfig& t = config.terminals.back();
        if (ReadMemberKey(t, key, value, why)) {
            if (!why.empty()) return fail(why);
        } else if (key == "store") t.store_dir = value;
        else if (key == "capacity") {
            if (!Number(value, 0, 9999, n)) return fail("capacity is 0..9999 units of 256 bytes");
            t.capacity_units = static_cast<int>(n);
        } else if (key == "status") {
            if (!ParseStatusWord(value, t.status_word))
                return fail("status is four hex digits, e.g. B5D8");
        } else if (key == "full") {
            if (!ParseYesNo(value, t.store_full)) return fail("full is yes or no");
        } else if (key == "id") t.terminal_id = value;
        else if (key == "overhang") t.overhang = value;
        else if (key == "version") t.version_text = value;
        else if (key == "format") {
            if (value.size() != 1) return fail("format is one character");
            t.clock_format = value[0];
        } else if (key == "radio") {
            if (value.size() != 1) return fail("radio is one character");
            t.radio_status = value[0];
        } else return fail(UnknownKey(key, kTerminalKeys));
    }
    return true;
}

namespace {

// The keys of how a member answers, applied to a running one (ReadAnswerKey).
template <typename Member>
bool ApplyAnswerKey(Member& m, const std::string& key, const std::string& value,
                    std::string& error) {
    Fault fault;
    int ms = 0, jitter = 0;
    // Parsing goes into locals, so a running member gets a complete setting or none. The result
    // true says only that the key belongs here; the caller must look at `error` to learn whether
    // the value was applied.
    if (!ReadAnswerKey(key, value, fault, ms, jitter, error)) return false;
    if (!error.empty()) return true;
    if (key == "delay") m.SetAnswerDelay(ms, jitter);
    else m.SetFault(fault);
    return true;
}

}  // namespace

// The control passes the text on both sides of the "=" with its blanks, hence the stripping. Each
// branch checks the value before it calls a setter, so a malformed value leaves the terminal as it
// was. NotLive must stay in the last branch, as it takes for granted that no live key matched.
bool ApplyToTerminal(Terminal& t, const std::string& raw_key, const std::string& raw_value,
                     std::string& error) {
    const std::string key = Lower(Strip(raw_key));
    const std::string value = Strip(raw_value);
    long n = 0;
    if (key == "capacity") {
        if (!Number(value, 0, 9999, n)) {
            error = "capacity is 0..9999 units of 256 bytes";
            return false;
        }
        t.SetCapacity(static_cast<int>(n));
    } else if (key == "status") {
        uint8_t word[2];
        if (!ParseStatusWord(value, word)) {
            error = "status is four hex digits, e.g. B5D8";
            return false;
        }
        t.SetStatusWord(word[0], word[1]);
    } else if (key == "radio") {
        if (value.size() != 1) {
            error = "radio is one character";
            return false;
        }
        t.SetRadioStatus(value[0]);
    } else if (ApplyAnswerKey(t, key, value, error)) {
        return error.empty();
    } else if (key == "refuse") {
        int ms = 0;
        if (!ParseRefuse(value, ms)) {
            error = kRefuseUsage;
            return false;
        }
        if (!t.RefuseConnections(ms)) {
            error =
                t.Config().name + " is reached by dialling only and has no address to refuse on";
            return false;
        }
    } else if (key == "full") {
        bool full = false;
        if (!ParseYesNo(value, full)) {
            error = "full is yes or no";
            return false;
        }
        t.SetStoreFull(full);
    } else {
        error = NotLive(key, kTerminalKeys, kTerminalLiveKeys);
        return false;
    }
    return true;
}

// Works like ApplyToTerminal with the adapter's own keys. "capacity", "status", "radio" and "full"
// are not among them and are reported as unknown, while "address", "port" and "call" are reported
// as fixed.
bool ApplyToAdapter(Adapter& a, const std::string& raw_key, const std::string& raw_value,
                    std::string& error) {
    const std::string key = Lower(Strip(raw_key));
    const std::string value = Strip(raw_value);
    if (key == "line") {
        if (value != "free" && value != "busy") {
            error = "line is free or busy";
            return false;
        }
        a.SetLineFree(value == "free");
    } else if (ApplyAnswerKey(a, key, value, error)) {
        return error.empty();
    } else if (key == "refuse") {
        int ms = 0;
        if (!ParseRefuse(value, ms)) {
            error = kRefuseUsage;
            return false;
        }
        a.RefuseConnections(ms);
    } else {
        error = NotLive(key, kAdapterKeys, kAdapterLiveKeys);
        return false;
    }
    return true;
}

namespace {

// What terminals and adapters both clear: the fault, the delay, the refusal ("" : all).
template <typename Member>
void ClearAnswerKeys(Member& m, const std::string& what) {
    if (what.empty() || what == "fault") m.ClearFault();
    if (what.empty() || what == "delay") m.SetAnswerDelay(0, 0);
    if (what.empty() || what == "refuse") m.RefuseConnections(0);
}

}  // namespace

// An empty `what` skips the table test and then meets each condition below, so it clears
// everything. The word is compared as given: "Fault" is refused.
bool ClearTerminal(Terminal& t, const std::string& what, std::string& error) {
    if (!what.empty() && !Known(kTerminalClearable, what)) {
        error = "cannot clear " + what + "; what clears: " + KeyList(kTerminalClearable);
        return false;
    }
    ClearAnswerKeys(t, what);
    if (what.empty() || what == "full") t.SetStoreFull(false);
    return true;
}

bool ClearAdapter(Adapter& a, const std::string& what, std::string& error) {
    if (!what.empty() && !Known(kAdapterClearable, what)) {
        error = "cannot clear " + what + "; what clears: " + KeyList(kAdapterClearable);
        return false;
    }
    ClearAnswerKeys(a, what);
    if (what.empty() || what == "line") a.SetLineFree(true);
    return true;
}

}  // namespace kanvel::sim
