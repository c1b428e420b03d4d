// One process of the soak: four threads, each operating its own terminal name through
// the shared library, over and over, then one last call once every process is done.
// Writes what it did and what it measured to a result file.
//
//   soak_worker INDEX ITERATIONS SECONDS DIR
//
// ITERATIONS per thread after the warm-up when SECONDS is 0, else as many as fit in
// SECONDS. Host files go into DIR, so does the result ("result.INDEX"). The process
// waits for DIR/go (made by the parent once every process has written
// DIR/done.INDEX) before the last call, so that the last calls of all processes land
// in the log together.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kanvel.h"

namespace {

constexpr int kThreads = 4;
constexpr int kWarmUp = 2;          // iterations before the first measurement
constexpr size_t kFileSize = 1000;  // one block each way
constexpr const char* kVersion = "MIVRA 4310 V3.10";

int g_index = 0;
std::string g_dir;
std::atomic<long> g_calls{0};
std::atomic<long> g_failures{0};
std::atomic<bool> g_failed_once{false};
std::string g_first_failure;

int Count() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    return n - 3;  // ".", ".." and the directory's own descriptor
}

long RssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

void Check(bool ok, const std::string& what) {
    ++g_calls;
    if (ok) return;
    ++g_failures;
    if (!g_failed_once.exchange(true)) g_first_failure = what;
}

bool Rc00(const char rc[2]) { return rc[0] == '0' && rc[1] == '0'; }

// The data of one iteration: letters only, different for every stream and iteration.
std::string Data(const std::string& name, int iteration) {
    std::string d(kFileSize, 'a');
    unsigned seed = static_cast<unsigned>(iteration * 131 + name[1] * 17 + name[2] * 7 + name[4]);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>('a' + (seed + i * 13) % 26);
    return d;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One iteration: connect, status word, version, download, upload, disconnect.
void Iteration(const std::string& name, int i) {
    char field[11];
    std::snprintf(field, sizeof field, "%-10s", name.c_str());
    const std::string tag = name + "/" + std::to_string(i) + " ";
    char rc[2];
    APALC00B(field, "  ", rc);
    Check(Rc00(rc), tag + "APALC00B " + std::string(rc, 2));

    char status[2];
    APRST00B(field, status, rc);
    Check(Rc00(rc), tag + "APRST00B " + std::string(rc, 2));

    char version[16];
    APDMTVER(field, version, sizeof version, rc);
    Check(Rc00(rc) && std::string(version, sizeof version) == kVersion,
          tag + "APDMTVER " + std::string(rc, 2));

    char marker[16];
    std::snprintf(marker, sizeof marker, "_%s_%06d", name.c_str(), i);
    const std::string down = g_dir + "/d" + marker;
    const std::string up = g_dir + "/u" + marker;
    const std::string data = Data(name, i);
    {
        std::ofstream out(down, std::ios::binary | std::ios::trunc);
        out << data;
    }
    // The terminal file name: "F" and the stream (F03T2), one per stream.
    const std::string file = "F" + name.substr(1);
    APDNLOAD(field, down.c_str(), file.c_str(), "1", rc);
    Check(Rc00(rc), tag + "APDNLOAD " + std::string(rc, 2));
    APUPLOAD(field, up.c_str(), file.c_str(), "0", rc);
    Check(Rc00(rc) && ReadAll(up) == data, tag + "APUPLOAD " + std::string(rc, 2));
    unlink(down.c_str());
    unlink(up.c_str());

    APDLC00B(field, "  ", rc);
    Check(Rc00(rc), tag + "APDLC00B " + std::string(rc, 2));
}

bool WaitForFile(const std::string& path, int seconds) {
    for (int waited = 0; waited < seconds * 200; ++waited) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(5000);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s INDEX ITERATIONS SECONDS DIR\n", argv[0]);
        return 2;
    }
    g_index = std::atoi(argv[1]);
    const int iterations = std::atoi(argv[2]);
    const int seconds = std::atoi(argv[3]);
    g_dir = argv[4];

    int fds_warm = 0;
    long rss_warm = 0;
    // All threads meet after the warm-up: nothing is open between calls then.
    std::barrier warm(kThreads, [&]() noexcept {
        fds_warm = Count();
        rss_warm = RssKb();
    });
    std::vector<int> done(kThreads, 0);
    std::vector<std::thread> threads;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            char name[8];
            std::snprintf(name, sizeof name, "P%02dT%d", g_index, t);
            int i = 0;
            for (; i < kWarmUp; ++i) Iteration(name, i);
            warm.arrive_and_wait();
            for (int n = 0;; ++n, ++i) {
                if (seconds > 0 ? std::chrono::steady_clock::now() >= deadline : n >= iterations)
                    break;
                Iteration(name, i);
            }
            done[t] = i;
        });
    }
    for (auto& th : threads) th.join();

    // The last call of every stream, after every process has finished its loop.
    std::ofstream(g_dir + "/done." + std::to_string(g_index)).close();
    bool go = WaitForFile(g_dir + "/go", 120);
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            char field[11];
            std::snprintf(field, sizeof field, "P%02dT%d     ", g_index, t);
            char status[5], rc[2];
            APSTS00B(field, "  ", "  ", status, rc);
            Check(Rc00(rc) && std::memcmp(status, "00050", 5) == 0, "APSTS00B");
        });
    }
    for (auto& th : threads) th.join();
    const int fds_end = Count();
    const long rss_end = RssKb();

    std::ofstream out(g_dir + "/result." + std::to_string(g_index));
    out << "go " << (go ? 1 : 0) << "\n"
        << "calls " << g_calls << "\nfailures " << g_failures << "\n"
        << "fds " << fds_warm << " " << fds_end << "\nrss " << rss_warm << " " << rss_end << "\n"
        << "iterations";
    for (int n : done) out << " " << n;
    out << "\nfirst_failure " << g_first_failure << "\n";
    return out ? 0 : 1;
}
