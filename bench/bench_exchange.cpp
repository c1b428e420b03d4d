// One command-record exchange through the library against a plain socket doing the
// same round trip (prefix, 1920-byte record, 1920-byte answer) to the same loopback
// peer: a bare echo peer, and a simulated terminal answering "QDIRINFOS". The "ratio"
// counter is library time over plain time; the aim is at most 1.10.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "protocol/records.h"
#include "sim/simulator.h"
#include "tcpcom/tcpcom.h"

namespace {

using kanvel::CommandRecord;
using kanvel::bench::PlainConnection;
using kanvel::bench::PlainRoundTrip;
using kanvel::bench::ReadFull;
using kanvel::bench::WriteFull;

// Answers every prefix + record with a 1920-byte answer that carries the answer end
// marker, on each connection it accepts, until stopped.
class EchoPeer {
public:
    EchoPeer() {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        listen(listen_fd_, 8);
        kanvel::InitCommandRecord(answer_);
        kanvel::PutField(answer_, kanvel::cmd::kReturnCode, "00");
        answer_[1917] = kanvel::kAnswerEnd[0];
        answer_[1918] = kanvel::kAnswerEnd[1];
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~EchoPeer() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : workers_) t.join();
        close(listen_fd_);
    }
    int Port() const { return port_; }

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            workers_.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd) {
        char request[4 + kanvel::kCommandRecordSize];
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            if (!ReadFull(fd, request, sizeof request)) break;
            if (!WriteFull(fd, answer_.data(), answer_.size())) break;
        }
        close(fd);
    }

    int listen_fd_ = -1;
    int port_ = 0;
    CommandRecord answer_{};
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

EchoPeer& Peer() {
    static EchoPeer peer;
    return peer;
}

CommandRecord Request() { return kanvel::CommandRequest("QDIRINFOS", kanvel::kHandlerUpload); }

// A simulated terminal on a loopback port of its own.
struct SimulatedTerminal {
    kanvel::sim::Simulator simulator;
    int port = 0;
    SimulatedTerminal() {
        kanvel::sim::TerminalConfig config;
        config.name = "BENCH";
        port = simulator.AddTerminal(config).Port();
    }
};

int SimulatorPort() {
    static SimulatedTerminal terminal;
    return terminal.port;
}

int EchoPort() { return Peer().Port(); }

int LibraryConnection(int port) {
    int s = -1;
    if (kanvel::TcpcomClientOpen(&s, "127.0.0.1", port, 5) != 0) return -1;
    return s;
}

template <int (*PeerPort)()>
void BM_LibraryExchange(benchmark::State& state) {
    int s = LibraryConnection(PeerPort());
    if (s < 0) {
        state.SkipWithError("no connection");
        return;
    }
    const CommandRecord request = Request();
    CommandRecord answer;
    for (auto _ : state) {
        if (!kanvel::ExchangeCommandRecord(s, request, &answer)) {
            state.SkipWithError("exchange failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    kanvel::TcpcomClose(s);
}
BENCHMARK(BM_LibraryExchange<EchoPort>)->Name("BM_LibraryExchange/echo");
BENCHMARK(BM_LibraryExchange<SimulatorPort>)->Name("BM_LibraryExchange/simulator");

template <int (*PeerPort)()>
void BM_PlainRoundTrip(benchmark::State& state) {
    int fd = PlainConnection(PeerPort());
    if (fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    const CommandRecord request = Request();
    CommandRecord answer;
    for (auto _ : state) {
        if (!PlainRoundTrip(fd, request, answer)) {
            state.SkipWithError("round trip failed");
            break;
        }
        benchmark::DoNotOptimize(answer);
    }
    close(fd);
}
BENCHMARK(BM_PlainRoundTrip<EchoPort>)->Name("BM_PlainRoundTrip/echo");
BENCHMARK(BM_PlainRoundTrip<SimulatorPort>)->Name("BM_PlainRoundTrip/simulator");

// Both round trips in turn, so that both see the same machine load; the counters give
// the time of each and their ratio.
template <int (*PeerPort)()>
void BM_ExchangeOverPlainRatio(benchmark::State& state) {
    int s = LibraryConnection(PeerPort());
    int fd = PlainConnection(PeerPort());
    if (s < 0 || fd < 0) {
        state.SkipWithError("no connection");
        return;
    }
    const CommandRecord request = Request();
    CommandRecord answer;
    using Clock = std::chrono::steady_clock;
    Clock::duration library{}, plain{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        bool ok = kanvel::ExchangeCommandRecord(s, request, &answer);
        auto t1 = Clock::now();
        ok = PlainRoundTrip(fd, request, answer) && ok;
        auto t2 = Clock::now();
        if (!ok) {
            state.SkipWithError("round trip failed");
            break;
        }
        library += t1 - t0;
        plain += t2 - t1;
    }
    double lib_ns = std::chrono::duration<double, std::nano>(library).count();
    double plain_ns = std::chrono::duration<double, std::nano>(plain).count();
    double n = static_cast<double>(state.iterations());
    if (n > 0 && plain_ns > 0) {
        state.counters["library_us"] = lib_ns / n / 1000.0;
        state.counters["plain_us"] = plain_ns / n / 1000.0;
        state.counters["ratio"] = lib_ns / plain_ns;
    }
    kanvel::TcpcomClose(s);
    close(fd);
}
BENCHMARK(BM_ExchangeOverPlainRatio<EchoPort>)->Name("BM_ExchangeOverPlainRatio/echo")->MinTime(2.0);
BENCHMARK(BM_ExchangeOverPlainRatio<SimulatorPort>)
    ->Name("BM_ExchangeOverPlainRatio/simulator")
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
