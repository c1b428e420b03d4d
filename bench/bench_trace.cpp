// A driver for tracing system calls and counting instructions: runs COUNT of one
// kind of call against a simulator started elsewhere (KANVEL_PORT, TERMINI with its
// terminal.ini naming T1), with a failing write(-1, "kanvel-trace begin") before
// the counted calls and write(-1, "kanvel-trace end") after them, so that a trace
// can be cut to exactly those calls.
//
//   bench_trace exchange COUNT        APSTR00B on a connection made before the mark
//   bench_trace connect COUNT         APALC00B + APDLC00B, after one cycle before the mark
//   bench_trace plain-exchange COUNT  the plain client's exchange of the same bytes
//   bench_trace plain-connect COUNT   the plain client's connect + close
//   bench_trace floor-exchange COUNT  the floor client's exchange of the same bytes
//   bench_trace floor-connect COUNT   the floor client's connect + close
//
// The floor client uses the lock files in KANVEL_LOCK_DIR (default /tmp) and
// terminal.ini in TERMINI (default the current directory), and writes the records
// that one library call wrote to DEBUG_FILE before the marks (none with DEBUG_LEVEL
// unset) to kanvel-floor.log beside terminal.ini.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "kanvel.h"

namespace {

using namespace kanvel;
using namespace kanvel::bench;

void Mark(const char* text) {
    // Fails on purpose: only the trace is meant to see it.
    ssize_t ignored = write(-1, text, std::strlen(text));
    (void)ignored;
}

bool Ok(const char rc[2]) { return rc[0] == '0' && rc[1] == '0'; }

int Port() {
    const char* v = std::getenv("KANVEL_PORT");
    return v != nullptr ? std::atoi(v) : 0;
}

std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != 0 ? v : fallback;
}

// The records the library's log (DEBUG_FILE) gained while `call` ran.
template <typename Call>
std::vector<std::string> RecordsOf(Call&& call) {
    const std::string log = EnvOr("DEBUG_FILE", "");
    size_t before = log.empty() ? 0 : FileSize(log);
    call();
    return log.empty() ? std::vector<std::string>{} : AppendedLines(log, before);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr,
                     "usage: %s exchange|connect|plain-exchange|plain-connect|floor-exchange|"
                     "floor-connect COUNT\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    const long count = std::atol(argv[2]);
    const std::string name = Field("T1", 10);
    long failed = 0;
    char rc[2] = {' ', ' '};
    if (mode == "exchange") {
        APALC00B(name.c_str(), "  ", rc);
        if (!Ok(rc)) {
            std::fprintf(stderr, "bench_trace: APALC00B ended with %.2s\n", rc);
            return 1;
        }
        Mark("kanvel-trace begin");
        for (long i = 0; i < count; ++i) {
            APSTR00B(name.c_str(), rc);
            failed += Ok(rc) ? 0 : 1;
        }
        Mark("kanvel-trace end");
        APDLC00B(name.c_str(), "  ", rc);
    } else if (mode == "connect") {
        // A first cycle outside the marks: what a process sets up once (the log, the
        // connection table's lock) does not count.
        APALC00B(name.c_str(), "  ", rc);
        APDLC00B(name.c_str(), "  ", rc);
        if (!Ok(rc)) {
            std::fprintf(stderr, "bench_trace: the first connect and disconnect failed\n");
            return 1;
        }
        Mark("kanvel-trace begin");
        for (long i = 0; i < count; ++i) {
            APALC00B(name.c_str(), "  ", rc);
            failed += Ok(rc) ? 0 : 1;
            APDLC00B(name.c_str(), "  ", rc);
            failed += Ok(rc) ? 0 : 1;
        }
        Mark("kanvel-trace end");
    } else if (mode == "plain-exchange") {
        int fd = PlainConnect("127.0.0.1", Port());
        if (fd < 0) {
            std::fprintf(stderr, "bench_trace: no connection\n");
            return 1;
        }
        const CommandRecord request = CommandRequest("QPGMSTART", kHandlerUpload);
        CommandRecord answer;
        Mark("kanvel-trace begin");
        for (long i = 0; i < count; ++i) failed += PlainExchange(fd, request, answer) ? 0 : 1;
        Mark("kanvel-trace end");
        close(fd);
    } else if (mode == "plain-connect") {
        Mark("kanvel-trace begin");
        for (long i = 0; i < count; ++i) {
            int fd = PlainConnect("127.0.0.1", Port());
            failed += fd >= 0 && close(fd) == 0 ? 0 : 1;
        }
        Mark("kanvel-trace end");
    } else if (mode == "floor-exchange" || mode == "floor-connect") {
        const std::string dir = EnvOr("TERMINI", ".");
        FloorClient floor(EnvOr("KANVEL_LOCK_DIR", "/tmp"), dir + "/terminal.ini",
                          dir + "/kanvel-floor.log");
        if (!floor.Ready()) {
            std::fprintf(stderr, "bench_trace: the floor client's lock files or log failed\n");
            return 1;
        }
        // One library cycle (the first connect of a process sets up the log), then the
        // records of one more call of each kind, all before the marks.
        std::vector<std::string> connect_records, exchange_records, disconnect_records;
        APALC00B(name.c_str(), "  ", rc);
        APDLC00B(name.c_str(), "  ", rc);
        connect_records = RecordsOf([&] { APALC00B(name.c_str(), "  ", rc); });
        bool connected = Ok(rc);
        exchange_records = RecordsOf([&] { APSTR00B(name.c_str(), rc); });
        bool exchanged = Ok(rc);
        disconnect_records = RecordsOf([&] { APDLC00B(name.c_str(), "  ", rc); });
        if (!connected || !exchanged || !Ok(rc)) {
            std::fprintf(stderr, "bench_trace: the library's calls before the marks failed\n");
            return 1;
        }
        if (mode == "floor-exchange") {
            int fd = PlainConnect("127.0.0.1", Port());
            if (fd < 0) {
                std::fprintf(stderr, "bench_trace: no connection\n");
                return 1;
            }
            const CommandRecord request = CommandRequest("QPGMSTART", kHandlerUpload);
            CommandRecord answer;
            Mark("kanvel-trace begin");
            for (long i = 0; i < count; ++i)
                failed +=
                    floor.Exchange(fd, request, answer, exchange_records) && StatusIs(answer, "00")
                        ? 0
                        : 1;
            Mark("kanvel-trace end");
            close(fd);
        } else {
            Mark("kanvel-trace begin");
            for (long i = 0; i < count; ++i) {
                int fd = floor.Connect("127.0.0.1", Port(), connect_records);
                failed += fd >= 0 && floor.Disconnect(fd, disconnect_records) ? 0 : 1;
            }
            Mark("kanvel-trace end");
        }
    } else {
        std::fprintf(stderr, "bench_trace: unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (failed != 0) {
        std::fprintf(stderr, "bench_trace: %ld calls failed\n", failed);
        return 1;
    }
    return 0;
}
