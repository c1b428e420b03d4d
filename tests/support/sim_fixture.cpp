/*
 * Runs a terminal simulator inside the test process and points KANVEL_PORT at its common port for
 * as long as the fixture lives. The constructor keeps the earlier value of the variable and the
 * destructor puts it back. Terminals and adapters have to be added before terminal.ini is written,
 * since the file lists those known at that moment.
 */
#include "tests/support/sim_fixture.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kanvel::test {

SimFixture::SimFixture() : sim_(std::make_unique<sim::Simulator>(0)) {
    if (const char* old = std::getenv("KANVEL_PORT")) old_port_ = old;
    setenv("KANVEL_PORT", std::to_string(sim_->CommonPort()).c_str(), 1);
}

SimFixture::~SimFixture() {
    sim_->Stop();
    sim_.reset();
    // A variable that was not set before is removed again, not left empty.
    if (old_port_) setenv("KANVEL_PORT", old_port_->c_str(), 1);
    else unsetenv("KANVEL_PORT");
}

sim::Terminal& SimFixture::AddTerminal(const std::string& name, const std::string& address) {
    sim::TerminalConfig c;
    c.name = name;
    c.address = address;
    return sim_->AddTerminal(c);
}

sim::Adapter& SimFixture::AddAdapter(const std::string& name, const std::string& address,
                                     const std::string& call_number) {
    sim::AdapterConfig c;
    c.name = name;
    c.address = address;
    c.call_number = call_number;
    return sim_->AddAdapter(c);
}

void SimFixture::WriteTerminalIni(const std::string& dir) const {
    std::ofstream out(dir + "/terminal.ini", std::ios::binary | std::ios::trunc);
    out << sim_->TerminalIni();
    if (!out) throw std::runtime_error("cannot write " + dir + "/terminal.ini");
}

}  // namespace kanvel::test
