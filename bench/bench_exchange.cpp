// One command exchange through the exported call APSTR00B against the plain client
// sending the same prefix and record and reading the same answer, on its own
// connection to the same simulated terminal, in the same run. A second pair runs the
// library's exchange without the call frame against the same plain client, so that
// the frame's share shows. Counters: library_us, plain_us, time_ratio (library /
// plain). Run once with DEBUG_LEVEL unset and once with DEBUG_LEVEL=0.
#include <benchmark/benchmark.h>

#include <string>

#include "api/kanvel.h"
#include "bench/bench_support.h"
#include "protocol/records.h"
#include "sim/simulator.h"
#include "tcpcom/tcpcom.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

class Setup {
public:
    Setup() {
        simulator_.SetRecordLimit(4);
        sim::TerminalConfig config;
        config.name = "T1";
        config.address = "127.0.0.1";
        config.store_dir = dir_.File("store");
        terminal_ = &simulator_.AddTerminal(config);
        WriteWholeFile(dir_.File("terminal.ini"), simulator_.TerminalIni());
        setenv("KANVEL_PORT", std::to_string(simulator_.CommonPort()).c_str(), 1);
        char rc[2];
        APALC00B(name_.c_str(), "  ", rc);
        if (rc[0] != '0' || rc[1] != '0') {
            error_ = "APALC00B failed";
            return;
        }
        plain_ = PlainConnect("127.0.0.1", simulator_.CommonPort());
        if (plain_ < 0) {
            error_ = "plain connect failed";
            return;
        }
        // Both must put the same bytes on the wire.
        terminal_->ClearReceived();
        bool library_ok = Library();
        auto library_sent = terminal_->ReceivedRecords();
        terminal_->ClearReceived();
        bool plain_ok = Plain();
        auto plain_sent = terminal_->ReceivedRecords();
        if (!library_ok || !plain_ok) error_ = "exchange failed";
        else if (!SameRequests(library_sent, plain_sent)) error_ = "library and plain client sent different bytes";
    }
    ~Setup() {
        char rc[2];
        APDLC00B(name_.c_str(), "  ", rc);
        if (plain_ >= 0) close(plain_);
        simulator_.Stop();
    }
    const std::string& Error() const { return error_; }

    bool Library() {
        char rc[2] = {' ', ' '};
        APSTR00B(name_.c_str(), rc);
        return rc[0] == '0' && rc[1] == '0';
    }
    bool Plain() { return PlainExchange(plain_, request_, answer_) && StatusIs(answer_, "00"); }
    sim::Simulator& Simulator() { return simulator_; }

private:
    BenchDir dir_;
    sim::Simulator simulator_;
    sim::Terminal* terminal_ = nullptr;
    const std::string name_ = Field("T1", 10);
    // The request APSTR00B sends, built once as a plain client would.
    const CommandRecord request_ = CommandRequest("QPGMSTART", kHandlerUpload);
    CommandRecord answer_{};
    int plain_ = -1;
    std::string error_;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

void BM_Apstr00bOverPlain(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.Error().empty()) {
        state.SkipWithError(s.Error().c_str());
        return;
    }
    PairTimer timer;
    for (auto _ : state) {
        if (!timer.Run([&] { return s.Library(); }, [&] { return s.Plain(); })) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    timer.ReportTimes(state);
}
BENCHMARK(BM_Apstr00bOverPlain)->MinTime(2.0);

// The exchange below the frame, on a connection of the transport's own.
void BM_InternalExchangeOverPlain(benchmark::State& state) {
    Setup& s = Shared();
    if (!s.Error().empty()) {
        state.SkipWithError(s.Error().c_str());
        return;
    }
    int socket = -1;
    if (TcpcomClientOpen(&socket, "127.0.0.1", s.Simulator().CommonPort(), 5) != 0) {
        state.SkipWithError("no connection");
        return;
    }
    const CommandRecord request = CommandRequest("QPGMSTART", kHandlerUpload);
    CommandRecord answer;
    PairTimer timer;
    for (auto _ : state) {
        bool ok = timer.Run([&] { return RunCommand(socket, request, answer) == 0; },
                            [&] { return s.Plain(); });
        if (!ok) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    TcpcomClose(socket);
    timer.ReportTimes(state);
}
BENCHMARK(BM_InternalExchangeOverPlain)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
