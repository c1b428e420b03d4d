// Writing host files that must appear complete or not at all, and reading numbers
// out of answer fields without ever looking past the field.
#include <cstring>

#include "core/codes.h"
#include "files/files.h"
#include "files/host_file.h"
#include "log/decimal.h"
#include "log/log.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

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
    // A size or a capacity has no sign: "-001" is no number, like a blank field,
    // rather than a negative count of 256-byte units.
    size_t at = 0;
    while (at < field.size() && IsWhiteSpace(field[at])) ++at;
    return ScanDigits(field, at);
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

int WriteOutputFile(const char* path, const char* data, size_t length) {
    using explain::FileFault;
    using explain::FileUse;
    platform::HostFile out;
    if (!OpenHostFile("WriteOutputFile", path, out)) return ToInt(Rc::NodelayOrOutputCreateFailed);
    if (!platform::DropOldContent(out)) {
        NoteHostFile(path, FileUse::Write, FileFault::Error, platform::LastErrno());
        return ToInt(Rc::OutputWriteShort);
    }
    long written = platform::WriteFd(out.fd, data, length);
    if (written < 0 || static_cast<size_t>(written) != length) {
        NoteHostFile(path, FileUse::Write, FileFault::Short, platform::LastErrno(),
                     written < 0 ? 0 : written, static_cast<long>(length));
        return ToInt(Rc::OutputWriteShort);
    }
    // A file that cannot be closed and put in place was not fully written.
    if (platform::CommitHostFile(out, false) != platform::HostFileCommit::Done) {
        NoteHostFile(path, FileUse::Place, FileFault::Error, platform::LastErrno());
        return ToInt(Rc::OutputWriteShort);
    }
    return 0;
}

}  // namespace kanvel
