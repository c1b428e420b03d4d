// Sockets on POSIX: the calls the transport module makes, with the Winsock error
// numbers its log texts show. Waits use poll (any descriptor number works), sockets
// are made non-blocking for their connect so that an attempt never outlasts its wait,
// receives on the transport's own sockets are bounded by the socket's receive timeout,
// and sends never raise SIGPIPE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "platform/state.h"

namespace kanvel::platform {

namespace {

// poll on one descriptor, resumed after EINTR with the time that is left.
// Returns poll's result; `revents` receives the events.
int PollOne(int fd, short events, int timeout_ms, short* revents) {
    if (timeout_ms < 0) timeout_ms = 0;
    const int64_t deadline = MonotonicMs() + timeout_ms;
    for (;;) {
        pollfd p{};
        p.fd = fd;
        p.events = events;
        int64_t left = deadline - MonotonicMs();
        if (left < 0) left = 0;
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        *revents = p.revents;
        return r;
    }
}

// The receive timeout (SO_RCVTIMEO, in ms) each of the transport's sockets has, by
// descriptor number: 0 for a descriptor the transport did not create (its receives
// wait with poll), kNoReceiveTimeout for one of its sockets that has none set yet.
// CreateTcpSocket and CloseSocket reset the entry, so that a descriptor number given
// again never inherits the value of the socket that had it before. Descriptors beyond
// the table wait with poll.
constexpr int kReceiveTimeoutSlots = PlatformState::Sockets::kReceiveTimeoutSlots;
constexpr int kNoReceiveTimeout = -1;

std::atomic<int>* ReceiveTimeoutSlot(int fd) {
    return fd >= 0 && fd < kReceiveTimeoutSlots ? &GetPlatformState().sockets.receive_timeouts[fd]
                                                : nullptr;
}

// Gives one of the transport's sockets the receive timeout `ms` (> 0), setting it only
// when it has another; false for any other descriptor or when it cannot be set.
bool UseReceiveTimeout(int fd, int ms) {
    std::atomic<int>* slot = ReceiveTimeoutSlot(fd);
    if (slot == nullptr) return false;
    const int now = slot->load(std::memory_order_relaxed);
    if (now == 0) return false;
    if (now == ms) return true;
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    slot->store(ms, std::memory_order_relaxed);
    return true;
}

}  // namespace

// There is no sockets layer to start or release.
bool StartSocketsLayer() { return true; }
bool StopSocketsLayer() { return true; }

// Non-blocking until ConnectOnce has made the connection.
int CreateTcpSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (std::atomic<int>* slot = ReceiveTimeoutSlot(fd))
        slot->store(kNoReceiveTimeout, std::memory_order_relaxed);
    return fd;
}

bool CloseSocket(int fd) {
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    // Before the close: once closed, the number may be given to another thread's socket.
    if (std::atomic<int>* slot = ReceiveTimeoutSlot(fd)) slot->store(0, std::memory_order_relaxed);
    // A close interrupted by a signal has still released the descriptor on Linux;
    // closing it again could hit a descriptor another thread has just been given.
    return ::close(fd) == 0 || errno == EINTR;
}

bool PeerAddress(int fd, uint32_t* addr_network_order, uint16_t* port) {
    const int before = errno;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const bool ok = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                    peer.sin_family == AF_INET;
    errno = before;
    if (!ok) return false;
    *addr_network_order = peer.sin_addr.s_addr;
    *port = ntohs(peer.sin_port);
    return true;
}

bool SetNoDelay(int fd, int value) {
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) == 0;
}

bool ConnectOnce(int fd, uint32_t addr_network_order, uint16_t port, int wait_ms) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = addr_network_order;

    // The socket is non-blocking from its creation.
    int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    bool connected = (r == 0);
    int err = connected ? 0 : errno;
    if (!connected && (err == EINPROGRESS || err == EINTR)) {
        short revents = 0;
        int p = PollOne(fd, POLLOUT, wait_ms, &revents);
        if (p > 0 && revents == POLLOUT) {
            // Writable without an error or hang-up: the connection is made.
            connected = true;
            err = 0;
        } else if (p > 0) {
            int so_error = 0;
            socklen_t len = sizeof so_error;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
            connected = (so_error == 0);
            err = so_error;
        } else {
            err = (p == 0) ? ETIMEDOUT : errno;
        }
    }
    // The connection is used with blocking calls from here on; a socket whose attempt
    // failed is closed, and the next attempt gets a new one.
    if (connected && ::fcntl(fd, F_SETFL, O_RDWR) != 0) {
        err = errno;
        connected = false;
    }
    if (!connected) errno = err;
    return connected;
}

int WaitReadable(int fd, int timeout_ms) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    short revents = 0;
    int r = PollOne(fd, POLLIN, timeout_ms, &revents);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (revents & POLLNVAL) {
        errno = EBADF;
        return -1;
    }
    // POLLHUP and POLLERR count as readable: the receive that follows reports them.
    return 1;
}

