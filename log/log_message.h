// The messages of the log writer, printed on standard output when the log file
// cannot be used. A program that shows them itself (the kanvel command, which
// shows each kind once) sets a hook; without one they are printed as they are.
#pragma once

namespace kanvel {

enum class LogMessage {
    OpenFailed,      // "... konnte nicht exclusiv geoeffnet werden ..."
    RenameFailed,    // the full log could not be renamed to its backup
    WriteFailed,     // fewer characters written than the record holds
    TruncateFailed,  // the part of a record could not be taken back
};

// Called with the message exactly as it would be printed, in place of the print. It
// runs while the log is held: it must not write to the log. nullptr switches it off.
using LogMessageHook = void (*)(LogMessage kind, const char* text, void* context);
void SetLogMessageHook(LogMessageHook hook, void* context);

// Prints a message of the writer (printf format) on standard output, or hands it
// to the hook.
void PrintLogMessage(LogMessage kind, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace kanvel
