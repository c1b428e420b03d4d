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

#include "bench/bench_support.h"
#include "kanvel.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

constexpr size_t kFileSize = size_t{2} << 20;

class Setup {
public:
    Setup() {
        data_ = TransferData(kFileSize);
        WriteWholeFile(local_.Dir().File("host.dat"), data_);
        error_ = local_.ConnectBoth();
        if (error_.empty()) Verify();
        local_.Simulator().SetRecordLimit(1);
    }
    const std::string& Error() const { return error_; }

    // The store holds 9999 units of 256 bytes: room for one 2 MiB file at a time,
    // and a replacement must fit beside the old file. Placing and removing the
    // terminal's copy is not timed.
    void PlaceTerminalFile(const char* name) {
        std::error_code ec;
        std::filesystem::copy_file(local_.Dir().File("host.dat"),
                                   local_.Terminal().DataFilePath(name),
                                   std::filesystem::copy_options::overwrite_existing, ec);
    }
    void RemoveTerminalFile(const char* name) {
        std::error_code ec;
        std::filesystem::remove(local_.Terminal().DataFilePath(name), ec);
    }

    bool LibraryDownload() {
        char rc[2] = {' ', ' '};
        APDNLOAD(local_.Name(), "host.dat", "DN", "1", rc);
        return rc[0] == '0' && rc[1] == '0';
    }
    bool PlainDownload() { return bench::PlainDownload(local_.PlainFd(), "host.dat", "DN", true); }
    bool LibraryUpload() {
        char rc[2] = {' ', ' '};
        APUPLOAD(local_.Name(), "lib-up.dat", "UP", "1", rc);
        return rc[0] == '0' && rc[1] == '0';
    }
    bool PlainUpload() { return bench::PlainUpload(local_.PlainFd(), "plain-up.dat", "UP", true); }

private:
    // Both sides send the same records, and the files arrive whole.
    void Verify() {
        sim::Terminal& t = local_.Terminal();
        local_.Simulator().SetRecordLimit(4000);
        auto run = [&](auto&& transfer) {
            t.ClearReceived();
            bool ok = transfer();
            return ok ? t.ReceivedRecords() : std::vector<sim::Received>{};
        };
        RemoveTerminalFile("DN");
        auto library_down = run([&] { return LibraryDownload(); });
        bool stored = ReadWholeFile(t.DataFilePath("DN")) == data_;
        RemoveTerminalFile("DN");
        auto plain_down = run([&] { return PlainDownload(); });
        stored = stored && ReadWholeFile(t.DataFilePath("DN")) == data_;
        RemoveTerminalFile("DN");
        PlaceTerminalFile("UP");
        auto library_up = run([&] { return LibraryUpload(); });
        PlaceTerminalFile("UP");
        auto plain_up = run([&] { return PlainUpload(); });
        bool received =
            ReadWholeFile("lib-up.dat") == data_ && ReadWholeFile("plain-up.dat") == data_;
        bool deleted = !std::filesystem::exists(t.DataFilePath("UP"));
        if (!SameRequests(library_down, plain_down)) error_ = "downloads sent different records";
        else if (!SameRequests(library_up, plain_up)) error_ = "uploads sent different records";
        else if (!stored || !received) error_ = "a transferred file arrived damaged";
        else if (!deleted) error_ = "the terminal kept its file after Delete '1'";
    }

    LocalTerminal local_;
    std::string data_;
    std::string error_;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_Download2MiB(benchmark::State& state) {
    Setup& s = Shared();
    PairTimer timer;
    if (RunPairs(
            state, s.Error(), timer, [&] { return s.LibraryDownload(); },
            [&] { return s.PlainDownload(); }, [&] { s.RemoveTerminalFile("DN"); }))
        timer.ReportThroughput(state, static_cast<double>(kFileSize));
}
BENCHMARK(BM_Download2MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Delete '1' removes the terminal's copy: it is put back before each run.
void BM_Upload2MiBDelete(benchmark::State& state) {
    Setup& s = Shared();
    PairTimer timer;
    if (RunPairs(
            state, s.Error(), timer, [&] { return s.LibraryUpload(); },
            [&] { return s.PlainUpload(); }, [&] { s.PlaceTerminalFile("UP"); }))
        timer.ReportThroughput(state, static_cast<double>(kFileSize));
}
BENCHMARK(BM_Upload2MiBDelete)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
