// The explanation of a thread's last failure: every kind of cause through the
// simulator and its faults, with the code unchanged and the facts named; cleared by a
// call that ends with 0, kept by a one-shot call, private to its thread; the C and the
// COBOL form, and the name and meaning of a code.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "api/test_seams.h"
#include "kanvel.h"
#include "sim/simulator.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

// Returns the calling thread's explanation and, through code, the code stored with it. The buffer
// starts full of 'x', so a call that wrote nothing or left out the zero byte shows up as stray
// text instead of passing for an empty explanation.
std::string LastError(int* code = nullptr) {
    char text[1024];
    std::memset(text, 'x', sizeof text);
    int c = KanvelQueryLastError(text, sizeof text);
    if (code != nullptr) *code = c;
    return text;
}

// The receive and connection timeout of a case: a fraction of a second, which the
// explanations show rounded up as "1 s".
constexpr int kTimeoutMs = 150;

// The world a case runs in: T1 on 127.0.0.1 in terminal.ini, a receive timeout of
// kTimeoutMs, and what the case adds.
struct World {
    // The timeout is set once the simulator member exists, and before a case makes its first call,
    // so the stalling cases wait 150 ms.
    explicit World(const sim::TerminalConfig& config = {}) : w("0", config) {
        SetTimeoutMsForTest(kTimeoutMs);
    }
    std::string Ini() const { return w.dir.File("terminal.ini"); }
    // The leading blank lets the result follow a name directly, as in "T1" + At(). Adapters are
    // looked up with the same port as T1: only the address tells the simulated devices apart.
    std::string At(const char* address = "127.0.0.1") {
        return std::string(" at ") + address + " port " + std::to_string(w.sim.Port());
    }
    // T2, reached through `adapters` adapters, on 127.0.0.3 and 127.0.0.4.
    void Isdn(int adapters = 1) {
        sim::TerminalConfig t2;
        t2.name = "T2";
        t2.address = "127.0.0.2";
        t2.call_number = "0815";
        isdn = &w.sim.AddTerminal(t2);
        if (adapters > 0) a1 = &w.sim.AddAdapter("A1", "127.0.0.3");
        if (adapters > 1) a2 = &w.sim.AddAdapter("A2", "127.0.0.4");
        // The file has to be written again after the additions; without T2 in it, Start("T2")
        // would end with 6 like any unlisted terminal.
        w.sim.WriteTerminalIni(w.dir.Path());
    }
    SimWorld w;
    // These three point at objects held by the simulator in w, are not owned here, and stay null
    // until Isdn() runs.
    sim::Terminal* isdn = nullptr;
    sim::Adapter* a1 = nullptr;
    sim::Adapter* a2 = nullptr;
};

// The status matters for FaultKind::Status, where it is the text answered; the cases with other
// kinds leave it empty.
sim::Fault Fault(sim::FaultKind kind, const char* command, const char* status = "") {
    return FaultOn(kind, command, status);
}

int Start(const char* terminal) { return KanvelStartProgram(terminal); }

// One row of the table. text is a function rather than a string because the port and the directory
// it quotes exist only once the World does; it is evaluated after run, on the same World.
struct FailureCase {
    const char* cause;
    std::function<int(World&)> run;  // sets the cause up, makes the failing call
    int code;
    std::function<std::string(World&)> text;
};

// Stands in for the host clock's setter and touches no clock. The value returned is an error
// number: the expected explanation ends with its strerror text.
int ClockSetRefused(const std::tm&) { return EPERM; }

