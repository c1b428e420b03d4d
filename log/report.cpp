// The log report: the call records of the log file as a readable table.
//
// The log is read without any sharing lock, so the log's writers (which open it for
// exclusive use for each record) are never held out while a report runs. The log is
// read one line at a time, so a report of any log runs in fixed memory.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/decimal.h"
#include "log/log.h"
#include "log/report.h"
#include "platform/platform.h"

namespace kanvel {
namespace {

constexpr const char* kHeader = "Terminal   Datum      Uhrzeit  Befehl     Status Parameter";
constexpr const char* kRowFormat = "%-10.10s %-10.10s %-8.8s %-10.10s   %.2u   %-*.*s\r\n";
constexpr size_t kLineSize = LogLineReader::kLineSize;
constexpr size_t kNameMax = 19;
constexpr size_t kParamMax = 200;
constexpr int kParamColumn = 81;
constexpr size_t kParamShown = 80;
constexpr size_t kFields = 7;

}  // namespace

void ErrorRecord(const char* format, const std::string& path, int err) {
    char message[512];
    std::snprintf(message, sizeof message, format, path.c_str());
    TcpcomWriteLog("kanvel", "KanvelDisplayLog", kLevelError, 1, err, message, std::strerror(err));
}

namespace {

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

// The report's rows, collected and written in large pieces.
class RowWriter {
public:
    explicit RowWriter(int fd) : fd_(fd) {}
    bool Put(const char* text) {
        size_t n = std::strlen(text);
        if (used_ + n > sizeof buffer_ && !Flush()) return false;
        if (n > sizeof buffer_) return Write(text, n);
        std::memcpy(buffer_ + used_, text, n);
        used_ += n;
        return true;
    }
    bool Flush() {
        bool ok = Write(buffer_, used_);
        used_ = 0;
        return ok;
    }

private:
    bool Write(const char* data, size_t n) {
        if (n == 0) return true;
        long written = platform::WriteFd(fd_, data, n);
        if (written == static_cast<long>(n)) return true;
        if (written >= 0) platform::SetErrno(ENOSPC);
        return false;
    }

    int fd_;
    char buffer_[65536];
    size_t used_ = 0;
};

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
    // Empty, but never without a pointer: "%.*s" is handed a string even for 0 bytes.
    if (pos >= text.size()) return "";
    return text.substr(pos, n);
}

}  // namespace

bool LogLineReader::ReadLine(char (&line)[kLineSize], bool* cut) {
    size_t length = 0;
    bool any = false;
    bool over = false;          // a character found no room
    bool only_line_end = true;  // and it was only the CR of the line end
    int c;
    while ((c = Next()) >= 0) {
        any = true;
        if (c == '\n') break;
        if (length + 1 < kLineSize) {
            line[length++] = static_cast<char>(c);
        } else {
            if (over || c != '\r') only_line_end = false;
            over = true;
        }
    }
    line[length] = '\0';
    if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
    if (cut != nullptr) *cut = over && !only_line_end;
    return any;
}

int LogLineReader::Next() {
    if (pos_ == len_) {
        if (failed_) return -1;
        long n = platform::ReadFd(fd_, buffer_, sizeof buffer_);
        if (n <= 0) {
            if (n < 0) {
                failed_ = true;
                error_ = platform::LastErrno();
            }
            return -1;
        }
        pos_ = 0;
        len_ = static_cast<size_t>(n);
    }
    return static_cast<unsigned char>(buffer_[pos_++]);
}

bool ParseCallRecord(char* line, const ReportFilters& filters, CallRecordView& record) {
    char* fields[kFields];
    if (SplitFields(line, fields, kFields) < kFields) return false;
    const char* stamp = fields[0];
    const char* function = fields[2];
    // Held within int: a field beyond it never wraps round to a call record's level.
    int level = static_cast<int>(ReadDecimal(fields[3]));
    int code = static_cast<int>(ReadDecimal(fields[4]));
    std::string_view message = fields[6];
    if (level != kLevelCall) return false;

    constexpr std::string_view kPrefix = "TERMINAL=";
    if (message.size() < kPrefix.size() ||
        !EqualNoCase(message.substr(0, kPrefix.size()), "TERMINAL="))
        return false;
    std::string_view rest = message.substr(kPrefix.size());
    size_t name_end = rest.find_first_of(" ;");
    if (name_end == std::string_view::npos) name_end = rest.size();
    if (name_end == 0) return false;
    std::string_view name = rest.substr(0, name_end < kNameMax ? name_end : kNameMax);
    std::string_view params;
    if (name_end < rest.size()) params = rest.substr(name_end + 1);
    params = params.substr(0, params.find(';'));
    if (params.size() > kParamMax) params = params.substr(0, kParamMax);

    if (!Empty(filters.terminal) && !EqualNoCase(name, filters.terminal)) return false;
    if (!Empty(filters.function) && !EqualNoCase(function, filters.function)) return false;
    if (!Empty(filters.from) && CompareStamp(stamp, filters.from) < 0) return false;
    if (!Empty(filters.to) && CompareStamp(stamp, filters.to) > 0) return false;
    if (filters.outcome != nullptr) {
        if (std::strcmp(filters.outcome, "*OK") == 0 && code != 0) return false;
        if (std::strcmp(filters.outcome, "*ERR") == 0 && code == 0) return false;
    }
    record = {stamp, function, code, name, params};
    return true;
}

