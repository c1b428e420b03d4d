// Every kind of operation against every way a terminal or adapter misbehaves: the
// return code, how many requests reached the peer, the pauses taken (counted through
// the sleep seam), the host files, and what the connection is good for afterwards.
// Each row runs in its own process, with a receive timeout of a fraction of a second.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "api/test_seams.h"
#include "core/connection_table.h"
#include "kanvel.h"
#include "platform/platform.h"
#include "sim/simulator.h"
#include "tests/support/files_fixture.h"
#include "tests/support/input_wait.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

using sim::Fault;
using sim::FaultKind;

constexpr const char* kT1 = "T1        ";
constexpr const char* kT2 = "T2        ";  // reached by dialling through A1
constexpr const char* kVersion = "MIVRA 4310 V3.10";
constexpr const char* kPrevious = "previous host file\n";
// The receive timeout of rows whose fault leaves an answer missing or short: each
// waits it out once. Every other row has one that never runs out, so that an answer
// in single bytes on a loaded machine still comes in time.
constexpr int kTimeoutMs = 100;
constexpr int kNeverMs = 10000;
// The delay of a late answer: far beyond the receive timeout. The row sends it once the
// operation has given up on it, so that it comes after the timeout, however late the
// exchange wakes, and before the next request.
constexpr int kLateMs = 60000;
const size_t kFileSize = 2 * kBlockSize + 100;  // three blocks either way

int Code(const char rc[2]) {
    if (rc[0] < '0' || rc[0] > '9' || rc[1] < '0' || rc[1] > '9') return -1;
    return (rc[0] - '0') * 10 + (rc[1] - '0');
}

// T1 direct on 127.0.0.1, adapter A1 on 127.0.0.3 that dials T2, a receive timeout of
// kTimeoutMs and a log of call records.
struct Rig {
    Rig() : dir("0") {
        t1 = &sim.AddTerminal("T1", "127.0.0.1");
        sim::AdapterConfig ac;
        ac.name = "A1";
        ac.address = "127.0.0.3";
        adapter = &sim.AddAdapter(ac);
        sim::TerminalConfig tc;
        tc.name = "T2";
        tc.address = "127.0.0.4";
        tc.call_number = "0891234567";
        t2 = &sim.AddTerminal(tc);
        sim.WriteTerminalIni(dir.Path());
        SetTimeoutMsForTest(kTimeoutMs);
    }

    size_t Requests() const {
        return t1->ReceivedRecords().size() + t2->ReceivedRecords().size() +
               adapter->ReceivedRecords().size() - adapter_seen;
    }
    void ClearRequests() {
        t1->ClearReceived();
        t2->ClearReceived();
        adapter_seen = adapter->ReceivedRecords().size();
    }
    void ClearFaults() {
        t1->ClearFault();
        t2->ClearFault();
        adapter->ClearFault();
    }
    // The names in the test directory apart from the log and the lock files: a failed
    // write must leave nothing beside the host file.
    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
            std::string name = e.path().filename().string();
            if (name != "kanvel.log" && !name.ends_with(".lock")) names.insert(name);
        }
        return names;
    }

    test::TestDir dir;
    test::SimFixture sim;
    sim::Terminal* t1 = nullptr;
    sim::Terminal* t2 = nullptr;
    sim::Adapter* adapter = nullptr;
    size_t adapter_seen = 0;  // the adapter keeps its records; count from here
};

// The socket of T1's connection.
int SocketOfT1() {
    int socket = -1, rc = 0;
    GetSocketHandle("T1", &socket, &rc);
    return socket;
}

int Connect(const char* terminal) {
    char rc[2] = {'?', '?'};
    APALC00B(terminal, "  ", rc);
    return Code(rc);
}

int Disconnect(const char* terminal) {
    char rc[2] = {'?', '?'};
    APDLC00B(terminal, "  ", rc);
    return Code(rc);
}

// The version query, which every row uses to see whether the connection still works.
int Version(const char* terminal, std::string* text = nullptr) {
    char rc[2] = {'?', '?'};
    char buffer[16];
    APDMTVER(terminal, buffer, sizeof buffer, rc);
    if (text != nullptr) *text = std::string(buffer, sizeof buffer);
    return Code(rc);
}

// ---- The operations ------------------------------------------------------------

