// The TCP client: connecting (addresses, retries, timeouts), exact-length reads,
// sends, the services database, KANVEL_PORT and the log records of the routines.
// Peers are small loopback servers and socket pairs owned by each test.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tests/support/support.h"
#include "transport/tcpcom.h"
#include "transport/trace_hook.h"

namespace kanvel {
namespace {

using namespace std::chrono_literals;
using test::TestDir;

int64_t Now() { return platform::MonotonicMs(); }
// A call that takes this long hangs; a loaded machine is slower, never this slow. Only
// the guards that end a hanging call wait this long; no test asserts it.
constexpr int64_t kHangMs = 10000;
// The timeout of the reads and connects that are meant to run out.
constexpr auto kTimeout = 100ms;
// The timeout of a read on a connection where nothing more arrives once the read has
// begun: no piece of a peer races it, so it may be short.
constexpr auto kSilentTimeout = 30ms;
// A timeout that must never run out: the call ends by what the peer does first.
constexpr auto kNever = 60s;

// A listening TCP socket on a loopback address; port 0 picks a free one.
class Listener {
public:
    // Binding and listening are kept apart: with listen_now false the port is reserved and known,
    // yet a connection request to it is refused until Listen() runs. The backlog is stored for
    // that later call.
    explicit Listener(const char* address = "127.0.0.1", int backlog = 8, bool listen_now = true) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        // A constructor cannot use the fatal assertions, which return from the function, so a
        // failed bind is recorded and the test runs on.
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
        // The address was bound with port 0, so the number the kernel picked has to be read back.
        // It arrives in network byte order.
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        backlog_ = backlog;
        if (listen_now) Listen();
    }
    ~Listener() { close(fd_); }
    void Listen() { listen(fd_, backlog_); }
    int Port() const { return port_; }
    int Fd() const { return fd_; }
    // Accepts one connection, waiting at most timeout_ms; -1 when none came.
    int Accept(int timeout_ms = 5000) {
        pollfd p{fd_, POLLIN, 0};
        // Polling first is what bounds the wait, because accept4 on this blocking socket would
        // otherwise sleep until somebody connects. A poll that fails or is interrupted also gives
        // -1.
        if (poll(&p, 1, timeout_ms) != 1) return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    int backlog_ = 8;
};

// Reads exactly n bytes within timeout_ms; fewer when the time runs out or the peer closes.
std::string ReadBytes(int fd, size_t n, int timeout_ms = 5000) {
    std::string out;
    // The deadline is fixed once and each poll gets only what is left of it, so a trickle of small
    // pieces cannot stretch the total. With 5000 ms allowed and 1200 ms gone, the next poll waits
    // at most 3800 ms.
    int64_t deadline = Now() + timeout_ms;
    while (out.size() < n) {
        int64_t left = deadline - Now();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) break;
        char buf[65536];
        // The request is capped at the bytes still missing, so whatever the sender wrote beyond n
        // stays in the socket for a later read.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t r = recv(fd, buf, want, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// A failure ends the loop silently, and the test notices it as missing bytes at the other end.
// MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end the
// whole test process.
void SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t r = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (r <= 0) return;
        done += static_cast<size_t>(r);
    }
}

// Owns both ends of a local stream connection. If socketpair fails, both stay -1 and the
// destructor closes nothing.
struct Pair {
    int client = -1;
    int peer = -1;
    Pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            client = sv[0];
            peer = sv[1];
        }
    }
    ~Pair() {
        if (client >= 0) close(client);
        ClosePeer();
    }
    // Resetting peer to -1 makes a second call harmless. Without it the destructor would close the
    // same number again, which by then may belong to another descriptor.
    void ClosePeer() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
};

// The values repeat every 251 bytes (3, 10, 17, and at index 36 it is 255 % 251 = 4). As 251 is
// prime, blocks shifted by a power of two do not match, so a lost, repeated or swapped buffer
// shows up in a comparison.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

// The result is in network byte order, the form in which SocketResolveHost and ParseDottedQuad are
// compared with it.
uint32_t Addr(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// ---- Connecting ------------------------------------------------------------------

TEST(TransportConnect, HostFormsReachTheListenerWithNoDelaySet) {
    TestDir dir;
    struct Case {
        const char* listen_on;
        const char* host;
    };
    // Leading zeros are decimal: 127.010.000.011 is 127.10.0.11, not 127.8.0.9.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.0.0.1", "localhost"},
        {"127.0.0.1", "127.000.000.001"},
        {"127.10.0.11", "127.010.000.011"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        Listener listener(c.listen_on);
        int s = -1;
        ASSERT_EQ(TcpcomClientOpen(&s, c.host, listener.Port(), 2s), TransportCode::Ok);
        ASSERT_GE(s, 0);
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0);
        int peer = listener.Accept();
        ASSERT_GE(peer, 0);
        int sent = 0;
        EXPECT_EQ(TcpcomWrite(s, "PING", 4, &sent), TransportCode::Ok);
        EXPECT_EQ(sent, 4);
        EXPECT_EQ(ReadBytes(peer, 4), "PING");
        close(peer);
        EXPECT_EQ(TcpcomClose(s), TransportCode::Ok);
    }
}