// The rows do not depend on each other's order, as each gets a World of its own. Several share a
// code, 16 above all, so there only the text proves that the causes are told apart.
const FailureCase kFailures[] = {
    {"terminal not in terminal.ini", [](World&) { return Start("T9"); }, 6,
     [](World& w) { return "T9 is not in " + w.Ini(); }},
    {"IP= no address",
     [](World& w) {
         std::filesystem::path ini = w.Ini();
         // The file's old content is read completely before it is written again, so T1 stays
         // listed. 300 exceeds the 255 an octet can hold, which makes the address invalid although
         // it has four parts.
         WriteFile(ini, ReadFile(ini) + "[T3]\r\nIP=10.0.0.300\r\n");
         return Start("T3");
     },
     6,
     [](World& w) {
         return "the IP= of T3 in " + w.Ini() + " is not a dotted IPv4 address (\"10.0.0.300\")";
     }},
    {"terminal.ini does not load",
     [](World& w) {
         // The file must go first, since a directory cannot be created under a name that a file
         // holds. Opening the path then finds something that exists but cannot be read as a file,
         // hence EISDIR and not a missing file.
         std::filesystem::remove(w.Ini());
         std::filesystem::create_directory(w.Ini());
         return Start("T1");
     },
     35,
     [](World& w) {
         return w.Ini() + " exists but could not be loaded: " + std::strerror(EISDIR);
     }},
    {"lock directory missing",
     [](World& w) {
         // The directory "gone" is never created, so creating the lock file inside it fails with
         // ENOENT.
         SetEnv("KANVEL_LOCK_DIR", w.w.dir.File("gone"));
         return Start("T1");
     },
     23,
     [](World& w) {
         return "the lock KANVEL1 (file " + w.w.dir.File("gone/KANVEL1.lock") +
                ") could not be created: " + std::strerror(ENOENT);
     }},
    {"connect refused until the timeout",
     [](World&) {
         SetEnv("KANVEL_PORT", "1");  // nothing listens on loopback port 1
         return Start("T1");
     },
     7,
     [](World&) {
         // The port is written out because this call went to port 1; At() would give the
         // simulator's port.
         return std::string("no connection to T1 at 127.0.0.1 port 1 within 1 s (last error: ") +
                std::strerror(ECONNREFUSED) + ")";
     }},
    {"no answer",
     [](World& w) {
         w.w.t1->SetFault(Fault(sim::FaultKind::Stall, "QPGMSTART"));
         return Start("T1");
     },
     16, [](World& w) { return "no answer from T1" + w.At() + " within 1 s"; }},
    {"wrong end marker",
     [](World& w) {
         w.w.t1->SetFault(Fault(sim::FaultKind::WrongMarker, "QDIRINFOS"));
         return KanvelQueryDirectory("T1", "dir.bin");
     },
     16, [](World& w) { return "the answer of T1" + w.At() + " had a wrong end marker"; }},
    {"answer cut short",
     [](World& w) {
         // Half of the answer arrives, 960 of 1920 bytes. These counts carry no thousands comma,
         // unlike the host file sizes further down, such as 1,792.
         w.w.t1->SetFault(Fault(sim::FaultKind::ShortAnswer, "QPGMSTART"));
         return Start("T1");
     },
     16,
     [](World& w) { return "the answer of T1" + w.At() + " was cut short (960 of 1920 bytes)"; }},
    {"closed by the terminal",
     [](World& w) {
         w.w.t1->SetFault(Fault(sim::FaultKind::NoAnswerClose, "QPGMSTART"));
         return Start("T1");
     },
     16, [](World& w) { return "T1" + w.At() + " closed the connection instead of answering"; }},
    {"reset by the terminal",
     [](World& w) {
         w.w.t1->SetFault(Fault(sim::FaultKind::Reset, "QPGMSTART"));
         return Start("T1");
     },
     16, [](World&) { return std::string("T1 reset the connection instead of answering"); }},
    {"a status that is no number",
     [](World& w) {
         // The trailing blank is part of the status and has to reappear inside the quotes. As no
         // number can be read from it, the call ends with 1, whereas the numeric 47 of the next
         // case becomes the call's own code.
         w.w.t1->SetFault(Fault(sim::FaultKind::Status, "QPGMSTART", "x "));
         return Start("T1");
     },
     1,
     [](World&) {
         return std::string("T1 answered QPGMSTART with a status that is no number (\"x \")");
     }},
    {"the terminal's status",
     [](World& w) {
         w.w.t1->SetFault(Fault(sim::FaultKind::Status, "QPGMSTART", "47"));
         return Start("T1");
     },
     47,
     [](World&) {
         return std::string("status reported by the terminal T1 in answer to QPGMSTART");
     }},
    {"a status word of no type",
     [](World& w) {
         // The two bytes appear in the explanation as four hexadecimal digits: 0x12 and 0x34 give
         // 1234.
         w.w.t1->SetStatusWord(0x12, 0x34);
         char type[10];
         return KanvelQueryTyp("T1", type);
     },
     16,
     [](World& w) {
         return "T1" + w.At() + " answered the status word 1234, which names no known type";
     }},
    {"host file missing", [](World&) { return KanvelDownload("T1", "missing.dat", "X", 0); }, 10,
     [](World&) { return std::string("host file missing.dat: ") + std::strerror(ENOENT); }},
    {"host file empty",
     [](World&) {
         WriteFile("empty.dat", "");
         return KanvelDownload("T1", "empty.dat", "X", 0);
     },
     10, [](World&) { return std::string("host file empty.dat is empty (0 bytes)"); }},
    {"upload into a missing directory",
     [](World& w) {
         // The terminal needs a file to send, so that the failure comes from the host side. The
         // explanation then names the missing directory, not just the file.
         WriteFile(w.w.t1->DataFilePath("ARTIKEL"), "data");
         return KanvelUpload("T1", "nodir/back.dat", "ARTIKEL", 0);
     },
     14,
     [](World&) {
         return std::string("host file nodir/back.dat: the directory nodir: ") +
                std::strerror(ENOENT);
     }},
    {"output file not written", [](World&) { return KanvelQueryDirectory("T1", "/dev/full"); }, 18,
     [](World&) {
         // On Linux /dev/full can be opened but refuses each write with ENOSPC, so the failure
         // comes at writing and 0 bytes count as written.
         return std::string("host file /dev/full: only 0 of 1,792 bytes were written (") +
                std::strerror(ENOSPC) + ")";
     }},
    {"upload not written",
     [](World& w) {
         // The four bytes of "data" are the 4 in the explanation. The target opens here, so the
         // code is 15, not the 14 of the missing directory.
         WriteFile(w.w.t1->DataFilePath("ARTIKEL"), "data");
         return KanvelUpload("T1", "/dev/full", "ARTIKEL", 0);
     },
     15,
     [](World&) {
         return std::string("host file /dev/full: only 0 of 4 bytes were written (") +
                std::strerror(ENOSPC) + ")";
     }},
    {"no room on the terminal",
     [](World& w) {
         // The capacity counts units of 256 bytes: 10 of them give the 2,560 bytes free in the
         // explanation, too few for the 5,000 of big.dat.
         w.w.t1->SetCapacity(10);
         WriteFile("big.dat", std::string(5000, 'b'));
         return KanvelDownload("T1", "big.dat", "BIG", 0);
     },
     13,
     [](World&) {
         return std::string("big.dat (5,000 bytes) does not fit: T1 has 2,560 bytes free");
     }},
    {"radio clock not synchronised",
     [](World& w) {
         w.w.t1->SetRadioStatus('N');
         return KanvelSyncHost("T1", 5);
     },
     37,
     [](World&) { return std::string("the radio clock of T1 is not synchronised (status 'N')"); }},
    {"host clock refused",
     [](World&) {
         platform::ReplaceHostClockSetter(ClockSetRefused);
         int code = KanvelSyncHost("T1", 5);
         // The replacement has to end before the case returns, or later clock calls in this
         // process would still be refused; that is why the code is kept in a variable first.
         platform::ReplaceHostClockSetter(nullptr);
         return code;
     },
     37,
     [](World&) {
         return std::string("the system refused to set the host clock: ") + std::strerror(EPERM);
     }},
    {"not connected",
     [](World&) {
         char rc[2];
         // Calls the operation directly. A one-shot call would connect by itself, so it could not
         // show this failure.
         return APSTR00B("T1", rc);
     },
     33, [](World&) { return std::string("T1 has no connection in this process"); }},
    {"the adapter's line busy",
     [](World& w) {
         w.Isdn();
         w.a1->SetLineFree(false);
         return Start("T2");
     },
     66,
     [](World& w) {
         return "no ISDN adapter listed in " + w.Ini() +
                " connected T2: the line of the adapter A1" + w.At("127.0.0.3") + " is busy (L=1)";
     }},
    {"the adapter's status",
     [](World& w) {
         w.Isdn();
         // A numeric status from the adapter becomes the call's code, 45, and the explanation
         // lacks the "no ISDN adapter" opening that goes with 66.
         w.a1->SetFault(Fault(sim::FaultKind::Status, "ST", "45"));
         return Start("T2");
     },
     45,
     [](World& w) {
         return "the adapter A1" + w.At("127.0.0.3") +
                " answered its line status request (ST) with status 45";
     }},
    {"the last of two adapters",
     [](World& w) {
         w.Isdn(2);
         // The adapters fail in different ways, so the text shows which one is reported: only the
         // last tried, A2, with the number tried before it.
         w.a1->SetLineFree(false);
         w.a2->SetFault(Fault(sim::FaultKind::NoLineKey, "ST"));
         return Start("T2");
     },
     66,
     [](World& w) {
         return "no ISDN adapter listed in " + w.Ini() +
                " connected T2; of the 2 tried, the last: the adapter A2" + w.At("127.0.0.4") +
                " answered its line status request (ST) without \"L=\"";
     }},
    {"the adapter does not answer",
     [](World& w) {
         w.Isdn();
         // A silent adapter ends with 66, while the same fault on a terminal ends with 16.
         w.a1->SetFault(Fault(sim::FaultKind::Stall, "ST"));
         return Start("T2");
     },
     66,
     [](World& w) {
         return "no ISDN adapter listed in " + w.Ini() +
                " connected T2: the line status request (ST) to the adapter A1" +
                w.At("127.0.0.3") + " failed: no answer within 1 s";
     }},
    {"no adapter listed",
     [](World& w) {
         w.Isdn(0);
         return Start("T2");
     },
     66,
     [](World& w) {
         return "no ISDN adapter listed in " + w.Ini() +
                " connected T2 (it lists no adapter, class ADPT)";
     }},
    {"the announcement not confirmed",
     [](World& w) {
         w.Isdn();
         // The fault sits on T2, not on the adapter, so the line is up when the announcement
         // fails. The status "01" is only quoted in the text; the code is 69, not 1.
         w.isdn->SetFault(Fault(sim::FaultKind::Status, "QSTISDNID", "01"));
         return Start("T2");
     },
     69,
     [](World& w) {
         return "T2 did not confirm its announcement (QSTISDNID) through the adapter A1" +
                w.At("127.0.0.3") + ": status \"01\"";
     }},
};

