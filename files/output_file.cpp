// Writing host files that must appear complete or not at all, and reading numbers
// out of answer fields without ever looking past the field.
#include <cstring>

#include "api/frame.h"
#include "files/files.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

constexpr int kNewFilePermission = 0666;

bool IsWhiteSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<long> ReadFieldNumber(std::string_view field) {
    size_t i = 0;
    while (i < field.size() && IsWhiteSpace(field[i])) ++i;
    bool negative = false;
    if (i < field.size() && (field[i] == '+' || field[i] == '-')) {
        negative = field[i] == '-';
        ++i;
    }
    long value = 0;
    size_t digits = 0;
    while (i < field.size() && field[i] >= '0' && field[i] <= '9') {
        value = value * 10 + (field[i] - '0');
        ++i;
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return negative ? -value : value;
}

std::optional<unsigned> ReadHexField(std::string_view field) {
    size_t i = 0;
    while (i < field.size() && IsWhiteSpace(field[i])) ++i;
    unsigned value = 0;
    size_t digits = 0;
    for (; i < field.size() && HexDigit(field[i]) >= 0; ++i, ++digits)
        value = value * 16 + static_cast<unsigned>(HexDigit(field[i]));
    if (digits == 0) return std::nullopt;
    return value;
}

bool OpenOutput(const char* path, OutputFile& out) {
    out = OutputFile{};
    if (path == nullptr || *path == 0) return false;
    if (platform::IsSpecialFile(path)) {
        // A device cannot be renamed over (that would replace the device itself) and
        // cannot be truncated: it is written as it stands.
        out.in_place = true;
        out.fd = OpenWithRetry(path, platform::kWrite, platform::Share::DenyReadWrite,
                               kNewFilePermission);
        return out.fd >= 0;
    }
    out.fd = platform::CreateTempBeside(path, out.temp);
    return out.fd >= 0;
}

Commit CommitOutput(const char* path, OutputFile& out, bool durable) {
    if (out.in_place) {
        bool closed = platform::CloseFd(out.fd);
        out.fd = -1;
        return closed ? Commit::Done : Commit::NotWritten;
    }
    bool written = !durable || platform::FlushFd(out.fd);
    written = platform::CloseFd(out.fd) && written;
    out.fd = -1;
    Commit result = Commit::Done;
    if (!written) result = Commit::NotWritten;
    else if (!platform::RenameFile(out.temp.c_str(), path)) result = Commit::NotRenamed;
    if (result != Commit::Done) platform::RemoveFile(out.temp.c_str());
    out.temp.clear();
    return result;
}

void DiscardOutput(OutputFile& out) {
    CloseIfOpen(out.fd);
    out.fd = -1;
    if (!out.in_place && !out.temp.empty()) platform::RemoveFile(out.temp.c_str());
    out.temp.clear();
}

int WriteOutputFile(const char* path, const char* data, size_t length) {
    OutputFile out;
    if (!OpenOutput(path, out)) return ToInt(Rc::NodelayOrOutputCreateFailed);
    long written = platform::WriteFd(out.fd, data, length);
    if (written < 0 || static_cast<size_t>(written) != length) {
        DiscardOutput(out);
        return ToInt(Rc::OutputWriteShort);
    }
    // A file that cannot be closed and put in place was not fully written.
    if (CommitOutput(path, out, false) != Commit::Done) return ToInt(Rc::OutputWriteShort);
    return 0;
}

}  // namespace kanvel
