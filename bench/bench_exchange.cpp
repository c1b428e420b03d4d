// One command exchange through the exported call APSTR00B against the plain client
// sending the same prefix and record and reading the same answer, on its own
// connection to the same simulated terminal, in the same run. A second pair runs the
// library's exchange without the call frame against the same plain client, so that
// the frame's share shows. Counters: library_us, plain_us, time_ratio (library /
// plain). Run once with DEBUG_LEVEL unset and once with DEBUG_LEVEL=0.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "kanvel.h"
#include "protocol/records.h"
#include "sim/simulator.h"
#include "tcpcom/tcpcom.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

class Setup {
public:
    Setup() {
        error_ = local_.ConnectBoth();
        if (!error_.empty()) return;
        // Both must put the same bytes on the wire.
        sim::Terminal& t = local_.Terminal();
        local_.Simulator().SetRecordLimit(8);
        t.ClearReceived();
        bool library_ok = Library();
        auto library_sent = t.ReceivedRecords();
        t.ClearReceived();
        bool plain_ok = Plain();
        auto plain_sent = t.ReceivedRecords();
        local_.Simulator().SetRecordLimit(1);
        if (!library_ok || !plain_ok) error_ = "exchange failed";
        else if (!SameRequests(library_sent, plain_sent))
            error_ = "library and plain client sent different bytes";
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

private:
    LocalTerminal local_;
    // The request APSTR00B sends, built once as a plain client would.
    const CommandRecord request_ = CommandRequest("QPGMSTART", kHandlerUpload);
    CommandRecord answer_{};
    std::string error_;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_Apstr00bOverPlain(benchmark::State& state) {
    Setup& s = Shared();
    PairTimer timer;
    if (RunPairs(
            state, s.Error(), timer, [&] { return s.Library(); }, [&] { return s.Plain(); }))
        timer.ReportTimes(state);
}
BENCHMARK(BM_Apstr00bOverPlain)->MinTime(2.0);

// The exchange below the frame, on a connection of the transport's own.
void BM_InternalExchangeOverPlain(benchmark::State& state) {
    Setup& s = Shared();
    int socket = -1;
    std::string error = s.Error();
    if (error.empty() && TcpcomClientOpen(&socket, "127.0.0.1", s.Port(), 5) != TransportCode::Ok)
        error = "no connection";
    const CommandRecord request = CommandRequest("QPGMSTART", kHandlerUpload);
    CommandRecord answer;
    PairTimer timer;
    if (RunPairs(
            state, error, timer, [&] { return RunCommand(socket, request, answer) == 0; },
            [&] { return s.Plain(); }))
        timer.ReportTimes(state);
    if (socket >= 0) TcpcomClose(socket);
}
BENCHMARK(BM_InternalExchangeOverPlain)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