long Recv(int fd, void* buf, size_t len) {
    for (;;) {
        ssize_t n = ::recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

long ReceiveWithin(int fd, void* buf, size_t len, int timeout_ms, bool* timed_out) {
    *timed_out = false;
    if (timeout_ms < 0) timeout_ms = 0;
    const int64_t deadline = MonotonicMs() + timeout_ms;
    // A receive timeout of 0 would mean "wait for ever": a timeout of 0 only looks.
    if (timeout_ms > 0 && UseReceiveTimeout(fd, timeout_ms)) {
        ssize_t n = ::recv(fd, buf, len, 0);
        if (n >= 0) return static_cast<long>(n);
        // Anything but the time running out, a signal or a descriptor made non-blocking
        // elsewhere is the receive's error.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    // The wait with the time that is left, not begun anew.
    int64_t left = deadline - MonotonicMs();
    if (WaitReadable(fd, left > 0 ? static_cast<int>(left) : 0) == 0) {
        *timed_out = true;
        return -1;
    }
    return Recv(fd, buf, len);
}

long Send(int fd, const void* buf, size_t len) {
    for (;;) {
        ssize_t n = ::send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

long SendTwo(int fd, const void* first, size_t first_len, const void* second, size_t second_len) {
    iovec parts[2];
    parts[0].iov_base = const_cast<void*>(first);
    parts[0].iov_len = first_len;
    parts[1].iov_base = const_cast<void*>(second);
    parts[1].iov_len = second_len;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    for (;;) {
        ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

long DiscardPending(int fd, bool* open) {
    char sink[4096];
    long total = 0;
    bool seen_open = false;
    // Bounded, so that a peer that never stops sending cannot hold the caller here.
    for (int i = 0; i < 1024; ++i) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // Nothing waiting and no end or error: the connection is open.
        if (n < 0) seen_open = errno == EAGAIN || errno == EWOULDBLOCK;
        if (n <= 0) break;
        total += static_cast<long>(n);
    }
    if (open != nullptr) *open = seen_open;
    return total;
}

int ConnectionGone(int fd) {
    if (fd < 0) return 0;
    pollfd p{};
    p.fd = fd;
    p.events = POLLRDHUP;
    int r;
    do r = ::poll(&p, 1, 0);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    // A reset ends both directions at once; the peer's close alone ends only its own,
    // and nothing is ever sent after it, so a hang-up that follows is always a reset.
    if (p.revents & POLLHUP) return 10054;
    if (p.revents & POLLRDHUP) return 10058;
    return 0;
}

int LastSocketError() {
    struct Map {
        int err;
        int wsa;
    };
    static constexpr Map kMap[] = {
        {EINTR, 10004},           {EBADF, 10009},        {EACCES, 10013},
        {EFAULT, 10014},          {EINVAL, 10022},       {EMFILE, 10024},
        {EAGAIN, 10035},          {EINPROGRESS, 10036},  {EALREADY, 10037},
        {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039}, {EMSGSIZE, 10040},
        {EPROTOTYPE, 10041},      {ENOPROTOOPT, 10042},  {EPROTONOSUPPORT, 10043},
        {ESOCKTNOSUPPORT, 10044}, {EOPNOTSUPP, 10045},   {EPFNOSUPPORT, 10046},
        {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},   {EADDRNOTAVAIL, 10049},
        {ENETDOWN, 10050},        {ENETUNREACH, 10051},  {ENETRESET, 10052},
        {ECONNABORTED, 10053},    {ECONNRESET, 10054},   {ENOBUFS, 10055},
        {EISCONN, 10056},         {ENOTCONN, 10057},     {EPIPE, 10058},
        {ESHUTDOWN, 10058},       {ETIMEDOUT, 10060},    {ECONNREFUSED, 10061},
        {EHOSTDOWN, 10064},       {EHOSTUNREACH, 10065},
    };
    int e = errno;
    if (e == 0) return 0;
    for (const Map& m : kMap) {
        if (m.err == e) return m.wsa;
    }
    return e;
}

std::optional<uint32_t> InetAddr(const char* text) {
    if (text == nullptr) return std::nullopt;
    in_addr_t a = ::inet_addr(text);
    if (a == INADDR_NONE) return std::nullopt;
    return static_cast<uint32_t>(a);
}

std::optional<uint32_t> ResolveHostName(const char* name) {
    if (name == nullptr || *name == '\0') return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
    std::optional<uint32_t> result;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            result = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    ::freeaddrinfo(found);
    return result;
}

namespace {

std::optional<uint16_t> LookUpServicePort(const char* service) {
    servent entry{};
    servent* found = nullptr;
    char buffer[1024];
    if (::getservbyname_r(service, "tcp", &entry, buffer, sizeof buffer, &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(ntohs(static_cast<uint16_t>(found->s_port)));
}

constexpr const char* kServicesFile = "/etc/services";

// A fork waits until no lookup is under way: the child finds the cache free.
void PrepareFork() { GetPlatformState().sockets.services.mutex.lock(); }
void AfterFork() { GetPlatformState().sockets.services.mutex.unlock(); }
const ForkHandlers kForkHandlers{ForkStage::Leaf, PrepareFork, AfterFork, AfterFork};
const ForkRegistration g_fork_registration{&kForkHandlers};

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

// Looked up once and again only when the services file has changed (or cannot be
// looked at, or another service is asked for).
std::optional<uint16_t> ServicePort(const char* service) {
    if (service == nullptr || *service == '\0') return std::nullopt;
    struct stat now {};
    bool seen = ::stat(kServicesFile, &now) == 0;
    ServiceCache& cache = GetPlatformState().sockets.services;
    std::lock_guard<std::mutex> guard(cache.mutex);
    if (seen && cache.valid && std::strcmp(cache.service, service) == 0 &&
        SameFile(cache.file, now))
        return cache.port;
    std::optional<uint16_t> port = LookUpServicePort(service);
    cache.valid = seen && std::strlen(service) < sizeof cache.service;
    if (cache.valid) {
        std::strcpy(cache.service, service);
        cache.file = now;
        cache.port = port;
    }
    return port;
}

}  // namespace kanvel::platform
