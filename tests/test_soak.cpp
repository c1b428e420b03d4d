// The soak: 16 processes of 4 threads each against one simulator, the log at its most
// verbose and rotating. Afterwards no call record is lost, doubled, reordered or torn,
// no call failed, and no process holds more descriptors or much more memory than
// after its warm-up.
//
// The short run (the default) does a fixed number of iterations and gives the log a
// size limit that makes it rotate once without dropping anything, so that every
// call's record must be there exactly once across the log and its backup. The long
// run (KANVEL_SOAK_SECONDS=N, each thread for N seconds) uses a small limit, rotates
// all the time, and checks what rotation leaves: each stream's records still present
// must be the unbroken end of what the stream did, its very last call included.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sim/simulator.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

constexpr int kProcesses = 16;
constexpr int kThreads = 4;
constexpr int kWarmUp = 2;                     // as in the worker
constexpr int kShortIterations = 3;            // after the warm-up, per thread
constexpr const char* kShortSizeKb = "20000";  // about 2/3 of what the short run writes
constexpr const char* kLongSizeKb = "256";
constexpr long kRssGrowthKb = 1024;

struct Result {
    bool go = false;
    long calls = 0, failures = 0;
    int fds_warm = -1, fds_end = -2;
    long rss_warm = 0, rss_end = 0;
    std::vector<int> iterations;
    std::string first_failure;
};

Result ReadResult(const std::string& path) {
    Result r;
    std::ifstream in(path);
    std::string key;
    while (in >> key) {
        if (key == "go") {
            int g;
            in >> g;
            r.go = g == 1;
        } else if (key == "calls") in >> r.calls;
        else if (key == "failures") in >> r.failures;
        else if (key == "fds") in >> r.fds_warm >> r.fds_end;
        else if (key == "rss") in >> r.rss_warm >> r.rss_end;
        else if (key == "iterations") {
            for (int t = 0; t < kThreads; ++t) {
                int n = -1;
                in >> n;
                r.iterations.push_back(n);
            }
        } else if (key == "first_failure") std::getline(in, r.first_failure);
    }
    return r;
}

// What one stream (one thread's terminal name) did, in order: the function and, for
// the transfers, the iteration its host file names.
std::vector<std::string> Expected(int iterations) {
    std::vector<std::string> calls;
    for (int i = 0; i < iterations; ++i) {
        for (const char* f : {"APALC00B", "APRST00B", "APDMTVER"}) calls.emplace_back(f);
        calls.push_back("APDNLOAD " + std::to_string(i));
        calls.push_back("APUPL00B " + std::to_string(i));
        calls.emplace_back("APDLC00B");
    }
    calls.emplace_back("APSTS00B");
    return calls;
}

struct LogCheck {
    std::map<std::string, std::vector<std::string>> streams;  // by terminal name
    long lines = 0;
    std::vector<std::string> bad;  // torn or malformed lines, error records
};

bool Digit(char c) { return c >= '0' && c <= '9'; }

// Whether a record's first six fields begin at `at`: a timestamp of 14 digits (or "?"),
// source and function of at most 30 characters, the level of 4 digits, the code of at
// least 4 and the errno of at least 5, each with its ';'.
bool RecordHead(const std::string& line, size_t at) {
    size_t i = at;
    auto digits = [&](size_t least, size_t most, bool sign) {
        if (sign && i < line.size() && line[i] == '-') ++i;
        size_t n = 0;
        while (i < line.size() && Digit(line[i]) && n < most) ++i, ++n;
        return n >= least && i < line.size() && line[i++] == ';';
    };
    auto text = [&]() {
        size_t n = 0;
        while (i < line.size() && line[i] != ';' && n <= 30) ++i, ++n;
        return n <= 30 && i < line.size() && line[i++] == ';';
    };
    if (i < line.size() && line[i] == '?') {
        if (++i >= line.size() || line[i++] != ';') return false;
    } else if (!digits(14, 14, false)) {
        return false;
    }
    return text() && text() && digits(4, 4, false) && digits(4, 20, true) && digits(5, 20, true);
}