// Each cause leaves its code unchanged and an explanation naming its facts; the call
// records keep their codes (the golden tests of each part pin their bytes).
TEST(Explanation, NamesWhatFailedAndWhy) {
    for (const FailureCase& c : kFailures) {
        SCOPED_TRACE(c.cause);
        // A new World for each row keeps its faults, its changed terminal.ini and its files from
        // reaching the next one.
        World w;
        const int code = c.run(w);
        EXPECT_EQ(code, c.code);
        // -1 is none of the expected codes, so a query that failed to report one would be noticed.
        int explained = -1;
        EXPECT_EQ(LastError(&explained), c.text(w));
        EXPECT_EQ(explained, c.code);
        // Reading it changes nothing: asked again, the same.
        EXPECT_EQ(LastError(), c.text(w));
    }
}

// A call that ends with 0 clears the explanation, APSTS00B included; a one-shot call
// keeps the one of the code it returns although its disconnect succeeded.
TEST(Explanation, ClearedBySuccessKeptByTheOneShotCall) {
    World w;
    w.w.t1->SetFault(Fault(sim::FaultKind::Status, "QPGMSTART", "47"));
    EXPECT_EQ(Start("T1"), 47);
    auto disconnects = LogRecords(w.w.dir.LogPath(), "APDLC00B");
    ASSERT_EQ(disconnects.size(), 1u);
    // The one-shot call disconnected after the failed start, and that disconnect ended with 0.
    // Were it treated like a separate successful call, it would have wiped out the explanation
    // checked next.
    EXPECT_EQ(SplitRecord(disconnects[0])[4], "0000");
    int code = -1;
    EXPECT_EQ(LastError(&code), "status reported by the terminal T1 in answer to QPGMSTART");
    EXPECT_EQ(code, 47);

    char status[5], rc[2];
    APSTS00B("T1", "  ", "  ", status, rc);
    EXPECT_EQ(LastError(&code), "");
    EXPECT_EQ(code, 0);

    // A new failure is needed first: APSTS00B has already cleared the explanation, so an empty
    // text after the success below would prove nothing.
    EXPECT_EQ(Start("T9"), 6);
    w.w.t1->ClearFault();
    EXPECT_EQ(Start("T1"), 0);
    EXPECT_EQ(LastError(&code), "");
    EXPECT_EQ(code, 0);

    // A later failure replaces the explanation of an earlier one.
    EXPECT_EQ(Start("T9"), 6);
    char type[10];
    w.w.t1->SetFault(Fault(sim::FaultKind::Stall, "MIVRA"));
    EXPECT_EQ(KanvelQueryTyp("T1", type), 16);
    EXPECT_EQ(LastError(&code), "no answer from T1" + w.At() + " within 1 s");
}

