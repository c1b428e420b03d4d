// Memory of a process that uses the library: the peak resident size during a 2 MiB
// download and a 2 MiB upload (Delete '1') against the plain client's doing the same
// traffic, and the growth of resident size and heap over 10,000 calls. Every figure
// comes from a fresh child process of this one, and the simulator runs in a child
// process of its own, so that neither counts for the other.
// Counters (kB unless named): library_peak_kb, plain_peak_kb, excess_kb (library -
// plain); rss_growth_kb, heap_growth_bytes, failed_calls.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "kanvel.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

constexpr size_t kFileSize = size_t{2} << 20;
constexpr int kCalls = 10000;
constexpr int kCallsPerCycle = 10;  // connect, 8 exchanges, disconnect

sim::TerminalConfig Terminal(const std::string& store) {
    sim::TerminalConfig c;
    c.name = "T1";
    c.address = "127.0.0.1";
    c.store_dir = store;
    return c;
}

// The simulator is forked while this process has no thread but its own.
struct Shared {
    BenchDir dir;
    const std::string store = dir.File("store");
    ChildSimulator simulator{{Terminal(store)}};
    const std::string name = Field("T1", 10);
    Shared() {
        WriteWholeFile(dir.File("terminal.ini"), simulator.TerminalIni());
        WriteWholeFile(dir.File("host.dat"), TransferData(kFileSize));
        setenv("KANVEL_PORT", std::to_string(simulator.Port()).c_str(), 1);
    }
    std::string StoreFile(const char* name) const { return store + "/" + name; }
};

Shared& Get() {
    static Shared shared;
    return shared;
}

bool Ok(const char rc[2]) { return rc[0] == '0' && rc[1] == '0'; }

enum class Transfer { Download, Upload };

// The peak resident size (kB) of a child that connects, starts a new peak, runs the
// transfer and reports; -1 when the transfer failed.
long LibraryPeak(Transfer kind) {
    Shared& s = Get();
    std::vector<long> v = InChild([&]() -> std::vector<long> {
        char rc[2] = {' ', ' '};
        APALC00B(s.name.c_str(), "  ", rc);
        if (!Ok(rc)) return {-1};
        ResetPeakRss();
        if (kind == Transfer::Download) APDNLOAD(s.name.c_str(), "host.dat", "DN", "1", rc);
        else APUPLOAD(s.name.c_str(), "lib-up.dat", "UP", "1", rc);
        long peak = Ok(rc) ? StatusKb("VmHWM") : -1;
        APDLC00B(s.name.c_str(), "  ", rc);
        return {peak};
    });
    return v.size() == 1 ? v[0] : -1;
}

long PlainPeak(Transfer kind) {
    Shared& s = Get();
    std::vector<long> v = InChild([&]() -> std::vector<long> {
        int fd = PlainConnect("127.0.0.1", s.simulator.Port());
        if (fd < 0) return {-1};
        ResetPeakRss();
        bool ok = kind == Transfer::Download ? PlainDownload(fd, "host.dat", "DN", true)
                                             : PlainUpload(fd, "plain-up.dat", "UP", true);
        long peak = ok ? StatusKb("VmHWM") : -1;
        close(fd);
        return {peak};
    });
    return v.size() == 1 ? v[0] : -1;
}

void Prepare(Transfer kind) {
    Shared& s = Get();
    std::error_code ec;
    if (kind == Transfer::Download) {
        std::filesystem::remove(s.StoreFile("DN"), ec);
    } else {
        std::filesystem::copy_file(s.dir.File("host.dat"), s.StoreFile("UP"),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
}

void BM_PeakRss(benchmark::State& state) {
    if (!Get().simulator.Ok()) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    const Transfer kind = state.range(0) == 0 ? Transfer::Download : Transfer::Upload;
    long library = -1, plain = -1;
    for (auto _ : state) {
        Prepare(kind);
        library = LibraryPeak(kind);
        Prepare(kind);
        plain = PlainPeak(kind);
    }
    if (library < 0 || plain < 0) {
        state.SkipWithError("a transfer failed");
        return;
    }
    state.counters["library_peak_kb"] = static_cast<double>(library);
    state.counters["plain_peak_kb"] = static_cast<double>(plain);
    state.counters["excess_kb"] = static_cast<double>(library - plain);
    state.SetLabel(kind == Transfer::Download ? "download 2 MiB" : "upload 2 MiB, Delete '1'");
}
BENCHMARK(BM_PeakRss)
    ->ArgName("upload")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// 10,000 calls in cycles of connect, eight exchanges and disconnect; the figures are
// taken after a first cycle, so that what is set up once per process does not count.
void BM_Growth(benchmark::State& state) {
    Shared& s = Get();
    if (!s.simulator.Ok()) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    const bool records = state.range(0) != 0;
    std::vector<long> v;
    for (auto _ : state) {
        v = InChild([&]() -> std::vector<long> {
            if (records) setenv("DEBUG_LEVEL", "0", 1);
            else unsetenv("DEBUG_LEVEL");
            long failed = 0;
            auto cycle = [&] {
                char rc[2] = {' ', ' '};
                APALC00B(s.name.c_str(), "  ", rc);
                failed += Ok(rc) ? 0 : 1;
                for (int i = 0; i < kCallsPerCycle - 2; ++i) {
                    APSTR00B(s.name.c_str(), rc);
                    failed += Ok(rc) ? 0 : 1;
                }
                APDLC00B(s.name.c_str(), "  ", rc);
                failed += Ok(rc) ? 0 : 1;
            };
            cycle();
            long rss0 = StatusKb("VmRSS");
            long heap0 = static_cast<long>(HeapInUse());
            const int cycles = kCalls / kCallsPerCycle;
            for (int c = 0; c < cycles / 10; ++c) cycle();
            long rss1 = StatusKb("VmRSS");
            for (int c = cycles / 10; c < cycles; ++c) cycle();
            long rss2 = StatusKb("VmRSS");
            long heap2 = static_cast<long>(HeapInUse());
            return {rss2 - rss0, rss2 - rss1, heap2 - heap0, failed};
        });
    }
    if (v.size() != 4 || v[3] != 0) {
        state.SkipWithError(v.size() == 4 ? "calls failed" : "the child process failed");
        return;
    }
    state.counters["rss_growth_kb"] = static_cast<double>(v[0]);
    // Pages touched once (the stack's depth, the allocator's first chunks) come in
    // early; what still grows over the last nine tenths is what calls keep.
    state.counters["rss_growth_last_9000_kb"] = static_cast<double>(v[1]);
    state.counters["heap_growth_bytes"] = static_cast<double>(v[2]);
    state.counters["failed_calls"] = static_cast<double>(v[3]);
    state.counters["calls"] = kCalls;
    state.SetLabel(records ? "DEBUG_LEVEL=0" : "DEBUG_LEVEL=unset");
}
BENCHMARK(BM_Growth)->ArgName("records")->Arg(0)->Arg(1)->Iterations(1)->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
