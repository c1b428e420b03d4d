// Sockets on Windows: Windows Sockets 1.1, started and released by the transport's
// own start-up and release (so that a failure there is its codes 3 and 4). A socket
// travels as an int, as the connection table stores it: handles are small numbers,
// and INVALID_SOCKET becomes -1. Connects are non-blocking underneath, so that an
// attempt never outlasts its wait; errors are the Winsock numbers the log shows.
#include <ws2tcpip.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/state.h"
#include "platform/windows/win.h"

namespace kanvel::platform {

namespace {

SOCKET AsSocket(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

timeval ToTimeval(int ms) {
    if (ms < 0) ms = 0;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

// Winsock keeps its errors apart from errno; a failed socket call sets errno too, so
// that callers which keep "the error of the failing step" across a close (and read
// it with LastErrno) see it on Windows as on Linux.
int Failed(int result = -1) {
    int e = ::WSAGetLastError();
    t_platform.socket_error = e;
    switch (e) {
    case WSAECONNREFUSED: errno = ECONNREFUSED; break;
    case WSAETIMEDOUT: errno = ETIMEDOUT; break;
    case WSAECONNRESET: errno = ECONNRESET; break;
    case WSAECONNABORTED: errno = ECONNABORTED; break;
    case WSAENETUNREACH: errno = ENETUNREACH; break;
    case WSAEHOSTUNREACH: errno = EHOSTUNREACH; break;
    case WSAEADDRNOTAVAIL: errno = EADDRNOTAVAIL; break;
    case WSAENOTSOCK: errno = ENOTSOCK; break;
    case WSAEMFILE: errno = EMFILE; break;
    case WSAENOBUFS: errno = ENOBUFS; break;
    case WSAENOTCONN: errno = ENOTCONN; break;
    case WSAESHUTDOWN: errno = EPIPE; break;
    case WSAEINTR: errno = EINTR; break;
    default: errno = EIO; break;
    }
    return result;
}

bool SetBlocking(SOCKET s, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    return ::ioctlsocket(s, FIONBIO, &nonblocking) == 0;
}

}  // namespace

bool StartSocketsLayer() {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
    if (LOBYTE(data.wVersion) != 1 || HIBYTE(data.wVersion) != 1) {
        ::WSACleanup();
        ::WSASetLastError(WSAVERNOTSUPPORTED);
        return false;
    }
    return true;
}

bool StopSocketsLayer() { return ::WSACleanup() == 0; }

int CreateTcpSocket() {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return Failed();
    // Never inherited by programs the caller starts.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(s);
}

bool CloseSocket(int fd) {
    if (fd < 0) {
        ::WSASetLastError(WSAENOTSOCK);
        return Failed(false);
    }
    // A successful close keeps the error of the step that failed before it.
    int before = ::WSAGetLastError();
    if (::closesocket(AsSocket(fd)) != 0) return Failed(false);
    ::WSASetLastError(before);
    return true;
}

bool PeerAddress(int fd, uint32_t* addr_network_order, uint16_t* port) {
    const int before = ::WSAGetLastError();
    sockaddr_in peer{};
    int len = sizeof peer;
    const bool ok = ::getpeername(AsSocket(fd), reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                    peer.sin_family == AF_INET;
    ::WSASetLastError(before);
    if (!ok) return false;
    *addr_network_order = peer.sin_addr.s_addr;
    *port = ntohs(peer.sin_port);
    return true;
}

bool SetNoDelay(int fd, int value) {
    if (::setsockopt(AsSocket(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                     sizeof value) == 0)
        return true;
    return Failed(false);
}

bool ConnectOnce(int fd, uint32_t addr_network_order, uint16_t port, int wait_ms) {
    SOCKET s = AsSocket(fd);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = addr_network_order;

    if (!SetBlocking(s, false)) return false;
    int r = ::connect(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    bool connected = (r == 0);
    int err = connected ? 0 : ::WSAGetLastError();
    if (!connected && err == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv = ToTimeval(wait_ms);
        // A refused connection shows in the error set, a made one in the write set.
        int n = ::select(0, nullptr, &writable, &failed, &tv);
        if (n > 0) {
            int so_error = 0;
            int len = sizeof so_error;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) !=
                0)
                so_error = ::WSAGetLastError();
            connected = FD_ISSET(s, &writable) && so_error == 0;
            err = connected ? 0 : (so_error != 0 ? so_error : WSAECONNREFUSED);
        } else {
            err = (n == 0) ? WSAETIMEDOUT : ::WSAGetLastError();
        }
    }
    // The connection is used with blocking calls from here on.
    if (!SetBlocking(s, true) && connected) {
        err = ::WSAGetLastError();
        connected = false;
    }
    if (!connected) {
        ::WSASetLastError(err);
        Failed();
    }
    return connected;
}

int WaitReadable(int fd, int timeout_ms) {
    if (fd < 0) {
        ::WSASetLastError(WSAENOTSOCK);
        return Failed();
    }
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(AsSocket(fd), &readable);
    timeval tv = ToTimeval(timeout_ms);
    int r = ::select(0, &readable, nullptr, nullptr, &tv);
    if (r == SOCKET_ERROR) return Failed();
    // A closed or reset connection counts as readable: the receive reports it.
    return r == 0 ? 0 : 1;
}

long Recv(int fd, void* buf, size_t len) {
    int want = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    int n = ::recv(AsSocket(fd), static_cast<char*>(buf), want, 0);
    return n == SOCKET_ERROR ? Failed() : static_cast<long>(n);
}

// The wait for the socket to become readable, and then the receive.
long ReceiveWithin(int fd, void* buf, size_t len, int timeout_ms, bool* timed_out) {
    *timed_out = false;
    int r = WaitReadable(fd, timeout_ms);
    if (r == 0) {
        *timed_out = true;
        return -1;
    }
    return Recv(fd, buf, len);
}

long Send(int fd, const void* buf, size_t len) {
    int want = len > 0x7fffffff ? 0x7fffffff : static_cast<int>(len);
    int n = ::send(AsSocket(fd), static_cast<const char*>(buf), want, 0);
    return n == SOCKET_ERROR ? Failed() : static_cast<long>(n);
}

// Two sends: Windows Sockets 1.1 has no call that gathers.
long SendTwo(int fd, const void* first, size_t first_len, const void* second, size_t second_len) {
    long n = Send(fd, first, first_len);
    if (n < 0 || static_cast<size_t>(n) < first_len) return n;
    long m = Send(fd, second, second_len);
    return m < 0 ? (n > 0 ? n : m) : n + m;
}

long DiscardPending(int fd, bool* open) {
    // The waiting count alone cannot tell a closed connection from an open one.
    if (open != nullptr) *open = false;
    char sink[4096];
    long total = 0;
    SOCKET s = AsSocket(fd);
    // Only what has already arrived: the socket stays blocking, so ask first.
    // Bounded, so that a peer that never stops sending cannot hold the caller here.
    for (int i = 0; i < 1024; ++i) {
        u_long waiting = 0;
        if (::ioctlsocket(s, FIONREAD, &waiting) != 0 || waiting == 0) break;
        int want =
            waiting < sizeof sink ? static_cast<int>(waiting) : static_cast<int>(sizeof sink);
        int n = ::recv(s, sink, want, 0);
        if (n <= 0) break;
        total += n;
    }
    return total;
}

int ConnectionGone(int fd) {
    if (fd < 0) return 0;
    SOCKET s = AsSocket(fd);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval none{};
    if (::select(0, &readable, nullptr, nullptr, &none) != 1) return 0;
    // Readable with nothing to read is the peer's close; a reset fails the peek.
    char byte;
    int n = ::recv(s, &byte, 1, MSG_PEEK);
    if (n == 0) return WSAESHUTDOWN;
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAECONNRESET) return WSAECONNRESET;
    return 0;
}

int LastSocketError() { return t_platform.socket_error; }

std::optional<uint32_t> InetAddr(const char* text) {
    if (text == nullptr) return std::nullopt;
    unsigned long a = ::inet_addr(text);
    if (a == INADDR_NONE) return std::nullopt;
    return static_cast<uint32_t>(a);
}

std::optional<uint32_t> ResolveHostName(const char* name) {
    if (name == nullptr || *name == '\0') return std::nullopt;
    // The result lives in storage of the calling thread.
    const hostent* entry = ::gethostbyname(name);
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
        return std::nullopt;
    uint32_t address = 0;
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    return address;
}

std::optional<uint16_t> ServicePort(const char* service) {
    if (service == nullptr || *service == '\0') return std::nullopt;
    const servent* entry = ::getservbyname(service, "tcp");
    if (entry == nullptr) return std::nullopt;
    return static_cast<uint16_t>(ntohs(static_cast<u_short>(entry->s_port)));
}

}  // namespace kanvel::platform
