// The two fixed records and their exchange: every fixed byte of the templates, the
// bytes each exchange puts on the connection, retries after a wrong marker, timeouts,
// late answers, answers cut short whose rest comes later, and the answer status rule.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "files/files.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/records.h"
#include "tests/support/input_wait.h"
#include "tests/support/support.h"
#include "transport/tcpcom.h"
#include "transport/trace_hook.h"

namespace kanvel {
namespace {

using test::TestDir;

int64_t Now() { return platform::MonotonicMs(); }

// Takes ints rather than chars so that values above 0x7F can be listed without a narrowing error.
// Appending one by one keeps zero bytes, which a C string literal would end at.
std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

// These four bytes are expected before each record on the connection, so a Peer must be told to
// read 4 plus the record length.
const std::string kPrefix = Bytes({0x1B, 0x5B, 0x32, 0x4A});
// The templates carry 0xCA 0xCE at the marker position and a good answer carries the two swapped.
// An unchanged template therefore counts as a wrong answer. The position is 1917 in a command
// record and 1 in a control record.
const std::string kAnswerMark = Bytes({0xCE, 0xCA});

template <size_t N>
std::string Str(const std::array<char, N>& record, size_t length = N) {
    // A length below N is needed for the Mivra form, which is held in a full ControlRecord but
    // exchanged with only its first kMivraSize bytes.
    return std::string(record.data(), length);
}

// ---- Templates ---------------------------------------------------------------------

TEST(RecordTemplates, CommandRecordHoldsEveryFixedByte) {
    CommandRecord r;
    // The record starts full of a byte that the template does not contain, so a position the
    // initialiser forgets shows up as a mismatch instead of passing by luck.
    r.fill('\x55');
    InitCommandRecord(r);
    std::string want(1920, ' ');
    want[1] = static_cast<char>(0xD8);
    want.replace(14, 6, "000000");
    want[1917] = static_cast<char>(0xCA);
    want[1918] = static_cast<char>(0xCE);
    EXPECT_EQ(Str(r), want);
}

TEST(RecordTemplates, MivraFormCarriesItsCode) {
    for (const uint8_t* code : {kMivraTypeQuery, kMivraSystemInit}) {
        ControlRecord r;
        r.fill('\x55');
        InitMivraRecord(r, code);
        // All 526 bytes are compared, so the part behind the short form must be blank as well.
        std::string want(526, ' ');
        want.replace(0, 12,
                     Bytes({0x20, 0xCA, 0xCE, 0x66, 0xD8, 0x64, 0xD8, code[0], code[1], 0xCA, 0xCE,
                            0x20}));
        EXPECT_EQ(Str(r), want);
    }
}

TEST(RecordTemplates, AdapterFormHoldsEveryFixedByte) {
    ControlRecord r;
    r.fill('\x55');
    InitAdapterRecord(r);
    std::string want(526, ' ');
    want.replace(0, 12,
                 Bytes({0x20, 0xCA, 0xCE, 0x69, 0x68, 0x67, 0x68, 0xD8, 0xDD, 0x20, 0x20, ':'}));
    want[524] = static_cast<char>(0xCA);
    want[525] = static_cast<char>(0xCE);
    EXPECT_EQ(Str(r), want);
}

// ---- A scripted peer ---------------------------------------------------------------

// What the peer does after reading one request.
struct Reply {
    std::string bytes;  // sent back (may be empty)
    bool held = false;  // sent only once the test releases it (late: after the exchange)
    size_t piece = 0;   // send in pieces of this size (0: at once)
    bool close_after = false;
};

// The far end of a socket pair: reads each request (prefix and record) and answers it
// as its script says. Every wait is bounded.
class Peer {
public:
    Peer(size_t request_length, std::vector<Reply> script)
        : request_length_(request_length), script_(std::move(script)) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            ADD_FAILURE() << "socketpair";
        client_ = sv[0];
        peer_ = sv[1];
        thread_ = std::thread([this] { Run(); });
    }
    ~Peer() {
        stop_ = true;
        // Wakes the peer at once, wherever it waits.
        Release();
        shutdown(client_, SHUT_WR);
        if (thread_.joinable()) thread_.join();
        close(client_);
        if (peer_ >= 0) close(peer_);
    }
    int Client() const { return client_; }
    // Lets the held reply go out.
    void Release() {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            released_ = true;
        }
        released_cv_.notify_all();
    }
    // Every request the exchange sent. Ends the conversation: a held reply goes out,
    // the client's side stops sending, and once the peer has read all that was sent
    // before, it stops too.
    std::vector<std::string> Requests() {
        Release();
        shutdown(client_, SHUT_WR);
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }

private:
    std::string ReadRequest() {
        std::string got;
        int64_t deadline = Now() + 8000;
        while (got.size() < request_length_ && !stop_ && Now() < deadline) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) continue;
            char buf[4096];
            size_t want = std::min(sizeof buf, request_length_ - got.size());
            ssize_t n = recv(peer_, buf, want, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    // The next request, kept; false at the end of the conversation.
    bool Take() {
        std::string request = ReadRequest();
        if (request.empty()) return false;
        std::lock_guard<std::mutex> hold(mutex_);
        requests_.push_back(request);
        return true;
    }
    void Run() {
        for (const Reply& reply : script_) {
            if (!Take()) return;
            if (reply.held) {
                std::unique_lock<std::mutex> hold(mutex_);
                released_cv_.wait_for(hold, std::chrono::seconds(8), [this] { return released_; });
            }
            size_t piece = reply.piece == 0 ? reply.bytes.size() : reply.piece;
            for (size_t at = 0; at < reply.bytes.size(); at += piece) {
                std::string part = reply.bytes.substr(at, piece);
                if (send(peer_, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
            }
            if (reply.close_after) {
                close(peer_);
                peer_ = -1;
                break;
            }
        }
        // Requests beyond the script are kept unanswered until the conversation ends.
        while (peer_ >= 0 && Take()) {
        }
    }

    size_t request_length_;
    std::vector<Reply> script_;
    int client_ = -1;
    int peer_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<std::string> requests_;
};

// Both variants carry the same status and data, so the marker alone decides whether an answer is
// accepted. Without good_marker the template's own 0xCA 0xCE stays in place.
std::string CommandAnswer(const char* status, bool good_marker = true) {
    CommandRecord a;
    InitCommandRecord(a);
    PutField(a, cmd::kReturnCode, status);
    PutField(a, cmd::kData, "ANTWORT");
    std::string s = Str(a);
    if (good_marker) s.replace(1917, 2, kAnswerMark);
    return s;
}

// A request that MayRepeat accepts, which the retry tests depend on: with any other kind, a wrong
// answer would end the exchange after one request.
CommandRecord DirectoryRequest() {
    CommandRecord r;
    InitCommandRecord(r);
    PutField(r, cmd::kCommandName, "QDIRINFOS");
    PutField(r, cmd::kProgram, kHandlerUpload);
    return r;
}

// The receive timeout of these tests: an answer that comes at once is far within it.
constexpr int kTimeoutMs = 150;

class Exchange : public ::testing::Test {
protected:
    Exchange() { SetTimeoutMsForTest(kTimeoutMs); }
    TestDir dir_;
};

struct CommandCase {
    const char* name;
    std::vector<Reply> script;
    bool result;
    size_t requests;
    int timeouts;  // attempts that wait out the receive timeout
};

TEST_F(Exchange, CommandRecordRetriesOnlyAfterAWrongOrShortAnswer) {
    const std::string good = CommandAnswer("05");
    const std::string wrong = CommandAnswer("77", false);
    const CommandCase cases[] = {
        {"good", {{good}}, true, 1, 0},
        {"wrong then good", {{wrong}, {good}}, true, 2, 0},
        {"wrong twice", {{wrong}, {wrong}, {good}}, false, 2, 0},
        {"one-byte pieces", {{good, false, 1}}, true, 1, 0},
        {"short then good", {{good.substr(0, 1000)}, {good}}, true, 2, 1},
        {"marker one byte short", {{good.substr(0, 1919)}, {good}}, true, 2, 1},
        {"no answer", {{""}, {good}}, false, 1, 1},
        // The answer comes once the exchange has ended.
        {"late answer", {{good, true}, {good}}, false, 1, 1},
        // The peer closes mid-record: a short read, and the second send fails at once
        // on the closed connection.
        {"closes mid-record", {{good.substr(0, 960), false, 0, true}}, false, 1, 0},
    };
    const CommandRecord request = DirectoryRequest();
    // The cases are independent, each on its own connection: they run side by side, so
    // that their timeouts overlap.
    std::vector<std::thread> runs;
    for (const CommandCase& c : cases) {
        runs.emplace_back([&] {
            SCOPED_TRACE(c.name);
            Peer peer(4 + kCommandRecordSize, c.script);
            CommandRecord answer;
            answer.fill('u');
            int64_t start = Now();
            bool ok = ExchangeCommandRecord(peer.Client(), request, &answer);
            int64_t took = Now() - start;
            EXPECT_EQ(ok, c.result);
            if (c.timeouts > 0) {
                EXPECT_GE(took, c.timeouts * kTimeoutMs);
            }
            if (c.result) {
                EXPECT_EQ(Str(answer), good);
            } else {
                EXPECT_EQ(Str(answer), std::string(1920, 'u'))
                    << "a failed exchange leaves the answer alone";
            }
            std::vector<std::string> requests = peer.Requests();
            EXPECT_EQ(requests.size(), c.requests);
            for (const std::string& r : requests) EXPECT_EQ(r, kPrefix + Str(request));
        });
    }
    for (std::thread& run : runs) run.join();
}

CommandRecord Request(std::string_view command, std::string_view handler,
                      std::string_view option = "") {
    CommandRecord r = CommandRequest(command, handler);
    // The option travels in the field that holds the status in an answer. It can change the
    // verdict: the same kind of name is a delete when the option is "42".
    PutField(r, cmd::kReturnCode, option);
    return r;
}

TEST_F(Exchange, AfterAWrongAnswerOnlyQueriesGoOutAgain) {
    struct Case {
        const char* name;
        CommandRecord request;
        bool repeat;
    };
    CommandRecord block;
    BuildBlockRequest(block, TransferKind::DataFile, "ARTIKEL", "DATA", 4, '1', 1);
    CommandRecord program;
    BuildBlockRequest(program, TransferKind::Program, "PROG01", "DATA", 4, '0', 1);
    CommandRecord system;
    BuildBlockRequest(system, TransferKind::SystemFile, "", "DATA", 4, '0', 1);
    char page_name[cmd::kCommandName.width + 1];
    PageCommandName("A0", "0", page_name);  // zero bytes after "QMUA00"
    CommandRecord event;
    InitCommandRecord(event);
    PutField(event, cmd::kTerminalField, "T1        ");
    PutField(event, cmd::kProgram, kHandlerCommand);
    const Case cases[] = {
        {"version", Request("QSVERSION", kHandlerUpload), true},
        {"directory", Request("QDIRINFOS", kHandlerUpload), true},
        {"reader table", Request("QUPLRDRTB", kHandlerUpload), true},
        {"memory page", Request("QMUB8001F", kHandlerUpload), true},
        {"short memory page", Request(std::string_view(page_name, 9), kHandlerUpload), true},
        {"announce", Request("QSTISDNID", kHandlerUpload), true},
        {"format", Request("QRDFORMAT", kHandlerUpload), false},
        {"clock set", Request("QSETCLOCK", kHandlerUpload), false},
        {"program start", Request("QPGMSTART", kHandlerUpload), false},
        {"program cancel", Request("QPGCANCEL", kHandlerUpload, "40"), false},
        {"upload block", Request("ARTIKEL D", kHandlerUpload), false},
        {"delete", Request("ARTIKEL D", kHandlerUpload, "42"), false},
        // A file named like a query is still deleted once.
        {"delete of QMU...", Request("QMUB8001D", kHandlerUpload, "42"), false},
        {"query name to another handler", Request("QDIRINFOS", kHandlerData), false},
        {"download block", block, false},
        {"program block", program, false},
        {"system block", system, false},
        {"event", event, false},
    };
    const std::string good = CommandAnswer("00");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MayRepeat(c.request), c.repeat);
        Peer peer(4 + kCommandRecordSize, {{CommandAnswer("00", false)}, {good}});
        EXPECT_EQ(ExchangeCommandRecord(peer.Client(), c.request, nullptr), c.repeat);
        EXPECT_EQ(peer.Requests().size(), c.repeat ? 2u : 1u);
    }

    struct ControlCase {
        const char* name;
        const uint8_t* mivra_code;  // nullptr: the adapter form with `command`
        const char* command;
        bool repeat;
    };
    const ControlCase controls[] = {
        {"type query", kMivraTypeQuery, "", true},
        {"system init", kMivraSystemInit, "", false},
        {"line status", nullptr, "ST", true},
        {"identification", nullptr, "ID", true},
        {"dial", nullptr, "DN", false},
        {"hang-up", nullptr, "CL", false},
    };
    for (const ControlCase& c : controls) {
        SCOPED_TRACE(c.name);
        ControlRecord request;
        size_t length = kControlRecordSize;
        if (c.mivra_code != nullptr) {
            InitMivraRecord(request, c.mivra_code);
            length = kMivraSize;
        } else {
            InitAdapterRecord(request);
            PutField(request, ctl::kAdapterCommand, c.command);
        }
        EXPECT_EQ(MayRepeat(request), c.repeat);
        std::string answer(length, 'a');
        std::string wrong = answer;
        answer.replace(1, 2, kAnswerMark);
        Peer peer(4 + length, {{wrong}, {answer}});
        EXPECT_EQ(ExchangeControlRecord(peer.Client(), request, nullptr), c.repeat);
        EXPECT_EQ(peer.Requests().size(), c.repeat ? 2u : 1u);
    }
}

TEST_F(Exchange, WithoutAnAnswerBufferTheAnswerIsStillCheckedAndConsumed) {
    const std::string good = CommandAnswer("00");
    Peer peer(4 + kCommandRecordSize, {{CommandAnswer("01", false)}, {good}});
    EXPECT_TRUE(ExchangeCommandRecord(peer.Client(), DirectoryRequest(), nullptr));
    EXPECT_EQ(peer.Requests().size(), 2u);
}

struct ControlCase {
    const char* name;
    bool mivra;
    // One entry per reply: nonzero gives the good marker, 0 puts "xx" in its place.
    std::vector<int> start_marker_ok;  // per reply
    bool result;
    size_t requests;
};

TEST_F(Exchange, ControlRecordLengthFollowsTheFormAndRetriesOnAWrongStartMarker) {
    const ControlCase cases[] = {
        {"mivra good", true, {1}, true, 1},
        {"mivra wrong then good", true, {0, 1}, true, 2},
        {"mivra wrong twice", true, {0, 0, 1}, false, 2},
        {"adapter good", false, {1}, true, 1},
        {"adapter wrong then good", false, {0, 1}, true, 2},
        {"adapter wrong twice", false, {0, 0, 1}, false, 2},
    };
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        ControlRecord request;
        size_t length = kControlRecordSize;
        if (c.mivra) {
            InitMivraRecord(request, kMivraTypeQuery);
            length = kMivraSize;
        } else {
            InitAdapterRecord(request);
            PutField(request, ctl::kAdapterCommand, "ST");
        }
        std::string answer(length, 'a');
        answer[7] = static_cast<char>(0xB5);
        answer[8] = static_cast<char>(0xD8);
        std::vector<Reply> script;
        for (int ok : c.start_marker_ok) {
            std::string a = answer;
            a.replace(1, 2, ok ? kAnswerMark : std::string("xx"));
            // 4 bytes more than the answer: the exchange must take exactly its length.
            script.push_back({a + "REST"});
        }
        Peer peer(4 + length, script);
        ControlRecord got;
        got.fill('u');
        bool ok = ExchangeControlRecord(peer.Client(), request, &got);
        EXPECT_EQ(ok, c.result);
        std::string want = answer;
        want.replace(1, 2, kAnswerMark);
        if (c.result) {
            EXPECT_EQ(Str(got, length), want);
        } else {
            EXPECT_EQ(Str(got), std::string(526, 'u'));
        }
        auto requests = peer.Requests();
        EXPECT_EQ(requests.size(), c.requests);
        for (const auto& r : requests) EXPECT_EQ(r, kPrefix + Str(request, length));
    }
}