struct Op {
    const char* name;
    bool repeatable;        // safe to send twice: a wrong answer gets one more try
    const char* terminal;   // the terminal field of the calls
    bool faults_adapter;    // the fault is the adapter's, not the terminal's
    const char* fault_on;   // the request the fault hits (command, file or handler name)
    int fault_skip;         // answers to such requests that pass before it
    int before;             // requests that precede the faulted one
    int total;              // requests of the whole operation when all goes well
    int failure;            // the code when the faulted exchange fails
    const char* host_file;  // the host file the operation writes, if any
    void (*prepare)(Rig&);
    int (*run)(Rig&);
    void (*done)(Rig&, bool succeeded);  // what the operation left behind
};

std::string Store(sim::Terminal& t, const char* name) {
    return test::ReadFile(t.DataFilePath(name));
}

const Op kOps[] = {
    {"Version", true, kT1, false, "QSVERSION", 0, 0, 1, 16, nullptr, nullptr,
     [](Rig&) {
         std::string text;
         int rc = Version(kT1, &text);
         if (rc == 0) {
             EXPECT_EQ(text, kVersion);
         }
         return rc;
     },
     nullptr},
    {"Status", true, kT1, false, "MIVRA", 0, 0, 1, 16, nullptr, nullptr,
     [](Rig&) {
         char rc[2] = {'?', '?'};
         char status[2] = {0, 0};
         APRST00B(kT1, status, rc);
         if (Code(rc) == 0) {
             EXPECT_EQ(std::string(status, 2), "\xB5\xD8");
         }
         return Code(rc);
     },
     nullptr},
    {"DirectoryToFile", true, kT1, false, "QDIRINFOS", 0, 0, 1, 16, "dir.bin", nullptr,
     [](Rig&) {
         char rc[2] = {'?', '?'};
         APDIR00B(kT1, "dir.bin", rc);
         return Code(rc);
     },
     [](Rig& r, bool ok) {
         if (!ok) return;
         std::string d = test::ReadFile(r.dir.File("dir.bin"));
         EXPECT_EQ(d.size(), kBlockSize);
         EXPECT_EQ(d.substr(0, 8), "DIR     ");
     }},
    {"MemoryPage", true, kT1, false, "QMU", 0, 0, 1, 16, "page.bin",
     [](Rig& r) {
         std::vector<uint8_t> page(256);
         for (int i = 0; i < 256; ++i) page[i] = static_cast<uint8_t>(255 - i);
         r.t1->SetMemoryPage("0001", "02", page);
     },
     [](Rig&) {
         char rc[2] = {'?', '?'};
         APDSPPGE(kT1, "0001", "02", "page.bin", rc);
         return Code(rc);
     },
     [](Rig& r, bool ok) {
         if (!ok) return;
         std::string page = test::ReadFile(r.dir.File("page.bin"));
         ASSERT_EQ(page.size(), 256u);
         for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<uint8_t>(page[i]), 255 - i);
     }},
    {"ClockSet", false, kT1, false, "QSETCLOCK", 0, 0, 1, 16, nullptr, nullptr,
     [](Rig&) {
         char rc[2] = {'?', '?'};
         APSCL00B(kT1, "120000241226", "1", rc);
         return Code(rc);
     },
     [](Rig& r, bool ok) {
         if (ok) {
             EXPECT_EQ(r.t1->LastClockSet(), "1200002412261");
         }
     }},
    {"ProgramStart", false, kT1, false, "QPGMSTART", 0, 0, 1, 16, nullptr, nullptr,
     [](Rig&) {
         char rc[2] = {'?', '?'};
         APSTR00B(kT1, rc);
         return Code(rc);
     },
     [](Rig& r, bool ok) {
         if (ok) {
             EXPECT_TRUE(r.t1->ProgramRunning());
         }
     }},
    {"Delete", false, kT1, false, "DELF", 0, 0, 1, 16, nullptr,
     [](Rig& r) { test::WriteFile(r.t1->DataFilePath("DELF"), "to be deleted"); },
     [](Rig&) {
         char rc[2] = {'?', '?'};
         APDEL00B(kT1, "DELF    ", rc);
         return Code(rc);
     },
     [](Rig& r, bool ok) {
         if (ok) {
             EXPECT_FALSE(test::Exists(r.t1->DataFilePath("DELF")));
         }
     }},
    // Directory query, then three blocks; the fault hits the second block.
    {"Download", false, kT1, false, "HBXDNL50", 1, 2, 4, 16, nullptr,
     [](Rig& r) { test::WriteFile(r.dir.File("dn.bin"), test::Pattern(kFileSize, true)); },
     [](Rig&) {
         char rc[2] = {'?', '?'};
         APDNLOAD(kT1, "dn.bin", "DNF", "0", rc);
         return Code(rc);
     },
     [](Rig& r, bool ok) {
         EXPECT_EQ(test::ReadFile(r.dir.File("dn.bin")), test::Pattern(kFileSize, true));
         if (ok) {
             EXPECT_EQ(Store(*r.t1, "DNF"), test::Pattern(kFileSize, true));
         } else {
             EXPECT_FALSE(test::Exists(r.t1->DataFilePath("DNF")));
         }
     }},
    // Three blocks and the closing request; the fault hits the answer with block 2.
    {"Upload", false, kT1, false, "UPF", 1, 1, 4, 16, "up.bin",
     [](Rig& r) { test::WriteFile(r.t1->DataFilePath("UPF"), test::Pattern(kFileSize, true)); },
     [](Rig&) {
         char rc[2] = {'?', '?'};
         APUPLOAD(kT1, "up.bin", "UPF", "0", rc);
         return Code(rc);
     },
     [](Rig& r, bool ok) {
         EXPECT_EQ(Store(*r.t1, "UPF"), test::Pattern(kFileSize, true));
         if (ok) {
             EXPECT_EQ(test::ReadFile(r.dir.File("up.bin")), test::Pattern(kFileSize, true));
         }
     }},
    {"UploadAndDelete", false, kT1, false, "UPF", 1, 1, 4, 16, "up.bin",
     [](Rig& r) { test::WriteFile(r.t1->DataFilePath("UPF"), test::Pattern(kFileSize, true)); },
     [](Rig&) {
         char rc[2] = {'?', '?'};
         APUPLOAD(kT1, "up.bin", "UPF", "1", rc);
         return Code(rc);
     },
     [](Rig& r, bool ok) {
         if (ok) {
             EXPECT_EQ(test::ReadFile(r.dir.File("up.bin")), test::Pattern(kFileSize, true));
             EXPECT_FALSE(test::Exists(r.t1->DataFilePath("UPF")));
         } else {
             // Without the whole file on the host the terminal must keep its copy.
             EXPECT_EQ(Store(*r.t1, "UPF"), test::Pattern(kFileSize, true));
         }
     }},
    // ST, ID, DN to the adapter, then QSTISDNID to the terminal; the fault hits DN.
    {"IsdnConnect", false, kT2, true, "DN", 0, 2, 4, 63, nullptr, nullptr,
     [](Rig&) { return Connect(kT2); }, nullptr},
};