// Whether a second record begins anywhere after the start of the line.
bool GluedRecord(const std::string& line) {
    size_t run = 0;  // digits just before position i
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ';' && run >= 14 && i - 14 > 0 && RecordHead(line, i - 14)) return true;
        run = Digit(line[i]) ? run + 1 : 0;
    }
    return false;
}

// Reads the backup, then the log: every line a whole record ending in CR LF, with no
// second record glued into it; the call records grouped by stream.
void ReadLog(const std::string& path, LogCheck& check) {
    static const std::regex marker(R"(_P\d\dT\d_(\d{6}))");
    const std::string all = test::ReadFile(path);
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) {
            check.bad.push_back("unterminated: " + all.substr(at, 120));
            break;
        }
        std::string line = all.substr(at, end - at);
        at = end + 1;
        ++check.lines;
        if (line.empty() || line.back() != '\r' || line.find('\r') != line.size() - 1) {
            check.bad.push_back("line end: " + line.substr(0, 120));
            continue;
        }
        line.pop_back();
        std::smatch m;
        if (!RecordHead(line, 0) || GluedRecord(line)) {
            check.bad.push_back("torn: " + line.substr(0, 160));
            continue;
        }
        auto f = test::SplitRecord(line);
        if (f[3] == "0001") check.bad.push_back("error record: " + line.substr(0, 200));
        if (f[3] != "0100" || f[1] != "kanvel" || f.size() < 7) continue;
        const std::string& message = f[6];
        if (message.rfind("Terminal=P", 0) != 0) continue;
        std::string name = message.substr(9, 5);
        std::string entry = f[2];
        if (entry == "APDNLOAD" || entry == "APUPL00B") {
            if (std::regex_search(message, m, marker))
                entry += " " + std::to_string(std::stoi(m[1]));
            else entry += " ?";
        }
        check.streams[name].push_back(entry);
    }
}

// The check itself: a record cut short and glued to the next, a lost line end, a
// bare LF, and a head that is no record are all found; whole records pass.
TEST(SoakLogCheck, FindsTornLinesAndGroupsCallRecords) {
    test::TestDir dir("0");
    const std::string good =
        "20261223101010;kanvel;APALC00B;0100;0000;00000;Terminal=P01T2 Typ=;\r\n";
    const std::string dump =
        "20261223101010;tcpcom;SocketRead;1600;0000;00000;0000000>   20 3B 20 |; ;|;\r\n";
    struct Case {
        const char* name;
        std::string text;
        size_t bad;
        size_t calls;  // call records of P01T2 taken
    };
    const Case cases[] = {
        {"whole", good + dump + good, 0, 2},
        {"glued", "20261223101010;tcpcom;SocketRead;1600;0000;00000;0000000>   2" + good, 1, 0},
        {"no CR", good.substr(0, good.size() - 2) + "\n" + good, 1, 1},
        {"unterminated", good + good.substr(0, 30), 1, 1},
        {"no head", "Terminal=P01T2;\r\n" + good, 1, 1},
    };
    for (const Case& c : cases) {
        test::WriteFile(dir.File("log"), c.text);
        LogCheck check;
        ReadLog(dir.File("log"), check);
        EXPECT_EQ(check.bad.size(), c.bad) << c.name;
        EXPECT_EQ(check.streams["P01T2"].size(), c.calls) << c.name;
    }
}

pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

