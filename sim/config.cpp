#include "sim/config.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace kanvel::sim {
namespace {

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

// "BYTES DELAY_MS [COUNT]" of the key cut; DELAY_MS may be "never".
bool CutFault(const std::string& value, Fault& fault) {
    std::istringstream in(value);
    std::string bytes, delay, count, more;
    in >> bytes >> delay >> count >> more;
    long b = 0, d = -1, c = -1;
    if (!Number(bytes, 0, 1 << 20, b) || !more.empty()) return false;
    if (delay != "never" && !Number(delay, 0, 3600000, d)) return false;
    if (!count.empty() && !Number(count, 1, 1 << 30, c)) return false;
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

}  // namespace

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

// A value ends where a ";" after a blank starts a comment; a ";" inside a word stays.
std::string WithoutComment(const std::string& value) {
    for (size_t i = 1; i < value.size(); ++i)
        if (value[i] == ';' && (value[i - 1] == ' ' || value[i - 1] == '\t'))
            return value.substr(0, i);
    return value;
}

}  // namespace

bool ParseSimConfig(const std::string& text, SimConfig& config, std::string& error) {
    std::istringstream in(text);
    std::string line;
    int number = 0;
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
                return fail("unknown section kind " + kind);
            }
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail("expected key=value");
        std::string key = Lower(Strip(line.substr(0, eq)));
        std::string value = Strip(WithoutComment(line.substr(eq + 1)));
        long n = 0;
        if (section == In::None) return fail("key outside a section");
        if (key == "port") {
            if (!Number(value, 0, 65535, n)) return fail("bad port");
            if (section == In::Simulator) config.port = static_cast<uint16_t>(n);
            else if (section == In::Terminal)
                config.terminals.back().port = static_cast<uint16_t>(n);
            else config.adapters.back().port = static_cast<uint16_t>(n);
            continue;
        }
        if (section == In::Simulator) return fail("unknown key " + key);
        if (section == In::Adapter) {
            AdapterConfig& a = config.adapters.back();
            if (key == "address") a.address = value;
            else if (key == "call") a.call_number = value;
            else if (key == "cut") {
                if (!CutFault(value, a.fault)) return fail(kCutUsage);
            } else if (key == "line") {
                if (value != "free" && value != "busy") return fail("line is free or busy");
                a.line_free = value == "free";
            } else return fail("unknown key " + key);
            continue;
        }
        TerminalConfig& t = config.terminals.back();
        if (key == "address") t.address = value;
        else if (key == "store") t.store_dir = value;
        else if (key == "capacity") {
            if (!Number(value, 0, 9999, n)) return fail("capacity is 0..9999 units of 256 bytes");
            t.capacity_units = static_cast<int>(n);
        } else if (key == "status") {
            if (value.size() != 4 || Hex(value[0]) < 0 || Hex(value[1]) < 0 || Hex(value[2]) < 0 ||
                Hex(value[3]) < 0)
                return fail("status is four hex digits, e.g. B5D8");
            t.status_word[0] = static_cast<uint8_t>(Hex(value[0]) * 16 + Hex(value[1]));
            t.status_word[1] = static_cast<uint8_t>(Hex(value[2]) * 16 + Hex(value[3]));
        } else if (key == "call") t.call_number = value;
        else if (key == "cut") {
            if (!CutFault(value, t.fault)) return fail(kCutUsage);
        } else if (key == "id") t.terminal_id = value;
        else if (key == "overhang") t.overhang = value;
        else if (key == "version") t.version_text = value;
        else if (key == "format") {
            if (value.size() != 1) return fail("format is one character");
            t.clock_format = value[0];
        } else if (key == "radio") {
            if (value.size() != 1) return fail("radio is one character");
            t.radio_status = value[0];
        } else return fail("unknown key " + key);
    }
    return true;
}

}  // namespace kanvel::sim
