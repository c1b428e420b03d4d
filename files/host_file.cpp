// Opening the host files the library writes, with the record that warns when one can
// only be overwritten in place.
#include <cstdio>

#include "files/host_file.h"
#include "log/log.h"

namespace kanvel {

// Each call overwrites the facts of the one before, so the explanation shows the last fault noted.
// A null path is kept as an empty text.
void NoteHostFile(const char* path, explain::FileUse use, explain::FileFault fault, int err,
                  long done, long wanted) {
    explain::HostFileFacts& f = explain::Current().host_file;
    explain::CopyText(f.path, path != nullptr ? path : "");
    f.use = use;
    f.fault = fault;
    f.err = err;
    f.done = done;
    f.wanted = wanted;
    explain::Mark(explain::kHostFile);
}

bool OpenHostFile(const char* function, const char* path, platform::HostFile& file) {
    if (!platform::BeginHostFile(path, file)) {
        NoteHostFile(path, explain::FileUse::Create, explain::FileFault::Error,
                     platform::LastErrno());
        return false;
    }
    // The fallback is no failure: the record is written and the caller still gets true with a
    // usable file.
    if (file.fallback) {
        // The log may not be set up yet at this point, and the warning should not depend on that.
        if (!LogConfigured()) ConfigureLog();
        char message[512];
        // A very long path is cut to fit the buffer, which can cost the end of the message.
        std::snprintf(message, sizeof message,
                      "Datei %s wird direkt ueberschrieben (keine neue Datei daneben moeglich): "
                      "bei einem Fehler ist der alte Inhalt verloren",
                      file.target.c_str());
        TcpcomWriteLog("kanvel", function, kLevelError, 0, file.fallback_err, message,
                       platform::ErrorText(file.fallback_err).c_str());
    }
    return true;
}

}  // namespace kanvel
