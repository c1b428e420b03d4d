// A download of 64 KiB to many terminals at once by the kanvel command, run as a
// child process: 256 simulated terminals, each answering every record 20 ms late
// (KANVEL_BENCH_DELAY_MS) on a timer of the simulator, as terminals on slow lines do. The baseline
// is the same download to one terminal, measured in the same run; a set of N terminals with
// --parallel P would ideally take ceil(N / P) rounds of that time.
// Counters: seconds (of the run), ideal_s, ratio (run / ideal), peak_rss_kb of the
// command, rounds. Peak RSS is measured for 16, 64 and 256 terminals all at once,
// and for 256 terminals 16 at a time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

constexpr int kTerminals = 256;
constexpr size_t kFileSize = 64 * 1024;

int DelayMs() {
    const char* v = std::getenv("KANVEL_BENCH_DELAY_MS");
    return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 20;
}

std::string TerminalName(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "T%03d", i + 1);
    return name;
}

// Simulators that play the terminals between them (KANVEL_BENCH_SIMULATORS, default
// 4), all on one port. Each answers on one thread of its own, which for 256 terminals
// that all answer within the same 20 ms becomes a queue of its own: with one, the
// answers come later than the delay says.
int Simulators() {
    const char* v = std::getenv("KANVEL_BENCH_SIMULATORS");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 && n <= kTerminals ? n : 4;
}

// The terminals, terminal.ini and the host file, made once for all benchmarks.
struct World {
    World() {
        sim::Fault late;
        late.kind = sim::FaultKind::LateAnswer;
        late.delay_ms = DelayMs();
        late.count = -1;
        sims.push_back(std::make_unique<sim::Simulator>(0));
        const uint16_t port = sims.front()->CommonPort();
        while (static_cast<int>(sims.size()) < Simulators())
            sims.push_back(std::make_unique<sim::Simulator>(port));
        for (int i = 0; i < kTerminals; ++i) {
            sim::TerminalConfig c;
            c.name = TerminalName(i);
            char address[24];
            std::snprintf(address, sizeof address, "127.3.%d.%d", i / 200, i % 200 + 1);
            c.address = address;
            c.fault = late;
            sims[static_cast<size_t>(i) % sims.size()]->AddTerminal(c);
        }
        std::string ini;
        for (auto& s : sims) {
            s->SetRecordLimit(1);  // the requests are not looked at
            ini += s->TerminalIni();
        }
        setenv("KANVEL_PORT", std::to_string(port).c_str(), 1);
        ok = WriteWholeFile(dir.File("terminal.ini"), ini) &&
             WriteWholeFile(dir.File("F.DAT"), TransferData(kFileSize));
    }
    BenchDir dir;
    std::vector<std::unique_ptr<sim::Simulator>> sims;
    bool ok = false;
};

World& TheWorld() {
    static World world;
    return world;
}

// The first `n` terminals as one list.
std::string FirstTerminals(int n) {
    std::string list;
    for (int i = 0; i < n; ++i) {
        if (i > 0) list += ',';
        list += TerminalName(i);
    }
    return list;
}

struct Run {
    double seconds = 0;
    long peak_rss_kb = 0;
    long launcher_rss_kb = 0;  // the floor of peak_rss_kb: what the fork copied
    int status = -1;
};

// Starts the command for the benchmarks. The peak RSS of a child counts the process
// it was forked from (until its exec), so the command is forked by this launcher,
// itself forked at the start while the benchmark is small, never by the benchmark
// with its simulator. Each request is the working directory, the environment and the
// arguments; the answer is the command's wall time, peak RSS and exit status.
class Launcher {
public:
    static Launcher& Get() {
        static Launcher launcher;
        return launcher;
    }