// Another thread's failure does not show in this thread, nor this thread's there.
TEST(Explanation, BelongsToTheThreadThatFailed) {
    World w;
    EXPECT_EQ(Start("T9"), 6);
    int other_code = -1;
    std::string other_text;
    std::thread other([&] {
        // Read before this thread has made any failing call, so it must see 0 and an empty text
        // although the main thread holds a 6. The failure with 10 that follows must in turn leave
        // the main thread's explanation alone.
        other_text = LastError(&other_code);
        EXPECT_EQ(KanvelDownload("T1", "missing.dat", "X", 0), 10);
    });
    // The results are written by the other thread, so they may be read only after the join.
    other.join();
    EXPECT_EQ(other_code, 0);
    EXPECT_EQ(other_text, "");
    int code = -1;
    EXPECT_EQ(LastError(&code), "T9 is not in " + w.Ini());
    EXPECT_EQ(code, 6);

    // Success clears too, but only in its own thread: the explanation here must outlive it.
    std::thread succeeding([&] { EXPECT_EQ(Start("T1"), 0); });
    succeeding.join();
    EXPECT_EQ(LastError(&code), "T9 is not in " + w.Ini());
}

// The C form: cut to size-1 characters and a zero byte; nothing written for a size of
// 0 or less; the code returned either way.
TEST(Explanation, CFormIsCutToItsSize) {
    World w;
    EXPECT_EQ(Start("T9"), 6);
    const std::string full = "T9 is not in " + w.Ini();
    struct SizeCase {
        int size;
        std::string text;
    };
    // The edges of the cut: room for the zero byte alone, a cut inside the text, one byte too few,
    // which loses the last character, and an exact fit.
    const SizeCase cases[] = {{1, ""},
                              {4, "T9 "},
                              {static_cast<int>(full.size()), full.substr(0, full.size() - 1)},
                              {static_cast<int>(full.size()) + 1, full}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.size);
        GuardedField field(static_cast<size_t>(c.size), 'x');
        EXPECT_EQ(KanvelQueryLastError(field.data(), c.size), 6);
        EXPECT_EQ(field.str(), c.text + std::string(1, '\0'));
    }
    char untouched[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(KanvelQueryLastError(untouched, 0), 6);
    EXPECT_EQ(KanvelQueryLastError(untouched, -5), 6);
    EXPECT_EQ(std::string(untouched, 4), "xxxx");
    // A null buffer is accepted even with a positive size, so a caller can ask for the code alone.
    EXPECT_EQ(KanvelQueryLastError(nullptr, 100), 6);
}

