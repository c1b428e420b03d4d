// The plain side of the benchmarks: a loopback connection and the round trip of
// prefix, command record and answer, written directly on the socket.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "protocol/records.h"

namespace kanvel::bench {

inline bool ReadFull(int fd, char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = recv(fd, buf + got, len - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

inline bool WriteFull(int fd, const char* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Prefix, record, answer: one round trip as the library makes it.
inline bool PlainRoundTrip(int fd, const CommandRecord& request, CommandRecord& answer) {
    return WriteFull(fd, kScreenClear, sizeof kScreenClear) &&
           WriteFull(fd, request.data(), request.size()) &&
           ReadFull(fd, answer.data(), answer.size());
}

// A TCP connection without Nagle delay to `port` on 127.0.0.1; -1 when it fails.
inline int PlainConnection(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace kanvel::bench
