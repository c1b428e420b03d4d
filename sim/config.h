// The kanvel-sim configuration: an ini-style file and command-line shortcuts, and the
// same key = value lines applied to a running terminal or adapter by the control.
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

// A fault as the key fault= writes it: "KIND [VALUE...] [nth=N] [skip=N] [count=N|all]
// [on=NAME]", for example "wrong-marker nth=3" or "status 05 on=QDIRINFOS".
bool ParseFault(const std::string& spec, Fault& fault, std::string& error);
// The text ParseFault reads back into the same fault; "none" for no fault.
std::string FaultSpec(const Fault& fault);

// One "key = value" of a member's section, applied while it runs. Only the keys that
// describe how it behaves can change (not its address, port, store or numbers).
bool ApplyToTerminal(Terminal& terminal, const std::string& key, const std::string& value,
                     std::string& error);
bool ApplyToAdapter(Adapter& adapter, const std::string& key, const std::string& value,
                    std::string& error);
// Back to faithful answers: `what` one of fault, delay, refuse, full (terminals),
// line (adapters), or empty for all of them.
bool ClearTerminal(Terminal& terminal, const std::string& what, std::string& error);
bool ClearAdapter(Adapter& adapter, const std::string& what, std::string& error);

}  // namespace kanvel::sim
