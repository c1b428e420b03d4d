// The transport's TCP client. The working routines take their arguments by reference
// and bear the names the log shows; the Tcpcom... entry points take plain values.
// Every timeout is measured in milliseconds on the monotonic clock.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "log/decimal.h"
#include "log/explain.h"
#include "log/log.h"
#include "platform/platform.h"
#include "transport/tcpcom.h"
#include "transport/trace_hook.h"

namespace kanvel {

namespace {

constexpr const char* kSource = "tcpcom";
constexpr int kConnectPauseMs = 100;
// The first connection attempt always gets this long, so that a timeout of 0 still
// makes one real attempt; later attempts get at least kMinLaterAttemptMs.
constexpr int kMinFirstAttemptMs = 100;
constexpr int kMinLaterAttemptMs = 10;
constexpr int kSendAttempts = 10;
constexpr int kSendPauseMs = 500;

// Set at load: the sockets layer still has to be started (Windows Sockets; there is
// nothing to start on POSIX); after SocketCleanup a later use starts it again. One
// thread starts it: the system counts every start, and one release must undo it.
std::atomic<bool> g_startup_needed{true};
std::mutex g_startup_mutex;
std::atomic<bool> g_startup_fails{false};  // test seam

// A fork waits until no thread starts or releases the layer: the child finds it free.
void PrepareFork() { g_startup_mutex.lock(); }
void AfterFork() { g_startup_mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Leaf, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

// The socket whose waiting input this thread has just discarded and found open, for
// the send that follows at once; -1 when none.
thread_local int t_seen_open = -1;

int64_t SecondsToMs(int seconds) { return seconds > 0 ? static_cast<int64_t>(seconds) * 1000 : 0; }

// A wait in ms as the system calls take it.
int WaitMs(int64_t wait_ms) {
    if (wait_ms < 0) return 0;
    return wait_ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(wait_ms);
}

void EntryRecord(const char* routine) {
    TcpcomWriteLog(kSource, routine, kLevelEntry, 0, 0, "Unterprogramm Start", "");
}

void DumpInt(const char* routine, int value) {
    if (!TcpcomTraceOn()) return;
    int32_t v = value;
    TcpcomDumpHex(kSource, &v, 4, routine);
}

// The first 4 bytes of a text or buffer, never read past its end (zeros stand in for
// what it does not have).
void DumpFirstFour(const char* routine, const void* data, size_t available) {
    if (!TcpcomTraceOn()) return;
    unsigned char first[4] = {0, 0, 0, 0};
    if (data != nullptr) std::memcpy(first, data, available < 4 ? available : 4);
    TcpcomDumpHex(kSource, first, 4, routine);
}

void DumpFirstFourOfText(const char* routine, const char* text) {
    DumpFirstFour(routine, text, text != nullptr ? strnlen(text, 4) : 0);
}

// Closes a socket after a failure, keeping the error of the failing step.
void CloseKeepingError(int fd) {
    int err = platform::LastErrno();
    platform::CloseSocket(fd);
    platform::SetErrno(err);
}

// Winsock numbers of a connection that is gone: nothing sent on it can be answered.
constexpr int kWsaConnAborted = 10053;
constexpr int kWsaConnReset = 10054;
constexpr int kWsaNotConn = 10057;
constexpr int kWsaShutdown = 10058;

bool ConnectionLost(int wsa_error) {
    return wsa_error == kWsaConnAborted || wsa_error == kWsaConnReset || wsa_error == kWsaNotConn ||
           wsa_error == kWsaShutdown;
}

// The other end closed (or reset) the connection, for the explanation of the call.
void NoteLinkLost(bool reset) {
    explain::Current().link.reset = reset;
    explain::Mark(explain::kLink);
}

// The record of a send refused because the terminal closed or reset the connection:
// no retry can help, so the exchange fails at once rather than after ten pauses.
void ConnectionLostRecord(int wsa_error) {
    NoteLinkLost(wsa_error == kWsaConnReset);
    TcpcomWriteLog(kSource, "SocketWrite", kLevelError, ToInt(TransportCode::WriteFailed),
                   wsa_error,
                   wsa_error == kWsaConnReset ? "Verbindung vom Terminal zurueckgesetzt"
                                              : "Verbindung vom Terminal geschlossen",
                   "");
}

// The record of a connection that did not come about within the timeout, naming the
// error of the last attempt (a refusal, or the attempt's own time running out). The
// error stays as it was for the caller.
void ConnectTimeoutRecord(const char* host, uint16_t port, int timeout_s) {
    const int err = platform::LastErrno();
    const int wsa_error = platform::LastSocketError();
    char message[160];
    std::snprintf(message, sizeof message, "Keine Verbindung zu %.64s Port %u innerhalb von %d s",
                  host != nullptr ? host : "", static_cast<unsigned>(port), timeout_s);
    TcpcomWriteLog(kSource, "SocketClientOpen", kLevelError, ToInt(TransportCode::ConnectTimeout),
                   wsa_error, message, "");
    platform::SetErrno(err);
}

}  // namespace

void InjectSocketStartupFailure(bool fail) { g_startup_fails = fail; }

int SocketStartup() {
    if (!g_startup_needed) return 1;
    if (g_startup_fails) return 0;
    std::lock_guard<std::mutex> guard(g_startup_mutex);
    if (!g_startup_needed) return 1;
    if (!platform::StartSocketsLayer()) return 0;
    g_startup_needed = false;
    return 1;
}

TransportCode SocketResolveHost(const char* host, uint32_t* address_network_order) {
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    if (host == nullptr) return TransportCode::HostUnknown;
    // Only a complete dotted address is taken as an address (leading zeros are
    // decimal); anything else, "10.lager" too, is a name.
    if (auto quad = platform::ParseDottedQuad(host)) {
        *address_network_order = *quad;
        return TransportCode::Ok;
    }
    auto resolved = platform::ResolveHostName(host);
    if (!resolved) return TransportCode::HostUnknown;
    *address_network_order = *resolved;
    return TransportCode::Ok;
}

// 1 when readable or the wait failed (the receive that follows reports it), 0 when the
// time ran out.
int SelectOneFds(int socket, int64_t wait_ms) {
    int r = platform::WaitReadable(socket, WaitMs(wait_ms));
    if (TcpcomTraceOn()) {
        int err = (r == -1) ? platform::LastSocketError() : 0;
        char text[64];
        int n = std::snprintf(text, sizeof text, "RetCode = %d, TCPErrno = %d", r, err);
        TcpcomDumpHex(kSource, text, n, "SelectOneFds");
    }
    return r != 0 ? 1 : 0;
}

// Receives exactly `length` bytes unless the time runs out, the peer closes or a
// receive fails; -1 when nothing arrived in time.
long RecvWithTimeout(int socket, char* buffer, int length, int64_t wait_ms) {
    t_seen_open = -1;
    const int64_t deadline = platform::MonotonicMs() + wait_ms;
    long n;
    if (TcpcomTraceOn()) {
        // The wait on its own, for its trace record.
        if (SelectOneFds(socket, wait_ms) == 0) return -1;
        n = platform::Recv(socket, buffer, static_cast<size_t>(length));
    } else {
        bool timed_out = false;
        n = platform::ReceiveWithin(socket, buffer, static_cast<size_t>(length), WaitMs(wait_ms),
                                    &timed_out);
        if (timed_out) return -1;
    }

    long total = 0;
    char text[128];
    // The later pieces of a record: each wait with the time left of the whole.
    for (;;) {
        if (n < 0) {
            int err = platform::LastSocketError();
            if (ConnectionLost(err)) NoteLinkLost(err == kWsaConnReset);
            if (TcpcomTraceOn()) {
                std::snprintf(text, sizeof text,
                              "RecvWithTimeout(...) (1), BytesRead = %ld, TCP/IP errno: %d", total,
                              err);
                TcpcomDumpHex(kSource, buffer, static_cast<int>(total), text);
            }
            break;
        }
        total += n;
        if (total >= length) break;
        int64_t left = deadline - platform::MonotonicMs();
        if (n == 0) NoteLinkLost(false);
        if (left < 0 || n == 0) {
            if (TcpcomTraceOn()) {
                std::snprintf(text, sizeof text,
                              "RecvWithTimeout(...) (2), BytesRead = %ld, Timeout", total);
                TcpcomDumpHex(kSource, buffer, static_cast<int>(total), text);
            }
            break;
        }
        if (SelectOneFds(socket, left) == 0) {
            if (TcpcomTraceOn()) {
                std::snprintf(text, sizeof text,
                              "RecvWithTimeout(...) (3), BytesRead = %ld, Select.. s.o.", total);
                TcpcomDumpHex(kSource, buffer, static_cast<int>(total), text);
            }
            break;
        }
        n = platform::Recv(socket, buffer + total, static_cast<size_t>(length - total));
    }
    if (TcpcomTraceOn()) {
        std::snprintf(text, sizeof text, "RecvWithTimeout(...) (4), BytesRead = %ld", total);
        TcpcomDumpHex(kSource, buffer, static_cast<int>(total), text);
    }
    return total;
}

// Sends every byte of `data` and then of `more` (none when more_length is 0): a
// partial send goes on with the rest. A failed send is retried after 500 ms; after
// the tenth failure the result is -1.
long SendWithRetry(int socket, const char* data, int length, const char* more = nullptr,
                   int more_length = 0) {
    // A connection the terminal has closed or reset fails every send; the look is
    // saved when the input discarded right before found it open.
    const bool seen_open = t_seen_open == socket;
    t_seen_open = -1;
    if (int gone = seen_open ? 0 : platform::ConnectionGone(socket); gone != 0) {
        ConnectionLostRecord(gone);
        return -1;
    }
    const long total = static_cast<long>(length) + more_length;
    long sent = 0;
    int failures = 0;
    while (sent < total) {
        long n =
            sent < length
                ? (more_length > 0
                       ? platform::SendTwo(socket, data + sent, static_cast<size_t>(length - sent),
                                           more, static_cast<size_t>(more_length))
                       : platform::Send(socket, data + sent, static_cast<size_t>(length - sent)))
                : platform::Send(socket, more + (sent - length), static_cast<size_t>(total - sent));
        if (n > 0) {
            sent += n;
            continue;
        }
        if (int err = platform::LastSocketError(); ConnectionLost(err)) {
            ConnectionLostRecord(err);
            return -1;
        }
        platform::SleepMs(kSendPauseMs);
        if (++failures >= kSendAttempts) return -1;
    }
    return sent;
}

TransportCode SocketSetNodelay(int* socket, int* value) {
    EntryRecord("SocketSetNodelay");
    DumpInt("SocketSetNodelay", *socket);
    DumpInt("SocketSetNodelay", *value);
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    return platform::SetNoDelay(*socket, *value) ? TransportCode::Ok : TransportCode::NodelayFailed;
}

TransportCode SocketClientOpen(int* socket_out, const char* host, int* port, int* timeout) {
    EntryRecord("SocketClientOpen");
    DumpFirstFourOfText("SocketClientOpen", host);
    DumpInt("SocketClientOpen", *port);
    DumpInt("SocketClientOpen", *timeout);
    TcpcomSetTrace();
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;

    uint32_t address = 0;
    TransportCode resolved = SocketResolveHost(host, &address);
    if (resolved != TransportCode::Ok) return resolved;

    int fd = platform::CreateTcpSocket();
    if (fd < 0) return TransportCode::NoSocket;
    int on = 1;
    TransportCode rc = SocketSetNodelay(&fd, &on);
    if (rc != TransportCode::Ok) {
        CloseKeepingError(fd);
        return rc;
    }

    const uint16_t peer_port = static_cast<uint16_t>(*port & 0xffff);
    const int64_t limit_ms = SecondsToMs(*timeout);
    const int64_t start = platform::MonotonicMs();
    for (bool first = true;; first = false) {
        int64_t left = limit_ms - (platform::MonotonicMs() - start);
        int64_t floor = first ? kMinFirstAttemptMs : kMinLaterAttemptMs;
        int wait_ms =
            static_cast<int>(left > floor ? (left < 0x7fffffff ? left : 0x7fffffff) : floor);
        if (platform::ConnectOnce(fd, address, peer_port, wait_ms)) {
            *socket_out = fd;
            return TransportCode::Ok;
        }
        int64_t elapsed = platform::MonotonicMs() - start;
        if (elapsed >= limit_ms) {
            CloseKeepingError(fd);
            ConnectTimeoutRecord(host, peer_port, *timeout);
            return TransportCode::ConnectTimeout;
        }
        // A failed attempt may leave the socket unusable: the next one gets a new one.
        CloseKeepingError(fd);
        platform::SleepMs(kConnectPauseMs);
        fd = platform::CreateTcpSocket();
        if (fd < 0) return TransportCode::NoSocket;
        if (!platform::SetNoDelay(fd, 1)) {
            CloseKeepingError(fd);
            return TransportCode::NodelayFailed;
        }
    }
}

TransportCode SocketClose(int* socket) {
    EntryRecord("SocketClose");
    DumpInt("SocketClose", *socket);
    t_seen_open = -1;
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    return platform::CloseSocket(*socket) ? TransportCode::Ok : TransportCode::CloseFailed;
}

namespace {

// SocketRead with its time in ms; the records show `timeout_s`.
TransportCode ReadWithin(int* socket, void* buffer, int* length, int timeout_s, int64_t wait_ms) {
    EntryRecord("SocketRead");
    DumpInt("SocketRead", *socket);
    DumpInt("SocketRead", *length);
    DumpInt("SocketRead", timeout_s);
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    if (*length <= 0 || buffer == nullptr) {
        *length = 0;
        return TransportCode::Ok;
    }
    long n = RecvWithTimeout(*socket, static_cast<char*>(buffer), *length, wait_ms);
    if (n < 0) {
        *length = 0;
        return TransportCode::ReadFailed;
    }
    *length = static_cast<int>(n);
    return TransportCode::Ok;
}

}  // namespace

TransportCode SocketRead(int* socket, void* buffer, int* length, int* timeout) {
    return ReadWithin(socket, buffer, length, *timeout, SecondsToMs(*timeout));
}

TransportCode SocketWrite(int* socket, const void* data, int* length) {
    EntryRecord("SocketWrite");
    DumpInt("SocketWrite", *socket);
    DumpFirstFour("SocketWrite", data, *length > 0 ? static_cast<size_t>(*length) : 0);
    DumpInt("SocketWrite", *length);
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    if (*length <= 0 || data == nullptr) {
        *length = 0;
        return TransportCode::Ok;
    }
    long n = SendWithRetry(*socket, static_cast<const char*>(data), *length);
    if (n < 0) {
        *length = 0;
        return TransportCode::WriteFailed;
    }
    *length = static_cast<int>(n);
    return TransportCode::Ok;
}

TransportCode SocketServiceName(const char* service, int* port) {
    EntryRecord("SocketServiceName");
    DumpFirstFourOfText("SocketServiceName", service);
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    auto found = platform::ServicePort(service);
    if (!found) return TransportCode::ServiceUnknown;
    *port = *found;
    return TransportCode::Ok;
}

TransportCode SocketCleanup() {
    EntryRecord("SocketCleanup");
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    std::lock_guard<std::mutex> guard(g_startup_mutex);
    g_startup_needed = true;
    return platform::StopSocketsLayer() ? TransportCode::Ok : TransportCode::SocketsCleanupFailed;
}

// ---- Entry points -------------------------------------------------------------

TransportCode TcpcomClientOpen(int* socket_out, const char* host, int port, int timeout_s) {
    TransportCode code = SocketClientOpen(socket_out, host, &port, &timeout_s);
    // The error is read before anything else can touch it: after a timeout it is the
    // last attempt's ("refused"), which SocketClientOpen keeps across its close.
    const bool ok = code == TransportCode::Ok;
    const int err = ok ? 0 : platform::LastErrno();
    ReportTransport({TransportEvent::Connect, ok ? *socket_out : -1, ToInt(code), host, port, err,
                     nullptr, 0, 0});
    if (!ok) {
        explain::ConnectFacts& facts = explain::Current().connect;
        facts.code = ToInt(code);
        facts.err = err;
        facts.timeout_s = timeout_s;
        facts.port = port;
        explain::CopyText(facts.host, host != nullptr ? host : "");
        explain::Mark(explain::kConnect);
    }
    return code;
}

TransportCode TcpcomClose(int socket) { return SocketClose(&socket); }

TransportCode TcpcomRead(int socket, void* buffer, int length, int* received, int timeout_s) {
    const int requested = length;
    TransportCode code = SocketRead(&socket, buffer, &length, &timeout_s);
    ReportTransport(
        {TransportEvent::Read, socket, ToInt(code), nullptr, 0, 0, buffer, requested, length});
    if (received != nullptr) *received = length;
    return code;
}

TransportCode TcpcomReadWithin(int socket, void* buffer, int length, int* received,
                               int64_t wait_ms) {
    const int requested = length;
    const int64_t wait = wait_ms > 0 ? wait_ms : 0;
    // The records speak in seconds: the time left, rounded up.
    const int shown_s = static_cast<int>((wait + 999) / 1000);
    TransportCode code = ReadWithin(&socket, buffer, &length, shown_s, wait);
    ReportTransport(
        {TransportEvent::Read, socket, ToInt(code), nullptr, 0, 0, buffer, requested, length});
    if (received != nullptr) *received = length;
    return code;
}

TransportCode TcpcomWrite(int socket, const void* data, int length, int* sent) {
    const int requested = length;
    TransportCode code = SocketWrite(&socket, data, &length);
    ReportTransport(
        {TransportEvent::Write, socket, ToInt(code), nullptr, 0, 0, data, requested, length});
    if (sent != nullptr) *sent = length;
    return code;
}

TransportCode TcpcomWriteTwo(int socket, const void* first, int first_length, const void* second,
                             int second_length, int* sent) {
    // Two writes wherever a record shows them: the trace on, the routines' entry
    // records written, or a trace hook set.
    if (TcpcomTraceOn() || CurrentLogLevel() >= kLevelEntry || TransportHooked() ||
        first_length <= 0 || second_length <= 0 || first == nullptr || second == nullptr) {
        int first_sent = 0;
        TransportCode code = TcpcomWrite(socket, first, first_length, &first_sent);
        *sent = first_sent;
        if (code != TransportCode::Ok || first_sent != first_length) return code;
        int second_sent = 0;
        code = TcpcomWrite(socket, second, second_length, &second_sent);
        *sent = first_sent + second_sent;
        return code;
    }
    *sent = 0;
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    long n = SendWithRetry(socket, static_cast<const char*>(first), first_length,
                           static_cast<const char*>(second), second_length);
    if (n < 0) return TransportCode::WriteFailed;
    *sent = static_cast<int>(n);
    return TransportCode::Ok;
}

TransportCode TcpcomServiceName(const char* service, int* port) {
    return SocketServiceName(service, port);
}

TransportCode TcpcomCleanup() { return SocketCleanup(); }

long TcpcomDiscardInput(int socket) {
    bool open = false;
    long n = platform::DiscardPending(socket, &open);
    t_seen_open = open ? socket : -1;
    if (n <= 0) return 0;
    char text[96];
    std::snprintf(text, sizeof text, "Verworfene Eingabe vor neuer Anfrage: %ld Bytes", n);
    TcpcomWriteLog(kSource, "TcpcomDiscardInput", kLevelError, 0, 0, text, "");
    return n;
}

TransportCode TcpcomConnectPort(int* port) {
    const char* value = platform::GetEnv("KANVEL_PORT");
    if (value != nullptr && *value != '\0') {
        const std::string_view given(value);
        size_t at = 0;
        std::optional<long> number = ScanDigits(given, at);  // digits only
        if (number && at == given.size() && *number >= 1 && *number <= 65535) {
            *port = static_cast<int>(*number);
            return TransportCode::Ok;
        }
        char text[160];
        std::snprintf(text, sizeof text,
                      "Ungueltiger Wert in KANVEL_PORT: '%.40s' (erlaubt: 1 bis 65535), "
                      "Port des Dienstes telnet wird verwendet",
                      value);
        TcpcomWriteLog(kSource, "TcpcomConnectPort", kLevelError, 0, 0, text, "");
    }
    int found = 0;
    TransportCode code = TcpcomServiceName("telnet", &found);
    *port = (code == TransportCode::Ok) ? found : 0;
    return code;
}

}  // namespace kanvel
