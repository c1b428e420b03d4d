// Download (APDNLOAD, Replace '1') and upload (APUPLOAD, Delete '1') of a 2 MiB file
// through the library against the plain client sending the same records and reading
// the same answers, on its own connection to the same simulated terminal, in the
// same run. Both sides of the upload write the host file beside its place, flush it
// to the disk and rename it before the closing request, as Delete '1' asks. The floor
// client runs the plain client's transfer with the waiting input discarded before
// every request, the call's two locks taken once and, with DEBUG_LEVEL 0, the call
// record, on a connection of its own in the same run. Counters: library_MBps,
// plain_MBps, throughput_ratio (library / plain), floor_MBps, floor_throughput_ratio
// (library / floor). Run once with DEBUG_LEVEL unset and once with DEBUG_LEVEL=0.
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

class Setup {
public:
    Setup() {
        data_ = TransferData(kFileSize);
        WriteWholeFile(local_.Dir().File("host.dat"), data_);
        error_ = local_.ConnectAll();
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
    bool FloorDownload() {
        return local_.Floor().Download(local_.FloorFd(), "host.dat", "DN", true, down_records_);
    }
    bool FloorUpload() {
        return local_.Floor().Upload(local_.FloorFd(), "floor-up.dat", "UP", true, up_records_);
    }

private:
    // All three send the same records, the files arrive whole, and the floor writes
    // the records the library's calls wrote.
    void Verify() {
        sim::Terminal& t = local_.Terminal();
        local_.Simulator().SetRecordLimit(4000);
        auto run = [&](auto&& transfer) {
            t.ClearReceived();
            bool ok = transfer();
            return ok ? t.ReceivedRecords() : std::vector<sim::Received>{};
        };
        const std::string& floor_log = local_.Floor().LogPath();
        bool floor_logged = true;
        auto floor_run = [&](auto&& transfer, const std::vector<std::string>& records) {
            size_t before = FileSize(floor_log);
            auto sent = run(transfer);
            floor_logged = floor_logged && AppendedLines(floor_log, before) == records;
            return sent;
        };
        bool deleted = true;
        RemoveTerminalFile("DN");
        auto library_down =
            run([&] { return local_.RecordsOf([&] { return LibraryDownload(); }, down_records_); });
        bool stored = ReadWholeFile(t.DataFilePath("DN")) == data_;
        RemoveTerminalFile("DN");
        auto plain_down = run([&] { return PlainDownload(); });
        stored = stored && ReadWholeFile(t.DataFilePath("DN")) == data_;
        RemoveTerminalFile("DN");
        auto floor_down = floor_run([&] { return FloorDownload(); }, down_records_);
        stored = stored && ReadWholeFile(t.DataFilePath("DN")) == data_;
        RemoveTerminalFile("DN");
        PlaceTerminalFile("UP");
        auto library_up =
            run([&] { return local_.RecordsOf([&] { return LibraryUpload(); }, up_records_); });
        deleted = deleted && !std::filesystem::exists(t.DataFilePath("UP"));
        PlaceTerminalFile("UP");
        auto plain_up = run([&] { return PlainUpload(); });
        deleted = deleted && !std::filesystem::exists(t.DataFilePath("UP"));
        PlaceTerminalFile("UP");
        auto floor_up = floor_run([&] { return FloorUpload(); }, up_records_);
        deleted = deleted && !std::filesystem::exists(t.DataFilePath("UP"));
        bool received = ReadWholeFile("lib-up.dat") == data_ &&
                        ReadWholeFile("plain-up.dat") == data_ &&
                        ReadWholeFile("floor-up.dat") == data_;
        if (!SameRequests(library_down, plain_down)) error_ = "downloads sent different records";
        else if (!SameRequests(library_up, plain_up)) error_ = "uploads sent different records";
        else if (!SameRequests(library_down, floor_down))
            error_ = "the floor's download sent different records";
        else if (!SameRequests(library_up, floor_up))
            error_ = "the floor's upload sent different records";
        else if (!stored || !received) error_ = "a transferred file arrived damaged";
        else if (!deleted) error_ = "the terminal kept its file after Delete '1'";
        else if (!floor_logged) error_ = "the floor client did not write the library's records";
        else error_ = CheckRecordCount("APDNLOAD", down_records_);
        if (error_.empty()) error_ = CheckRecordCount("APUPLOAD", up_records_);
    }

    LocalTerminal local_;
    // The records one call of each writes under this run's log setting.
    std::vector<std::string> down_records_, up_records_;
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
    if (RunWithFloor(
            state, s.Error(), timer, [&] { return s.LibraryDownload(); },
            [&] { return s.PlainDownload(); }, [&] { return s.FloorDownload(); },
            [&] { s.RemoveTerminalFile("DN"); }))
        timer.ReportThroughput(state, static_cast<double>(kFileSize));
}
BENCHMARK(BM_Download2MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Delete '1' removes the terminal's copy: it is put back before each run.
void BM_Upload2MiBDelete(benchmark::State& state) {
    Setup& s = Shared();
    PairTimer timer;
    if (RunWithFloor(
            state, s.Error(), timer, [&] { return s.LibraryUpload(); },
            [&] { return s.PlainUpload(); }, [&] { return s.FloorUpload(); },
            [&] { s.PlaceTerminalFile("UP"); }))
        timer.ReportThroughput(state, static_cast<double>(kFileSize));
}
BENCHMARK(BM_Upload2MiBDelete)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