TEST(TransportConnect, RefusedAttemptsRepeatUntilTheTimeout) {
    TestDir dir("0");
    ASSERT_EQ(ConfigureLog(), 1);
    // Every refusal is followed by a 100-ms pause while the time lasts: at most two
    // in 200 ms (a loaded machine oversleeps them and takes fewer), none without a
    // timeout. The records show the timeout in whole seconds, a part rounded up.
    struct Case {
        std::chrono::milliseconds timeout;
        int shown_s;
        int min_pauses, max_pauses;
    };
    const Case cases[] = {{200ms, 1, 1, 2}, {0ms, 0, 0, 0}, {-3s, -3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout.count());
        Listener reserved("127.0.0.1", 8, /*listen_now=*/false);  // bound, not listening
        int s = 12345;
        test::PauseCounter pauses(/*take=*/true);
        int64_t start = Now();
        EXPECT_EQ(TcpcomClientOpen(&s, "127.0.0.1", reserved.Port(), c.timeout),
                  TransportCode::ConnectTimeout);
        int64_t took = Now() - start;
        EXPECT_GE(took, c.timeout.count());
        EXPECT_GE(pauses.Pauses(), c.min_pauses);
        EXPECT_LE(pauses.Pauses(), c.max_pauses);
        EXPECT_EQ(s, 12345) << "a failed open leaves the caller's socket alone";
        // The error record names the refusal of the last attempt.
        auto records = test::LogRecords(dir.LogPath(), "SocketClientOpen");
        ASSERT_FALSE(records.empty());
        auto f = test::SplitRecord(records.back());
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[3], "0001");
        EXPECT_EQ(f[4], "0007");
        EXPECT_EQ(f[5], "10061");
        EXPECT_EQ(f[6], "Keine Verbindung zu 127.0.0.1 Port " + std::to_string(reserved.Port()) +
                            " innerhalb von " + std::to_string(c.shown_s) + " s");
    }
    EXPECT_EQ(test::LogRecords(dir.LogPath(), "SocketClientOpen").size(), std::size(cases));
}

// The listener of the test below, which starts listening in the library's fourth
// pause; the pauses are counted, not taken.
Listener* g_late = nullptr;
std::vector<int> g_pauses_asked;

void ListenInTheFourthPause(int ms) {
    g_pauses_asked.push_back(ms);
    if (g_pauses_asked.size() == 4) g_late->Listen();
}

// The connect-wait hook sees every refused attempt that is tried again, numbered,
// with the time left, before its pause; the connect itself stays as it is: its
// result, its records and the error it leaves, whatever the hook does to errno.
TEST(TransportConnect, WaitHookSeesEachRefusalAndChangesNothing) {
    TestDir dir("2");
    ASSERT_EQ(ConfigureLog(), 1);
    Listener reserved("127.0.0.1", 8, /*listen_now=*/false);  // bound, not listening
    struct Seen {
        std::vector<ConnectWait> waits;
        std::vector<std::string> hosts;
        test::PauseCounter* pauses = nullptr;
    };
    // The records of one connect, without their timestamps.
    // Two refusals and their pauses fit into the timeout.
    constexpr auto kConnectTimeout = 200ms;
    auto connect_records = [&](Seen* seen, TransportCode& code, int& err,
                               std::chrono::milliseconds timeout) {
        const size_t before = test::ReadLines(dir.LogPath()).size();
        test::PauseCounter pauses(/*take=*/true);
        if (seen != nullptr) {
            seen->pauses = &pauses;
            SetConnectWaitHook(
                [](const ConnectWait& wait, void* context) {
                    auto* s = static_cast<Seen*>(context);
                    if (static_cast<int>(s->waits.size()) != s->pauses->Pauses())
                        ADD_FAILURE() << "the hook comes before each pause, once";
                    s->waits.push_back(wait);
                    s->hosts.push_back(wait.host);
                    errno = EBADF;
                },
                seen);
        }
        int s = -1;
        code = TcpcomClientOpen(&s, "127.0.0.1", reserved.Port(), timeout);
        err = platform::LastErrno();
        SetConnectWaitHook(nullptr, nullptr);
        if (seen != nullptr) {
            EXPECT_EQ(static_cast<int>(seen->waits.size()), pauses.Pauses());
        }
        std::vector<std::string> records;
        auto lines = test::ReadLines(dir.LogPath());
        for (size_t i = before; i < lines.size(); ++i) records.push_back(lines[i].substr(14));
        return records;
    };
    TransportCode plain_code, hooked_code;
    int plain_err = 0, hooked_err = 0;
    // The first opening turns the trace on after its own argument dumps; with no time
    // it makes one attempt only.
    connect_records(nullptr, plain_code, plain_err, 0ms);
    const auto plain = connect_records(nullptr, plain_code, plain_err, kConnectTimeout);
    Seen seen;
    const auto hooked = connect_records(&seen, hooked_code, hooked_err, kConnectTimeout);

    EXPECT_EQ(hooked_code, TransportCode::ConnectTimeout);
    EXPECT_EQ(hooked_code, plain_code);
    EXPECT_EQ(hooked_err, ECONNREFUSED);
    EXPECT_EQ(hooked_err, plain_err);
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(hooked, plain);
    ASSERT_FALSE(seen.waits.empty());
    for (size_t i = 0; i < seen.waits.size(); ++i) {
        const ConnectWait& w = seen.waits[i];
        EXPECT_EQ(seen.hosts[i], "127.0.0.1");
        EXPECT_EQ(w.port, reserved.Port());
        EXPECT_EQ(w.timeout_s, 1);
        EXPECT_EQ(w.attempt, static_cast<int>(i) + 1);
        EXPECT_EQ(w.error, ECONNREFUSED);
        EXPECT_GT(w.left_ms, 0);
        EXPECT_LE(w.left_ms, kConnectTimeout.count());
        if (i > 0) {
            EXPECT_LT(w.left_ms, seen.waits[i - 1].left_ms);
        }
    }
}

TEST(TransportConnect, RetriesEveryHundredMillisecondsUntilThePeerListens) {
    TestDir dir;
    Listener late("127.0.0.1", 8, /*listen_now=*/false);
    g_late = &late;
    g_pauses_asked.clear();
    platform::Sleeper old = platform::ReplaceSleeper(&ListenInTheFourthPause);
    int s = -1;
    TransportCode code = TcpcomClientOpen(&s, "127.0.0.1", late.Port(), 3s);
    platform::ReplaceSleeper(old);
    ASSERT_EQ(code, TransportCode::Ok);
    // Refused four times, each refusal followed by a pause of 100 ms; the attempt
    // after the fourth connects.
    EXPECT_EQ(g_pauses_asked, (std::vector<int>{100, 100, 100, 100}));
    EXPECT_EQ(TcpcomClose(s), TransportCode::Ok);
}

