// The one-shot Kanvel... calls: connect, run one AP... operation, disconnect, and
// return the first failing code as an integer.
#include <cstring>
#include <string_view>

#include "api/terminal.h"
#include "kanvel.h"
#include "log/decimal.h"
#include "log/explain.h"
#include "platform/platform.h"

namespace kanvel {
namespace {

// The 3-byte buffer each AP... call leaves its two digits in; the third byte stays
// zero so that the buffer reads as a decimal number.
struct RcBuffer {
    char bytes[3] = {0, 0, 0};

    void Clear() { std::memset(bytes, 0, sizeof bytes); }
    // Read as a decimal number, digits only, the way atoi reads "00" or "33".
    int Value() const {
        size_t at = 0;
        return static_cast<int>(ScanDigits(std::string_view(bytes, sizeof bytes), at).value_or(0));
    }
};

// A flag of the C interface as the one-character field the AP... operations read.
inline const char* FlagField(int flag) { return flag == 1 ? "1" : "0"; }

// Connect, run `operation` with the buffer, disconnect; the first failure wins, and
// so does its explanation: the disconnect after a failed operation leaves the
// operation's in place.
// A failed connect returns at once: there is no connection to close, and any
// connection the terminal already has stays untouched.
template <typename Operation>
int OneShot(const char* terminal, Operation&& operation) {
    RcBuffer rc;
    APALC00B(terminal, nullptr, rc.bytes);
    int code = rc.Value();
    if (code != 0) return code;

    rc.Clear();
    operation(rc.bytes);
    int operation_code = rc.Value();
    if (operation_code == 0) {
        rc.Clear();
        APDLC00B(terminal, nullptr, rc.bytes);
        return rc.Value();
    }
    const explain::Facts failure = explain::Current();
    rc.Clear();
    APDLC00B(terminal, nullptr, rc.bytes);
    explain::Current() = failure;
    return operation_code;
}

}  // namespace
}  // namespace kanvel

using kanvel::FlagField;
using kanvel::OneShot;

extern "C" {

int KanvelDownload(const char* terminal, const char* host_file, const char* terminal_file,
                   int replace) {
    return OneShot(terminal, [&](char* rc) {
        APDNLOAD(terminal, host_file, terminal_file, FlagField(replace), rc);
    });
}

int KanvelDownloadProgram(const char* terminal, const char* program) {
    return OneShot(terminal, [&](char* rc) { APDNP00B(terminal, program, nullptr, nullptr, rc); });
}

int KanvelUpload(const char* terminal, const char* host_file, const char* terminal_file, int del) {
    return OneShot(terminal, [&](char* rc) {
        APUPLOAD(terminal, host_file, terminal_file, FlagField(del), rc);
    });
}

int KanvelSetClock(const char* terminal, const char* time, const char* format) {
    return OneShot(terminal, [&](char* rc) { APSCL00B(terminal, time, format, rc); });
}

int KanvelQueryDirectory(const char* terminal, const char* output) {
    return OneShot(terminal, [&](char* rc) { APDIR00B(terminal, output, rc); });
}

int KanvelQueryFile(const char* terminal, const char* file, uint32_t* exists, uint32_t* size) {
    return OneShot(terminal, [&](char* rc) { APQRYFIL(terminal, file, exists, size, rc); });
}

int KanvelQueryTyp(const char* terminal, char* type) {
    return OneShot(terminal, [&](char* rc) { kanvel::APTYP01B(terminal, type, rc); });
}

int KanvelTerminalVersion(const char* terminal, char* buffer, int length) {
    return OneShot(terminal, [&](char* rc) { APDMTVER(terminal, buffer, length, rc); });
}

int KanvelFormat(const char* terminal, char* free_memory) {
    return OneShot(terminal, [&](char* rc) { APFMT00B(terminal, free_memory, rc); });
}

int KanvelCancelProgram(const char* terminal) {
    return OneShot(terminal, [&](char* rc) { APCNL00B(terminal, rc); });
}

int KanvelStartProgram(const char* terminal) {
    return OneShot(terminal, [&](char* rc) { APSTR00B(terminal, rc); });
}

int KanvelDelete(const char* terminal, const char* file) {
    return OneShot(terminal, [&](char* rc) { APDEL00B(terminal, file, rc); });
}

int KanvelRetrieveClock(const char* terminal, char* date_time, char* format, char* radio_status) {
    return OneShot(terminal,
                   [&](char* rc) { APRTVCLK(terminal, date_time, format, radio_status, rc); });
}

int KanvelSyncHost(const char* terminal, int max_diff) {
    return OneShot(terminal, [&](char* rc) { APSYNHST(terminal, max_diff, rc); });
}

int KanvelQueryReader(const char* terminal, const char* output) {
    return OneShot(terminal, [&](char* rc) { APRDRTYP(terminal, output, rc); });
}

int KanvelSystemDownload(const char* terminal, const char* os_file) {
    return OneShot(terminal, [&](char* rc) { APSYSDNL(terminal, os_file, rc); });
}

int KanvelSystemInit(const char* terminal) {
    return OneShot(terminal, [&](char* rc) { APSYSINI(terminal, rc); });
}

int KanvelGetMivraStatus(const char* terminal, char* status) {
    return OneShot(terminal, [&](char* rc) { APRST00B(terminal, status, rc); });
}

int KanvelDisplayPage(const char* terminal, const char* segment, const char* offset,
                      const char* output) {
    return OneShot(terminal, [&](char* rc) { APDSPPGE(terminal, segment, offset, output, rc); });
}

}  // extern "C"
