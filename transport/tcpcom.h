// The transport module: the TCP client's entry points, the receive timeout and the
// port every connection uses. Its records go through the log (log/log.h).
#pragma once
#include <chrono>
#include <cstdint>

namespace kanvel {

// ---- Socket client ------------------------------------------------------------

// The transport's result codes. The connect's codes carry the numbers of the library's
// return codes for the same failure (3, 4, 5, 6, 7, 14, 17), and the code fields of the
// transport's log records show these numbers; ReadFailed (15) and ServiceUnknown (23)
// are the transport's own and mean something else as a library return code.
enum class TransportCode : int {
    Ok = 0,
    SocketsStartFailed = 3,    // the sockets layer did not start
    SocketsCleanupFailed = 4,  // releasing the sockets layer failed
    HostUnknown = 5,           // the host name or address did not resolve
    NoSocket = 6,              // no socket could be created
    ConnectTimeout = 7,        // no connection within the timeout
    CloseFailed = 14,          // closing the socket failed
    ReadFailed = 15,           // nothing arrived within the timeout
    WriteFailed = 16,          // the send failed, or the connection is gone
    NodelayFailed = 17,        // TCP_NODELAY could not be set
    ServiceUnknown = 23,       // the service is not in the services database
};

constexpr int ToInt(TransportCode code) { return static_cast<int>(code); }

// Receive and connection timeout in seconds, fixed by the first call in the process
// (KANVEL_TIMEOUT; 25 when unset, empty, zero, negative or not a number).
int GetTimeoutSeconds();
// The same timeout in milliseconds, as the connect and every answer read take it.
std::chrono::milliseconds GetTimeoutMs();
// A timeout as the records show it: whole seconds, a part of one rounded up.
int ShownSeconds(std::chrono::milliseconds timeout);

TransportCode TcpcomClientOpen(int* socket_out, const char* host, int port,
                               std::chrono::milliseconds timeout);
TransportCode TcpcomClose(int socket);
// 0 or less: only what has arrived already.
TransportCode TcpcomRead(int socket, void* buffer, int length, int* received,
                         std::chrono::milliseconds timeout);
// TcpcomRead within `wait` (0 or less: only what has arrived already), for a read
// that must end within what is left of an earlier one's timeout; its records show
// the time left, not a negative one.
TransportCode TcpcomReadWithin(int socket, void* buffer, int length, int* received,
                               std::chrono::milliseconds wait);
TransportCode TcpcomWrite(int socket, const void* data, int length, int* sent);
// `first` and then `second`, as two TcpcomWrite would send them (stopping after a
// first that fails or goes out short); with the trace off and no trace hook set, in
// one system call. `sent` receives the bytes sent of both.
TransportCode TcpcomWriteTwo(int socket, const void* first, int first_length, const void* second,
                             int second_length, int* sent);
TransportCode TcpcomServiceName(const char* service, int* port);
TransportCode TcpcomCleanup();
// Ok, HostUnknown, or SocketsStartFailed.
TransportCode SocketResolveHost(const char* host, uint32_t* address_network_order);
// Throws away input already waiting on the socket before a new request goes out, so
// that a late answer to an earlier request is never taken for the next one's. Gives
// the number of bytes thrown away.
long TcpcomDiscardInput(int socket);

// The port used for every connection: KANVEL_PORT when it holds a valid port, else
// the "telnet" service's. 0 and ServiceUnknown when neither is available.
TransportCode TcpcomConnectPort(int* port);

}  // namespace kanvel