TEST(Soak, ManyProcessesAndThreadsLoseNothingAndDoNotGrow) {
    const char* long_env = std::getenv("KANVEL_SOAK_SECONDS");
    const int seconds = long_env != nullptr ? std::atoi(long_env) : 0;
    const bool long_run = seconds > 0;

    test::TestDir dir("2");
    test::SetEnv("DEBUG_SIZE", long_run ? kLongSizeKb : kShortSizeKb);
    test::SetEnv("KANVEL_TIMEOUT", "10");
    test::SimFixture sim;
    sim.Sim().SetRecordLimit(100);
    // Four simulated terminals; stream P<process>T<thread> talks to terminal S<thread>.
    std::string ini;
    for (int t = 0; t < kThreads; ++t) {
        sim::TerminalConfig c;
        c.name = "S" + std::to_string(t);
        c.address = "127.0.0." + std::to_string(11 + t);
        sim.AddTerminal(c);
        for (int p = 0; p < kProcesses; ++p) {
            char name[8];
            std::snprintf(name, sizeof name, "P%02dT%d", p, t);
            ini += std::string("[") + name + "]\r\nIP=" + c.address + "\r\n";
        }
    }
    test::WriteFile(dir.File("terminal.ini"), ini);

    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = Spawn({KANVEL_BINARY_DIR "/soak_worker", std::to_string(p),
                           std::to_string(kShortIterations), std::to_string(seconds), dir.Path()});
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    // Every wait is bounded; a worker that hangs is killed by its process id.
    const auto limit = start + std::chrono::seconds(seconds + 240);
    auto kill_all = [&] {
        for (pid_t pid : pids)
            if (pid > 0) kill(pid, SIGKILL);
        for (pid_t pid : pids)
            if (pid > 0) waitpid(pid, nullptr, 0);
    };
    for (int p = 0; p < kProcesses; ++p) {
        while (!test::Exists(dir.File("done." + std::to_string(p)))) {
            if (std::chrono::steady_clock::now() > limit) {
                kill_all();
                FAIL() << "process " << p << " did not finish its loop";
            }
            platform::SleepMs(10);
        }
    }
    test::WriteFile(dir.File("go"), "");
    for (pid_t& pid : pids) {
        int status = -1;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > limit) {
                kill_all();
                FAIL() << "a process did not end";
            }
            platform::SleepMs(10);
        }
        pid = 0;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long calls = 0;
    std::map<std::string, int> iterations;
    for (int p = 0; p < kProcesses; ++p) {
        Result r = ReadResult(dir.File("result." + std::to_string(p)));
        calls += r.calls;
        EXPECT_TRUE(r.go);
        EXPECT_EQ(r.failures, 0) << "process " << p << ", first:" << r.first_failure;
        EXPECT_EQ(r.fds_end, r.fds_warm) << "process " << p << ": descriptors";
        EXPECT_LE(r.rss_end - r.rss_warm, kRssGrowthKb) << "process " << p << ": RSS in KB";
        ASSERT_EQ(r.iterations.size(), static_cast<size_t>(kThreads));
        for (int t = 0; t < kThreads; ++t) {
            char name[8];
            std::snprintf(name, sizeof name, "P%02dT%d", p, t);
            iterations[name] = r.iterations[t];
            if (!long_run) {
                EXPECT_EQ(r.iterations[t], kWarmUp + kShortIterations);
            }
        }
        std::printf("process %2d: %ld calls, descriptors %d -> %d, RSS %ld -> %ld KB\n", p, r.calls,
                    r.fds_warm, r.fds_end, r.rss_warm, r.rss_end);
    }

    const std::string backup = dir.File("kanve_.log");
    std::printf("log %zu bytes, backup %zu bytes\n", test::ReadFile(dir.LogPath()).size(),
                test::ReadFile(backup).size());
    ASSERT_TRUE(test::Exists(backup)) << "the log never rotated";
    LogCheck check;
    ReadLog(backup, check);
    ReadLog(dir.LogPath(), check);
    EXPECT_TRUE(check.bad.empty())
        << check.bad.size() << " bad lines, the first: " << check.bad.front();
    EXPECT_EQ(check.streams.size(), iterations.size());
    long present = 0;
    for (const auto& [name, n] : iterations) {
        const std::vector<std::string> want = Expected(n);
        const std::vector<std::string>& got = check.streams[name];
        present += static_cast<long>(got.size());
        ASSERT_LE(got.size(), want.size()) << name;
        if (!long_run) {
            EXPECT_EQ(got.size(), want.size()) << name << ": records lost";
        }
        // What rotation leaves of a stream is the unbroken end of what it did.
        std::vector<std::string> tail(want.end() - static_cast<long>(got.size()), want.end());
        EXPECT_EQ(got, tail) << name;
        EXPECT_FALSE(got.empty()) << name << ": its last call is missing";
    }
    std::printf(
        "%d processes x %d threads, %.1f s: %ld calls, %ld log lines kept, %ld call records kept\n",
        kProcesses, kThreads, took, calls, check.lines, present);
}

}  // namespace
}  // namespace kanvel