TEST_F(Exchange, LateAnswerIsDiscardedBeforeTheNextRequest) {
    ASSERT_EQ(ConfigureLog(), 1);
    const std::string late = CommandAnswer("99");
    const std::string fresh = CommandAnswer("07");
    Peer peer(4 + kCommandRecordSize, {{late, true}, {fresh}});
    const CommandRecord request = DirectoryRequest();
    CommandRecord answer;
    answer.fill('u');
    EXPECT_FALSE(ExchangeCommandRecord(peer.Client(), request, &answer));  // timed out
    // The answer comes after the exchange has given up on it; the whole of it is
    // waiting on the connection.
    peer.Release();
    ASSERT_TRUE(test::WaitForInput(peer.Client(), static_cast<int>(late.size())));
    ASSERT_TRUE(ExchangeCommandRecord(peer.Client(), request, &answer));
    EXPECT_EQ(GetField(answer, cmd::kReturnCode), "07");
    auto records = test::LogRecords(dir_.LogPath(), "TcpcomDiscardInput");
    ASSERT_EQ(records.size(), 1u);
    auto f = test::SplitRecord(records[0]);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[1], "tcpcom");
    EXPECT_EQ(f[3], "0001");
    EXPECT_EQ(f[6], "Verworfene Eingabe vor neuer Anfrage: 1920 Bytes");
}

