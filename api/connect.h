// Connect and disconnect: the two routes to a terminal.
#pragma once
#include <cstdint>

namespace kanvel {

// Receive and connection timeout in seconds, fixed by the first call in the process
// (KANVEL_TIMEOUT; 25 when unset, empty, zero, negative or not a number).
int GetTimeoutSeconds();
void ResetTimeoutForTest();

bool QueryISDNAdapter(const char* name);
bool ResolveDirectAddress(const char* name, int* port, uint32_t* address);
int ConnectAndRegister(int* socket, const char* name, int port, uint32_t address,
                       int timeout_s);

}  // namespace kanvel
