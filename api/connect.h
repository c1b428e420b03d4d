// Connect and disconnect: the two routes to a terminal.
#pragma once
#include <cstdint>

namespace kanvel {

bool QueryISDNAdapter(const char* name);
bool ResolveDirectAddress(const char* name, int* port, uint32_t* address);
int ConnectAndRegister(int* socket, const char* name, int port, uint32_t address,
                       int timeout_s);

}  // namespace kanvel
