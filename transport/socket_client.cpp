// The transport's TCP client. The working routines take their arguments by reference
// and bear the names the log shows; the Tcpcom... entry points take plain values.
// Every timeout is carried and measured in milliseconds, on the monotonic clock; the
// records show it in whole seconds.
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
#include "transport/state.h"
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

// The sockets layer is started by its first use, and again by the first use after
// SocketCleanup. One thread starts it: the system counts every start, and one
// release must undo it.
TransportState::SocketsLayer& Layer() { return GetTransportState().sockets_layer; }

// A fork waits until no thread starts or releases the layer: the child finds it free.
void PrepareFork() { Layer().mutex.lock(); }
void AfterFork() { Layer().mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Leaf, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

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
void ConnectTimeoutRecord(const char* host, uint16_t port, std::chrono::milliseconds timeout) {
    const int err = platform::LastErrno();
    const int wsa_error = platform::LastSocketError();
    char message[160];
    std::snprintf(message, sizeof message, "Keine Verbindung zu %.64s Port %u innerhalb von %d s",
                  host != nullptr ? host : "", static_cast<unsigned>(port), ShownSeconds(timeout));
    TcpcomWriteLog(kSource, "SocketClientOpen", kLevelError, ToInt(TransportCode::ConnectTimeout),
                   wsa_error, message, "");
    platform::SetErrno(err);
}

int SocketStartup() {
    TransportState::SocketsLayer& layer = Layer();
    if (!layer.startup_needed) return 1;
    if (layer.startup_fails) return 0;
    std::lock_guard<std::mutex> guard(layer.mutex);
    if (!layer.startup_needed) return 1;
    if (!platform::StartSocketsLayer()) return 0;
    layer.startup_needed = false;
    return 1;
}

}  // namespace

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

namespace {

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
    t_transport.seen_open = -1;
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
    const bool seen_open = t_transport.seen_open == socket;
    t_transport.seen_open = -1;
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
    {
        LogGroup start;  // a routine's entry and its arguments go in together
        EntryRecord("SocketSetNodelay");
        DumpInt("SocketSetNodelay", *socket);
        DumpInt("SocketSetNodelay", *value);
    }
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    return platform::SetNoDelay(*socket, *value) ? TransportCode::Ok : TransportCode::NodelayFailed;
}

TransportCode SocketClientOpen(int* socket_out, const char* host, int* port,
                               std::chrono::milliseconds* timeout) {
    {
        LogGroup start;
        EntryRecord("SocketClientOpen");
        DumpFirstFourOfText("SocketClientOpen", host);
        DumpInt("SocketClientOpen", *port);
        DumpInt("SocketClientOpen", ShownSeconds(*timeout));
    }
    TcpcomSetTrace();
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;

    uint32_t address = 0;
    TransportCode resolved = SocketResolveHost(host, &address);
    if (resolved != TransportCode::Ok) return resolved;

    // Closed on every way out but the connection made, keeping the failing step's error.
    platform::UniqueSocket fd(platform::CreateTcpSocket());
    if (!fd) return TransportCode::NoSocket;
    int created = fd.Get();
    int on = 1;
    TransportCode rc = SocketSetNodelay(&created, &on);
    if (rc != TransportCode::Ok) return rc;

    const uint16_t peer_port = static_cast<uint16_t>(*port & 0xffff);
    const int64_t limit_ms = timeout->count() > 0 ? timeout->count() : 0;
    const int64_t start = platform::MonotonicMs();
    int failed_attempts = 0;
    for (bool first = true;; first = false) {
        int64_t left = limit_ms - (platform::MonotonicMs() - start);
        int64_t floor = first ? kMinFirstAttemptMs : kMinLaterAttemptMs;
        int wait_ms =
            static_cast<int>(left > floor ? (left < 0x7fffffff ? left : 0x7fffffff) : floor);
        if (platform::ConnectOnce(fd.Get(), address, peer_port, wait_ms)) {
            *socket_out = fd.Release();
            return TransportCode::Ok;
        }
        int64_t elapsed = platform::MonotonicMs() - start;
        if (elapsed >= limit_ms) {
            fd.Reset();
            ConnectTimeoutRecord(host, peer_port, *timeout);
            return TransportCode::ConnectTimeout;
        }
        // A failed attempt may leave the socket unusable: the next one gets a new one.
        fd.Reset();
        ++failed_attempts;
        if (ConnectWaitHooked())
            detail::CallConnectWaitHook({host, peer_port, static_cast<int>((limit_ms + 999) / 1000),
                                         failed_attempts, platform::LastErrno(),
                                         limit_ms - elapsed});
        platform::SleepMs(kConnectPauseMs);
        fd.Reset(platform::CreateTcpSocket());
        if (!fd) return TransportCode::NoSocket;
        if (!platform::SetNoDelay(fd.Get(), 1)) return TransportCode::NodelayFailed;
    }
}

