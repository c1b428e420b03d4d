// The log report: the call records of the log file as a readable table.
//
// The log is read without any sharing lock, so the log's writers (which open it for
// exclusive use for each record) are never held out while a report runs. The log is
// read one line at a time, so a report of any log runs in fixed memory.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "api/kanvel.h"
#include "diag/diag.h"
#include "tcpcom/tcpcom.h"

namespace kanvel {
namespace {

constexpr const char* kHeader = "Terminal   Datum      Uhrzeit  Befehl     Status Parameter";
constexpr const char* kRowFormat = "%-10.10s %-10.10s %-8.8s %-10.10s   %.2u   %-*.*s\r\n";
constexpr size_t kLineSize = 2000;  // lines of up to 1999 characters
constexpr size_t kNameMax = 19;
constexpr size_t kParamMax = 200;
constexpr int kParamColumn = 81;
constexpr size_t kParamShown = 80;
constexpr size_t kFields = 7;

void ErrorRecord(const char* format, const std::string& path, int err) {
    char message[512];
    std::snprintf(message, sizeof message, format, path.c_str());
    TcpcomWriteLog("kanvel", "KanvelDisplayLog", kLevelError, 1, err, message,
                   std::strerror(err));
}

bool Empty(const char* text) { return text == nullptr || *text == '\0'; }

bool EqualNoCase(std::string_view a, const char* b) {
    size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

// strncmp over at most 14 characters, as the time filters compare.
int CompareStamp(const char* stamp, const char* limit) { return std::strncmp(stamp, limit, 14); }

// Reads one line into `line` (without its CR LF or LF). The rest of a line longer
// than the buffer is skipped, so no fragment of it is ever taken for a record.
// False at the end of the file or on a read error.
bool ReadLine(std::FILE* in, char (&line)[kLineSize]) {
    if (std::fgets(line, sizeof line, in) == nullptr) return false;
    size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') {
        line[--length] = '\0';
    } else if (!std::feof(in)) {
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
        }
    }
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    return true;
}

// Splits at ';' in place; a run of several ';' counts as one separator, as does one
// at the start. Returns the number of fields found (at most `max`).
size_t SplitFields(char* line, char** fields, size_t max) {
    size_t count = 0;
    char* p = line;
    while (count < max) {
        while (*p == ';') ++p;
        if (*p == '\0') break;
        fields[count++] = p;
        while (*p != '\0' && *p != ';') ++p;
        if (*p == '\0') break;
        *p++ = '\0';
    }
    return count;
}

// Characters [pos, pos+n) of a text, empty where the text is shorter.
std::string_view Part(std::string_view text, size_t pos, size_t n) {
    if (pos >= text.size()) return {};
    return text.substr(pos, n);
}

struct Filters {
    const char* terminal;
    const char* from;
    const char* to;
    const char* function;
    const char* outcome;
};

// Formats one qualifying record, or returns false when the line does not qualify.
bool FormatRow(char* line, const Filters& filters, char* row, size_t row_size) {
    char* fields[kFields];
    if (SplitFields(line, fields, kFields) < kFields) return false;
    const char* stamp = fields[0];
    const char* function = fields[2];
    int level = std::atoi(fields[3]);
    int code = std::atoi(fields[4]);
    std::string_view message = fields[6];
    if (level != kLevelCall) return false;

    constexpr std::string_view kPrefix = "TERMINAL=";
    if (message.size() < kPrefix.size() || !EqualNoCase(message.substr(0, kPrefix.size()), "TERMINAL="))
        return false;
    std::string_view rest = message.substr(kPrefix.size());
    size_t name_end = rest.find_first_of(" ;");
    if (name_end == std::string_view::npos) name_end = rest.size();
    if (name_end == 0) return false;
    char name[kNameMax + 1];
    size_t name_length = name_end < kNameMax ? name_end : kNameMax;
    std::memcpy(name, rest.data(), name_length);
    name[name_length] = '\0';
    std::string_view params;
    if (name_end < rest.size()) params = rest.substr(name_end + 1);
    params = params.substr(0, params.find(';'));
    if (params.size() > kParamMax) params = params.substr(0, kParamMax);
    if (params.size() > kParamShown) params = params.substr(0, kParamShown);

    if (!Empty(filters.terminal) && !EqualNoCase(name, filters.terminal)) return false;
    if (!Empty(filters.function) && !EqualNoCase(function, filters.function)) return false;
    if (!Empty(filters.from) && CompareStamp(stamp, filters.from) < 0) return false;
    if (!Empty(filters.to) && CompareStamp(stamp, filters.to) > 0) return false;
    if (filters.outcome != nullptr) {
        if (std::strcmp(filters.outcome, "*OK") == 0 && code != 0) return false;
        if (std::strcmp(filters.outcome, "*ERR") == 0 && code == 0) return false;
    }

    // A timestamp shorter than 14 characters ("?" when the time could not be
    // formatted) leaves the missing positions empty.
    std::string_view ts = stamp;
    char date[16], time[16];
    auto day = Part(ts, 6, 2), month = Part(ts, 4, 2), year = Part(ts, 0, 4);
    std::snprintf(date, sizeof date, "%.*s.%.*s.%.*s", static_cast<int>(day.size()), day.data(),
                  static_cast<int>(month.size()), month.data(), static_cast<int>(year.size()),
                  year.data());
    auto hh = Part(ts, 8, 2), mm = Part(ts, 10, 2), ss = Part(ts, 12, 2);
    std::snprintf(time, sizeof time, "%.*s:%.*s:%.*s", static_cast<int>(hh.size()), hh.data(),
                  static_cast<int>(mm.size()), mm.data(), static_cast<int>(ss.size()), ss.data());
    std::string param_text(params);
    std::snprintf(row, row_size, kRowFormat, name, date, time, function,
                  static_cast<unsigned>(code), kParamColumn, kParamColumn, param_text.c_str());
    return true;
}

// True when `output` names the file `log` (same device and inode when both exist,
// else the same canonical path), so that the report never empties its own log.
bool SameFile(const std::string& log, const std::string& output) {
    namespace fs = std::filesystem;
    std::error_code ec;
    bool same = fs::equivalent(log, output, ec);
    if (!ec) return same;
    ec.clear();
    fs::path a = fs::weakly_canonical(log, ec);
    if (ec) return false;
    fs::path b = fs::weakly_canonical(output, ec);
    if (ec) return false;
    return a == b;
}

}  // namespace
}  // namespace kanvel

