// An in-process terminal simulator for tests: started on a free common port, which
// KANVEL_PORT then names, and stopped again when the fixture goes.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include "sim/simulator.h"

namespace kanvel::test {

class SimFixture {
public:
    SimFixture();
    ~SimFixture();  // stops the simulator and restores KANVEL_PORT
    SimFixture(const SimFixture&) = delete;
    SimFixture& operator=(const SimFixture&) = delete;

    sim::Simulator& Sim() { return *sim_; }
    uint16_t Port() const { return sim_->CommonPort(); }

    sim::Terminal& AddTerminal(const sim::TerminalConfig& config) {
        return sim_->AddTerminal(config);
    }
    sim::Terminal& AddTerminal(const std::string& name, const std::string& address);
    sim::Adapter& AddAdapter(const sim::AdapterConfig& config) { return sim_->AddAdapter(config); }
    sim::Adapter& AddAdapter(const std::string& name, const std::string& address,
                             const std::string& call_number = "");

    // Writes dir/terminal.ini listing every terminal and adapter added so far.
    void WriteTerminalIni(const std::string& dir) const;

private:
    std::unique_ptr<sim::Simulator> sim_;
    std::optional<std::string> old_port_;
};

}  // namespace kanvel::test