TransportCode SocketClose(int* socket) {
    {
        LogGroup start;
        EntryRecord("SocketClose");
        DumpInt("SocketClose", *socket);
    }
    t_transport.seen_open = -1;
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    return platform::CloseSocket(*socket) ? TransportCode::Ok : TransportCode::CloseFailed;
}

// The records show the timeout in whole seconds; 0 or less only takes what has arrived.
TransportCode SocketRead(int* socket, void* buffer, int* length,
                         std::chrono::milliseconds* timeout) {
    {
        LogGroup start;
        EntryRecord("SocketRead");
        DumpInt("SocketRead", *socket);
        DumpInt("SocketRead", *length);
        DumpInt("SocketRead", ShownSeconds(*timeout));
    }
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    if (*length <= 0 || buffer == nullptr) {
        *length = 0;
        return TransportCode::Ok;
    }
    const int64_t wait_ms = timeout->count() > 0 ? timeout->count() : 0;
    long n = RecvWithTimeout(*socket, static_cast<char*>(buffer), *length, wait_ms);
    if (n < 0) {
        *length = 0;
        return TransportCode::ReadFailed;
    }
    *length = static_cast<int>(n);
    return TransportCode::Ok;
}

TransportCode SocketWrite(int* socket, const void* data, int* length) {
    {
        LogGroup start;
        EntryRecord("SocketWrite");
        DumpInt("SocketWrite", *socket);
        DumpFirstFour("SocketWrite", data, *length > 0 ? static_cast<size_t>(*length) : 0);
        DumpInt("SocketWrite", *length);
    }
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
    {
        LogGroup start;
        EntryRecord("SocketServiceName");
        DumpFirstFourOfText("SocketServiceName", service);
    }
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    auto found = platform::ServicePort(service);
    if (!found) return TransportCode::ServiceUnknown;
    *port = *found;
    return TransportCode::Ok;
}

TransportCode SocketCleanup() {
    EntryRecord("SocketCleanup");
    if (SocketStartup() == 0) return TransportCode::SocketsStartFailed;
    std::lock_guard<std::mutex> guard(Layer().mutex);
    Layer().startup_needed = true;
    return platform::StopSocketsLayer() ? TransportCode::Ok : TransportCode::SocketsCleanupFailed;
}

}  // namespace

// ---- Entry points -------------------------------------------------------------

TransportCode TcpcomClientOpen(int* socket_out, const char* host, int port,
                               std::chrono::milliseconds timeout) {
    const int timeout_s = ShownSeconds(timeout);  // before the connect uses it up
    TransportCode code = SocketClientOpen(socket_out, host, &port, &timeout);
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

TransportCode TcpcomRead(int socket, void* buffer, int length, int* received,
                         std::chrono::milliseconds timeout) {
    const int requested = length;
    TransportCode code = SocketRead(&socket, buffer, &length, &timeout);
    ReportTransport(
        {TransportEvent::Read, socket, ToInt(code), nullptr, 0, 0, buffer, requested, length});
    if (received != nullptr) *received = length;
    return code;
}

TransportCode TcpcomReadWithin(int socket, void* buffer, int length, int* received,
                               std::chrono::milliseconds wait) {
    return TcpcomRead(socket, buffer, length, received,
                      wait.count() > 0 ? wait : std::chrono::milliseconds(0));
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
    t_transport.seen_open = open ? socket : -1;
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