// The COBOL form: two digits and 256 bytes blank-padded, never more; a longer
// explanation is cut at 256.
TEST(Explanation, CobolFormFillsTwoDigitsAnd256Blanks) {
    World w;
    GuardedField rc(2, '?');
    GuardedField text(256, 'x');
    EXPECT_EQ(KanvelFillLastError(rc.data(), text.data()), 0);
    EXPECT_EQ(rc.str(), "00");
    EXPECT_EQ(text.str(), std::string(256, ' '));

    EXPECT_EQ(Start("T9"), 6);
    EXPECT_EQ(KanvelFillLastError(rc.data(), text.data()), 6);
    EXPECT_EQ(rc.str(), "06");
    const std::string shown = "T9 is not in " + w.Ini();
    // The field holds no zero byte; blanks fill it to 256. The subtraction needs an explanation of
    // at most 256 characters, so the path of the test directory must stay short.
    EXPECT_EQ(text.str(), shown + std::string(256 - shown.size(), ' '));

    // The name has 244 characters, short enough for a usual file system to answer ENOENT rather
    // than "name too long". With "host file " (10) before it and ": " (2) after it, exactly 256
    // are reached, so the cut drops the whole reason.
    const std::string path = std::string(240, 'p') + ".dat";
    EXPECT_EQ(KanvelDownload("T1", path.c_str(), "X", 0), 10);
    EXPECT_EQ(KanvelFillLastError(rc.data(), text.data()), 10);
    EXPECT_EQ(rc.str(), "10");
    EXPECT_EQ(text.str(), ("host file " + path + ": " + std::strerror(ENOENT)).substr(0, 256));
    EXPECT_EQ(KanvelFillLastError(nullptr, nullptr), 10);
}

