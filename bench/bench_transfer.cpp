// Download and upload of a 2 MiB file through the library (APDNLOAD, APUPLOAD)
// against a plain socket that sends the same records and reads the same answers, to
// the same simulated terminal, in the same run. Counters: throughput of both in
// MB/s and "ratio", library time over plain time. The library keeps two records and
// one block on the stack whatever the file size; the plain side does the same.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "api/kanvel.h"
#include "bench/bench_support.h"
#include "protocol/records.h"
#include "sim/simulator.h"

namespace {

using kanvel::CommandRecord;
using kanvel::bench::PlainConnection;
using kanvel::bench::PlainRoundTrip;
namespace cmd = kanvel::cmd;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = size_t{2} << 20;
constexpr size_t kBlock = kanvel::kBlockSize;

// One directory with terminal.ini, the log and the locks, a simulated terminal T1,
// the library's connection to it and a plain connection to the same terminal.
class Bench {
public:
    Bench() {
        char tmpl[] = "/tmp/kanvel-bench-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::current_path(dir_);
        setenv("KANVEL_LOCK_DIR", dir_.c_str(), 1);
        setenv("TERMINI", dir_.c_str(), 1);
        setenv("DEBUG_FILE", (dir_ + "/kanvel.log").c_str(), 1);
        unsetenv("DEBUG_LEVEL");
        kanvel::sim::TerminalConfig config;
        terminal_ = &sim_.AddTerminal(config);
        std::ofstream(dir_ + "/terminal.ini", std::ios::binary) << sim_.TerminalIni();
        setenv("KANVEL_PORT", std::to_string(sim_.CommonPort()).c_str(), 1);
        char rc[2];
        APALC00B("T1        ", "  ", rc);
        connected_ = rc[0] == '0' && rc[1] == '0';

        if (connected_) plain_ = PlainConnection(sim_.CommonPort());
        connected_ = plain_ >= 0;

        std::string data(kFileSize, 0);
        for (size_t i = 0; i < data.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(i * 7 + i / 256);
            data[i] = static_cast<char>(c == 0xA6 ? 0xA7 : c);  // an upload ends at 0xA6
        }
        std::ofstream("host.dat", std::ios::binary) << data;
    }
    // The store holds 9999 units of 256 bytes: room for one 2 MiB file at a time.
    void PlaceTerminalFile(const std::string& name) {
        std::filesystem::copy_file("host.dat", terminal_->DataFilePath(name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void RemoveTerminalFile(const std::string& name) {
        std::filesystem::remove(terminal_->DataFilePath(name));
    }
    ~Bench() {
        char rc[2];
        APDLC00B("T1        ", "  ", rc);
        if (plain_ >= 0) close(plain_);
        sim_.Stop();
        std::error_code ec;
        std::filesystem::current_path("/tmp", ec);
        std::filesystem::remove_all(dir_, ec);
    }
    bool Ready() const { return connected_; }
    int Plain() const { return plain_; }

private:
    std::string dir_;
    kanvel::sim::Simulator sim_{0};
    kanvel::sim::Terminal* terminal_ = nullptr;
    int plain_ = -1;
    bool connected_ = false;
};

Bench& Shared() {
    static Bench bench;
    return bench;
}

// The download's records, built the way the library builds them: directory query,
// then the file in 1792-byte blocks, a short block ending in 0xA6.
bool PlainDownload(int fd) {
    CommandRecord request = kanvel::CommandRequest("QDIRINFOS", kanvel::kHandlerUpload);
    CommandRecord answer;
    if (!PlainRoundTrip(fd, request, answer)) return false;
    std::FILE* f = std::fopen("host.dat", "rb");
    if (f == nullptr) return false;
    bool ok = false;
    for (int block = 1;; ++block) {
        kanvel::InitCommandRecord(request);
        size_t n = std::fread(request.data() + cmd::kData.offset, 1, kBlock, f);
        kanvel::PutField(request, cmd::kFileName, "DN");
        request[cmd::kFileKind.offset] = 'D';
        kanvel::PutField(request, cmd::kProgram, kanvel::kHandlerData);
        if (block == 1) kanvel::PutField(request, cmd::kReturnCode, "42");
        if (n < kBlock) request[cmd::kData.offset + n] = static_cast<char>(0xA6);
        if (!PlainRoundTrip(fd, request, answer)) break;
        if (answer[49] == '0' && answer[50] == '0') {
            ok = true;
            break;
        }
        if (answer[49] != '0' || answer[50] != '1') break;
    }
    std::fclose(f);
    return ok;
}

// The upload's records: block requests carrying the previous block, then the
// closing request built from the last answer.
bool PlainUpload(int fd) {
    CommandRecord request, answer;
    std::FILE* f = std::fopen("plain-up.dat", "wb");
    if (f == nullptr) return false;
    char previous[kBlock];
    std::memset(previous, ' ', sizeof previous);
    bool ok = false;
    for (;;) {
        kanvel::InitCommandRecord(request);
        kanvel::PutField(request, cmd::kFileName, "UP");
        request[cmd::kFileKind.offset] = 'D';
        kanvel::PutField(request, cmd::kProgram, kanvel::kHandlerUpload);
        std::memcpy(request.data() + cmd::kData.offset, previous, kBlock);
        if (!PlainRoundTrip(fd, request, answer)) break;
        const char* data = answer.data() + cmd::kData.offset;
        const void* mark = std::memchr(data, 0xA6, kBlock);
        size_t n = mark ? static_cast<size_t>(static_cast<const char*>(mark) - data) : kBlock;
        if (std::fwrite(data, 1, n, f) != n) break;
        if (mark == nullptr) {
            std::memcpy(previous, data, kBlock);
            continue;
        }
        CommandRecord closing = answer;
        kanvel::PutField(closing, cmd::kFileName, "UP      ");
        closing[cmd::kFileKind.offset] = 'D';
        kanvel::PutField(closing, cmd::kReturnCode, "  ");
        kanvel::PutField(closing, cmd::kProgram, kanvel::kHandlerUpload);
        closing[1917] = kanvel::kRequestEnd[0];
        closing[1918] = kanvel::kRequestEnd[1];
        ok = PlainRoundTrip(fd, closing, answer);
        break;
    }
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

void Report(benchmark::State& state, double library_s, double plain_s) {
    double bytes = static_cast<double>(kFileSize) * static_cast<double>(state.iterations());
    state.counters["library_MBps"] = bytes / library_s / 1e6;
    state.counters["plain_MBps"] = bytes / plain_s / 1e6;
    state.counters["ratio"] = library_s / plain_s;
    state.SetBytesProcessed(static_cast<int64_t>(bytes * 2));
}

void BM_Download2MiB(benchmark::State& state) {
    Bench& b = Shared();
    if (!b.Ready()) {
        state.SkipWithError("no connection to the simulator");
        return;
    }
    b.RemoveTerminalFile("UP");
    double library_s = 0, plain_s = 0;
    for (auto _ : state) {
        // The terminal would refuse a replacement that does not fit beside the old file.
        b.RemoveTerminalFile("DN");
        auto t0 = Clock::now();
        char rc[2];
        APDNLOAD("T1        ", "host.dat", "DN", "1", rc);
        auto t1 = Clock::now();
        b.RemoveTerminalFile("DN");
        auto t2 = Clock::now();
        bool plain_ok = PlainDownload(b.Plain());
        auto t3 = Clock::now();
        if (rc[0] != '0' || rc[1] != '0' || !plain_ok) {
            state.SkipWithError("download failed");
            return;
        }
        library_s += std::chrono::duration<double>(t1 - t0).count();
        plain_s += std::chrono::duration<double>(t3 - t2).count();
    }
    Report(state, library_s, plain_s);
}
BENCHMARK(BM_Download2MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Upload2MiB(benchmark::State& state) {
    Bench& b = Shared();
    if (!b.Ready()) {
        state.SkipWithError("no connection to the simulator");
        return;
    }
    b.RemoveTerminalFile("DN");
    b.PlaceTerminalFile("UP");
    double library_s = 0, plain_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        char rc[2];
        APUPLOAD("T1        ", "lib-up.dat", "UP", "0", rc);
        auto t1 = Clock::now();
        bool plain_ok = PlainUpload(b.Plain());
        auto t2 = Clock::now();
        if (rc[0] != '0' || rc[1] != '0' || !plain_ok) {
            state.SkipWithError("upload failed");
            return;
        }
        library_s += std::chrono::duration<double>(t1 - t0).count();
        plain_s += std::chrono::duration<double>(t2 - t1).count();
    }
    b.RemoveTerminalFile("UP");
    Report(state, library_s, plain_s);
}
BENCHMARK(BM_Upload2MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
