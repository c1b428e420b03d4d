// The per-thread facts behind the explanation of a failed call.
#include "log/explain.h"

#include <cstdio>
#include <cstring>

#include "log/state.h"
#include "platform/platform.h"

namespace kanvel::explain {

Facts& Current() { return t_explain; }

void Begin() { t_explain.present = 0; }

void NoteTerminal(const char* terminal) {
    CopyText(t_explain.terminal, terminal != nullptr ? terminal : "");
}

void Ended(int call, int code) {
    Facts& f = t_explain;
    f.call = call;
    f.code = code;
    if (code == 0) f.present = 0;
}

void NotePeer(int socket) {
    uint32_t address = 0;
    uint16_t port = 0;
    if (!platform::PeerAddress(socket, &address, &port)) return;
    unsigned char b[4];
    std::memcpy(b, &address, sizeof b);  // network order: the first number first
    PeerFacts& peer = t_explain.peer;
    std::snprintf(peer.host, sizeof peer.host, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    peer.port = port;
    t_explain.present |= kPeer;
}

void CopyText(char* out, size_t size, const char* text) {
    if (out == nullptr || size == 0) return;
    size_t n = text != nullptr ? strnlen(text, size - 1) : 0;
    if (n > 0) std::memcpy(out, text, n);
    out[n] = 0;
}

}  // namespace kanvel::explain