// ---- The faults ---------------------------------------------------------------------

enum class Effect {
    Harmless,  // the answer still arrives whole: 00
    OneWrong,  // one wrong answer: a repeatable request is sent again
    AllWrong,  // every answer wrong: fails, a repeatable request after two sends
    Lost,      // no answer within the timeout: fails after one send
    Closes,    // the peer closes or resets: fails, the connection is dead
};

struct PeerFault {
    const char* name;
    FaultKind kind;
    int count;
    Effect effect;
};

const PeerFault kFaults[] = {
    {"WrongMarkerOnce", FaultKind::WrongMarker, 1, Effect::OneWrong},
    {"WrongMarkerAlways", FaultKind::WrongMarker, -1, Effect::AllWrong},
    {"ShortAnswer", FaultKind::ShortAnswer, 1, Effect::OneWrong},
    {"SingleBytes", FaultKind::OneBytePieces, -1, Effect::Harmless},
    {"Stall", FaultKind::Stall, 1, Effect::Lost},
    {"CloseMidRecord", FaultKind::CloseMidRecord, 1, Effect::Closes},
    {"Reset", FaultKind::Reset, 1, Effect::Closes},
    {"LateAnswer", FaultKind::LateAnswer, 1, Effect::Lost},
    {"DuplicatedAnswer", FaultKind::DuplicateAnswer, -1, Effect::Harmless},
};

struct Expected {
    int code;
    int requests;
};

