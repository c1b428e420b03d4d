// The frame every AP... operation runs in: the caller's terminal name, admission by
// connection state, one return code and one call record at the end.
#pragma once
#include <array>
#include <cstdarg>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/codes.h"
#include "core/connection_table.h"
#include "core/fields.h"
#include "core/locks.h"
#include "platform/platform.h"

namespace kanvel {

// Admission. On refusal `rc` holds the code to report. For an admitted call other
// than APALC00B, `socket` receives the terminal's socket.
bool RegisterApiFunction(int index, const char* name, int* rc, int* socket);
// Writes the two digits into the caller's field, then the call record.
int SetCobolReturnCode(int index, int code, char* field, const char* text);

// True once KanvelPurge has released the library in this process.
bool LibraryPurged();
void MarkLibraryPurged();

// Parameter text of a call record; built on the caller's stack.
class ParamText {
public:
    void Format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // `first` and then `second`, cut as Format("%s%s") would cut them; without the
    // formatting, for the text every call starts with.
    void Join(std::string_view first, std::string_view second);
    const char* c_str() const { return text_.data(); }

private:
    std::array<char, 512> text_{};
};

// One AP... call: normalises the terminal name, admits, and records exactly once.
// If an operation returns without `Finish`, the destructor records code 1 so that no
// path leaves the caller's field unset. An admitted call holds its connection until
// the call object goes, so that calls on one connection run one after another.
class ApCall {
public:
    ApCall(ApIndex index, const char* terminal_field, char* rc_field);
    ~ApCall();
    ApCall(const ApCall&) = delete;
    ApCall& operator=(const ApCall&) = delete;

    const char* Name() const { return name_.data(); }
    // The call record's text: "Terminal=<name>" until the operation gives another.
    ParamText& Text() { return text_; }
    // RegisterApiFunction, then waits for the connection; on refusal the call is
    // finished with its code (33 when the connection went while waiting).
    bool Admit();
    int Socket() const { return socket_; }
    // SetCobolReturnCode with the parameter text; returns the code as recorded.
    int Finish(int code);
    int Finish(Rc code) { return Finish(ToInt(code)); }
    int Code() const { return code_; }

private:
    ApIndex index_;
    char* rc_field_;
    std::array<char, kTerminalNameSize> name_{};
    ParamText text_;
    int socket_ = -1;
    ConnectionHold hold_;
    bool finished_ = false;
    int code_ = 1;
};

// The code SetCobolReturnCode records for `code` (1 for anything outside 0..99).
constexpr int RecordedCode(int code) {
    return (code < 0 || code > 99) ? ToInt(Rc::InternalError) : code;
}

}  // namespace kanvel