TEST(TransportConnect, HostThatNeverAnswersEndsWithinTheTimeout) {
    TestDir dir;
    // A listener whose accept queue is full drops further connection requests unanswered.
    Listener full("127.0.0.1", 0);
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(full.Port()));
    a.sin_addr.s_addr = Addr("127.0.0.1");
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    int s = -1;
    test::PauseCounter pauses(/*take=*/true);
    int64_t start = Now();
    // Longer than the 100 ms a first attempt always gets, so that the attempt is seen
    // to wait out the time itself.
    EXPECT_EQ(TcpcomClientOpen(&s, "127.0.0.1", full.Port(), 150ms), TransportCode::ConnectTimeout);
    int64_t took = Now() - start;
    EXPECT_GE(took, 150);
    // The unanswered attempt waits out the time itself; a pause follows only an attempt
    // that ended in time.
    EXPECT_LE(pauses.Pauses(), 2);
    close(filler);
}

TEST(TransportConnect, HostThatDoesNotResolveGivesFive) {
    TestDir dir;
    int s = 777;
    EXPECT_EQ(TcpcomClientOpen(&s, "", 23, 1s), TransportCode::HostUnknown);
    EXPECT_EQ(TcpcomClientOpen(&s, nullptr, 23, 1s), TransportCode::HostUnknown);
    EXPECT_EQ(s, 777);
}

TEST(TransportResolve, CompleteDottedAddressesAreAddressesNamesAreNames) {
    TestDir dir;
    struct Case {
        const char* host;
        TransportCode result;
        const char* address;
    };
    const Case cases[] = {
        {"010.001.002.003", TransportCode::Ok, "10.1.2.3"},
        {"192.168.001.010", TransportCode::Ok, "192.168.1.10"},
        {"10.1.2.3", TransportCode::Ok, "10.1.2.3"},
        {"0.0.0.0", TransportCode::Ok, "0.0.0.0"},
        {"255.255.255.255", TransportCode::Ok, "255.255.255.255"},
        {"localhost", TransportCode::Ok, "127.0.0.1"},
        {"", TransportCode::HostUnknown, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        uint32_t address = 0xdeadbeef;
        EXPECT_EQ(SocketResolveHost(c.host, &address), c.result);
        if (c.address != nullptr) {
            EXPECT_EQ(address, Addr(c.address));
        } else {
            EXPECT_EQ(address, 0xdeadbeefu);
        }
    }
}

TEST(TransportResolve, OnlyACompleteDottedQuadParsesAsAnAddress) {
    // Everything rejected here goes to name resolution (not exercised: no test may ask
    // a name server).
    const char* rejected[] = {"10.lager", "1.2.3",    "1.2.3.4.5",  "256.1.1.1", "1..2.3",
                              " 1.2.3.4", "1.2.3.4 ", "+1.2.3.4",   "",          "1.2.3.-4",
                              "1.2.3.4.", ".1.2.3",   "0x7f.0.0.1", "1.2.3.1000"};
    for (const char* text : rejected) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(platform::ParseDottedQuad(text).has_value());
    }
    // The limit applies to the value of a part and not to its digit count: 0010 has four digits
    // and is 10, while 1000 above is rejected for exceeding 255.
    EXPECT_EQ(platform::ParseDottedQuad("0010.01.002.0003"), Addr("10.1.2.3"));
    EXPECT_EQ(platform::ParseDottedQuad("127.0.0.1"), Addr("127.0.0.1"));
}

// ---- Reading -----------------------------------------------------------------------

// The two ends of a connection to read on: a socket pair, or a TCP connection the
// transport made and closes (its receives need no readiness wait first).
struct Ends {
    std::optional<Listener> listener;
    bool transport = false;
    int client = -1;
    int peer = -1;
    explicit Ends(bool made_by_transport) : transport(made_by_transport) {
        if (transport) {
            listener.emplace();
            EXPECT_EQ(TcpcomClientOpen(&client, "127.0.0.1", listener->Port(), 2s),
                      TransportCode::Ok);
            peer = listener->Accept();
        } else {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
                client = sv[0];
                peer = sv[1];
            }
        }
        EXPECT_GE(client, 0);
        EXPECT_GE(peer, 0);
    }
    ~Ends() {
        if (client >= 0 && transport) TcpcomClose(client);
        if (client >= 0 && !transport) close(client);
        EndPeer();
    }
    // Closes the peer's end; a TCP connection with a reset when asked.
    void EndPeer(bool reset = false) {
        if (peer < 0) return;
        if (reset) {
            linger hard{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(peer);
        peer = -1;
    }
};

const char* KindName(bool transport) { return transport ? "TCP, made by the transport" : "pair"; }

// The end of a read, for the peer's thread to wait on: a receive that would wait
// without limit is ended by shutting the peer's end down after kHangMs, so that the
// test fails, not hangs. Fired() tells whether that was needed.
class ReadOver {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> g(mu_);
            done_ = true;
        }
        cv_.notify_all();
    }
    void ShutDownUnlessSet(int peer) {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_for(lock, std::chrono::milliseconds(kHangMs), [this] { return done_; }))
            return;
        fired_ = true;
        shutdown(peer, SHUT_RDWR);
    }
    bool Fired() const { return fired_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
};

struct Piece {
    size_t bytes;
    int delay_ms;  // before this piece
};

enum class End { Stay, Close, Reset };

struct ReadCase {
    const char* name;
    std::vector<Piece> pieces;
    End end;
    std::chrono::milliseconds timeout;
    TransportCode code;
    int received;
};

