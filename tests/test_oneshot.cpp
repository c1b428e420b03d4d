// The one-shot calls against the simulator, the version calls and KanvelPurge.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/test_seams.h"
#include "core/codes.h"
#include "core/frame.h"
#include "kanvel.h"
#include "platform/platform.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

// The call names of the call records (level 100), in log order.
std::vector<std::string> CallNames(const std::string& log) {
    // A line counts as a call record when it has at least seven fields, "0100" in field 3 and a
    // text in field 6 that begins with "Terminal="; the name is taken from field 2. The size is
    // tested first so that a shorter line is skipped rather than indexed past its end.
    std::vector<std::string> names;
    for (const auto& line : ReadLines(log)) {
        auto f = SplitRecord(line);
        if (f.size() >= 7 && f[3] == "0100" && f[6].rfind("Terminal=", 0) == 0)
            names.push_back(f[2]);
    }
    return names;
}

// Picks its records by the same test as CallNames, so entry i of both lists belongs to the same
// call. The code is the four-digit text of field 4, such as "0047" for an operation that ended
// with 47.
std::vector<std::string> CallCodes(const std::string& log) {
    std::vector<std::string> codes;
    for (const auto& line : ReadLines(log)) {
        auto f = SplitRecord(line);
        if (f.size() >= 7 && f[3] == "0100" && f[6].rfind("Terminal=", 0) == 0)
            codes.push_back(f[4]);
    }
    return codes;
}

// Takes the place of the host clock setter, so that KanvelSyncHost can run to its end here without
// changing the clock of the machine the tests run on.
int FakeSetter(const std::tm&) { return 0; }

// Polls a condition the simulator's own thread makes true, for at most two seconds.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        platform::SleepMs(10);
    }
    // One more look after the last sleep, so a change made during those final 10 ms still counts.
    return condition();
}

// Each one-shot call connects, runs its one operation and disconnects.
TEST(OneShot, EveryCallRunsItsOperationBetweenConnectAndDisconnect) {
    SimWorld w;
    WriteFile(w.dir.File("ARTIKEL.DAT"), std::string(4096, 'a'));
    WriteFile(w.dir.File("PROG01"), std::string(3000, 'p'));
    WriteFile(w.dir.File("SYSTEM.OS"), std::string(2000, 's'));
    w.t1->SetMemoryPage("0001", "02", std::vector<uint8_t>(256, 0x41));
    w.t1->SetReaderTable(std::vector<uint8_t>(1792, 0x42));
    platform::HostClockSetter old_setter = platform::ReplaceHostClockSetter(FakeSetter);

    uint32_t exists = 9, size = 9;
    char type[10], version[40], free_memory[4], date_time[12], format, radio, status[2];
    struct Case {
        const char* name;
        std::function<int()> call;
        std::vector<std::string> operations;
    };
    const Case cases[] = {
        {"KanvelDownload",
         [] { return KanvelDownload("T1", "ARTIKEL.DAT", "ARTIKEL", 0); },
         {"APDNLOAD"}},
        {"KanvelQueryFile",
         [&] { return KanvelQueryFile("T1", "ARTIKEL ", &exists, &size); },
         {"APQRYFIL"}},
        {"KanvelUpload", [] { return KanvelUpload("T1", "BACK.DAT", "ARTIKEL", 0); }, {"APUPL00B"}},
        {"KanvelDelete", [] { return KanvelDelete("T1", "ARTIKEL"); }, {"APDEL00B"}},
        {"KanvelDownloadProgram",
         [] { return KanvelDownloadProgram("T1", "PROG01"); },
         {"APDNP00B"}},
        {"KanvelSystemDownload",
         [] { return KanvelSystemDownload("T1", "SYSTEM.OS"); },
         {"APSYSDNL"}},
        {"KanvelRetrieveClock",
         [&] { return KanvelRetrieveClock("T1", date_time, &format, &radio); },
         {"APRTVCLK"}},
        {"KanvelSyncHost", [] { return KanvelSyncHost("T1", 5); }, {"APRTVCLK", "APSYNHST"}},
        {"KanvelSetClock", [] { return KanvelSetClock("T1", "072543220501", "1"); }, {"APSCL00B"}},
        {"KanvelQueryDirectory", [] { return KanvelQueryDirectory("T1", "dir.out"); }, {"APDIR00B"}},
        {"KanvelQueryTyp", [&] { return KanvelQueryTyp("T1", type); }, {"APTYP01B"}},
        {"KanvelTerminalVersion",
         [&] { return KanvelTerminalVersion("T1", version, sizeof version); },
         {"APDMTVER"}},
        {"KanvelFormat", [&] { return KanvelFormat("T1", free_memory); }, {"APFMT00B"}},
        {"KanvelStartProgram", [] { return KanvelStartProgram("T1"); }, {"APSTR00B"}},
        {"KanvelCancelProgram", [] { return KanvelCancelProgram("T1"); }, {"APCNL00B"}},
        {"KanvelQueryReader", [] { return KanvelQueryReader("T1", "reader.out"); }, {"APRDRTYP"}},
        {"KanvelDisplayPage",
         [] { return KanvelDisplayPage("T1", "0001", "02", "page.out"); },
         {"APDSPPGE"}},
        {"KanvelSystemInit", [] { return KanvelSystemInit("T1"); }, {"APSYSINI"}},
        {"KanvelGetMivraStatus", [&] { return KanvelGetMivraStatus("T1", status); }, {"APRST00B"}},
    };
    // The cases are the export table's one-shot calls, each ending in the record of
    // the operation the table says it runs.
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.name);
        auto row = std::find_if(std::begin(kExports), std::end(kExports),
                                [&](const ExportInfo& e) { return e.name == c.name; });
        ASSERT_NE(row, std::end(kExports)) << c.name << " is not in the export table";
        EXPECT_EQ(row->kind, ExportKind::OneShot) << c.name;
        EXPECT_EQ(c.operations.back(), RecordedAs(row->operation)) << c.name;
    }
    for (const auto& e : kExports) {
        if (e.kind == ExportKind::OneShot) {
            EXPECT_EQ(covered.count(std::string(e.name)), 1u) << "no case runs " << e.name;
        }
    }

    size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
        auto names = CallNames(w.dir.LogPath());
        std::vector<std::string> added(names.begin() + static_cast<long>(seen), names.end());
        std::vector<std::string> want{"APALC00B"};
        want.insert(want.end(), c.operations.begin(), c.operations.end());
        want.push_back("APDLC00B");
        EXPECT_EQ(added, want);
        seen = names.size();
        EXPECT_TRUE(WaitFor([&] { return w.t1->OpenConnections() == 0; }));
    }
    platform::ReplaceHostClockSetter(old_setter);

    // The outputs arrived in the caller's fields.
    EXPECT_EQ(exists, 1u);
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(ReadFile(w.dir.File("BACK.DAT")), std::string(4096, 'a'));
    EXPECT_EQ(std::string(type, 10), std::string("4310-001\0\0", 10));
    EXPECT_EQ(std::string(status, 2), "\xB5\xD8");
    EXPECT_EQ(ReadFile(w.dir.File("page.out")), std::string(256, 'A'));
    EXPECT_EQ(ReadFile(w.dir.File("reader.out")), std::string(1792, 'B'));
    EXPECT_TRUE(format == '1') << format;
    EXPECT_TRUE(radio == 'W') << radio;
    EXPECT_EQ(w.t1->LastClockSet(), "0725432205011");
}

