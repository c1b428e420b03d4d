// Opening the host files the library writes, with the record that warns when one can
// only be overwritten in place.
#include <cstdio>

#include "files/host_file.h"
#include "log/log.h"

namespace kanvel {

bool OpenHostFile(const char* function, const char* path, platform::HostFile& file) {
    if (!platform::BeginHostFile(path, file)) return false;
    if (file.fallback) {
        if (!LogConfigured()) ConfigureLog();
        char message[512];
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