// A read that ends by what the peer sends or does has a timeout that never runs out;
// one that ends by its timeout takes at least that long, and one whose rest never
// comes ends within the timeout of its start, not of its last piece.
TEST(TransportRead, CollectsExactLengthsWithinTheTimeout) {
    TestDir dir;
    const int kLength = 1920;
    constexpr TransportCode kOk = TransportCode::Ok, kFailed = TransportCode::ReadFailed;
    constexpr End kStay = End::Stay, kClose = End::Close;
    const ReadCase cases[] = {
        {"whole", {{1920, 0}}, kStay, kNever, kOk, 1920},
        {"split", {{1, 10}, {700, 20}, {1219, 20}}, kStay, kNever, kOk, 1920},
        {"more than asked", {{2000, 0}}, kStay, kNever, kOk, 1920},
        {"half then close", {{960, 20}}, kClose, kNever, kOk, 960},
        {"close at once", {}, kClose, kNever, kOk, 0},
        // A failed receive is an empty read, not a timeout.
        {"reset while waiting", {{0, 20}}, End::Reset, kNever, kOk, 0},
        {"nothing", {}, kStay, kTimeout, kFailed, 0},
        {"part then silence", {{100, 0}}, kStay, kTimeout, kOk, 100},
        // The wait for the rest has what is left of the whole time, not a new timeout.
        {"late part then silence",
         {{100, static_cast<int>(kTimeout.count() / 2)}},
         kStay,
         kTimeout,
         kOk,
         100},
        {"zero timeout", {}, kStay, 0ms, kFailed, 0},
        {"negative timeout", {}, kStay, -4s, kFailed, 0},
    };
    const std::string data = Pattern(2000);
    // The cases are independent: each on its own connection and in its own thread,
    // side by side, so that their waits overlap.
    std::vector<std::thread> runs;
    for (bool transport : {false, true}) {
        for (const ReadCase& c : cases) {
            runs.emplace_back([&, transport] {
                SCOPED_TRACE(KindName(transport));
                SCOPED_TRACE(c.name);
                Ends ends(transport);
                ReadOver over;
                std::atomic<int64_t> last_piece_at{0};
                std::thread peer([&] {
                    size_t at = 0;
                    for (const Piece& p : c.pieces) {
                        if (p.delay_ms > 0) platform::SleepMs(p.delay_ms);
                        SendAll(ends.peer, data.substr(at, p.bytes));
                        last_piece_at = Now();
                        at += p.bytes;
                    }
                    if (c.end != End::Stay) {
                        ends.EndPeer(c.end == End::Reset);
                    } else {
                        over.ShutDownUnlessSet(ends.peer);
                    }
                });
                std::vector<char> buffer(kLength, 'x');
                int received = -1;
                const int64_t start = Now();
                TransportCode code =
                    TcpcomRead(ends.client, buffer.data(), kLength, &received, c.timeout);
                const int64_t end = Now();
                over.Set();
                peer.join();
                EXPECT_FALSE(over.Fired()) << "the read waited without limit";
                EXPECT_EQ(code, c.code);
                EXPECT_EQ(received, c.received);
                if (c.timeout != kNever && c.timeout > 0ms) {
                    EXPECT_GE(end - start, c.timeout.count());
                    // A wait that began anew with a piece would end a whole timeout after it.
                    if (!c.pieces.empty() && c.pieces.back().delay_ms > 0) {
                        EXPECT_LT(end, last_piece_at.load() + c.timeout.count());
                    }
                }
                if (received > 0) {
                    EXPECT_EQ(std::string(buffer.data(), received), data.substr(0, received));
                }
            });
        }
    }
    for (std::thread& run : runs) run.join();
}

// A read within what is left of an earlier read's timeout: bounded by its ms, not by
// whole seconds; with no time left it takes only what has arrived.
TEST(TransportRead, WithinTakesWhatComesInItsMilliseconds) {
    TestDir dir;
    constexpr TransportCode kOk = TransportCode::Ok, kFailed = TransportCode::ReadFailed;
    struct Case {
        const char* name;
        size_t waiting;  // bytes there before the read
        std::chrono::milliseconds wait;
        TransportCode code;
        int received;
    };
    const Case cases[] = {
        {"nothing", 0, kSilentTimeout, kFailed, 0},
        {"part then silence", 5, kSilentTimeout, kOk, 5},
        {"all there, no time left", 8, 0ms, kOk, 8},
        {"nothing, time past", 0, -40ms, kFailed, 0},
    };
    const std::string data = Pattern(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ends ends(false);
        SendAll(ends.peer, data.substr(0, c.waiting));
        ReadOver over;
        std::thread guard([&] { over.ShutDownUnlessSet(ends.peer); });
        char buffer[8];
        int received = -1;
        const int64_t start = Now();
        TransportCode code = TcpcomReadWithin(ends.client, buffer, 8, &received, c.wait);
        const int64_t took = Now() - start;
        over.Set();
        guard.join();
        EXPECT_FALSE(over.Fired()) << "the read waited without limit";
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(received, c.received);
        if (c.wait > 0ms) {
            EXPECT_GE(took, c.wait.count());
        }
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(received)), data.substr(0, c.waiting));
    }
}

// The first wait fails and counts as readable, the receive fails: an empty read (0),
// not a timeout (15), however long the timeout.
TEST(TransportRead, InvalidSocketIsAnEmptyReadNotAWait) {
    TestDir dir;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    close(fd);  // no longer valid
    char buffer[16];
    for (int bad : {fd, -1}) {
        int received = -1;
        EXPECT_EQ(TcpcomRead(bad, buffer, 16, &received, kNever), TransportCode::Ok);
        EXPECT_EQ(received, 0);
    }
}

// A read of 8 bytes on a connection where nothing arrives: 15 after the timeout.
void ExpectNothingWithinTheTimeout(Ends& ends) {
    ReadOver over;
    std::thread guard([&] { over.ShutDownUnlessSet(ends.peer); });
    char buffer[8];
    int received = -1;
    const int64_t start = Now();
    TransportCode code = TcpcomRead(ends.client, buffer, 8, &received, kSilentTimeout);
    const int64_t took = Now() - start;
    over.Set();
    guard.join();
    EXPECT_FALSE(over.Fired()) << "the read waited without limit";
    EXPECT_EQ(code, TransportCode::ReadFailed);
    EXPECT_EQ(received, 0);
    EXPECT_GE(took, kSilentTimeout.count());
}

