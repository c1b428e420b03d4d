// A simulated terminal T1 to talk to: a test directory, the simulator with T1 on
// 127.0.0.1, and a connection opened with APALC00B; the request template and the
// helpers that read what the terminal received.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/test_seams.h"
#include "core/connection_table.h"
#include "kanvel.h"
#include "sim/simulator.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace kanvel::test {

// The request template, built here byte by byte so that the library's own template
// is checked against an independent copy.
inline std::string Template() {
    std::string r(1920, ' ');
    r[1] = static_cast<char>(0xD8);
    r.replace(14, 6, "000000");
    r[1917] = static_cast<char>(0xCA);
    r[1918] = static_cast<char>(0xCE);
    return r;
}

inline std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Requests of the dialogue, in order, as the simulator received them.
inline std::vector<std::string> Requests(const sim::Terminal& t) {
    std::vector<std::string> out;
    for (const auto& r : t.ReceivedRecords()) out.push_back(Bytes(r.bytes));
    return out;
}

inline std::string Rc(const char rc[2]) { return std::string(rc, 2); }

// A fault of `kind` on the requests named `command`.
inline sim::Fault FaultOn(sim::FaultKind kind, const char* command, const char* status = "",
                          int count = -1) {
    sim::Fault f;
    f.kind = kind;
    f.command = command;
    f.status = status;
    f.count = count;
    return f;
}

// A test directory, and a simulator with one terminal (by default T1 on 127.0.0.1)
// that the directory's terminal.ini lists; KANVEL_PORT points at the simulator.
struct SimWorld {
    explicit SimWorld(const char* debug_level = "2", const sim::TerminalConfig& config = {})
        : dir(debug_level), t1(&sim.AddTerminal(config)) {
        sim.WriteTerminalIni(dir.Path());
    }

    TestDir dir;
    SimFixture sim;
    sim::Terminal* t1;
};

// A SimWorld, a receive timeout in ms when given, and a connection opened with
// APALC00B.
class ConnectedTerminal {
public:
    // The log keeps call records only (DEBUG_LEVEL 0), so that megabytes of traffic
    // do not become megabytes of trace.
    explicit ConnectedTerminal(sim::TerminalConfig config = {}, int timeout_ms = 0,
                               const char* debug_level = "0")
        : world_(debug_level, config) {
        if (timeout_ms > 0) SetTimeoutMsForTest(timeout_ms);
    }

    bool Connect() {
        char rc[2] = {'?', '?'};
        APALC00B("T1        ", "  ", rc);
        Term().ClearReceived();
        return Rc(rc) == "00";
    }
    int Socket() const {
        int socket = -1, rc = 0;
        GetSocketHandle("T1", &socket, &rc);
        return socket;
    }
    sim::Terminal& Term() { return *world_.t1; }
    const TestDir& Dir() const { return world_.dir; }
    std::string Store(const std::string& name) const {
        return ReadFile(world_.t1->DataFilePath(name));
    }
    void PutInStore(const std::string& name, const std::string& bytes) {
        WriteFile(world_.t1->DataFilePath(name), bytes);
    }

private:
    SimWorld world_;
};

// A fixture connected to T1 on 127.0.0.1 before each test (with the records that
// caused cleared) and disconnected after it. `field` names the terminal in both
// calls; `listed` writes the terminal.ini that lists T1.
class SimTerminalTest : public ::testing::Test {
protected:
    SimTerminalTest(const char* field, bool listed) : field_(field), listed_(listed) {}

    void SetUp() override {
        terminal_ = &sim_.AddTerminal("T1", "127.0.0.1");
        if (listed_) sim_.WriteTerminalIni(dir_.Path());
        char rc[2];
        APALC00B(field_, "  ", rc);
        ASSERT_EQ(std::string(rc, 2), "00");
        terminal_->ClearReceived();
    }
    void TearDown() override {
        char rc[2];
        APDLC00B(field_, "  ", rc);
    }

    // The requests since the last clear, each of which must have come after its prefix.
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (const auto& r : terminal_->ReceivedRecords()) {
            EXPECT_TRUE(r.had_prefix);
            out.emplace_back(r.bytes.begin(), r.bytes.end());
        }
        return out;
    }
    // The one request since the last clear, after its prefix; clears the records.
    std::string OnlyRequest() const {
        auto received = terminal_->ReceivedRecords();
        EXPECT_EQ(received.size(), 1u);
        if (received.empty()) return {};
        EXPECT_TRUE(received.back().had_prefix);
        terminal_->ClearReceived();
        return std::string(received.back().bytes.begin(), received.back().bytes.end());
    }
    // Code and message of the last call record of `function`.
    std::pair<std::string, std::string> Last(const char* function) const {
        auto records = LogRecords(dir_.LogPath(), function);
        if (records.empty()) return {"<none>", "<none>"};
        auto f = SplitRecord(records.back());
        return {f[4], f[6]};
    }
    // Every answer from now on carries `status`.
    void SetStatus(const char* status) {
        sim::Fault f;
        f.kind = sim::FaultKind::Status;
        f.status = status;
        terminal_->SetFault(f);
    }

    TestDir dir_;
    SimFixture sim_;
    sim::Terminal* terminal_ = nullptr;

private:
    const char* field_;
    bool listed_;
};

}  // namespace kanvel::test
