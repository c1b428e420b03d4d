// Download (APDNLOAD, Replace '1') and upload (APUPLOAD, Delete '1') of a 2 MiB file
// through the library against the plain client sending the same records and reading
// the same answers, on its own connection to the same simulated terminal, in the
// same run. Both sides of the upload write the host file beside its place, flush it
// to the disk and rename it before the closing request, as Delete '1' asks. Counters:
// library_MBps, plain_MBps, throughput_ratio (library / plain). Run once with
// DEBUG_LEVEL unset and once with DEBUG_LEVEL=0.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "api/kanvel.h"
#include "bench/bench_support.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

constexpr size_t kFileSize = size_t{2} << 20;

class Setup {
public:
    Setup() {
        sim::TerminalConfig config;
        config.name = "T1";
        config.address = "127.0.0.1";
        config.store_dir = dir_.File("store");
        terminal_ = &simulator_.AddTerminal(config);
        WriteWholeFile(dir_.File("terminal.ini"), simulator_.TerminalIni());
        setenv("KANVEL_PORT", std::to_string(simulator_.CommonPort()).c_str(), 1);
        data_ = TransferData(kFileSize);
        WriteWholeFile(dir_.File("host.dat"), data_);
        char rc[2];
        APALC00B(name_.c_str(), "  ", rc);
        if (rc[0] != '0' || rc[1] != '0') {
            error_ = "APALC00B failed";
            return;
        }
        plain_ = PlainConnect("127.0.0.1", simulator_.CommonPort());
        if (plain_ < 0) error_ = "plain connect failed";
        if (error_.empty()) Verify();
        simulator_.SetRecordLimit(1);
    }
    ~Setup() {
        char rc[2];
        APDLC00B(name_.c_str(), "  ", rc);
        if (plain_ >= 0) close(plain_);
        simulator_.Stop();
    }
    const std::string& Error() const { return error_; }

    // The store holds 9999 units of 256 bytes: room for one 2 MiB file at a time,
    // and a replacement must fit beside the old file. Placing and removing the
    // terminal's copy is not timed.
    void PlaceTerminalFile(const char* name) {
        std::filesystem::copy_file(dir_.File("host.dat"), terminal_->DataFilePath(name),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    void RemoveTerminalFile(const char* name) {
        std::error_code ec;
        std::filesystem::remove(terminal_->DataFilePath(name), ec);
    }

    bool LibraryDownload() {
        char rc[2] = {' ', ' '};
        APDNLOAD(name_.c_str(), "host.dat", "DN", "1", rc);
        return rc[0] == '0' && rc[1] == '0';
    }
    bool PlainDownload() { return bench::PlainDownload(plain_, "host.dat", "DN", true); }
    bool LibraryUpload() {
        char rc[2] = {' ', ' '};
        APUPLOAD(name_.c_str(), "lib-up.dat", "UP", "1", rc);
        return rc[0] == '0' && rc[1] == '0';
    }
    bool PlainUpload() { return bench::PlainUpload(plain_, "plain-up.dat", "UP", true); }

private:
    // Both sides send the same records, and the files arrive whole.
    void Verify() {
        simulator_.SetRecordLimit(4000);
        auto run = [&](auto&& transfer) {
            terminal_->ClearReceived();
            bool ok = transfer();
            return ok ? terminal_->ReceivedRecords() : std::vector<sim::Received>{};
        };
        RemoveTerminalFile("DN");
        auto library_down = run([&] { return LibraryDownload(); });
        bool stored = ReadWholeFile(terminal_->DataFilePath("DN")) == data_;
        RemoveTerminalFile("DN");
        auto plain_down = run([&] { return PlainDownload(); });
        stored = stored && ReadWholeFile(terminal_->DataFilePath("DN")) == data_;
        RemoveTerminalFile("DN");
        PlaceTerminalFile("UP");
        auto library_up = run([&] { return LibraryUpload(); });
        PlaceTerminalFile("UP");
        auto plain_up = run([&] { return PlainUpload(); });
        bool received = ReadWholeFile("lib-up.dat") == data_ && ReadWholeFile("plain-up.dat") == data_;
        bool deleted = !std::filesystem::exists(terminal_->DataFilePath("UP"));
        if (!SameRequests(library_down, plain_down)) error_ = "downloads sent different records";
        else if (!SameRequests(library_up, plain_up)) error_ = "uploads sent different records";
        else if (!stored || !received) error_ = "a transferred file arrived damaged";
        else if (!deleted) error_ = "the terminal kept its file after Delete '1'";
    }

    BenchDir dir_;
    sim::Simulator simulator_;
    sim::Terminal* terminal_ = nullptr;
    const std::string name_ = Field("T1", 10);
    std::string data_;
    int plain_ = -1;
    std::string error_;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_Download2MiB(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.Error().empty()) {
        state.SkipWithError(s.Error().c_str());
        return;
    }
    PairTimer timer;
    for (auto _ : state) {
        if (!timer.Run([&] { return s.LibraryDownload(); }, [&] { return s.PlainDownload(); },
                       [&] { s.RemoveTerminalFile("DN"); })) {
            state.SkipWithError("download failed");
            return;
        }
    }
    timer.ReportThroughput(state, static_cast<double>(kFileSize));
}
BENCHMARK(BM_Download2MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Upload2MiBDelete(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.Error().empty()) {
        state.SkipWithError(s.Error().c_str());
        return;
    }
    PairTimer timer;
    for (auto _ : state) {
        // Delete '1' removes the terminal's copy: it is put back before each run.
        if (!timer.Run([&] { return s.LibraryUpload(); }, [&] { return s.PlainUpload(); },
                       [&] { s.PlaceTerminalFile("UP"); })) {
            state.SkipWithError("upload failed");
            return;
        }
    }
    timer.ReportThroughput(state, static_cast<double>(kFileSize));
}
BENCHMARK(BM_Upload2MiBDelete)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
