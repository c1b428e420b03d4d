// The call frame: field reading, terminal-name normalisation, admission, and the one
// return code and call record that end every AP... operation.
#include "core/frame.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/connection_table.h"
#include "diag/diag.h"
#include "tcpcom/tcpcom.h"

namespace kanvel {

namespace {

// Set at load; cleared once by the first admission attempt that opens "KANVEL2".
std::atomic<bool> g_first_call{true};
std::atomic<bool> g_purged{false};

bool EndsText(char c) { return c == ' ' || c == 0; }

// Whether the n bytes read can still go on into a dotted IPv4 address: digits and at
// most three dots, no number longer than three digits, and not already complete with
// a three-digit fourth number.
bool MayGoOnAsAddress(const char* text, size_t n) {
    int dots = 0;
    int digits = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] == '.') {
            ++dots;
            digits = 0;
        } else if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else {
            return false;
        }
        if (dots > 3 || digits > 3) return false;
    }
    return !(dots == 3 && digits == 3);
}

}  // namespace

std::string_view FieldText(const char* field, size_t width) {
    if (field == nullptr) return {};
    size_t n = 0;
    while (n < width && !EndsText(field[n])) ++n;
    return std::string_view(field, n);
}

std::string_view FieldUpToZero(const char* field, size_t width) {
    if (field == nullptr) return {};
    size_t n = 0;
    while (n < width && field[n] != 0) ++n;
    return std::string_view(field, n);
}

int NormalizeField(const char* field, char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return 0;
    std::memset(buffer, 0, size);
    std::string_view text = FieldText(field, size - 1);
    if (!text.empty()) std::memcpy(buffer, text.data(), text.size());
    return static_cast<int>(text.size());
}

int NormalizeBdeName(const char* field, char* name) {
    // Up to 15 bytes of the field, but never past the end of the name: a name ends
    // at its first blank or zero byte, and bytes beyond the tenth are read only while
    // what was read can still go on into a dotted address. A ten-character name in a
    // ten-byte field is thus never read past.
    char work[kTerminalNameSize] = {};
    size_t n = 0;
    if (field != nullptr) {
        while (n < kAddressNameWidth) {
            if (n >= kNameWidth && !MayGoOnAsAddress(work, n)) break;
            if (EndsText(field[n])) break;
            work[n] = field[n];
            ++n;
        }
    }
    DumpData(work, sizeof work, "*** NormalizeBdeName ***");
    bool address = platform::InetAddr(work).has_value();
    return NormalizeField(work, name, address ? kAddressNameWidth + 1 : kNameWidth + 1);
}