TEST(Explanation, DescribesAnyCode) {
    // known is the return value expected: 1 for a code of the library, 0 for any other, which gets
    // an empty name and the general meaning of a terminal's status.
    struct CodeCase {
        int code;
        int known;
        const char* name;
        const char* meaning;
    };
    const CodeCase cases[] = {
        {0, 1, "Ok", "success"},
        {7, 1, "ConnectTimeout", "no connection within the timeout"},
        {66, 1, "NoAdapterConnected", "no ISDN adapter connected the terminal"},
        {47, 0, "", "a status reported by the terminal"},
        {-1, 0, "", "a status reported by the terminal"},
    };
    for (const CodeCase& c : cases) {
        SCOPED_TRACE(c.code);
        char name[64], meaning[128];
        EXPECT_EQ(KanvelDescribeCode(c.code, name, sizeof name, meaning, sizeof meaning), c.known);
        EXPECT_STREQ(name, c.name);
        EXPECT_STREQ(meaning, c.meaning);
    }
    // Each text is cut to its own size, zero byte included: 8 leaves "Connect" of
    // "ConnectTimeout", 4 leaves "no ".
    GuardedField name(8, 'x');
    GuardedField meaning(4, 'x');
    EXPECT_EQ(KanvelDescribeCode(7, name.data(), 8, meaning.data(), 4), 1);
    EXPECT_EQ(name.str(), std::string("Connect") + '\0');
    EXPECT_EQ(meaning.str(), std::string("no ") + '\0');
    // Either buffer may be null, whatever its size says, and the code is still recognised.
    EXPECT_EQ(KanvelDescribeCode(7, nullptr, 8, nullptr, 0), 1);
}

}  // namespace
}  // namespace kanvel::test
