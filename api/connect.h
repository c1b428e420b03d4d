// Connect and disconnect: the two routes to a terminal.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

namespace kanvel {

// Whether terminal.ini exists, looked at once per call. A path that could not be
// built (its failure is logged) is tried again at the next question, as a fresh look
// would be.
class IniPresence {
public:
    bool Exists();
    // The path looked at; empty when it could not be built.
    const char* Path() const { return path_.data(); }

private:
    std::optional<bool> known_;
    std::array<char, 384> path_{};
};

bool QueryISDNAdapter(const char* name, IniPresence& ini);
bool ResolveDirectAddress(const char* name, int* port, uint32_t* address, IniPresence& ini);
int ConnectAndRegister(int* socket, const char* name, int port, uint32_t address,
                       std::chrono::milliseconds timeout);

}  // namespace kanvel
