// Exchanges per second of 1, 2, 4 and 8 processes on one machine, each process
// running 32 terminals on 32 threads, every thread calling APSTR00B as fast as it can
// for a bounded time: with call records off (DEBUG_LEVEL unset) and on
// (DEBUG_LEVEL=0), and the plain client on the same terminals as the ceiling that the
// simulator and the machine allow. The terminals are played either by one simulator
// for all processes (own_simulators:0) or by one simulator per process
// (own_simulators:1); each simulator answers on one thread, so one simulator alone
// caps every process count at its own rate. All processes share the lock directory
// and the log file, as the processes of one machine do.
// Counters: exchanges_per_s (all processes), per_process_per_s, errors.
// KANVEL_BENCH_SECONDS sets the time of each run (default 2 s).
#include <poll.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "kanvel.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

constexpr int kTerminalsPerProcess = 32;
constexpr int kMaxProcesses = 8;
constexpr int kStartLimitMs = 60000;

enum Mode { kPlain = 0, kRecordsOff = 1, kRecordsOn = 2 };
const char* const kModeNames[] = {"plain", "records off", "records on"};

std::string TerminalName(int process, int terminal) {
    char name[16];
    std::snprintf(name, sizeof name, "P%dT%02d", process, terminal);
    return name;
}

std::string TerminalAddress(int process, int terminal) {
    char address[24];
    std::snprintf(address, sizeof address, "127.1.%d.%d", process, terminal + 1);
    return address;
}

// The terminals of processes first..last-1.
std::vector<sim::TerminalConfig> Terminals(int first, int last) {
    std::vector<sim::TerminalConfig> all;
    for (int p = first; p < last; ++p) {
        for (int t = 0; t < kTerminalsPerProcess; ++t) {
            sim::TerminalConfig c;
            c.name = TerminalName(p, t);
            c.address = TerminalAddress(p, t);
            all.push_back(c);
        }
    }
    return all;
}

double RunSeconds() {
    const char* v = std::getenv("KANVEL_BENCH_SECONDS");
    double s = v != nullptr ? std::atof(v) : 0;
    return s > 0 ? s : 2.0;
}

// The simulators are forked while this process has no thread but its own. They
// listen on the same addresses, each on a port of its own.
struct Shared {
    BenchDir dir;
    ChildSimulator simulator{Terminals(0, kMaxProcesses)};
    std::vector<std::unique_ptr<ChildSimulator>> own;
    Shared() {
        WriteWholeFile(dir.File("terminal.ini"), simulator.TerminalIni());
        for (int p = 0; p < kMaxProcesses; ++p)
            own.push_back(std::make_unique<ChildSimulator>(Terminals(p, p + 1)));
    }
    bool Ok() const {
        bool ok = simulator.Ok();
        for (const auto& s : own) ok = ok && s->Ok();
        return ok;
    }
    int Port(bool own_simulator, int process) const {
        return own_simulator ? own[static_cast<size_t>(process)]->Port() : simulator.Port();
    }
};

Shared& Get() {
    static Shared shared;
    return shared;
}

struct WorkerResult {
    long exchanges = 0;
    long errors = 0;
    long elapsed_us = 0;
    long connected = 0;
};

