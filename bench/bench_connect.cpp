// Connect + disconnect through the library against a plain TCP connect + close to the
// same simulated terminal, direct route, in the same run. The library's run reports
// its time per cycle as a multiple of the plain cycle ("ratio").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/kanvel.h"
#include "platform/platform.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;

constexpr const char* kAddress = "127.0.0.1";

struct Setup {
    Setup() {
        char tmpl[] = "/tmp/kanvel-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("KANVEL_LOCK_DIR", dir.c_str(), 1);
        setenv("DEBUG_FILE", (dir + "/kanvel.log").c_str(), 1);
        unsetenv("DEBUG_LEVEL");  // errors only: the cycle, not the log, is measured
        setenv("TERMINI", dir.c_str(), 1);  // no terminal.ini there: the address is the name
        sim::TerminalConfig c;
        c.name = "T1";
        c.address = kAddress;
        c.store_dir = dir + "/store";
        sim.AddTerminal(c);
        setenv("KANVEL_PORT", std::to_string(sim.CommonPort()).c_str(), 1);
        std::memcpy(&address, "\x7f\x00\x00\x01", 4);
    }
    ~Setup() {
        sim.Stop();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
    sim::Simulator sim;
    uint32_t address = 0;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

double g_plain_ns_per_cycle = 0;

double NsPerIteration(benchmark::State& state, std::chrono::steady_clock::duration elapsed) {
    return std::chrono::duration<double, std::nano>(elapsed).count() /
           static_cast<double>(state.iterations());
}

void BM_PlainConnectClose(benchmark::State& state) {
    Setup& s = Shared();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        int fd = platform::CreateTcpSocket();
        if (fd >= 0) platform::SetNoDelay(fd, 1);  // as every library connection has
        if (fd < 0 || !platform::ConnectOnce(fd, s.address, s.sim.CommonPort(), 2000)) {
            state.SkipWithError("plain connect failed");
            if (fd >= 0) platform::CloseSocket(fd);
            break;
        }
        platform::CloseSocket(fd);
    }
    g_plain_ns_per_cycle = NsPerIteration(state, std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_PlainConnectClose)->MinTime(1.0);

void BM_LibraryConnectDisconnect(benchmark::State& state) {
    Shared();
    const char terminal[15] = {'1', '2', '7', '.', '0', '.', '0', '.', '1', ' ', ' ', ' ', ' ', ' ', ' '};
    const char typ[2] = {'A', 'B'};
    char rc[2];
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        APALC00B(terminal, typ, rc);
        if (std::memcmp(rc, "00", 2) != 0) {
            state.SkipWithError("APALC00B failed");
            break;
        }
        APDLC00B(terminal, typ, rc);
        if (std::memcmp(rc, "00", 2) != 0) {
            state.SkipWithError("APDLC00B failed");
            break;
        }
    }
    double ns = NsPerIteration(state, std::chrono::steady_clock::now() - start);
    if (g_plain_ns_per_cycle > 0) state.counters["ratio"] = ns / g_plain_ns_per_cycle;
}
BENCHMARK(BM_LibraryConnectDisconnect)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
