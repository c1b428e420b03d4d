// The kanvel-sim configuration: an ini-style file and command-line shortcuts.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace kanvel::sim {

struct SimConfig {
    uint16_t port = 0;
    std::vector<TerminalConfig> terminals;
    std::vector<AdapterConfig> adapters;
};

// Reads sections "[terminal NAME]" and "[adapter NAME]" (and "[simulator]" with
// port=) with key=value lines; ';' and '#' start comments. False with `error` set
// (naming the line) on anything it does not understand.
bool ParseSimConfig(const std::string& text, SimConfig& config, std::string& error);

// Splits a member given as "NAME@ADDRESS" or "NAME@ADDRESS:PORT" (port 0 without one).
bool ParseNameAtAddress(const std::string& name_at_address, std::string& name, std::string& address,
                        uint16_t& port, std::string& error);

}  // namespace kanvel::sim