// The transport's socket closed, the next socket given its number (one the transport
// makes, or any other) still has its reads bounded by their own timeout.
TEST(TransportRead, TheNextSocketOfTheSameNumberKeepsItsReadsBounded) {
    TestDir dir;
    for (bool transport : {true, false}) {
        SCOPED_TRACE(KindName(transport));
        int number = -1;
        {
            Ends first(true);
            number = first.client;
            ExpectNothingWithinTheTimeout(first);
        }
        Ends next(transport);
        // The lowest free number is given first: the one just closed.
        ASSERT_TRUE(next.client == number || next.peer == number);
        if (next.peer == number) std::swap(next.client, next.peer);
        ExpectNothingWithinTheTimeout(next);
    }
}

// A real handler is needed although it does nothing. An ignored signal would not interrupt the
// wait, and the default action of SIGUSR1 ends the process.
void IgnoreSignal(int) {}

TEST(TransportRead, SignalDuringTheWaitNeitherEndsNorUnboundsIt) {
    TestDir dir;
    struct sigaction sa {};
    sa.sa_handler = IgnoreSignal;  // no SA_RESTART: the wait is interrupted
    struct sigaction old {};
    sigaction(SIGUSR1, &sa, &old);
    // Each kind in a thread of its own, side by side: the signals go to that thread.
    std::vector<std::thread> runs;
    for (bool transport : {false, true}) {
        runs.emplace_back([transport] {
            SCOPED_TRACE(KindName(transport));
            Ends ends(transport);
            pthread_t reader = pthread_self();
            std::atomic<bool> done{false};
            std::atomic<int64_t> last_signal{0};
            ReadOver over;
            std::thread poker([&] {
                // Signals through the first two thirds of the wait.
                for (int i = 0; i < 4 && !done; ++i) {
                    platform::SleepMs(static_cast<int>(kTimeout.count() / 6));
                    if (!done) {
                        last_signal = Now();
                        pthread_kill(reader, SIGUSR1);
                    }
                }
                over.ShutDownUnlessSet(ends.peer);
            });
            char buffer[64];
            int received = -1;
            const int64_t start = Now();
            TransportCode code = TcpcomRead(ends.client, buffer, 64, &received, kTimeout);
            const int64_t end = Now();
            done = true;
            over.Set();
            poker.join();
            EXPECT_FALSE(over.Fired()) << "the read waited without limit";
            EXPECT_EQ(code, TransportCode::ReadFailed);
            EXPECT_EQ(received, 0);
            EXPECT_GE(end - start, kTimeout.count());
            // A wait that began anew after a signal would end a whole timeout after the
            // last.
            ASSERT_GT(last_signal.load(), 0) << "no signal reached the wait";
            EXPECT_LT(end, last_signal.load() + kTimeout.count());
        });
    }
    for (std::thread& run : runs) run.join();
    sigaction(SIGUSR1, &old, nullptr);
}

// ---- Writing -----------------------------------------------------------------------