// The program must still be running after the call has returned, that is, after the disconnect:
// giving up the connection does not stop it.
TEST(OneShot, StartProgramLeavesThreeRecordsInOrder) {
    SimWorld w;
    EXPECT_EQ(KanvelStartProgram("T1"), 0);
    EXPECT_TRUE(w.t1->ProgramRunning());
    EXPECT_EQ(CallNames(w.dir.LogPath()),
              (std::vector<std::string>{"APALC00B", "APSTR00B", "APDLC00B"}));
    EXPECT_EQ(CallCodes(w.dir.LogPath()), (std::vector<std::string>{"0000", "0000", "0000"}));
}

TEST(OneShot, TerminalConnectedElsewhereGives33AndKeepsThatConnection) {
    SimWorld w;
    char rc[2];
    APALC00B("T1", "  ", rc);
    ASSERT_EQ(std::string(rc, 2), "00");
    // The connection is counted by the simulator's thread, so the test waits for it here; the
    // counts after the refused call are then compared without waiting.
    ASSERT_TRUE(WaitFor([&] { return w.t1->OpenConnections() == 1; }));

    EXPECT_EQ(KanvelDelete("T1", "ARTIKEL"), 33);
    // One record only: the refused connect; no disconnect was tried.
    EXPECT_EQ(CallNames(w.dir.LogPath()), (std::vector<std::string>{"APALC00B", "APALC00B"}));
    // One connection open and one accepted in total: the second connect was refused before it
    // reached the terminal.
    EXPECT_EQ(w.t1->OpenConnections(), 1);
    EXPECT_EQ(w.t1->AcceptedConnections(), 1);

    // The existing connection still works and is still registered.
    APSTR00B("T1", rc);
    EXPECT_EQ(std::string(rc, 2), "00");
    APDLC00B("T1", "  ", rc);
    EXPECT_EQ(std::string(rc, 2), "00");
}