    Run Start(const std::vector<std::string>& args) {
        Run run;
        std::vector<std::string> parts;
        parts.push_back(std::filesystem::current_path().string());
        for (char** e = environ; *e != nullptr; ++e) parts.emplace_back(*e);
        parts.emplace_back();  // the environment ends
        parts.insert(parts.end(), args.begin(), args.end());
        std::string request;
        for (const auto& part : parts) request += part + '\0';
        const uint32_t size = static_cast<uint32_t>(request.size());
        if (!WriteAll(to_, &size, sizeof size) || !WriteAll(to_, request.data(), size) ||
            !ReadAll(from_, &run, sizeof run))
            run.status = -1;
        return run;
    }

private:
    Launcher() {
        int requests[2], answers[2];
        if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            close(requests[1]);
            close(answers[0]);
            Serve(requests[0], answers[1]);
            _exit(0);
        }
        close(requests[0]);
        close(answers[1]);
        to_ = requests[1];
        from_ = answers[0];
    }

    static bool WriteAll(int fd, const void* data, size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t n = write(fd, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    static bool ReadAll(int fd, void* data, size_t size) {
        char* p = static_cast<char*>(data);
        while (size > 0) {
            const ssize_t n = read(fd, p, size);
            if (n <= 0) return false;
            p += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    static void Serve(int requests, int answers) {
        uint32_t size = 0;
        while (ReadAll(requests, &size, sizeof size)) {
            std::string request(size, '\0');
            if (!ReadAll(requests, request.data(), size)) return;
            std::vector<char*> env, argv;
            char* cwd = request.data();
            char* p = cwd + std::strlen(cwd) + 1;
            for (; *p != 0; p += std::strlen(p) + 1) env.push_back(p);
            env.push_back(nullptr);
            for (++p; p < request.data() + size; p += std::strlen(p) + 1) argv.push_back(p);
            argv.push_back(nullptr);
            Run run;
            run.launcher_rss_kb = StatusKb("VmRSS");
            const auto start = Clock::now();
            const pid_t pid = fork();
            if (pid == 0) {
                const int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                dup2(null, 2);
                if (chdir(cwd) == 0) execve(argv[0], argv.data(), env.data());
                _exit(127);
            }
            int status = 0;
            rusage usage{};
            if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
                run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
                run.peak_rss_kb = usage.ru_maxrss;
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (!WriteAll(answers, &run, sizeof run)) return;
        }
    }

    int to_ = -1, from_ = -1;
};

Run RunCommand(std::vector<std::string> args) {
#ifdef KANVEL_COMMAND
    args.insert(args.begin(), KANVEL_COMMAND);
    return Launcher::Get().Start(args);
#else
    (void)args;
    return {};
#endif
}

// One terminal's download, the baseline of the sets (mean of its iterations).
double g_one_terminal_s = 0;

void OneTerminal(benchmark::State& state) {
    if (!TheWorld().ok) {
        state.SkipWithError("cannot write terminal.ini or the host file");
        return;
    }
    double total = 0;
    long rss = 0, launcher = 0;
    for (auto _ : state) {
        const Run run = RunCommand({"download", TerminalName(0), "F.DAT", "F", "--replace"});
        if (run.status != 0) {
            state.SkipWithError("the download to one terminal failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        total += run.seconds;
        rss = std::max(rss, run.peak_rss_kb);
        launcher = run.launcher_rss_kb;
    }
    g_one_terminal_s = total / static_cast<double>(state.iterations());
    state.counters["seconds"] = g_one_terminal_s;
    state.counters["peak_rss_kb"] = static_cast<double>(rss);
    state.counters["launcher_rss_kb"] = static_cast<double>(launcher);
    state.SetLabel(LogLabel() + ", answers " + std::to_string(DelayMs()) + " ms late, " +
                   std::to_string(Simulators()) + " simulator(s)");
}

// range(0) terminals, range(1) at once.
void Set(benchmark::State& state) {
    const int terminals = static_cast<int>(state.range(0));
    const int parallel = static_cast<int>(state.range(1));
    if (!TheWorld().ok || g_one_terminal_s <= 0) {
        state.SkipWithError("no baseline of one terminal");
        return;
    }
    const std::string set = FirstTerminals(terminals);
    double total = 0;
    long rss = 0;
    for (auto _ : state) {
        const Run run = RunCommand(
            {"--parallel", std::to_string(parallel), "download", set, "F.DAT", "F", "--replace"});
        if (run.status != 0) {
            state.SkipWithError("a download of the set failed");
            return;
        }
        state.SetIterationTime(run.seconds);
        total += run.seconds;
        rss = std::max(rss, run.peak_rss_kb);
    }
    const int rounds = (terminals + parallel - 1) / parallel;
    const double seconds = total / static_cast<double>(state.iterations());
    state.counters["seconds"] = seconds;
    state.counters["ideal_s"] = rounds * g_one_terminal_s;
    state.counters["ratio"] = seconds / (rounds * g_one_terminal_s);
    state.counters["rounds"] = rounds;
    state.counters["peak_rss_kb"] = static_cast<double>(rss);
    state.SetLabel(LogLabel());
}

BENCHMARK(OneTerminal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Set)
    ->ArgNames({"terminals", "parallel"})
    ->Args({256, 64})
    ->Args({256, 256})
    ->Args({16, 16})
    ->Args({64, 64})
    ->Args({256, 16})  // as many terminals, but only as many at once as 16, 16
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    Launcher::Get();  // forked while this process is small
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