TEST_F(Exchange, NothingWaitingMeansNothingDiscardedOrLogged) {
    // The log is opened first, so that finding no discard record means none was written and not
    // that logging was off.
    ASSERT_EQ(ConfigureLog(), 1);
    Peer peer(4 + kCommandRecordSize, {{CommandAnswer("00")}});
    EXPECT_TRUE(ExchangeCommandRecord(peer.Client(), DirectoryRequest(), nullptr));
    EXPECT_TRUE(test::LogRecords(dir_.LogPath(), "TcpcomDiscardInput").empty());
}

// ---- Answers cut short whose rest comes later --------------------------------------

// The far end of a socket pair, driven in the exchange's own thread by the transport's
// trace hook: it sends its bytes when a request record has gone out, and when the
// read of the cut answer has ended (before the request goes out again). So each byte
// is there exactly when the script says, without a thread or a pause.
struct CutPeer {
    int client = -1;
    int peer = -1;
    int length = 0;             // of a request record (and of its answer)
    std::string on_request[2];  // once the first, the second request record is out
    std::string on_cut;         // once the first answer read has ended
    int requests = 0;
    int reads = 0;

    void Send(const std::string& bytes) const {
        if (!bytes.empty()) {
            EXPECT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(bytes.size()));
        }
    }
    static void Hook(const TransportTrace& t, void* context) {
        auto* self = static_cast<CutPeer*>(context);
        if (t.event == TransportEvent::Write && t.requested == self->length) {
            if (self->requests < 2) self->Send(self->on_request[self->requests]);
            ++self->requests;
        } else if (t.event == TransportEvent::Read && self->reads++ == 0) {
            self->Send(self->on_cut);
        }
    }
    // Everything the exchange wrote.
    std::string Written() const {
        std::string all;
        char buf[8192];
        ssize_t n;
        while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }
};

