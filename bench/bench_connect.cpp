// Connect and disconnect through the exported calls APALC00B and APDLC00B against a
// plain TCP connect and close to the same simulated terminal, in the same run, with
// the terminal.ini the simulator writes (counters library_us, plain_us, time_ratio).
// Also: the same cycle with a terminal.ini of 3 MB of blank lines before the
// terminal's section (ms per cycle), and the lookup of the "telnet" port in the
// services database, which a connect makes when KANVEL_PORT is not set.
// Run once with DEBUG_LEVEL unset and once with DEBUG_LEVEL=0.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "kanvel.h"
#include "platform/platform.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

constexpr size_t kLargeIniBytes = size_t{3} << 20;

class Setup {
public:
    Setup() {
        int before = local_.Terminal().AcceptedConnections();
        if (!Library()) error_ = "APALC00B/APDLC00B failed";
        else if (!Plain()) error_ = "plain connect failed";
        else if (!Accepted(before + 2)) error_ = "a connection went elsewhere";
    }
    const std::string& Error() const { return error_; }
    const std::string& Ini() const { return local_.Ini(); }
    void UseIni(const std::string& text) {
        WriteWholeFile(local_.Dir().File("terminal.ini"), text);
    }

    bool Library() {
        char rc[2] = {' ', ' '};
        APALC00B(local_.Name(), "  ", rc);
        if (rc[0] != '0' || rc[1] != '0') return false;
        APDLC00B(local_.Name(), "  ", rc);
        return rc[0] == '0' && rc[1] == '0';
    }
    bool Plain() {
        int fd = PlainConnect("127.0.0.1", local_.Port());
        if (fd < 0) return false;
        return close(fd) == 0;
    }

private:
    // The simulator counts a connection once it has accepted it: wait at most 2 s.
    bool Accepted(int count) {
        sim::Terminal& t = local_.Terminal();
        for (int i = 0; i < 200 && t.AcceptedConnections() < count; ++i) usleep(10000);
        return t.AcceptedConnections() == count;
    }

    LocalTerminal local_;
    std::string error_;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_ConnectOverPlain(benchmark::State& state) {
    Setup& s = Shared();
    PairTimer timer;
    if (RunPairs(
            state, s.Error(), timer, [&] { return s.Library(); }, [&] { return s.Plain(); }))
        timer.ReportTimes(state);
}
BENCHMARK(BM_ConnectOverPlain)->MinTime(1.0);

// Blank lines (CR LF) fill 3 MB, then the terminal's section: every connect reads
// the whole file.
void BM_ConnectLargeIni(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.Error().empty()) {
        state.SkipWithError(s.Error().c_str());
        return;
    }
    std::string large;
    large.reserve(kLargeIniBytes + s.Ini().size());
    while (large.size() < kLargeIniBytes) large += "\r\n";
    large += s.Ini();
    s.UseIni(large);
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = s.Library();
        seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        if (!ok) {
            state.SkipWithError("connect with the large terminal.ini failed");
            break;
        }
    }
    s.UseIni(s.Ini());
    if (state.iterations() > 0)
        state.counters["connect_ms"] = seconds / static_cast<double>(state.iterations()) * 1e3;
    state.counters["ini_MB"] = static_cast<double>(large.size()) / 1e6;
    state.SetLabel(LogLabel());
}
BENCHMARK(BM_ConnectLargeIni)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

void BM_ServiceLookup(benchmark::State& state) {
    for (auto _ : state) {
        auto port = platform::ServicePort("telnet");
        if (!port) {
            state.SkipWithError("no telnet entry in the services database");
            return;
        }
        benchmark::DoNotOptimize(port);
    }
}
BENCHMARK(BM_ServiceLookup);

}  // namespace

BENCHMARK_MAIN();