bool WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// One worker process: connects its terminals, says it is ready, starts all threads
// when the parent closes the go pipe, exchanges until the time is up.
[[noreturn]] void Worker(int process, int port, Mode mode, double seconds, int ready_fd, int go_fd,
                         int result_fd) {
    if (mode == kRecordsOn) setenv("DEBUG_LEVEL", "0", 1);
    else unsetenv("DEBUG_LEVEL");
    setenv("KANVEL_PORT", std::to_string(port).c_str(), 1);
    const CommandRecord request = CommandRequest("QPGMSTART", kHandlerUpload);
    std::vector<std::string> names;
    std::vector<int> plain(kTerminalsPerProcess, -1);
    WorkerResult result;
    for (int t = 0; t < kTerminalsPerProcess; ++t) {
        names.push_back(Field(TerminalName(process, t), 10));
        bool ok = false;
        if (mode == kPlain) {
            plain[t] = PlainConnect(TerminalAddress(process, t).c_str(), port);
            ok = plain[t] >= 0;
        } else {
            char rc[2] = {' ', ' '};
            APALC00B(names[t].c_str(), "  ", rc);
            ok = rc[0] == '0' && rc[1] == '0';
        }
        result.connected += ok ? 1 : 0;
    }
    std::atomic<long> exchanges{0}, errors{0};
    std::vector<std::thread> threads;
    // Every thread waits for the end of the go pipe itself: nothing spins meanwhile.
    for (int t = 0; t < kTerminalsPerProcess; ++t) {
        threads.emplace_back([&, t] {
            bool started = WaitReadable(go_fd, kStartLimitMs);
            const auto deadline =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(started ? seconds : 0.0));
            long done = 0, failed = 0;
            CommandRecord answer;
            while (Clock::now() < deadline) {
                bool ok = false;
                if (mode == kPlain) {
                    ok = PlainExchange(plain[t], request, answer) && StatusIs(answer, "00");
                } else {
                    char rc[2] = {' ', ' '};
                    APSTR00B(names[t].c_str(), rc);
                    ok = rc[0] == '0' && rc[1] == '0';
                }
                ++(ok ? done : failed);
                if (failed > 100) break;  // a broken connection ends the run early
            }
            exchanges += done;
            errors += failed;
        });
    }
    char c = 1;
    bool started = write(ready_fd, &c, 1) == 1 && WaitReadable(go_fd, kStartLimitMs);
    auto t0 = Clock::now();
    for (auto& th : threads) th.join();
    result.elapsed_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
    result.exchanges = exchanges;
    result.errors = errors;
    for (int t = 0; t < kTerminalsPerProcess; ++t) {
        if (mode == kPlain) {
            if (plain[t] >= 0) close(plain[t]);
        } else {
            char rc[2];
            APDLC00B(names[t].c_str(), "  ", rc);
        }
    }
    bool sent = write(result_fd, &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    _exit(started && sent ? 0 : 1);
}

// Starts `processes` workers together and collects their results; empty on failure.
std::vector<WorkerResult> RunWorkers(int processes, bool own_simulators, Mode mode,
                                     double seconds) {
    int ready[2], go[2], results[2];
    if (pipe(ready) != 0) return {};
    if (pipe(go) != 0 || pipe(results) != 0) return {};
    std::vector<pid_t> pids;
    std::fflush(nullptr);
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(go[1]);
            close(results[0]);
            Worker(p, Get().Port(own_simulators, p), mode, seconds, ready[1], go[0], results[1]);
        }
        if (pid > 0) pids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    close(results[1]);
    int ready_count = 0;
    char c;
    while (ready_count < static_cast<int>(pids.size()) && WaitReadable(ready[0], kStartLimitMs) &&
           read(ready[0], &c, 1) == 1) {
        ++ready_count;
    }
    close(go[1]);  // every worker sees the end of the pipe at once: go
    std::vector<WorkerResult> collected;
    const int limit_ms = static_cast<int>(seconds * 1000) + kStartLimitMs;
    while (collected.size() < pids.size() && WaitReadable(results[0], limit_ms)) {
        WorkerResult r;
        if (read(results[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) break;
        collected.push_back(r);
    }
    close(ready[0]);
    close(results[0]);
    bool all_exited = true;
    for (pid_t pid : pids) all_exited = Reap(pid, 10000) && all_exited;
    if (!all_exited || ready_count != processes || collected.size() != pids.size()) return {};
    return collected;
}

void BM_Scale(benchmark::State& state) {
    Shared& shared = Get();
    if (!shared.Ok()) {
        state.SkipWithError("a simulator did not start");
        return;
    }
    const bool own_simulators = state.range(0) != 0;
    const int processes = static_cast<int>(state.range(1));
    const Mode mode = static_cast<Mode>(state.range(2));
    const double seconds = RunSeconds();
    double rate = 0;
    long errors = 0;
    for (auto _ : state) {
        std::vector<WorkerResult> results = RunWorkers(processes, own_simulators, mode, seconds);
        if (results.empty()) {
            state.SkipWithError("a worker process failed");
            return;
        }
        for (const WorkerResult& r : results) {
            if (r.connected != kTerminalsPerProcess) {
                state.SkipWithError("a worker could not connect all its terminals");
                return;
            }
            if (r.elapsed_us > 0)
                rate += static_cast<double>(r.exchanges) * 1e6 / static_cast<double>(r.elapsed_us);
            errors += r.errors;
        }
    }
    state.counters["exchanges_per_s"] = rate;
    state.counters["per_process_per_s"] = rate / processes;
    state.counters["errors"] = static_cast<double>(errors);
    state.SetLabel(kModeNames[mode]);
}
BENCHMARK(BM_Scale)
    ->ArgNames({"own_simulators", "processes", "mode"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}, {kPlain, kRecordsOff, kRecordsOn}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