TEST(TransportWrite, PartialSendsContinueWithTheRest) {
    TestDir dir;
    Pair pair;
    // A short send timeout makes the kernel hand back partial counts while the peer
    // is not reading yet.
    timeval tv{0, 50 * 1000};
    setsockopt(pair.client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int small = 16384;
    setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string data = Pattern(2 * 1024 * 1024);
    std::string got;
    std::thread peer([&] {
        platform::SleepMs(60);  // past the send timeout: the kernel takes a part only
        got = ReadBytes(pair.peer, data.size(), 8000);
    });
    int sent = -1;
    TransportCode code =
        TcpcomWrite(pair.client, data.data(), static_cast<int>(data.size()), &sent);
    peer.join();
    EXPECT_EQ(code, TransportCode::Ok);
    EXPECT_EQ(sent, static_cast<int>(data.size()));
    EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
}

// Two pieces go out as one stream whichever of them the kernel takes only in part,
// in one call with the trace off and as two writes with it on.
TEST(TransportWrite, TwoPiecesGoOutWholeAndInOrder) {
    struct Case {
        const char* level;
        size_t first;
        size_t second;
    };
    const Case cases[] = {
        {"0", 2, 2 * 1024 * 1024}, {"0", 2 * 1024 * 1024, 2},       {"0", 1024 * 1024, 1024 * 1024},
        {"2", 2, 2 * 1024 * 1024}, {"2", 1024 * 1024, 1024 * 1024},
    };
    // The cases of one level are independent, each on its own pair: they run side by
    // side, so that their waits past the send timeout overlap.
    for (const char* level : {"0", "2"}) {
        TestDir dir(level);
        std::vector<std::thread> runs;
        for (const Case& c : cases) {
            if (std::strcmp(c.level, level) != 0) continue;
            runs.emplace_back([&c] {
                SCOPED_TRACE(std::string("DEBUG_LEVEL ") + c.level + ", " +
                             std::to_string(c.first) + " + " + std::to_string(c.second) + " bytes");
                Pair pair;
                timeval tv{0, 50 * 1000};
                setsockopt(pair.client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                int small = 16384;
                setsockopt(pair.client, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                const std::string data = Pattern(c.first + c.second);
                std::string got;
                std::thread peer([&] {
                    // Past the send timeout: the kernel takes a part only.
                    platform::SleepMs(60);
                    got = ReadBytes(pair.peer, data.size(), 8000);
                });
                int sent = -1;
                TransportCode code =
                    TcpcomWriteTwo(pair.client, data.data(), static_cast<int>(c.first),
                                   data.data() + c.first, static_cast<int>(c.second), &sent);
                peer.join();
                EXPECT_EQ(code, TransportCode::Ok);
                EXPECT_EQ(sent, static_cast<int>(data.size()));
                EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
            });
        }
        for (std::thread& run : runs) run.join();
    }
}

TEST(TransportWrite, SendThatKeepsFailingGivesSixteenAfterTenPauses) {
    TestDir dir;
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);  // not a socket: every send fails, and may succeed later
    test::PauseCounter pauses;
    int sent = -1;
    EXPECT_EQ(TcpcomWrite(pipe_fds[1], "ABCDEFGH", 8, &sent), TransportCode::WriteFailed);
    EXPECT_EQ(sent, 0);
    // An error that might pass is retried with ten pauses before the write gives up. A connection
    // known to be gone must cause none, as the tests with TcpPair check.
    EXPECT_EQ(pauses.Pauses(), 10);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// A TCP connection to a loopback listener: the client's end and the accepted end.
struct TcpPair {
    Listener listener;
    int client = -1;
    int peer = -1;
    TcpPair() {
        EXPECT_EQ(TcpcomClientOpen(&client, "127.0.0.1", listener.Port(), 2s), TransportCode::Ok);
        peer = listener.Accept();
    }
    ~TcpPair() {
        if (client >= 0) close(client);
        if (peer >= 0) close(peer);
    }
    // Closes the accepted end, with a reset when asked, and waits (bounded) until the
    // client's end has seen it.
    void EndPeer(bool reset) {
        if (reset) {
            linger hard{1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        close(peer);
        peer = -1;
        pollfd p{client, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 3000), 1);
    }
};

TEST(TransportWrite, ConnectionClosedOrResetByThePeerFailsAtOnceAndSaysWhy) {
    struct Case {
        const char* name;
        bool reset;
        const char* err;
        const char* message;
    };
    const Case cases[] = {
        {"closed", false, "10058", "Verbindung vom Terminal geschlossen"},
        {"reset", true, "10054", "Verbindung vom Terminal zurueckgesetzt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDir dir("0");
        ASSERT_EQ(ConfigureLog(), 1);
        TcpPair pair;
        ASSERT_GE(pair.peer, 0);
        pair.EndPeer(c.reset);
        test::PauseCounter pauses;
        for (int attempt = 0; attempt < 3; ++attempt) {
            int sent = -1;
            EXPECT_EQ(TcpcomWrite(pair.client, "ABCDEFGH", 8, &sent), TransportCode::WriteFailed);
            EXPECT_EQ(sent, 0);
        }
        EXPECT_EQ(pauses.Pauses(), 0);
        auto records = test::LogRecords(dir.LogPath(), "SocketWrite");
        ASSERT_EQ(records.size(), 3u);
        for (const auto& r : records) {
            auto f = test::SplitRecord(r);
            ASSERT_EQ(f.size(), 8u);
            EXPECT_EQ(f[1], "tcpcom");
            EXPECT_EQ(f[3], "0001");
            EXPECT_EQ(f[4], "0016");
            EXPECT_EQ(f[5], c.err);
            EXPECT_EQ(f[6], c.message);
        }
    }
}

// The input discarded before a request sees the end or the reset too: the send that
// follows still fails at once and says why, and after an open look it goes out.
TEST(TransportWrite, DiscardBeforeTheSendStillSeesAClosedOrResetConnection) {
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        TestDir dir("0");
        ASSERT_EQ(ConfigureLog(), 1);
        TcpPair pair;
        ASSERT_GE(pair.peer, 0);
        // On an open connection with nothing to read, the discard has to return without waiting
        // and leave the connection usable, which the following write shows.
        TcpcomDiscardInput(pair.client);
        int sent = -1;
        ASSERT_EQ(TcpcomWrite(pair.client, "ABCD", 4, &sent), TransportCode::Ok);
        EXPECT_EQ(ReadBytes(pair.peer, 4, 2000), "ABCD");
        pair.EndPeer(reset);
        test::PauseCounter pauses;
        // This call may use up the one notice of the reset that the kernel gives. What it saw has
        // to reach the next write, which must still tell a reset from a close.
        TcpcomDiscardInput(pair.client);
        EXPECT_EQ(TcpcomWrite(pair.client, "ABCDEFGH", 8, &sent), TransportCode::WriteFailed);
        EXPECT_EQ(pauses.Pauses(), 0);
        auto records = test::LogRecords(dir.LogPath(), "SocketWrite");
        // The first write succeeded and left no error record, so the single one found belongs to
        // the write after the close.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(test::SplitRecord(records[0])[5], reset ? "10054" : "10058");
    }
}

TEST(TransportWrite, AnOpenConnectionThatHasAnswerWaitingIsNotGone) {
    TestDir dir;
    TcpPair pair;
    ASSERT_GE(pair.peer, 0);
    SendAll(pair.peer, "LATE");  // unread input alone says nothing about the connection
    // Waiting until the bytes have arrived makes sure the write meets a readable socket. A closed
    // connection is readable too, so readability alone must not be taken for its end.
    pollfd p{pair.client, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    int sent = -1;
    EXPECT_EQ(TcpcomWrite(pair.client, "ABCDEFGH", 8, &sent), TransportCode::Ok);
    EXPECT_EQ(ReadBytes(pair.peer, 8), "ABCDEFGH");
}

// ---- Start-up, cleanup -------------------------------------------------------------

TEST(TransportStartup, FailedStartUpGivesThreeAndLeavesCountsAlone) {
    TestDir dir;
    ASSERT_EQ(TcpcomCleanup(), TransportCode::Ok);  // the next use has to start the layer again
    InjectSocketStartupFailure(true);
    Pair pair;
    char buffer[77];
    int count = -1;
    EXPECT_EQ(TcpcomRead(pair.client, buffer, 77, &count, 1s), TransportCode::SocketsStartFailed);
    EXPECT_EQ(count, 77);
    EXPECT_EQ(TcpcomWrite(pair.client, buffer, 55, &count), TransportCode::SocketsStartFailed);
    EXPECT_EQ(count, 55);
    int s = 4242;
    EXPECT_EQ(TcpcomClientOpen(&s, "127.0.0.1", 23, 1s), TransportCode::SocketsStartFailed);
    EXPECT_EQ(s, 4242);
    int port = 99;
    EXPECT_EQ(TcpcomServiceName("telnet", &port), TransportCode::SocketsStartFailed);
    EXPECT_EQ(port, 99);
    uint32_t address = 0;
    EXPECT_EQ(SocketResolveHost("127.0.0.1", &address), TransportCode::SocketsStartFailed);
    EXPECT_EQ(TcpcomClose(pair.client), TransportCode::SocketsStartFailed);
    EXPECT_EQ(TcpcomCleanup(), TransportCode::SocketsStartFailed);
    InjectSocketStartupFailure(false);
}

TEST(TransportStartup, UseAfterCleanupStartsTheLayerAgain) {
    TestDir dir;
    Listener listener;
    EXPECT_EQ(TcpcomCleanup(), TransportCode::Ok);
    EXPECT_EQ(TcpcomCleanup(), TransportCode::Ok);
    int s = -1;
    ASSERT_EQ(TcpcomClientOpen(&s, "127.0.0.1", listener.Port(), 2s), TransportCode::Ok);
    EXPECT_EQ(TcpcomClose(s), TransportCode::Ok);
    EXPECT_EQ(TcpcomClose(-1), TransportCode::CloseFailed);
}

// ---- Services and KANVEL_PORT ----------------------------------------------------

int SystemTelnetPort() {
    // s_port is an int that holds a 16-bit number in network byte order, hence the narrowing
    // before ntohs. For port 23 on a little-endian machine it contains 0x1700, which becomes
    // 0x0017.
    servent* e = getservbyname("telnet", "tcp");
    return e != nullptr ? ntohs(static_cast<uint16_t>(e->s_port)) : -1;
}

TEST(TransportServices, LooksUpTcpPortsInTheServicesDatabase) {
    TestDir dir;
    ASSERT_GT(SystemTelnetPort(), 0) << "the machine's services database has no telnet";
    int port = -1;
    EXPECT_EQ(TcpcomServiceName("telnet", &port), TransportCode::Ok);
    EXPECT_EQ(port, SystemTelnetPort());
    port = 4711;
    EXPECT_EQ(TcpcomServiceName("kanvel-no-such-service", &port), TransportCode::ServiceUnknown);
    EXPECT_EQ(TcpcomServiceName("", &port), TransportCode::ServiceUnknown);
    // The value set before the two failed lookups is still there, so an unknown service does not
    // touch the caller's port.
    EXPECT_EQ(port, 4711);
}

TEST(TransportServices, KanvelPortReplacesTelnetWhenValid) {
    TestDir dir;
    ASSERT_EQ(ConfigureLog(), 1);
    struct Case {
        const char* value;  // nullptr: unset
        int port;           // -1: the telnet port
        bool logged;
    };
    // Valid means digits only and a value from 1 to 65535, with leading zeros allowed (00023 is
    // 23). Unset or empty falls back to telnet silently, and anything else falls back with a
    // record. The twenty-digit value exceeds 64 bits, so an overflow must not wrap into a valid
    // port.
    const Case cases[] = {
        {"4711", 4711, false}, {"1", 1, false},      {"65535", 65535, false},
        {"00023", 23, false},  {nullptr, -1, false}, {"", -1, false},
        {"0", -1, true},       {"65536", -1, true},  {"12a", -1, true},
        {"-5", -1, true},      {" 23", -1, true},    {"99999999999999999999", -1, true},
        {"+80", -1, true},
    };
    // The log file grows across the cases, so each one checks the increase over the previous
    // count. Seven records exist at the end.
    size_t records = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        if (c.value != nullptr) test::SetEnv("KANVEL_PORT", c.value);
        else test::UnsetEnv("KANVEL_PORT");
        int port = -7;
        EXPECT_EQ(TcpcomConnectPort(&port), TransportCode::Ok);
        EXPECT_EQ(port, c.port >= 0 ? c.port : SystemTelnetPort());
        auto lines = test::LogRecords(dir.LogPath(), "TcpcomConnectPort");
        ASSERT_EQ(lines.size(), records + (c.logged ? 1 : 0));
        if (c.logged) {
            auto f = test::SplitRecord(lines.back());
            ASSERT_EQ(f.size(), 8u);
            EXPECT_EQ(f[1], "tcpcom");
            EXPECT_EQ(f[3], "0001");
            EXPECT_NE(f[6].find(std::string("'") + c.value + "'"), std::string::npos) << f[6];
            EXPECT_NE(f[6].find("KANVEL_PORT"), std::string::npos);
        }
        records = lines.size();
    }
    // The environment belongs to the whole process, so the variable must not be left for later
    // tests.
    test::UnsetEnv("KANVEL_PORT");
}

// ---- Log records -----------------------------------------------------------------

// A dump line as the log shows it: offset, sixteen hex positions, the characters.
std::string DumpLine(int offset, const std::string& bytes) {
    char part[16];
    std::snprintf(part, sizeof part, "%07d>   ", offset);
    std::string line = part;
    for (size_t i = 0; i < 16; ++i) {
        if (i == 8) line += ' ';
        if (i < bytes.size()) {
            // The cast keeps bytes from 0x80 upwards at two digits. As a signed char, 0x80 would
            // be widened and printed as FFFFFF80, which also overruns the column.
            std::snprintf(part, sizeof part, "%02X ", static_cast<unsigned char>(bytes[i]));
            line += part;
        } else {
            // Missing bytes are padded to the same width so that the closing column lines up: HALF
            // gives 48 41 4C 46 and then twelve blank positions.
            line += "   ";
        }
    }
    line += " |";
    for (char ch : bytes) line += (ch >= 0x20 && ch <= 0x7e) ? ch : '.';
    return line + "|";
}

std::string IntBytes(int v) {
    // The bytes are in the machine's own order, as a dump of the variable's memory shows them: 6
    // is 06 00 00 00 on a little-endian machine.
    int32_t x = v;
    return std::string(reinterpret_cast<const char*>(&x), 4);
}

// The parts of a log record that vary between the traces. They are compared with fields 2, 3 and 6
// of a split line.
struct Expected {
    std::string function;
    std::string level;
    std::string message;
};

std::vector<Expected> Entry(const char* routine) {
    return {{routine, "1100", "Unterprogramm Start"}};
}
std::vector<Expected> Dump(const std::string& marker, const std::string& bytes) {
    std::vector<Expected> out;
    // One record is expected per 16 bytes, with the marker cut to 30 characters. The 25-byte text
    // about RetCode below therefore takes two records, at offsets 0 and 16.
    for (size_t at = 0; at < bytes.size(); at += 16)
        out.push_back(
            {marker.substr(0, 30), "1600", DumpLine(static_cast<int>(at), bytes.substr(at, 16))});
    return out;
}

TEST(TransportLog, RoutinesRecordTheirEntryAndDumpTheirArguments) {
    TestDir dir;  // DEBUG_LEVEL 2: every record, every dump
    ASSERT_EQ(ConfigureLog(), 1);
    Listener listener;
    int s1 = -1, s2 = -1;
    ASSERT_EQ(TcpcomClientOpen(&s1, "127.0.0.1", listener.Port(), 2s), TransportCode::Ok);
    int p1 = listener.Accept();
    ASSERT_EQ(TcpcomClientOpen(&s2, "localhost", listener.Port(), 3s), TransportCode::Ok);
    int p2 = listener.Accept();
    ASSERT_GE(p1, 0);
    ASSERT_GE(p2, 0);
    int sent = 0;
    ASSERT_EQ(TcpcomWrite(s2, "ABCDEF", 6, &sent), TransportCode::Ok);
    SendAll(p2, "WXYZ");
    char buffer[4];
    int received = 0;
    ASSERT_EQ(TcpcomRead(s2, buffer, 4, &received, 2s), TransportCode::Ok);
    ASSERT_EQ(TcpcomClose(s2), TransportCode::Ok);
    close(p1);
    close(p2);
    close(s1);

    std::vector<Expected> want;
    auto add = [&](std::vector<Expected> more) {
        want.insert(want.end(), more.begin(), more.end());
    };
    // The first opening runs with the trace switch still off: no argument dumps.
    add(Entry("SocketClientOpen"));
    add(Entry("SocketSetNodelay"));
    add(Dump("SocketSetNodelay", IntBytes(s1)));
    add(Dump("SocketSetNodelay", IntBytes(1)));
    add(Entry("SocketClientOpen"));
    add(Dump("SocketClientOpen", "loca"));
    add(Dump("SocketClientOpen", IntBytes(listener.Port())));
    add(Dump("SocketClientOpen", IntBytes(3)));
    add(Entry("SocketSetNodelay"));
    add(Dump("SocketSetNodelay", IntBytes(s2)));
    add(Dump("SocketSetNodelay", IntBytes(1)));
    add(Entry("SocketWrite"));
    add(Dump("SocketWrite", IntBytes(s2)));
    add(Dump("SocketWrite", "ABCD"));
    add(Dump("SocketWrite", IntBytes(6)));
    add(Entry("SocketRead"));
    add(Dump("SocketRead", IntBytes(s2)));
    add(Dump("SocketRead", IntBytes(4)));
    add(Dump("SocketRead", IntBytes(2)));
    add(Dump("SelectOneFds", "RetCode = 1, TCPErrno = 0"));
    add(Dump("RecvWithTimeout(...) (4), BytesRead = 4", "WXYZ"));
    add(Entry("SocketClose"));
    add(Dump("SocketClose", IntBytes(s2)));

    std::vector<Expected> got;
    for (const auto& line : test::ReadLines(dir.LogPath())) {
        auto f = test::SplitRecord(line);
        // A dumped byte 0x3B (of a port, say) shows as ';' in the message.
        while (f.size() > 8) {
            f[6] += ";" + f[7];
            f.erase(f.begin() + 7);
        }
        ASSERT_EQ(f.size(), 8u) << line;
        if (f[1] != "tcpcom" || f[2] == "TcpcomInitLog") continue;
        EXPECT_EQ(f[4], "0000") << line;
        EXPECT_EQ(f[5], "00000") << line;
        EXPECT_EQ(f[7], "") << line;
        got.push_back({f[2], f[3], f[6]});
    }
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].function, want[i].function);
        EXPECT_EQ(got[i].level, want[i].level);
        EXPECT_EQ(got[i].message, want[i].message);
    }
}

TEST(TransportLog, ShortReadsLeaveTheirOwnTraceBeforeTheFinalOne) {
    TestDir dir;
    ASSERT_EQ(ConfigureLog(), 1);
    TcpcomSetTrace();  // as at a connection opening
    ASSERT_TRUE(TcpcomTraceOn());
    Pair pair;
    SendAll(pair.peer, "HALF");
    pair.ClosePeer();
    char buffer[8];
    int received = 0;
    ASSERT_EQ(TcpcomRead(pair.client, buffer, 8, &received, 2s), TransportCode::Ok);
    ASSERT_EQ(received, 4);
    std::vector<std::string> traces;
    for (const auto& line : test::ReadLines(dir.LogPath())) {
        auto f = test::SplitRecord(line);
        if (f.size() == 8 && f[2].rfind("RecvWithTimeout", 0) == 0)
            traces.push_back(f[2] + "|" + f[6]);
    }
    const std::string bytes = DumpLine(0, "HALF");
    EXPECT_EQ(traces, (std::vector<std::string>{"RecvWithTimeout(...) (2), Byte|" + bytes,
                                                "RecvWithTimeout(...) (4), Byte|" + bytes}));
}

TEST(TransportLog, AtCallLevelNoTransportRecordIsWritten) {
    TestDir dir("0");  // log level 100
    ASSERT_EQ(ConfigureLog(), 1);
    Listener listener;
    int s = -1;
    ASSERT_EQ(TcpcomClientOpen(&s, "127.0.0.1", listener.Port(), 2s), TransportCode::Ok);
    EXPECT_FALSE(TcpcomTraceOn());
    EXPECT_EQ(TcpcomClose(s), TransportCode::Ok);
    for (const auto& line : test::ReadLines(dir.LogPath())) {
        auto f = test::SplitRecord(line);
        ASSERT_GE(f.size(), 3u);
        EXPECT_EQ(f[2], "TcpcomInitLog") << line;
    }
}

}  // namespace
}  // namespace kanvel