// The fault is tied to the command QPGMSTART, so connect and disconnect succeed and only the
// operation gets status 47. The disconnect must still be made, and its 0 must not replace the 47
// the caller gets back.
TEST(OneShot, OperationFailureWinsOverASuccessfulDisconnect) {
    SimWorld w;
    sim::Fault fault;
    fault.kind = sim::FaultKind::Status;
    fault.status = "47";
    fault.command = "QPGMSTART";
    w.t1->SetFault(fault);
    EXPECT_EQ(KanvelStartProgram("T1"), 47);
    EXPECT_EQ(CallNames(w.dir.LogPath()),
              (std::vector<std::string>{"APALC00B", "APSTR00B", "APDLC00B"}));
    EXPECT_EQ(CallCodes(w.dir.LogPath()), (std::vector<std::string>{"0000", "0047", "0000"}));
    EXPECT_TRUE(WaitFor([&] { return w.t1->OpenConnections() == 0; }));
}

TEST(OneShot, DownloadFlagBecomesOneOrZero) {
    struct FlagCase {
        int replace;
        char field;
        const char* option;  // request option of the first block
    };
    // Only exactly 1 switches replacing on. The values 2 and -1 would be true in C, yet they are
    // logged as '0' and send two blanks where 1 sends "42".
    const FlagCase cases[] = {{1, '1', "42"}, {2, '0', "  "}, {0, '0', "  "}, {-1, '0', "  "}};
    SimWorld w;
    WriteFile(w.dir.File("ARTIKEL.DAT"), "data");
    // Counts the downloads made so far. It gives each one a fresh name, ART0 to ART3, and after
    // its increment it is also the number of APDNLOAD records the log must hold.
    size_t done = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.replace);
        // Forgets the requests of the previous case, so that the block count below covers this
        // download alone.
        w.t1->ClearReceived();
        std::string name = "ART" + std::to_string(done);
        ASSERT_EQ(KanvelDownload("T1", "ARTIKEL.DAT", name.c_str(), c.replace), 0);
        auto records = LogRecords(w.dir.LogPath(), "APDNLOAD");
        ASSERT_EQ(records.size(), ++done);
        std::string text = SplitRecord(records.back())[6];
        // "Replace=" and its one-character flag are nine characters, and they must be the last
        // nine of the text.
        EXPECT_EQ(text.substr(text.size() - 9), std::string("Replace=") + c.field);
        int blocks = 0;
        for (const auto& r : w.t1->ReceivedRecords()) {
            // The length is checked before the bytes at 72 to 79 are compared, so a short record
            // is passed over and never read beyond its end. The four bytes of "data" fit in one
            // block, hence exactly one match.
            if (r.bytes.size() < 1920 || std::memcmp(r.bytes.data() + 72, "HBXDNL50", 8) != 0)
                continue;
            ++blocks;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bytes.data()) + 49, 2), c.option);
        }
        EXPECT_EQ(blocks, 1);
    }
}

// As with the download, 2 counts as 0: KEEP stays on the terminal, while GONE, uploaded with 1, is
// removed there after its content has reached the host.
TEST(OneShot, UploadDeleteFlagBecomesOneOrZero) {
    SimWorld w;
    WriteFile(w.t1->StoreDir() + "/KEEP", "kept");
    WriteFile(w.t1->StoreDir() + "/GONE", "gone");
    ASSERT_EQ(KanvelUpload("T1", "keep.dat", "KEEP", 2), 0);
    EXPECT_TRUE(Exists(w.t1->StoreDir() + "/KEEP"));
    ASSERT_EQ(KanvelUpload("T1", "gone.dat", "GONE", 1), 0);
    EXPECT_FALSE(Exists(w.t1->StoreDir() + "/GONE"));
    EXPECT_EQ(ReadFile(w.dir.File("gone.dat")), "gone");
}

TEST(LibraryInfo, VersionLineOnStdout) {
    testing::internal::CaptureStdout();
    int written = KanvelVersion();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " KANVEL - (V2.02, May 22 2001)\n");
    // The return value counts the characters written: thirty of text and the newline.
    EXPECT_EQ(written, 31);
}

