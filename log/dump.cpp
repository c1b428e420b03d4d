// Hex dumps into the log, 16 bytes a line, and the transport trace switch.
#include <atomic>
#include <cstdio>

#include "log/log.h"
#include "log/state.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

// The default POSIX locale's printable range.
bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

}  // namespace

void TcpcomDumpHex(const char* source, const void* data, int length, const char* marker) {
    if (length <= 0 || data == nullptr) return;
    if (CurrentLogLevel() < kLevelDump) return;  // every line would be filtered out
    const auto* bytes = static_cast<const unsigned char*>(data);
    int remaining = length;
    for (int offset = 0; remaining > 0; offset += 16, bytes += 16) {
        char line[96];
        int pos = std::snprintf(line, sizeof line, "%07d>   ", offset);
        int present = remaining < 16 ? remaining : 16;
        for (int i = 0; i < 16; ++i) {
            if (i == 8) line[pos++] = ' ';
            size_t room = sizeof line - static_cast<size_t>(pos);
            if (i < present) pos += std::snprintf(line + pos, room, "%02X ", bytes[i]);
            else pos += std::snprintf(line + pos, room, "   ");
        }
        remaining -= 16;
        line[pos++] = ' ';
        line[pos++] = '|';
        for (int i = 0; i < present; ++i)
            line[pos++] = Printable(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        line[pos++] = '|';
        line[pos] = 0;
        TcpcomWriteLog(source, marker, kLevelDump, 0, 0, line, "");
    }
}

void TcpcomSetTrace() {
    int level = CurrentLogLevel();
    if (level != -1 || platform::GetEnv("DEBUG_TCPCOM") == nullptr) {
        GetLogState().trace.store(level != -1 && level >= kLevelDump);
        return;
    }
    // The log is off but a transport trace is asked for: the transport opens its own.
    if (TcpcomInitLog("tcpcom.dbg", 9999, kLogSizeDefaultKb) != 0) GetLogState().trace.store(true);
}

bool TcpcomTraceOn() { return GetLogState().trace.load(); }

}  // namespace kanvel