Expected Expect(const Op& op, const PeerFault& f) {
    switch (f.effect) {
    case Effect::Harmless: return {0, op.total};
    case Effect::OneWrong:
        return op.repeatable ? Expected{0, op.total + 1} : Expected{op.failure, op.before + 1};
    case Effect::AllWrong: return {op.failure, op.before + (op.repeatable ? 2 : 1)};
    case Effect::Lost:
    case Effect::Closes: break;
    }
    return {op.failure, op.before + 1};
}

// The bytes of the answer to the request a fault hits on T1.
int AnswerBytes(const Op& op) { return std::string_view(op.fault_on) == "MIVRA" ? 12 : 1920; }

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Op, PeerFault>> {};

TEST_P(FaultMatrix, Holds) {
    const Op& op = std::get<0>(GetParam());
    const PeerFault& pf = std::get<1>(GetParam());
    const Expected want = Expect(op, pf);

    Rig r;
    const bool waits = pf.effect == Effect::Lost || pf.kind == FaultKind::ShortAnswer;
    SetTimeoutMsForTest(waits ? kTimeoutMs : kNeverMs);
    if (op.prepare != nullptr) op.prepare(r);
    if (op.host_file != nullptr) test::WriteFile(r.dir.File(op.host_file), kPrevious);
    const bool isdn = op.terminal == kT2;
    if (!isdn) {
        ASSERT_EQ(Connect(op.terminal), 0);
    }
    r.ClearRequests();
    const std::set<std::string> names = r.Names();

    Fault fault;
    fault.kind = pf.kind;
    fault.count = pf.count;
    fault.skip = op.fault_skip;
    fault.command = op.fault_on;
    fault.delay_ms = kLateMs;
    if (op.faults_adapter) r.adapter->SetFault(fault);
    else r.t1->SetFault(fault);

    int code = -2;
    int pauses = 0;
    {
        test::PauseCounter counter;
        code = op.run(r);
        pauses = counter.Pauses();
    }

    EXPECT_EQ(code, want.code);
    EXPECT_EQ(static_cast<int>(r.Requests()), want.requests) << "requests that reached the peer";
    EXPECT_EQ(pauses, 0) << "no exchange waits for a retry";
    const bool succeeded = code == 0;
    if (op.done != nullptr) op.done(r, succeeded);
    if (op.host_file != nullptr && !succeeded) {
        EXPECT_EQ(test::ReadFile(r.dir.File(op.host_file)), kPrevious)
            << "a failure keeps the host file";
    }
    EXPECT_EQ(r.Names(), names) << "nothing is left beside the host files";

    // Afterwards: the answer that came too late has arrived and must not be taken for
    // the next one's; a dead connection fails at once and is still closed cleanly.
    r.ClearFaults();
    if (pf.kind == FaultKind::LateAnswer) r.sim.Sim().SendLateAnswersNow();
    if (pf.kind == FaultKind::LateAnswer && !isdn) {
        ASSERT_TRUE(test::WaitForInput(SocketOfT1(), AnswerBytes(op))) << "the late answer";
    }
    r.ClearRequests();
    if (isdn && !succeeded) {
        EXPECT_EQ(Version(kT2), 33) << "a failed dial leaves nothing connected";
        ASSERT_EQ(Connect(kT2), 0);
    } else if (pf.effect == Effect::Closes && !succeeded) {
        test::PauseCounter counter;
        EXPECT_EQ(Version(op.terminal), 16);
        EXPECT_EQ(counter.Pauses(), 0) << "no send is retried";
        EXPECT_EQ(r.Requests(), 0u);
        EXPECT_EQ(Disconnect(op.terminal), 0);
        ASSERT_EQ(Connect(op.terminal), 0);
    }
    std::string text;
    EXPECT_EQ(Version(op.terminal, &text), 0);
    EXPECT_EQ(text, kVersion) << "the connection carries this request's answer";
    EXPECT_EQ(Disconnect(op.terminal), 0);
}

void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }
void PrintTo(const PeerFault& f, std::ostream* os) { *os << f.name; }

std::string RowName(const ::testing::TestParamInfo<std::tuple<Op, PeerFault>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Peer, FaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(kOps),
                                            ::testing::ValuesIn(kFaults)),
                         RowName);

// ---- An answer cut on a slow link ----------------------------------------------------