bool FormatReportRow(char* line, const ReportFilters& filters, char* row, size_t row_size) {
    CallRecordView record;
    if (!ParseCallRecord(line, filters, record)) return false;
    char name[kNameMax + 1];
    std::memcpy(name, record.terminal.data(), record.terminal.size());
    name[record.terminal.size()] = '\0';
    const char* stamp = record.stamp;
    const char* function = record.function;
    const int code = record.code;
    std::string_view params = record.params;
    if (params.size() > kParamShown) params = params.substr(0, kParamShown);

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
    if (filters.printable) {
        // One byte for one byte, so the columns stay; the line end stays too.
        size_t end = std::strlen(row);
        while (end > 0 && (row[end - 1] == '\r' || row[end - 1] == '\n')) --end;
        for (size_t i = 0; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(row[i]);
            if (c < 0x20 || c >= 0x7F) row[i] = '.';
        }
    }
    return true;
}

int OpenLogForReport(std::string& log_path) {
    if (!LogConfigured()) ConfigureLog();
    log_path = ConfiguredLogPath();
    // A plain read: no sharing lock, so writers go on logging while the report runs.
    int fd = log_path.empty() ? -1
                              : platform::SharedOpen(log_path.c_str(), platform::kRead,
                                                     platform::Share::DenyNone, 0);
    if (fd < 0)
        ErrorRecord("Fehler beim Oeffnen von %s", log_path,
                    log_path.empty() ? ENOENT : platform::LastErrno());
    return fd;
}

int WriteLogReport(int log_fd, const std::string& log_path, const ReportFilters& filters,
                   int out_fd, const std::string& out_name) {
    auto reader = std::make_unique<LogLineReader>(log_fd);
    auto writer = std::make_unique<RowWriter>(out_fd);
    char header[128];
    std::snprintf(header, sizeof header, "%s\r\n", kHeader);
    if (!writer->Put(header) || !writer->Flush()) {
        ErrorRecord("Fehler beim Schreiben in %s", out_name, platform::LastErrno());
        return -1;
    }
    char line[kLineSize];
    char row[256];
    int result = 0;
    while (reader->ReadLine(line)) {
        if (!FormatReportRow(line, filters, row, sizeof row)) continue;
        if (!writer->Put(row)) {
            ErrorRecord("Fehler beim Schreiben in %s", out_name, platform::LastErrno());
            return 1;
        }
    }
    if (reader->Failed()) {
        ErrorRecord("Fehler beim Lesen aus %s", log_path, reader->Error());
        result = 1;
    }
    if (!writer->Flush() && result == 0) {
        ErrorRecord("Fehler beim Schreiben in %s", out_name, platform::LastErrno());
        result = 1;
    }
    return result;
}

std::optional<int> InitialisationLevel(std::string_view line) {
    // timestamp;source;function;...: the function field names the writer's routine.
    const size_t source = line.find(';');
    const size_t function = source == std::string_view::npos ? source : line.find(';', source + 1);
    const size_t level =
        function == std::string_view::npos ? function : line.find(';', function + 1);
    if (level == std::string_view::npos ||
        line.substr(function + 1, level - function - 1) != "TcpcomInitLog")
        return std::nullopt;
    // The last one: the path before it may hold any text.
    constexpr std::string_view kLevel = "(LogLevel: ";
    size_t at = line.rfind(kLevel);
    if (at == std::string_view::npos || at < level) return std::nullopt;
    at += kLevel.size();
    const std::optional<long> value = ScanNumber(line, at);
    if (!value) return std::nullopt;
    return static_cast<int>(*value);
}

}  // namespace kanvel
