// The table of open connections: terminal name to socket, 512 entries per process.
#pragma once

namespace kanvel {

inline constexpr int kConnectionTableSize = 512;

bool GetSocketHandle(const char* name, int* socket, int* rc);
bool SetSocketHandle(const char* name, int socket, int* rc);
bool ReleaseSocketHandle(const char* name, int* rc);

// First-call initialisation: clears the table and opens its lock "KANVEL2", which
// stays open until CloseTableLock (KanvelPurge).
bool InitConnectionTable();
bool CloseTableLock();
// Lock-free scan for APSTS00B.
bool TableHasName(const char* name);
void ResetConnectionTableForTest();

}  // namespace kanvel
