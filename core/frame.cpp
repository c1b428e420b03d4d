// The call frame: admission, and the one return code and call record that end every
// AP... operation.
#include "core/frame.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/connection_table.h"
#include "core/state.h"
#include "log/explain.h"
#include "log/log.h"

namespace kanvel {

namespace {

CoreState::Frame& Frame() { return GetCoreState().frame; }

}  // namespace

bool LibraryPurged() { return Frame().purged.load(); }
void MarkLibraryPurged() { Frame().purged.store(true); }

namespace {

// The first-call initialisation, run under "KANVEL1" on every admission.
Rc FirstCallInit() {
    constexpr const char* kFunction = "RegisterApiFunction";
    // Each failure is reported before the lock is given back and its handle closed.
    platform::UniqueNamedLock lock(platform::CreateNamedLock("KANVEL1"));
    if (!lock) {
        ReportLockFailure(kFunction, Rc::FirstCallLockFailed, "KANVEL1");
        return Rc::FirstCallLockFailed;
    }
    platform::NamedLockGuard held(lock.get(), kLockTimeoutMs);
    if (!held.Acquired()) {
        ReportLockFailure(kFunction, Rc::FirstCallLockFailed, "KANVEL1");
        return Rc::FirstCallLockFailed;
    }
    if (Frame().first_call.load()) {
        if (!InitConnectionTable()) {
            // KanvelPurge came first: the table stays without its lock.
            if (TableLockClosed()) return Rc::LibraryPurged;
            ReportLockFailure(kFunction, Rc::InitLockCreateFailed, "KANVEL2");
            return Rc::InitLockCreateFailed;
        }
        Frame().first_call.store(false);
    }
    if (!held.Release()) {
        ReportLockFailure(kFunction, Rc::InternalError, "KANVEL1");
        return Rc::InternalError;
    }
    return Rc::Ok;
}

}  // namespace

bool RegisterApiFunction(int index, const char* name, int* rc, int* socket) {
    // After KanvelPurge the table's lock is gone: say so rather than let every call
    // fail with a lock code that reads like a machine fault.
    if (Frame().purged.load()) {
        *rc = ToInt(Rc::LibraryPurged);
        return false;
    }
    if (Rc init = FirstCallInit(); init != Rc::Ok) {
        *rc = ToInt(init);
        return false;
    }
    if (index < 0 || index >= static_cast<int>(kApiFunctionNames.size())) {
        char message[96];
        std::snprintf(message, sizeof message,
                      "Interner Programmfehler: Unbekannte API-Funktion '%u'",
                      static_cast<unsigned>(index));
        TcpcomWriteLog("kanvel", "RegisterApiFunction", kLevelError, ToInt(Rc::InternalError), 0,
                       message, "");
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
        TcpcomWriteLog("kanvel", "SetCobolReturnCode", kLevelError, ToInt(Rc::InternalError), 0,
                       message, "");
        code = ToInt(Rc::InternalError);
    }
    explain::Ended(index, code);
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
    explain::Begin();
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
    if (code_ != 0) explain::NoteTerminal(name_.data());
    SetCobolReturnCode(static_cast<int>(index_), code, rc_field_, text_.c_str());
    return code_;
}

}  // namespace kanvel