struct CutForm {
    const char* name;
    int length;
    int cut;  // bytes of the first answer that come at once
    std::string first, second;
};

std::string ControlAnswer(size_t length, const std::string& status, const std::string& text) {
    std::string a(length, ' ');
    a.replace(1, 2, kAnswerMark);
    if (length == kMivraSize) {
        a.replace(3, 4, Bytes({0x66, 0xD8, 0x64, 0xD8}));
        a.replace(7, 2, status);
        a.replace(9, 2, kAnswerMark);
    } else {
        a.replace(9, 2, status);
        a[11] = ':';
        a.replace(12, text.size(), text);
        a.replace(524, 2, kAnswerMark);
    }
    return a;
}

class CutAnswer : public Exchange, public ::testing::WithParamInterface<CutForm> {};

// The first answer comes cut at `cut`; what is left of it comes when the script says,
// always ahead of the second answer, as TCP delivers it. The exchange drops that rest
// and takes the second answer, within the second attempt's one receive timeout. The
// peer answers in the exchange's own thread, so a short timeout holds on any machine.
TEST_P(CutAnswer, TheRestIsDroppedAndTheSecondAnswerTaken) {
    const CutForm& form = GetParam();
    constexpr int kCutTimeoutMs = 10;
    SetTimeoutMsForTest(kCutTimeoutMs);
    ASSERT_EQ(ConfigureLog(), 1);
    const std::string head = form.first.substr(0, static_cast<size_t>(form.cut));
    const std::string rest = form.first.substr(static_cast<size_t>(form.cut));
    const size_t half = rest.size() / 2;
    const std::string routine = form.length == static_cast<int>(kCommandRecordSize)
                                    ? "ExchangeCommandRecord"
                                    : "ExchangeControlRecord";
    struct Case {
        const char* name;
        std::string on_cut, on_second;  // what follows the head, and when
        bool result;
        int discarded;  // bytes thrown away before the second request
        int dropped;    // bytes dropped after it
        int timeouts;   // attempts that wait out the receive timeout
    };
    const Case cases[] = {
        {"rest after the second request", "", rest + form.second, true, 0,
         static_cast<int>(rest.size()), 1},
        {"rest in two pieces around it", rest.substr(0, half), rest.substr(half) + form.second,
         true, static_cast<int>(half), static_cast<int>(rest.size() - half), 1},
        {"rest before it", rest, form.second, true, static_cast<int>(rest.size()), 0, 1},
        // A peer that sends a short record and answers the new request whole.
        {"no rest, a whole second answer", "", form.second, true, 0, 0, 1},
        {"the rest, then no second answer", "", rest, false, 0, static_cast<int>(rest.size()), 2},
        {"no rest and no second answer", "", "", false, 0, 0, 2},
    };
    const CommandRecord command = DirectoryRequest();
    ControlRecord control;
    if (form.length == static_cast<int>(kMivraSize)) {
        InitMivraRecord(control, kMivraTypeQuery);
    } else {
        InitAdapterRecord(control);
        PutField(control, ctl::kAdapterCommand, "ST");
    }
    const std::string request = form.length == static_cast<int>(kCommandRecordSize)
                                    ? Str(command)
                                    : Str(control, static_cast<size_t>(form.length));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        CutPeer peer;
        peer.client = sv[0];
        peer.peer = sv[1];
        peer.length = form.length;
        peer.on_request[0] = head;
        peer.on_request[1] = c.on_second;
        peer.on_cut = c.on_cut;
        const size_t drops_before = test::LogRecords(dir_.LogPath(), routine).size();
        const size_t discards_before =
            test::LogRecords(dir_.LogPath(), "TcpcomDiscardInput").size();
        SetTransportHook(CutPeer::Hook, &peer);
        std::array<char, kCommandRecordSize> answer;
        answer.fill('u');
        const int64_t start = Now();
        bool ok;
        if (form.length == static_cast<int>(kCommandRecordSize)) {
            ok = ExchangeCommandRecord(peer.client, command, &answer);
        } else {
            ControlRecord got;
            got.fill('u');
            ok = ExchangeControlRecord(peer.client, control, &got);
            std::memcpy(answer.data(), got.data(), static_cast<size_t>(form.length));
        }
        const int64_t took = Now() - start;
        SetTransportHook(nullptr, nullptr);

        EXPECT_EQ(ok, c.result);
        EXPECT_EQ(Str(answer, static_cast<size_t>(form.length)),
                  c.result ? form.second : std::string(static_cast<size_t>(form.length), 'u'));
        EXPECT_EQ(peer.Written(), kPrefix + request + kPrefix + request) << "two attempts";
        // The first attempt waits out its timeout for the rest that is late, the second
        // for an answer that never comes.
        EXPECT_GE(took, c.timeouts * kCutTimeoutMs);

        auto drops = test::LogRecords(dir_.LogPath(), routine);
        ASSERT_EQ(drops.size(), drops_before + (c.dropped > 0 ? 1 : 0));
        if (c.dropped > 0) {
            auto f = test::SplitRecord(drops.back());
            ASSERT_EQ(f.size(), 8u);
            EXPECT_EQ(f[1], "kanvel");
            EXPECT_EQ(f[3], "0001");
            EXPECT_EQ(f[6], "Verworfener Rest einer abgeschnittenen Antwort: " +
                                std::to_string(c.dropped) + " von " + std::to_string(form.length) +
                                " Bytes");
        }
        auto discards = test::LogRecords(dir_.LogPath(), "TcpcomDiscardInput");
        ASSERT_EQ(discards.size(), discards_before + (c.discarded > 0 ? 1 : 0));
        if (c.discarded > 0) {
            EXPECT_EQ(test::SplitRecord(discards.back())[6],
                      "Verworfene Eingabe vor neuer Anfrage: " + std::to_string(c.discarded) +
                          " Bytes");
        }
        close(sv[0]);
        close(sv[1]);
    }
}

