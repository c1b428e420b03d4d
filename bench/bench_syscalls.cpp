// What single steps on the way of one exchange cost on this machine: the plain
// client's exchange with one step added, against the plain exchange alone, in turn
// on two connections to the same simulated terminal. The steps are those the
// library's call takes beyond the plain exchange: the prefix in a send of its own, a
// readiness wait before the receive, a look for stale input, a lock file opened,
// locked, unlocked and closed, a lock taken and given back on a descriptor kept
// open, and a log record appended under exclusive use.
// Counters: with_us, bare_us, extra_us (the step's cost per exchange), time_ratio
// (with / without).
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_support.h"
#include "sim/simulator.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

class Setup {
public:
    Setup() {
        bare_ = PlainConnect("127.0.0.1", local_.Port());
        with_ = PlainConnect("127.0.0.1", local_.Port());
        lock_path_ = local_.Dir().File("step.lock");
        log_path_ = local_.Dir().File("step.log");
        kept_lock_ = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    }
    ~Setup() {
        for (int fd : {bare_, with_, kept_lock_})
            if (fd >= 0) close(fd);
    }
    bool Ready() const { return bare_ >= 0 && with_ >= 0 && kept_lock_ >= 0; }

    bool Bare() { return PlainExchange(bare_, request_, answer_); }

    bool SplitSend() {
        return send(with_, kScreenClear, sizeof kScreenClear, MSG_NOSIGNAL) == 4 &&
               send(with_, request_.data(), request_.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(request_.size()) &&
               ReadFull(with_, answer_.data(), answer_.size());
    }
    bool WaitFirst() {
        pollfd p{with_, POLLIN, 0};
        return SendRecord(with_, request_.data(), request_.size()) && poll(&p, 1, 25000) == 1 &&
               ReadFull(with_, answer_.data(), answer_.size());
    }
    bool StaleInputLook() {
        char sink[4096];
        return recv(with_, sink, sizeof sink, MSG_DONTWAIT) < 0 &&
               PlainExchange(with_, request_, answer_);
    }
    bool LockFileEachTime() {
        int fd = open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && flock(fd, LOCK_UN) == 0;
        if (fd >= 0) close(fd);
        return ok && PlainExchange(with_, request_, answer_);
    }
    bool LockKeptOpen() {
        return flock(kept_lock_, LOCK_EX | LOCK_NB) == 0 && flock(kept_lock_, LOCK_UN) == 0 &&
               PlainExchange(with_, request_, answer_);
    }
    bool LogRecord() {
        static const char kLine[] =
            "20010522072543;kanvel;APSTR00B;0100;0000;00000;Terminal=T1;\r\n";
        int fd = open(log_path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        struct stat st {};
        bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &st) == 0 &&
                  write(fd, kLine, sizeof kLine - 1) == static_cast<ssize_t>(sizeof kLine - 1);
        if (fd >= 0) close(fd);
        if (st.st_size > (1 << 20)) unlink(log_path_.c_str());
        return ok && PlainExchange(with_, request_, answer_);
    }

private:
    LocalTerminal local_;
    const CommandRecord request_ = CommandRequest("QPGMSTART", kHandlerUpload);
    CommandRecord answer_{};
    int bare_ = -1, with_ = -1, kept_lock_ = -1;
    std::string lock_path_, log_path_;
};

Setup& Shared() {
    static Setup setup;
    return setup;
}

using Step = bool (Setup::*)();

void BM_Step(benchmark::State& state, Step step) {
    Setup& s = Shared();
    PairTimer timer;
    if (!RunPairs(
            state, s.Ready() ? "" : "no connection", timer, [&] { return (s.*step)(); },
            [&] { return s.Bare(); }))
        return;
    double n = static_cast<double>(state.iterations());
    if (n <= 0 || timer.PlainSeconds() <= 0) return;
    state.counters["with_us"] = timer.LibrarySeconds() / n * 1e6;
    state.counters["bare_us"] = timer.PlainSeconds() / n * 1e6;
    state.counters["extra_us"] = (timer.LibrarySeconds() - timer.PlainSeconds()) / n * 1e6;
    state.counters["time_ratio"] = timer.LibrarySeconds() / timer.PlainSeconds();
}
BENCHMARK_CAPTURE(BM_Step, split_send, &Setup::SplitSend)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Step, wait_before_receive, &Setup::WaitFirst)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Step, stale_input_look, &Setup::StaleInputLook)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Step, lock_file_each_time, &Setup::LockFileEachTime)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Step, lock_kept_open, &Setup::LockKeptOpen)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_Step, log_record, &Setup::LogRecord)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
