// Connect and disconnect through the exported calls APALC00B and APDLC00B against a
// plain TCP connect and close to the same simulated terminal, and against the floor
// client (the plain connect and close with the locks, the looks for terminal.ini, its
// reading and, with DEBUG_LEVEL 0, the two call records the calls must make), in the
// same run, with the terminal.ini the simulator writes (counters library_us,
// plain_us, time_ratio (library / plain), floor_us, floor_time_ratio (library /
// floor)).
// Also: the same cycle with a terminal.ini of 3 MB of blank lines before the
// terminal's section (ms per cycle), and the lookup of the "telnet" port in the
// services database, which a connect makes when KANVEL_PORT is not set.
// Run once with DEBUG_LEVEL unset and once with DEBUG_LEVEL=0.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api/tools.h"
#include "bench/bench_support.h"
#include "kanvel.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

constexpr size_t kLargeIniBytes = size_t{3} << 20;

class Setup {
public:
    Setup() {
        int before = local_.Terminal().AcceptedConnections();
        // The first connect of a process also opens the log, once: the records of the
        // second cycle are those of every cycle.
        if (!Library() || !LibraryCapturingRecords()) error_ = "APALC00B/APDLC00B failed";
        else if (!Plain()) error_ = "plain connect failed";
        else if (!local_.Floor().Ready()) error_ = "the floor client's files could not be made";
        else if (!FloorChecked()) error_ = "the floor client failed or wrote other records";
        else if (!Accepted(before + 4)) error_ = "a connection went elsewhere";
        else error_ = CheckRecordCount("APALC00B", connect_records_);
        if (error_.empty()) error_ = CheckRecordCount("APDLC00B", disconnect_records_);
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
    bool Floor() {
        FloorClient& floor = local_.Floor();
        int fd = floor.Connect("127.0.0.1", local_.Port(), connect_records_);
        return fd >= 0 && floor.Disconnect(fd, disconnect_records_);
    }

private:
    // One library cycle, keeping the records each of its two calls wrote.
    bool LibraryCapturingRecords() {
        char rc[2] = {' ', ' '};
        auto ok = [&] { return rc[0] == '0' && rc[1] == '0'; };
        auto connect = [&] {
            APALC00B(local_.Name(), "  ", rc);
            return ok();
        };
        auto disconnect = [&] {
            APDLC00B(local_.Name(), "  ", rc);
            return ok();
        };
        return local_.RecordsOf(connect, connect_records_) &&
               local_.RecordsOf(disconnect, disconnect_records_);
    }
    // One floor cycle that wrote the library's records to its own log.
    bool FloorChecked() {
        const std::string& log = local_.Floor().LogPath();
        size_t before = FileSize(log);
        if (!Floor()) return false;
        std::vector<std::string> both = connect_records_;
        both.insert(both.end(), disconnect_records_.begin(), disconnect_records_.end());
        return AppendedLines(log, before) == both;
    }

    // The simulator counts a connection once it has accepted it: wait at most 2 s.
    bool Accepted(int count) {
        sim::Terminal& t = local_.Terminal();
        for (int i = 0; i < 200 && t.AcceptedConnections() < count; ++i) usleep(10000);
        return t.AcceptedConnections() == count;
    }

    LocalTerminal local_;
    std::vector<std::string> connect_records_, disconnect_records_;
    std::string error_;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_ConnectOverPlain(benchmark::State& state) {
    Setup& s = Shared();
    PairTimer timer;
    if (RunWithFloor(
            state, s.Error(), timer, [&] { return s.Library(); }, [&] { return s.Plain(); },
            [&] { return s.Floor(); }))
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
        auto port = tools::ServicePort("telnet");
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