extern "C" int KanvelDisplayLog(const char* terminal, const char* output, const char* from,
                                const char* to, const char* function, int, int,
                                const char* outcome) {
    using namespace kanvel;
    if (!LogConfigured()) ConfigureLog();
    const std::string log_path = ConfiguredLogPath();
    const std::string out_path = output != nullptr ? output : "";

    // A plain read: no sharing lock, so writers go on logging while the report runs.
    std::FILE* in = log_path.empty() ? nullptr : std::fopen(log_path.c_str(), "rb");
    int err = log_path.empty() ? ENOENT : errno;
    if (in != nullptr) {
        // A path that opens but cannot be read (a directory) counts as not opened, so
        // the output file is left as it was.
        int c = std::fgetc(in);
        if (std::ferror(in)) {
            err = errno;
            std::fclose(in);
            in = nullptr;
        } else if (c != EOF) {
            std::ungetc(c, in);
        }
    }
    if (in == nullptr) {
        ErrorRecord("Fehler beim Oeffnen von %s", log_path, err);
        return 1;
    }
    if (!out_path.empty() && SameFile(log_path, out_path)) {
        std::fclose(in);
        ErrorRecord("Fehler beim Oeffnen von %s (Ausgabedatei ist die Logdatei)", out_path, EINVAL);
        return 1;
    }
    std::FILE* out = out_path.empty() ? nullptr : std::fopen(out_path.c_str(), "w+b");
    if (out == nullptr) {
        int err = out_path.empty() ? ENOENT : errno;
        std::fclose(in);
        ErrorRecord("Fehler beim Oeffnen von %s", out_path, err);
        return 1;
    }

    int result = 0;
    if (std::fprintf(out, "%s\r\n", kHeader) < 0 || std::fflush(out) != 0) {
        int err = errno;
        std::fclose(in);
        std::fclose(out);
        ErrorRecord("Fehler beim Schreiben in %s", out_path, err);
        return -1;
    }

    const Filters filters{terminal, from, to, function, outcome};
    char line[kLineSize];
    char row[256];
    while (ReadLine(in, line)) {
        if (!FormatRow(line, filters, row, sizeof row)) continue;
        if (std::fputs(row, out) < 0) {
            ErrorRecord("Fehler beim Schreiben in %s", out_path, errno);
            result = 1;
            break;
        }
    }
    if (result == 0 && std::ferror(in)) {
        ErrorRecord("Fehler beim Lesen aus %s", log_path, errno);
        result = 1;
    }
    std::fclose(in);
    // Buffered rows reach the file only here; a failure to write them is a failed row.
    if (std::fclose(out) != 0 && result == 0) {
        ErrorRecord("Fehler beim Schreiben in %s", out_path, errno);
        result = 1;
    }
    return result;
}