bool CompareNoCase(const char* a, const char* b, int count) {
    auto upper = [](unsigned char c) -> unsigned char {
        return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
    };
    for (int i = 0; i < count; ++i) {
        if (upper(static_cast<unsigned char>(a[i])) != upper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool LibraryPurged() { return g_purged.load(); }
void MarkLibraryPurged() { g_purged.store(true); }

void ResetFrameForTest() {
    g_first_call.store(true);
    g_purged.store(false);
}

void ReportLockFailure(const char* function, int code, const char* lock) {
    const platform::LockFailure& f = platform::LastLockFailure();
    char what[64];
    switch (f.op) {
    case platform::LockOp::Create:
        std::snprintf(what, sizeof what, "konnte nicht geoeffnet werden");
        break;
    case platform::LockOp::Acquire:
        if (f.timed_out)
            std::snprintf(what, sizeof what, "nicht innerhalb von %d ms erhalten", kLockTimeoutMs);
        else std::snprintf(what, sizeof what, "konnte nicht belegt werden");
        break;
    case platform::LockOp::Release:
        std::snprintf(what, sizeof what, "konnte nicht freigegeben werden");
        break;
    }
    // The path comes last: a long lock directory is cut there, not the lock's name.
    char message[512];
    if (f.path.empty()) std::snprintf(message, sizeof message, "Sperre %s %s", lock, what);
    else
        std::snprintf(message, sizeof message, "Sperre %s %s (Sperrdatei %s)", lock, what,
                      f.path.c_str());
    TcpcomWriteLog("kanvel", function, kLevelError, code, f.err, message,
                   f.err != 0 ? platform::ErrorText(f.err).c_str() : "");
}

namespace {

// The first-call initialisation, run under "KANVEL1" on every admission.
bool FirstCallInit(int* rc) {
    constexpr const char* kFunction = "RegisterApiFunction";
    // Each failure is reported before the lock is given back and its handle closed.
    platform::UniqueNamedLock lock(platform::CreateNamedLock("KANVEL1"));
    if (!lock) {
        *rc = ToInt(Rc::FirstCallLockFailed);
        ReportLockFailure(kFunction, *rc, "KANVEL1");
        return false;
    }
    platform::NamedLockGuard held(lock.get(), kLockTimeoutMs);
    if (!held.Acquired()) {
        *rc = ToInt(Rc::FirstCallLockFailed);
        ReportLockFailure(kFunction, *rc, "KANVEL1");
        return false;
    }
    if (g_first_call.load()) {
        if (!InitConnectionTable()) {
            // KanvelPurge came first: the table stays without its lock.
            if (TableLockClosed()) {
                *rc = ToInt(Rc::LibraryPurged);
                return false;
            }
            *rc = ToInt(Rc::InitLockCreateFailed);
            ReportLockFailure(kFunction, *rc, "KANVEL2");
            return false;
        }
        g_first_call.store(false);
    }
    if (!held.Release()) {
        ReportLockFailure(kFunction, ToInt(Rc::InternalError), "KANVEL1");
        *rc = ToInt(Rc::InternalError);
        return false;
    }
    return true;
}

}  // namespace

bool RegisterApiFunction(int index, const char* name, int* rc, int* socket) {
    // After KanvelPurge the table's lock is gone: say so rather than let every call
    // fail with a lock code that reads like a machine fault.
    if (g_purged.load()) {
        *rc = ToInt(Rc::LibraryPurged);
        return false;
    }
    if (!FirstCallInit(rc)) return false;
    if (index < 0 || index >= static_cast<int>(kApiFunctionNames.size())) {
        char message[96];
        std::snprintf(message, sizeof message,
                      "Interner Programmfehler: Unbekannte API-Funktion '%u'",
                      static_cast<unsigned>(index));
        TcpcomWriteLog("kanvel", "RegisterApiFunction", kLevelError, 1, 0, message, "");
        *rc = ToInt(Rc::InternalError);
        return false;
    }
    std::string_view fname = kApiFunctionNames[static_cast<size_t>(index)];
    DumpData(fname.data(), static_cast<int>(fname.size()), "*** RegisterApiFunction ***");

    int found_socket = -1, lookup_rc = 0;
    bool found = GetSocketHandle(name, &found_socket, &lookup_rc);
    // KanvelPurge closed the table's lock while this call was on its way.
    if (lookup_rc == ToInt(Rc::LibraryPurged)) {
        *rc = lookup_rc;
        return false;
    }
    // An empty name equals every free entry of the table; it is never a connection.
    bool empty_name = name == nullptr || name[0] == 0;
    if (index == ToInt(ApIndex::APALC00B)) {
        if (found || empty_name) {
            *rc = ToInt(Rc::TerminalStateMismatch);
            return false;
        }
        *rc = 0;
        return true;
    }
    if (!found || empty_name) {
        *rc = ToInt(Rc::TerminalStateMismatch);
        return false;
    }
    *socket = found_socket;
    *rc = 0;
    return true;
}

int SetCobolReturnCode(int index, int code, char* field, const char* text) {
    if (code < 0 || code > 99) {
        char message[96];
        std::snprintf(message, sizeof message,
                      "Programminterner Fehler: ungueltiger Returncode (%d)", code);
        TcpcomWriteLog("kanvel", "SetCobolReturnCode", kLevelError, 1, 0, message, "");
        code = 1;
    }
    if (field != nullptr) {
        field[0] = static_cast<char>('0' + code / 10);
        field[1] = static_cast<char>('0' + code % 10);
    }
    if (!LogConfigured()) ConfigureLog();
    const char* fname = (index >= 0 && index < static_cast<int>(kApiFunctionNames.size()))
                            ? kApiFunctionNames[static_cast<size_t>(index)].data()
                            : "?";
    char function[16] = {};
    std::memcpy(function, fname, strnlen(fname, 8));
    return TcpcomWriteLog("kanvel", function, kLevelCall, code, 0, text != nullptr ? text : "", "");
}

void ParamText::Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text_.data(), text_.size(), fmt, args);
    va_end(args);
}

void ParamText::Join(std::string_view first, std::string_view second) {
    size_t at = 0;
    for (std::string_view part : {first, second}) {
        size_t n = std::min(part.size(), text_.size() - 1 - at);
        std::memcpy(text_.data() + at, part.data(), n);
        at += n;
    }
    text_[at] = 0;
}

ApCall::ApCall(ApIndex index, const char* terminal_field, char* rc_field)
    : index_(index), rc_field_(rc_field) {
    NormalizeBdeName(terminal_field, name_.data());
    text_.Join("Terminal=", name_.data());
}

ApCall::~ApCall() {
    if (!finished_) Finish(Rc::InternalError);
    ReleaseConnection(&hold_);
}

bool ApCall::Admit() {
    int code = 0;
    if (!RegisterApiFunction(static_cast<int>(index_), name_.data(), &code, &socket_)) {
        Finish(code);
        return false;
    }
    // A connect has no connection to wait for yet.
    if (index_ == ApIndex::APALC00B || HoldConnection(name_.data(), socket_, &hold_)) return true;
    Finish(Rc::TerminalStateMismatch);
    return false;
}

int ApCall::Finish(int code) {
    if (finished_) return code_;
    finished_ = true;
    code_ = RecordedCode(code);
    SetCobolReturnCode(static_cast<int>(index_), code, rc_field_, text_.c_str());
    return code_;
}

}  // namespace kanvel
