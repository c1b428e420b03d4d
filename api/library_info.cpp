// Library information and the release of its resources: KanvelVersion,
// KanvelQueryVersion, KanvelPurge.
#include <cstdio>
#include <cstring>

#include "core/connection_table.h"
#include "core/frame.h"
#include "kanvel.h"
#include "transport/tcpcom.h"

namespace kanvel {
namespace {

constexpr const char* kVersion = "2.02";
constexpr const char* kVersionDate = "May 22 2001";

// Appends `piece` cut to the room left (size - length - 1), so the buffer always
// ends in a zero byte.
void AppendCut(char* buffer, size_t size, const char* piece) {
    size_t length = std::strlen(buffer);
    if (length + 1 >= size) return;
    size_t room = size - length - 1;
    size_t count = std::strlen(piece);
    if (count > room) count = room;
    std::memcpy(buffer + length, piece, count);
    buffer[length + count] = '\0';
}

}  // namespace
}  // namespace kanvel

extern "C" {

int KanvelVersion(void) {
    int written = std::printf(" KANVEL - (V%s, %s)\n", kanvel::kVersion, kanvel::kVersionDate);
    std::fflush(stdout);
    return written;
}

char* KanvelQueryVersion(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return buffer;
    size_t n = static_cast<size_t>(size);
    std::memset(buffer, 0, n);
    for (const char* piece : {" KANVEL - (V", kanvel::kVersion, ", ", kanvel::kVersionDate, ")"})
        kanvel::AppendCut(buffer, n, piece);
    return buffer;
}

int KanvelPurge(void) {
    // From here on every call that needs the connection table ends with code 2; one
    // already under way runs to its end, or ends with 2 where it meets the lock closed.
    kanvel::MarkLibraryPurged();
    kanvel::TcpcomCleanup();
    bool closed = kanvel::CloseTableLock();
    kanvel::platform::CloseParkedNamedLocks();
    return closed ? 1 : 0;
}

}  // extern "C"
