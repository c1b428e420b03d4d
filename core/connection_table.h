// The table of open connections: terminal name to socket, 512 entries per process.
#pragma once
#include <cstdint>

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
