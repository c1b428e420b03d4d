// The table of open connections: terminal name to socket, 512 entries per process.
#pragma once
#include <array>
#include <cstdint>

#include "core/fields.h"
#include "platform/platform.h"

namespace kanvel {

inline constexpr int kConnectionTableSize = 512;

// Calls on one connection run one after another, so that two threads never
// interleave their records on it: an admitted call holds the connection until it
// ends, and another call on it waits meanwhile.
struct ConnectionHold {
    int index = -1;
    uint32_t generation = 0;  // which registration of the entry is held
};
// Waits until no other call holds the connection that `name` has on `socket`, then
// holds it. False when that connection is gone by then (a disconnect ran first).
bool HoldConnection(const char* name, int socket, ConnectionHold* hold);
// Gives the connection to the next waiting call; nothing when nothing is held.
void ReleaseConnection(ConnectionHold* hold);

// Each ends with 02 (Rc::LibraryPurged) once CloseTableLock has run or while it runs.
bool GetSocketHandle(const char* name, int* socket, int* rc);
bool SetSocketHandle(const char* name, int socket, int* rc);
bool ReleaseSocketHandle(const char* name, int* rc);

// A connection entered in the table under `name`, with its socket, that is still to
// be taken back on a failure: by a connect until it has succeeded, by a disconnect
// always. Unless Keep hands it on, the guard, when it goes, closes the socket, then
// removes the entry, and only then ends its hold on the connection: a call that
// waits for the connection then finds none (33), never a socket closed under it.
class TableEntryGuard {
public:
    TableEntryGuard(const char* name, platform::UniqueSocket socket);
    ~TableEntryGuard();
    TableEntryGuard(const TableEntryGuard&) = delete;
    TableEntryGuard& operator=(const TableEntryGuard&) = delete;

    int Socket() const { return socket_.Get(); }
    // Holds the connection (HoldConnection) until the guard goes or Keep.
    bool Hold();
    // Closes the socket now; false when closing failed. The entry goes with the guard.
    bool CloseSocket() { return socket_.Close(); }
    // Removes the entry now, with ReleaseSocketHandle's result and code.
    bool Remove(int* rc);
    // The connection stays in the table with its socket; the hold ends.
    void Keep();

private:
    std::array<char, kTerminalNameSize> name_{};
    platform::UniqueSocket socket_;
    ConnectionHold hold_;
    bool listed_ = true;
};

// First-call initialisation: clears the table and opens its lock "KANVEL2", which
// stays open until CloseTableLock (KanvelPurge). False when the lock cannot be opened
// or CloseTableLock has run (TableLockClosed), which the table then stays without.
bool InitConnectionTable();
// Closes the lock once no thread uses it any more; the waits for it give up at once.
// False when it was never opened. The table operations then end with 02.
bool CloseTableLock();
bool TableLockClosed();
// Lock-free scan for APSTS00B.
bool TableHasName(const char* name);

}  // namespace kanvel