// The first clock answer comes cut after 1448 of its 1920 bytes and the query goes out
// again at once. When the rest follows after the receive timeout, it arrives ahead of
// the second answer and is dropped: the call ends 00 with the second answer's data
// (the radio status is changed once the first answer is made). When it never comes,
// the call ends 16 after two timeouts, as with any answer that stays missing.
TEST(FaultMatrixCut, TheSecondAttemptTakesTheNewAnswerBehindTheRestOfACutOne) {
    // The second answer must come within what the rest leaves of the timeout.
    constexpr int kCutMs = 150;
    struct Case {
        const char* name;
        int timeout_ms;
        int rest_ms;  // -1: never
        int code;
        size_t handled;  // requests the terminal answered or holds back
        int64_t min_ms;
    };
    const Case cases[] = {
        {"rest after 1.3 timeouts", kCutMs, kCutMs * 13 / 10, 0, 2, kCutMs * 13 / 10},
        // The second query waits, unread, behind the rest that never comes: nothing
        // comes late, so the timeout of the rows that wait is enough.
        {"rest never", kTimeoutMs, -1, 16, 1, 2 * kTimeoutMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        SetTimeoutMsForTest(c.timeout_ms);
        ASSERT_EQ(Connect(kT1), 0);
        r.ClearRequests();
        sim::Terminal* t1 = r.t1;
        r.sim.Sim().SetLogSink([t1](const std::string& line) {
            if (line.find(" fault ") != std::string::npos) t1->SetRadioStatus('S');
        });
        Fault fault;
        fault.kind = FaultKind::CutAnswer;
        fault.count = 1;
        fault.command = "QSVERSION";
        fault.cut_bytes = 1448;
        fault.delay_ms = c.rest_ms;
        r.t1->SetFault(fault);

        char rc[2] = {'?', '?'};
        test::GuardedField date_time(12, 'x'), format(1, 'x'), radio(1, 'x');
        const auto start = std::chrono::steady_clock::now();
        APRTVCLK(kT1, date_time.data(), format.data(), radio.data(), rc);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(Code(rc), c.code);
        EXPECT_EQ(r.Requests(), c.handled);
        EXPECT_GE(took, std::chrono::milliseconds(c.min_ms));
        const auto dropped = test::LogRecords(r.dir.LogPath(), "ExchangeCommandRecord");
        if (c.code == 0) {
            EXPECT_EQ(radio.str(), "S") << "the second answer's";
            EXPECT_EQ(format.str(), "1");
            ASSERT_EQ(dropped.size(), 1u);
            EXPECT_EQ(test::SplitRecord(dropped[0])[6],
                      "Verworfener Rest einer abgeschnittenen Antwort: 472 von 1920 Bytes");
            std::string text;
            EXPECT_EQ(Version(kT1, &text), 0);
            EXPECT_EQ(text, kVersion);
        } else {
            EXPECT_EQ(radio.str() + format.str() + date_time.str(), std::string(14, 'x'));
            EXPECT_TRUE(dropped.empty());
        }
        r.sim.Sim().SetLogSink(nullptr);
        EXPECT_EQ(Disconnect(kT1), 0);
    }
}

// ---- Connect itself ----------------------------------------------------------------

// A terminal that refuses: attempts every 100 ms until the timeout, then 07; the
// same name at a listening address then connects.
TEST(FaultMatrixConnect, RefusedUntilTheTimeoutThenConnects) {
    Rig r;
    test::WriteFile(r.dir.File("terminal.ini"), "[T9]\r\nIP=127.0.0.9\r\n");
    int code = -2;
    int pauses = 0;
    const auto start = std::chrono::steady_clock::now();
    {
        test::PauseCounter counter(true);
        code = Connect("T9        ");
        pauses = counter.Pauses();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(code, 7);
    // 100 ms between attempts while the time lasts (fewer when a loaded machine
    // oversleeps).
    EXPECT_GE(pauses, 1);
    EXPECT_LE(pauses, (kTimeoutMs + 99) / 100);
    EXPECT_GE(took, std::chrono::milliseconds(kTimeoutMs));

    test::WriteFile(r.dir.File("terminal.ini"), "[T9]\r\nIP=127.0.0.1\r\n");
    EXPECT_EQ(Connect("T9        "), 0);
    EXPECT_EQ(Version("T9        "), 0);
    EXPECT_EQ(Disconnect("T9        "), 0);
}

}  // namespace
}  // namespace kanvel
