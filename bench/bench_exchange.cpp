// One command exchange through the exported call APSTR00B against the plain client
// sending the same prefix and record and reading the same answer, and against the
// floor client (the plain exchange with the two locks, the discard of waiting input
// and, with DEBUG_LEVEL 0, the call record the call must make), each on its own
// connection to the same simulated terminal, in the same run. A second pair runs the
// library's exchange without the call frame against the same plain client, so that
// the frame's share shows. Counters: library_us, plain_us, time_ratio (library /
// plain), floor_us, floor_time_ratio (library / floor). Run once with DEBUG_LEVEL
// unset and once with DEBUG_LEVEL=0.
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

class Setup {
public:
    Setup() {
        error_ = local_.ConnectAll();
        if (!error_.empty()) return;
        // All three must put the same bytes on the wire; the floor writes the records
        // the library's call wrote.
        sim::Terminal& t = local_.Terminal();
        local_.Simulator().SetRecordLimit(8);
        t.ClearReceived();
        bool library_ok = local_.RecordsOf([&] { return Library(); }, records_);
        auto library_sent = t.ReceivedRecords();
        t.ClearReceived();
        bool plain_ok = Plain();
        auto plain_sent = t.ReceivedRecords();
        t.ClearReceived();
        const std::string& floor_log = local_.Floor().LogPath();
        size_t floor_before = FileSize(floor_log);
        bool floor_ok = Floor();
        auto floor_sent = t.ReceivedRecords();
        local_.Simulator().SetRecordLimit(1);
        if (!library_ok || !plain_ok || !floor_ok) error_ = "exchange failed";
        else if (!SameRequests(library_sent, plain_sent))
            error_ = "library and plain client sent different bytes";
        else if (!SameRequests(library_sent, floor_sent))
            error_ = "library and floor client sent different bytes";
        else if (AppendedLines(floor_log, floor_before) != records_)
            error_ = "the floor client did not write the library's records";
        else error_ = CheckRecordCount("APSTR00B", records_);
    }
    const std::string& Error() const { return error_; }
    int Port() const { return local_.Port(); }

    bool Library() {
        char rc[2] = {' ', ' '};
        APSTR00B(local_.Name(), rc);
        return rc[0] == '0' && rc[1] == '0';
    }
    bool Plain() {
        return PlainExchange(local_.PlainFd(), request_, answer_) && StatusIs(answer_, "00");
    }
    bool Floor() {
        return local_.Floor().Exchange(local_.FloorFd(), request_, answer_, records_) &&
               StatusIs(answer_, "00");
    }

private:
    LocalTerminal local_;
    // The request APSTR00B sends, built once as a plain client would.
    const CommandRecord request_ = CommandRequest("QPGMSTART", kHandlerUpload);
    CommandRecord answer_{};
    // The records one APSTR00B writes under this run's log setting.
    std::vector<std::string> records_;
    std::string error_;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_Apstr00bOverPlain(benchmark::State& state) {
    Setup& s = Shared();
    PairTimer timer;
    if (RunWithFloor(
            state, s.Error(), timer, [&] { return s.Library(); }, [&] { return s.Plain(); },
            [&] { return s.Floor(); }))
        timer.ReportTimes(state);
}
BENCHMARK(BM_Apstr00bOverPlain)->MinTime(2.0);

// The exchange below the frame, on a connection of the transport's own.
void BM_InternalExchangeOverPlain(benchmark::State& state) {
    Setup& s = Shared();
    int socket = -1;
    std::string error = s.Error();
    if (error.empty() && !tools::OpenConnection(&socket, "127.0.0.1", s.Port(), 5))
        error = "no connection";
    const CommandRecord request = CommandRequest("QPGMSTART", kHandlerUpload);
    CommandRecord answer;
    PairTimer timer;
    if (RunPairs(
            state, error, timer, [&] { return tools::RunCommand(socket, request, answer) == 0; },
            [&] { return s.Plain(); }))
        timer.ReportTimes(state);
    if (socket >= 0) tools::CloseConnection(socket);
}
BENCHMARK(BM_InternalExchangeOverPlain)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