std::vector<CutForm> CutForms() {
    std::string first = CommandAnswer("05"), second = CommandAnswer("07");
    second.replace(cmd::kData.offset, 6, "ZWEITE");
    return {
        // 1448 bytes: one full TCP segment of an Ethernet link.
        {"Command", static_cast<int>(kCommandRecordSize), 1448, first, second},
        {"Mivra", static_cast<int>(kMivraSize), 5, ControlAnswer(kMivraSize, "\xB5\xD8", ""),
         ControlAnswer(kMivraSize, "\xA2\xD8", "")},
        {"Adapter", static_cast<int>(kControlRecordSize), 300,
         ControlAnswer(kControlRecordSize, "00", "L=1 I=4711"),
         ControlAnswer(kControlRecordSize, "00", "L=0 I=0815")},
    };
}

void PrintTo(const CutForm& form, std::ostream* os) { *os << form.name; }

INSTANTIATE_TEST_SUITE_P(Forms, CutAnswer, ::testing::ValuesIn(CutForms()),
                         [](const ::testing::TestParamInfo<CutForm>& info) {
                             return std::string(info.param.name);
                         });

// ---- Answer status -----------------------------------------------------------------

TEST(AnswerStatus, ReadsTwoBytesTheWayPercentTwoDReads) {
    // Leading white space is skipped, a sign is accepted, and reading stops at the first character
    // that is not a digit: "4x" gives 4 and "-5" gives -5. Without any digit, as in "ab", "- " or
    // two zero bytes, the result is -1.
    struct Case {
        const char* status;
        int code;
    };
    const Case cases[] = {
        {"00", 0},  {"0 ", 0},  {" 0", 0},  {"05", 5},    {"12", 12}, {" 7", 7},
        {"7 ", 7},  {"99", 99}, {"4x", 4},  {"+5", 5},    {"-0", 0},  {"\t3", 3},
        {"  ", -1}, {"ab", -1}, {"x4", -1}, {"-5", -5},   {"-9", -9}, {" -", -1},
        {"- ", -1}, {"+ ", -1}, {"--", -1}, {"\0\0", -1}, {"1\0", 1},
    };
    for (const Case& c : cases) {
        // The explicit length keeps the cases with zero bytes at two characters in the trace.
        SCOPED_TRACE(std::string(c.status, 2));
        EXPECT_EQ(AnswerReturnCode(c.status), c.code);
    }
}

TEST(AnswerStatus, NeverReadsPastTheTwoBytes) {
    // In scanf the skipped blank does not count towards the width of 2, so a plain "%2d" on the
    // record itself would go on to the byte after the field.
    test::GuardedField field(" 7", 2);  // a digit right behind would make it 78
    EXPECT_EQ(AnswerReturnCode(field.c()), 7);
}

}  // namespace
}  // namespace kanvel