TEST(LibraryInfo, QueryVersionCutsToTheBuffer) {
    const std::string text = " KANVEL - (V2.02, May 22 2001)";
    ASSERT_EQ(text.size(), 30u);
    // Size 20 gives 19 characters and a zero byte; 30 loses the closing bracket to the zero; 31 is
    // the first that holds the whole text; 64 gives the text and 34 zeros. With 0 and -1 the
    // buffer stays untouched.
    const int sizes[] = {0, -1, 1, 20, 30, 31, 64};
    for (int size : sizes) {
        SCOPED_TRACE(size);
        std::vector<char> buffer(80, '#');
        char* result = KanvelQueryVersion(buffer.data(), size);
        EXPECT_EQ(result, buffer.data());
        std::string want;
        if (size <= 0) {
            want = std::string(80, '#');
        } else {
            size_t n = static_cast<size_t>(size);
            want = text.substr(0, n - 1);
            want.resize(n, '\0');  // the text, then zero bytes to the buffer's end
            want += std::string(80 - n, '#');
        }
        EXPECT_EQ(std::string(buffer.data(), buffer.size()), want);
    }
    // Exactly the buffer's size is written: nothing past a guarded 20-byte field.
    GuardedField field(20, '#');
    KanvelQueryVersion(field.data(), 20);
    EXPECT_EQ(field.str(), text.substr(0, 19) + std::string(1, '\0'));
}

// With no call made before it, the purge returns 0 and still marks the library as purged; the next
// test gets another value because a call came first.
TEST(LibraryInfo, PurgeAsFirstCallGivesZero) {
    TestDir dir;
    EXPECT_EQ(KanvelPurge(), 0);
    EXPECT_TRUE(LibraryPurged());
}

TEST(LibraryInfo, AfterPurgeCallsEndWithTwoAndReachNoTerminal) {
    SimWorld w;
    ASSERT_EQ(KanvelStartProgram("T1"), 0);
    // Taken before the purge, so that the same number at the end proves none of the refused calls
    // connected.
    int accepted = w.t1->AcceptedConnections();
    EXPECT_NE(KanvelPurge(), 0);
    EXPECT_EQ(KanvelStartProgram("T1"), 2);
    EXPECT_EQ(KanvelDelete("T1", "ARTIKEL"), 2);
    char rc[2];
    APALC00B("T1", "  ", rc);
    EXPECT_EQ(std::string(rc, 2), "02");
    EXPECT_EQ(w.t1->AcceptedConnections(), accepted);
}

// The lock files this process has open in `dir`.
int OpenLockFiles(const std::string& dir) {
    int open = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0 && target.size() > 5 &&
            target.compare(target.size() - 5, 5, ".lock") == 0)
            ++open;
    }
    return open;
}

// KanvelPurge while other threads operate their terminals: each call runs to its end
// (00) or ends with 02; none waits for the lock that went or fails with a lock code;
// every call begun after KanvelPurge returned ends with 02; no lock file stays open.
// Each round starts from the state at load, so the race gets many chances.
TEST(LibraryInfo, PurgeWhileThreadsCallEndsEveryCallWith00Or02) {
    constexpr int kRounds = 20, kThreads = 8, kCallsBefore = 20, kCallsAfter = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TestDir dir("0");
        SimFixture sim;
        std::vector<std::string> names;
        for (int i = 1; i <= kThreads; ++i) {
            names.push_back("T" + std::to_string(i));
            sim.AddTerminal(names.back(), "127.0.5." + std::to_string(i));
        }
        sim.WriteTerminalIni(dir.Path());
        for (const auto& name : names) {
            char rc[2] = {'?', '?'};
            APALC00B(name.c_str(), "  ", rc);
            ASSERT_EQ(std::string(rc, 2), "00") << name;
        }
        std::atomic<int> ready{0};
        std::atomic<bool> purged{false};
        // Per call: whether it began after KanvelPurge had returned, and its code.
        std::vector<std::vector<std::pair<bool, std::string>>> calls(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                for (int n = 0, after = 0; n < 100000 && after < kCallsAfter; ++n) {
                    const bool begun_after = purged.load();
                    char rc[2] = {'?', '?'};
                    APSTR00B(names[i].c_str(), rc);
                    calls[i].emplace_back(begun_after, std::string(rc, 2));
                    if (n + 1 == kCallsBefore) ++ready;
                    if (begun_after) ++after;
                }
            });
        for (int poll = 0; poll < 5000 && ready.load() < kThreads; ++poll) platform::SleepMs(1);
        EXPECT_EQ(ready.load(), kThreads) << "threads that never got going";
        EXPECT_EQ(KanvelPurge(), 1);
        purged = true;
        for (auto& t : threads) t.join();

        for (int i = 0; i < kThreads; ++i) {
            int before = 0;
            for (const auto& [after, code] : calls[i]) {
                if (after) EXPECT_EQ(code, "02") << names[i];
                else if (code == "00") ++before;
                else EXPECT_EQ(code, "02") << names[i];
            }
            EXPECT_GE(before, kCallsBefore) << names[i];
        }
        for (const auto& line : ReadLines(dir.LogPath()))
            EXPECT_EQ(line.find("Sperre"), std::string::npos) << line;
        EXPECT_EQ(OpenLockFiles(dir.Path()), 0);
    }
}

}  // namespace
}  // namespace kanvel::test
