// The command's failure lines, host-file checks and JSON output.
#include "cli/messages.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "api/tools.h"
#include "kanvel_codes.h"

namespace kanvel::cli {

using namespace kanvel::tools;
namespace fs = std::filesystem;

namespace {

std::string At(const SessionFacts& facts) {
    if (facts.host.empty()) return {};
    return " at " + facts.host + " port " + std::to_string(facts.port);
}

std::string Where() {
    const char* termini = std::getenv("TERMINI");
    return termini != nullptr ? "TERMINI=" + std::string(termini) : std::string("TERMINI unset");
}

// Why a terminal has no address: its entry in terminal.ini, or its host name.
std::string AddressReason(const std::string& terminal) {
    const std::string ini = TerminalIniPath();
    const TerminalListing listing = LookUpTerminal(terminal.c_str());
    if (!listing.ini_exists)
        return terminal + " does not resolve as a host name or address, and there is no " + ini +
               " (" + Where() + ")";
    if (!listing.listed) return terminal + " is not in " + ini;
    if (!listing.ip_valid)
        return "the IP= of " + terminal + " in " + ini + " is not a dotted IPv4 address (\"" +
               listing.ip + "\")";
    return "no port: KANVEL_PORT is not a port and the services database has no \"telnet\"";
}

// Why the host clock was not set: the terminal's radio clock, the difference of the
// clocks, or the system, in the order the synchronisation tests them.
std::string ClockReason(const CallContext& c, const SessionFacts& facts) {
    const auto& answer = facts.clock_answer;
    if (answer.size() < kCommandRecordSize) return {};
    const char radio = static_cast<char>(answer[cmd::kClockRadio.offset]);
    if (radio != 'W' && radio != 'S')
        return "the radio clock of " + c.terminal + " is not synchronised (status " +
               (radio >= 0x20 && radio < 0x7F ? std::string("'") + radio + "'"
                                              : std::string("not readable")) +
               ")";
    std::string_view text(reinterpret_cast<const char*>(answer.data()) + cmd::kClockDateTime.offset,
                          cmd::kClockDateTime.width);
    const std::optional<int64_t> difference = ClockDifference(text);
    if (!difference) return {};
    if (c.max_diff >= 0 && *difference > AllowedClockDifference(static_cast<int32_t>(c.max_diff)))
        return "the clock of " + c.terminal + " differs from the host's by " +
               Thousands(*difference / 60) + " minutes, more than the " +
               std::to_string(c.max_diff) + " allowed";
    return "the system refused to set the host clock (setting it needs the right to; the log's "
           "PortableSetLocalTime record gives the system's reason)";
}

std::string ExchangeReason(const std::string& terminal, const SessionFacts& facts) {
    const std::string who = terminal + At(facts);
    if (facts.write_code != 0) return "sending to " + who + " failed";
    if (facts.read_code == kTransportReadFailed)
        return "no answer from " + who + " within " + std::to_string(GetTimeoutSeconds()) + " s";
    if (facts.read_code == 0 && facts.read_length < facts.read_requested)
        return "the answer of " + who + " was cut short (" + std::to_string(facts.read_length) +
               " of " + std::to_string(facts.read_requested) + " bytes)";
    if (facts.read_code == 0 && !facts.read_marker_ok)
        return "the answer of " + who + " had a wrong end marker";
    if (facts.last_answer.kind == RecordKind::Mivra && !facts.last_answer.status.empty())
        return who + " answered the status word " + facts.last_answer.status +
               ", which names no known type";
    return {};
}

std::string Detail(int code, const CallContext& c, const SessionFacts& facts) {
    switch (code) {
    case KANVEL_RC_HOST_NOT_RESOLVED:
    case KANVEL_RC_NO_ADDRESS:
        if (facts.connect_code == kTransportNoSocket) return "no socket could be created";
        return AddressReason(c.terminal);
    case KANVEL_RC_CONNECT_TIMEOUT: {
        std::string s = "no connection to " + c.terminal + At(facts) + " within " +
                        std::to_string(GetTimeoutSeconds()) + " s";
        if (facts.connect_error != 0) s += " (last error: " + ErrorText(facts.connect_error) + ")";
        return s;
    }
    case KANVEL_RC_DIRECTORY_LOAD_FAILED:
        return TerminalIniPath() + " exists but could not be loaded";
    case KANVEL_RC_NO_ADAPTER_CONNECTED: {
        std::string s =
            "no ISDN adapter listed in " + TerminalIniPath() + " connected " + c.terminal;
        if (facts.connect_code > 0 && !facts.host.empty())
            s += " (the last adapter tried" + At(facts) + ": code " +
                 std::to_string(facts.connect_code) +
                 (facts.connect_error != 0 ? ", " + ErrorText(facts.connect_error) : "") + ")";
        return s;
    }
    case KANVEL_RC_DIAL_NAME_UNKNOWN:
        return c.terminal + " or its adapter is not in " + TerminalIniPath();
    case KANVEL_RC_ADAPTER_ID_FAILED:
    case KANVEL_RC_ADAPTER_DIAL_FAILED:
    case KANVEL_RC_ADAPTER_HANG_UP_FAILED:
    case KANVEL_RC_ADAPTER_LINE_STATUS_FAILED:
    case KANVEL_RC_ADAPTER_LINE_BUSY:
    case KANVEL_RC_TERMINAL_NOT_CONFIRMED:
        if (facts.host.empty()) return {};
        return std::string(kanvel_rc_describe(code).meaning) + " (adapter" + At(facts) +
               ", dialling " + c.terminal + ")";
    case KANVEL_RC_HOST_FILE_EMPTY:
    case KANVEL_RC_HOST_FILE_OPEN_FAILED:
        if (c.input_file.empty()) return {};
        return "host file " + InputFileReason(c.input_file);
    case KANVEL_RC_NO_SPACE_ON_TERMINAL: {
        std::error_code ec;
        auto size = fs::file_size(c.input_file, ec);
        long long capacity = 0, free = 0;
        std::vector<DirFile> files;
        if (ec || !DecodeDirectory(facts.directory_answer, capacity, files)) return {};
        free = capacity;
        for (const auto& f : files) free -= f.size;
        return c.input_file + " (" + Thousands(static_cast<long long>(size)) +
               " bytes) does not fit: " + c.terminal + " has " + Thousands(free) + " bytes free";
    }
    case KANVEL_RC_CLOSE_OR_CREATE_FAILED:
        if (!c.output_file.empty()) return "host file " + OutputFileReason(c.output_file);
        return "closing the connection to " + c.terminal + " failed";
    case KANVEL_RC_NODELAY_OR_OUTPUT_CREATE_FAILED:
        if (!c.output_file.empty()) return "host file " + OutputFileReason(c.output_file);
        return {};
    case KANVEL_RC_HOST_WRITE_SHORT:
    case KANVEL_RC_OUTPUT_WRITE_SHORT:
        if (c.output_file.empty()) return {};
        return std::string(kanvel_rc_describe(code).meaning) + ": " + c.output_file;
    case KANVEL_RC_EXCHANGE_FAILED: return ExchangeReason(c.terminal, facts);
    case KANVEL_RC_HOST_CLOCK_NOT_SYNCHRONISED: return ClockReason(c, facts);
    default: return {};
    }
}

}  // namespace

std::string ExplainFailure(int code, const CallContext& context, const SessionFacts& facts) {
    if (code == 0) return {};
    char number[16];
    std::snprintf(number, sizeof number, "%02d", code);
    const kanvel_rc_text rc = kanvel_rc_describe(code);
    if (rc.known) {
        std::string detail = Detail(code, context, facts);
        if (detail.empty()) detail = rc.meaning;
        return "kanvel: " + std::string(number) + " " + rc.name + ": " + detail;
    }
    std::string s = "kanvel: " + std::string(number) + ": status reported by the terminal";
    if (!context.terminal.empty()) s += " " + context.terminal;
    const RecordView& r = facts.last_request;
    std::string asked = !r.command.empty() ? r.command : r.file;
    if (r.kind == RecordKind::Command && !asked.empty()) s += " in answer to " + asked;
    return s;
}

bool DecodeDirectory(const std::vector<unsigned char>& answer, long long& capacity,
                     std::vector<DirFile>& files) {
    if (answer.size() < kCommandRecordSize) return false;
    std::string_view data(reinterpret_cast<const char*>(answer.data()) + cmd::kData.offset,
                          cmd::kData.width);
    auto units = [&](size_t entry) {
        return ReadFieldNumber(data.substr(entry + kDirSizeOffset, kDirSizeWidth));
    };
    std::optional<long> cap = units(0);
    if (!cap) return false;
    capacity = static_cast<long long>(*cap) * kDirUnit;
    files.clear();
    for (size_t entry = kDirEntrySize; entry + kDirEntrySize <= data.size();
         entry += kDirEntrySize) {
        std::optional<long> n = units(entry);
        if (!n) break;
        std::string name(data.substr(entry, kTerminalFileWidth));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        files.push_back({name, static_cast<long long>(*n) * kDirUnit});
    }
    return true;
}

std::string Thousands(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (count > 0 && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return n < 0 ? "-" + out : out;
}

std::string InputFileReason(const std::string& path) {
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec) return path + ": " + ec.message();
    if (fs::is_directory(st)) return path + " is a directory";
    if (!fs::is_regular_file(st)) return path + " is not a regular file";
    auto size = fs::file_size(path, ec);
    if (!ec && size == 0) return path + " is empty (0 bytes)";
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": " + ErrorText(errno);
    return path + " could not be opened";
}

std::string OutputFileReason(const std::string& path) {
    std::error_code ec;
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) parent = ".";
    fs::file_status dir = fs::status(parent, ec);
    if (ec) return path + ": the directory " + parent.string() + ": " + ec.message();
    if (!fs::is_directory(dir)) return path + ": " + parent.string() + " is not a directory";
    if (fs::is_directory(fs::status(path, ec))) return path + " is a directory";
    // Opened again for the system's reason: an existing file without changing it, a
    // new one created exclusively and removed again.
    const bool existed = fs::exists(path, ec);
    std::FILE* f = std::fopen(path.c_str(), existed ? "r+b" : "wbx");
    if (f == nullptr) return path + ": " + ErrorText(errno);
    std::fclose(f);
    if (!existed) std::remove(path.c_str());
    return path + " could not be written";
}

std::string TerminalIniPath() {
    std::string path;
    if (!GetTerminalIniPath(path)) return "terminal.ini (TERMINI too long)";
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

// ---- JSON ------------------------------------------------------------------------

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

void JsonObject::Key(const std::string& key) {
    if (!body_.empty()) body_ += ",";
    body_ += JsonString(key) + ":";
}

JsonObject& JsonObject::Text(const std::string& key, const std::string& value) {
    Key(key);
    body_ += JsonString(value);
    return *this;
}

JsonObject& JsonObject::Number(const std::string& key, long long value) {
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::Bool(const std::string& key, bool value) {
    Key(key);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
    Key(key);
    body_ += json;
    return *this;
}

}  // namespace kanvel::cli
