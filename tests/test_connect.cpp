// Connect and disconnect against the simulator: both routes end to end, the adapter
// walk, every code a connect or disconnect reports, the connection limit, and several
// processes connecting at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/connect.h"
#include "api/test_seams.h"
#include "core/connection_table.h"
#include "kanvel.h"
#include "platform/platform.h"
#include "protocol/records.h"
#include "sim/simulator.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"
#include "transport/tcpcom.h"
#include "transport/trace_hook.h"

namespace kanvel {
namespace {

using sim::Fault;
using sim::FaultKind;
using test::FaultOn;
using Clock = std::chrono::steady_clock;

// ---- Calls with exact-width caller fields ------------------------------------------

using ConnectFn = int (*)(const char*, const char*, char*);

std::string Call(ConnectFn fn, const std::string& name, const std::string& typ = "AB") {
    test::GuardedField terminal(name, 15);
    test::GuardedField type(typ, typ.size());
    test::GuardedField rc(2, '?');
    fn(terminal.c(), type.c(), rc.data());
    return rc.str();
}
std::string Connect(const std::string& name, const std::string& typ = "AB") {
    return Call(APALC00B, name, typ);
}
// Goes through Call with the default type "AB", which is why the disconnect records in the log
// read "Typ=AB" whatever type the connect was given.
std::string Disconnect(const std::string& name) { return Call(APDLC00B, name); }

std::string Status(const std::string& name) {
    test::GuardedField terminal(name, 15);
    test::GuardedField typ("AB", 2);
    test::GuardedField cls("CL", 2);
    test::GuardedField status(5, '?');
    test::GuardedField rc(2, '?');
    APSTS00B(terminal.c(), typ.c(), cls.c(), status.data(), rc.data());
    return status.str();
}

// Looks the name up in the connection table; -1 stands for no entry, and the lookup's own code is
// dropped.
int SocketOf(const std::string& name) {
    int socket = -1;
    int rc = 0;
    return GetSocketHandle(name.c_str(), &socket, &rc) ? socket : -1;
}

// Runs a version query over the terminal's registered connection and gives the start
// of the answer's data area; "" when the exchange fails.
std::string VersionOver(const std::string& name, size_t length) {
    // The exchange runs directly on the registered socket instead of through an API call, so a
    // right answer proves that the table entry leads to a live connection with the expected
    // terminal.
    int socket = SocketOf(name);
    if (socket < 0) return "";
    CommandRecord request;
    InitCommandRecord(request);
    PutField(request, cmd::kCommandName, "QSVERSION");
    PutField(request, cmd::kProgram, kHandlerUpload);
    CommandRecord answer;
    if (!ExchangeCommandRecord(socket, request, &answer)) return "";
    // Copies length characters without looking for a terminator, so length has to stay within the
    // record's data area.
    return std::string(answer.data() + cmd::kData.offset, length);
}

// Cuts a fixed field out of a raw record, with offsets counted from 0: offset 9 and width 2 give
// bytes 9 and 10. There is no bounds check, so the record must hold at least offset + width bytes.
std::string Text(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
    return std::string(bytes.begin() + static_cast<long>(offset),
                       bytes.begin() + static_cast<long>(offset + width));
}
// The text must not be longer than width: the difference is unsigned and would wrap round to a
// huge count instead of going negative.
std::string Padded(const std::string& text, size_t width) {
    return text + std::string(width - text.size(), ' ');
}

// The two command letters of each record an adapter received, in order of arrival. A command sent
// twice appears twice, so the lists show retries as well as the sequence.
std::vector<std::string> Commands(const sim::Adapter& a) {
    std::vector<std::string> out;
    for (const auto& r : a.ReceivedRecords()) out.push_back(Text(r.bytes, 9, 2));
    return out;
}

// Bounded poll for a condition the simulator reaches on its own thread.
template <typename Pred>
bool Eventually(Pred pred, int ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (pred()) return true;
        platform::SleepMs(5);
    }
    // One last look after the deadline, so that a condition that came true during the final sleep
    // still counts.
    return pred();
}

// Code and message of the call records of one operation.
struct CallRecord {
    std::string code;
    std::string message;
};
// Filters the log by function name and then by "0100" in the fourth field, the mark of a call
// record. The size check comes first because f[3], f[4] and f[6] are read without further tests.
// The code is four digits wide here, so "33" in an rc field reads "0033" in a record.
std::vector<CallRecord> CallRecords(const test::TestDir& dir, const std::string& function) {
    std::vector<CallRecord> out;
    for (const auto& line : test::LogRecords(dir.LogPath(), function)) {
        auto f = test::SplitRecord(line);
        if (f.size() >= 8 && f[3] == "0100") out.push_back({f[4], f[6]});
    }
    return out;
}

sim::TerminalConfig TerminalAt(const std::string& name, const std::string& address,
                               const std::string& version = "") {
    sim::TerminalConfig c;
    c.name = name;
    c.address = address;
    // The default text follows the name, so an answer shows which terminal gave it. With a
    // two-character name it is 13 characters long, the length most version checks ask for.
    c.version_text = version.empty() ? "VERSION OF " + name : version;
    return c;
}

// Each test gets its own directory and simulator. dir_ is declared first, so it exists before the
// simulator starts and outlives it when the test ends.
class ConnectTest : public ::testing::Test {
protected:
    // Replaces the whole file. A connect loads it anew, so a test can rewrite it between two
    // connects and the second one goes by the new text.
    void WriteIni(const std::string& text) { test::WriteFile(dir_.File("terminal.ini"), text); }
    test::TestDir dir_;
    test::SimFixture fx_;
};

// ---- Direct route ---------------------------------------------------------------

TEST_F(ConnectTest, DirectRouteConnectsCarriesACommandAndDisconnects) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    WriteIni("; test\r\n[T1]\r\nIP=127.0.0.1\r\n");

    EXPECT_EQ(Connect("T1", "XYZ"), "00");
    EXPECT_EQ(Status("T1"), "00060");
    // Polled, because the system can complete a TCP connect before the simulator's thread has
    // accepted it. The same delay applies to the close further down.
    EXPECT_TRUE(Eventually([&] { return t1.OpenConnections() == 1; }));
    EXPECT_EQ(VersionOver("T1", 13), "VERSION OF T1");
    auto received = t1.ReceivedRecords();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(Text(received[0].bytes, 3, 9), "QSVERSION");

    EXPECT_EQ(Disconnect("T1"), "00");
    EXPECT_EQ(Status("T1"), "00050");
    EXPECT_TRUE(Eventually([&] { return t1.OpenConnections() == 0; }));

    auto connects = CallRecords(dir_, "APALC00B");
    // The status and version queries made in between add nothing under this function name, so one
    // connect leaves exactly one call record.
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].code, "0000");
    EXPECT_EQ(connects[0].message, "Terminal=T1 Typ=XY");  // Typ: at most 2 characters
    auto disconnects = CallRecords(dir_, "APDLC00B");
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_EQ(disconnects[0].code, "0000");
    EXPECT_EQ(disconnects[0].message, "Terminal=T1 Typ=AB");
}

// No terminal.ini is written here, so the name itself serves as the host. Two terminals with
// different version texts show that each name reached its own address and not merely some
// listener.
TEST_F(ConnectTest, WithoutTerminalIniTheNameIsResolvedAsAHost) {
    sim::Terminal& dotted = fx_.AddTerminal(TerminalAt("D", "127.0.0.5", "DOTTED"));
    sim::Terminal& local = fx_.AddTerminal(TerminalAt("L", "127.0.0.1", "LOCAL1"));
    struct Case {
        const char* name;
        sim::Terminal* terminal;
        const char* version;
    };
    const Case cases[] = {{"127.0.0.5", &dotted, "DOTTED"}, {"localhost", &local, "LOCAL1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Connect(c.name), "00");
        EXPECT_EQ(VersionOver(c.name, 6), c.version);
        // Needs no polling: the version answer just received proves that the simulator had already
        // accepted the connection.
        EXPECT_EQ(c.terminal->AcceptedConnections(), 1);
        EXPECT_EQ(Disconnect(c.name), "00");
    }
}

TEST_F(ConnectTest, DirectRouteWithoutAUsableAddressGives6) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    // Every IP value below would, read loosely, reach the terminal on 127.0.0.1.
    const char* bodies[] = {
        "[T2]\r\nIP=127.0.0.1\r\n",    // T1 not listed
        "[T1]\r\nKLASSE=TCP\r\n",      // no IP
        "[T1]\r\nIP=\r\n",             // empty IP
        "[T1]\r\nIP=127.0.0\r\n",      // three numbers
        "[T1]\r\nIP=127.0.0.257\r\n",  // a number above 255
        "[T1]\r\nIP=127.0.0.-1\r\n",   // a number below 0
        "[T1]\r\nIP=127.0..1\r\n",     // an empty number
        "[T1]\r\nIP=127.0.0.x1\r\n",   // no number after the third dot
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        WriteIni(body);
        EXPECT_EQ(Connect("T1"), "06");
        EXPECT_EQ(Status("T1"), "00050");
    }
    // The terminal listens throughout, so a loosely read address would show up here as an accepted
    // connection even if the code returned were right.
    EXPECT_EQ(t1.AcceptedConnections(), 0);
    // All the bodies run within one test and one log, so there must be one record for each of
    // them.
    auto records = CallRecords(dir_, "APALC00B");
    ASSERT_EQ(records.size(), std::size(bodies));
    for (const auto& r : records) EXPECT_EQ(r.code, "0006");
}

// The IP field is four numbers as "%d.%d.%d.%d" reads them: what follows the fourth
// does not count, and each number may carry a sign and leading zeros.
TEST_F(ConnectTest, DirectRouteReadsTheFirstFourNumbersOfTheIpField) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    const char* values[] = {
        "127.0.0.1.9",    // a fifth number
        "127.0.0.1x",     // trailing text
        "127.-0.+0.1",    // signs
        "127.000.0.001",  // leading zeros are decimal
        "127.0.0.1abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqr",
    };
    for (const char* value : values) {
        SCOPED_TRACE(value);
        WriteIni(std::string("[T1]\r\nIP=") + value + "\r\n");
        EXPECT_EQ(Connect("T1"), "00");
        EXPECT_EQ(VersionOver("T1", 13), "VERSION OF T1");
        EXPECT_EQ(Disconnect("T1"), "00");
    }
    // One accepted connection per value, so no connect needed a second attempt or opened a spare
    // socket.
    EXPECT_EQ(t1.AcceptedConnections(), static_cast<int>(std::size(values)));
}

TEST_F(ConnectTest, NoListenerGives7AfterTheTimeout) {
    // Shortened so that the test can wait out the whole timeout.
    SetTimeoutMsForTest(200);
    WriteIni("[T1]\r\nIP=127.0.0.9\r\n");
    test::PauseCounter pauses(/*take=*/true);
    auto start = Clock::now();
    EXPECT_EQ(Connect("T1"), "07");
    auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(elapsed, 200);
    // Refused attempts 100 ms apart while the time lasts (fewer when a loaded machine
    // oversleeps the pauses).
    EXPECT_GE(pauses.Pauses(), 1);
    // With 200 ms to spend and attempts 100 ms apart there is room for two pauses at most:
    // attempts at about 0, 100 and 200 ms.
    EXPECT_LE(pauses.Pauses(), 2);
    EXPECT_EQ(Status("T1"), "00050");
}

TEST_F(ConnectTest, TerminalIniThatCannotBeLoadedGives35) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    WriteIni("[T1]\r\nIP=127.0.0.1\r\n");
    // The failing lock makes the load of terminal.ini fail although the file itself is in order.
    // The connect must then stop with 35 and not go on to treat "T1" as a host name.
    platform::InjectLockFailure("KANVEL3", platform::LockOp::Acquire, true);
    EXPECT_EQ(Connect("T1"), "35");
    // The injected failure has to be taken away before the second connect, which loads the file
    // under the same lock.
    platform::ClearLockFailures();
    EXPECT_EQ(t1.AcceptedConnections(), 0);
    EXPECT_EQ(Status("T1"), "00050");
    // The failed load must leave nothing behind that spoils the next one: the same name and the
    // same file now connect.
    EXPECT_EQ(Connect("T1"), "00");
    EXPECT_EQ(Disconnect("T1"), "00");
    auto records = CallRecords(dir_, "APALC00B");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].code, "0035");
    EXPECT_EQ(records[0].message, "Terminal=T1 Typ=AB");
}

// ---- Connection state -------------------------------------------------------------

TEST_F(ConnectTest, SecondConnectGives33AndTheFirstConnectionStaysUsable) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    WriteIni("[T1]\r\nIP=127.0.0.1\r\n");
    ASSERT_EQ(Connect("T1"), "00");
    // Kept for comparison: the refused connect must neither replace the entry nor change the
    // socket it holds.
    int socket = SocketOf("T1");
    EXPECT_EQ(Connect("T1"), "33");
    EXPECT_EQ(SocketOf("T1"), socket);
    EXPECT_EQ(VersionOver("T1", 13), "VERSION OF T1");
    EXPECT_TRUE(Eventually([&] { return t1.AcceptedConnections() == 1; }));
    // Read once the accept count has settled at 1, so both figures together show that the refused
    // connect opened no second connection.
    EXPECT_EQ(t1.OpenConnections(), 1);
    EXPECT_EQ(Disconnect("T1"), "00");
    // 33 answers both misuses of the state: connecting a name that is connected, and disconnecting
    // one that is not.
    EXPECT_EQ(Disconnect("T1"), "33");
    auto records = CallRecords(dir_, "APALC00B");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].code, "0033");
}

TEST_F(ConnectTest, DisconnectOfATerminalNeverConnectedGives33) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    WriteIni("[T1]\r\nIP=127.0.0.1\r\n");
    EXPECT_EQ(Disconnect("T1"), "33");
    EXPECT_EQ(t1.AcceptedConnections(), 0);
    auto records = CallRecords(dir_, "APDLC00B");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, "0033");
}

TEST_F(ConnectTest, BlankTerminalNameIsRefusedWith33) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    // With terminal.ini an empty name would match its first entry.
    WriteIni("[T1]\r\nIP=127.0.0.1\r\n");
    EXPECT_EQ(Connect(""), "33");
    // A leading blank is enough for a refusal, even though a listed name follows it. The name is
    // not trimmed to "T1".
    EXPECT_EQ(Connect(" T1"), "33");
    EXPECT_EQ(Disconnect(""), "33");
    // Without the file a blank name would go to host resolution instead of the directory, so the
    // refusal has to hold on that path too.
    std::remove(dir_.File("terminal.ini").c_str());
    EXPECT_EQ(Connect(""), "33");
    EXPECT_EQ(t1.AcceptedConnections(), 0);
}

TEST_F(ConnectTest, NamesDifferingInCaseAreTwoConnections) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    WriteIni("[T1]\r\nIP=127.0.0.1\r\n");
    ASSERT_EQ(Connect("T1"), "00");
    // The directory finds [T1] for "t1" as well, while the connection table compares names
    // exactly. Both connects therefore reach the same terminal but get an entry and a socket each,
    // and ending one must leave the other usable.
    ASSERT_EQ(Connect("t1"), "00");
    EXPECT_NE(SocketOf("T1"), SocketOf("t1"));
    EXPECT_TRUE(Eventually([&] { return t1.OpenConnections() == 2; }));
    EXPECT_EQ(Disconnect("T1"), "00");
    EXPECT_EQ(Status("T1"), "00050");
    EXPECT_EQ(Status("t1"), "00060");
    EXPECT_EQ(VersionOver("t1", 13), "VERSION OF T1");
    EXPECT_EQ(Disconnect("t1"), "00");
    EXPECT_TRUE(Eventually([&] { return t1.OpenConnections() == 0; }));
}

TEST_F(ConnectTest, RegistrationOfANameTakenMeanwhileGives36AndClosesTheSocket) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    EXPECT_EQ(Disconnect("T0"), "33");  // first call: the table is set up
    int rc = 0;
    // Plants an entry under the name, as if another caller had registered it after this connect
    // had begun. The number only has to fill the entry; nothing is sent over it.
    ASSERT_TRUE(SetSocketHandle("T1", 999999, &rc));
    uint32_t address = 0;
    std::memcpy(&address, "\x7f\x00\x00\x01", 4);
    int socket = -1;
    // The TCP connect itself succeeds and only the registration is refused. The function must then
    // close the new socket and hand back -1, or the caller would hold a connection that the table
    // does not know.
    EXPECT_EQ(ConnectAndRegister(&socket, "T1", fx_.Port(), address, std::chrono::seconds(2)), 36);
    EXPECT_EQ(socket, -1);
    // One accepted and none open: the socket really was connected first and closed afterwards.
    EXPECT_TRUE(
        Eventually([&] { return t1.AcceptedConnections() == 1 && t1.OpenConnections() == 0; }));
    // Succeeds because the refused registration left the earlier entry in place. The test planted
    // it, so the test removes it.
    ASSERT_TRUE(ReleaseSocketHandle("T1", &rc));
}

TEST_F(ConnectTest, ConcurrentConnectsOfOneTerminalLeaveExactlyOneConnection) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    // Without terminal.ini: no thread reloads the directory under another's lookup.
    EXPECT_EQ(Disconnect("T0"), "33");  // first-call initialisation out of the race
    constexpr int kThreads = 8;
    // Sized before the threads start, so each thread writes its own element and the vector never
    // moves under them.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            results[i] = Connect("127.0.0.1");
        });
    go = true;
    for (auto& t : threads) t.join();
    int ok = 0;
    for (const auto& r : results) {
        if (r == "00") ++ok;
        else EXPECT_TRUE(r == "33" || r == "36") << r;
    }
    EXPECT_EQ(ok, 1);
    // The terminal may have accepted several connections, since a thread ending with 36 had one
    // too. Only the number still open is fixed: the losers' sockets must be gone.
    EXPECT_TRUE(Eventually([&] { return t1.OpenConnections() == 1; }));
    EXPECT_EQ(VersionOver("127.0.0.1", 13), "VERSION OF T1");
    EXPECT_EQ(Disconnect("127.0.0.1"), "00");
}

// Every connect reloads terminal.ini; a reload in one thread must never make another
// thread's lookup miss its terminal.
TEST_F(ConnectTest, ThreadsConnectDifferentTerminalsWhileTheDirectoryReloads) {
    // Six threads with 15 rounds each make 90 connects, each reloading the file that the other
    // five threads are looking names up in.
    constexpr int kThreads = 6, kRounds = 15;
    std::string ini;
    for (int i = 0; i < kThreads; ++i) {
        std::string name = "T" + std::to_string(i + 1);
        std::string address = "127.0.3." + std::to_string(i + 1);
        fx_.AddTerminal(TerminalAt(name.c_str(), address.c_str()));
        ini += "[" + name + "]\r\nIP=" + address + "\r\n";
    }
    WriteIni(ini);
    // A call for an unknown terminal brings the first-call setup to an end before the threads
    // start, so the test concerns reloading alone.
    EXPECT_EQ(Disconnect("T0"), "33");
    std::vector<std::vector<std::string>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            std::string name = "T" + std::to_string(i + 1);
            for (int r = 0; r < kRounds; ++r) {
                // Each thread appends to its own inner vector, so no lock is needed. The results
                // are compared only after the join.
                results[i].push_back(Connect(name.c_str()));
                results[i].push_back(Disconnect(name.c_str()));
            }
        });
    for (auto& t : threads) t.join();
    // A lookup that missed its terminal during a reload would show up here as "06", the code for a
    // name that is not listed.
    for (int i = 0; i < kThreads; ++i)
        for (const auto& r : results[i]) EXPECT_EQ(r, "00") << "thread " << i;
}

// Two threads of one process operating one terminal: each call has the connection to
// itself, so every upload's requests reach the terminal one after another, with no
// version query between them, and every answer goes to the call that asked for it.
TEST_F(ConnectTest, ThreadsOnOneTerminalTakeTurnsOnItsConnection) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1", "VERSION OF T1"));
    WriteIni("[T1]\r\nIP=127.0.0.1\r\n");
    // 3 * 1792 + 10 = 5386 bytes: three full blocks and one of 10 bytes, so the last, partly
    // filled block is covered too.
    std::string file(3 * 1792 + 10, '\0');
    // The alphabet does not divide the block size evenly (1792 % 26 = 24), so the four blocks
    // start with A, Y, W and U. Blocks swapped or delivered twice would change the file.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('A' + i % 26);
    test::WriteFile(t1.DataFilePath("UPF"), file);
    ASSERT_EQ(Connect("T1"), "00");
    // Drops whatever was recorded up to here, so that the exact counts below cover the two
    // threads' requests only.
    t1.ClearReceived();

    constexpr int kUploads = 3, kQueries = 20;
    std::vector<std::string> upload_rc, query_rc, versions;
    std::thread uploader([&] {
        for (int i = 0; i < kUploads; ++i) {
            char rc[2] = {'?', '?'};
            std::string host = dir_.File("up" + std::to_string(i));
            APUPLOAD("T1", host.c_str(), "UPF", "0", rc);
            upload_rc.emplace_back(rc, 2);
            // A data error is appended to the return code, so the one comparison with a list of
            // "00" after the join checks codes and contents together.
            if (test::ReadFile(host) != file) upload_rc.back() += " wrong data";
        }
    });
    std::thread asker([&] {
        for (int i = 0; i < kQueries; ++i) {
            char rc[2] = {'?', '?'};
            char text[13] = {};
            APDMTVER("T1", text, 13, rc);
            query_rc.emplace_back(rc, 2);
            // The length is given because the answer fills all 13 characters and leaves no room
            // for a terminating zero.
            versions.emplace_back(text, 13);
        }
    });
    uploader.join();
    asker.join();
    EXPECT_EQ(upload_rc, std::vector<std::string>(kUploads, "00"));
    EXPECT_EQ(query_rc, std::vector<std::string>(kQueries, "00"));
    EXPECT_EQ(versions, std::vector<std::string>(kQueries, "VERSION OF T1"));

    // Four blocks and the closing request per upload, never a query between them: every
    // run of upload requests holds whole uploads (two may follow each other directly).
    std::vector<int> runs;
    bool in_run = false;
    for (const auto& r : t1.ReceivedRecords()) {
        // The nine bytes from offset 3 tell the two kinds of request apart: an upload request has
        // this text there, a version query has "QSVERSION".
        bool upload = Text(r.bytes, 3, 9) == "UPF     D";
        if (upload && !in_run) runs.push_back(0);
        if (upload) ++runs.back();
        // A run ends at the first record that is no upload request. Five upload requests, a query
        // and ten more upload requests give runs of 5 and 10.
        in_run = upload;
    }
    int requests = 0;
    for (int run : runs) {
        // An upload split by a query after its second request would leave runs ending in 2 and
        // starting with 3, and neither part divides by five.
        EXPECT_EQ(run % 5, 0) << "a query came between the requests of one upload";
        requests += run;
    }
    EXPECT_EQ(requests, kUploads * 5);
    // 3 * 5 + 20 = 35 records in all, so no request was lost and none was sent twice.
    EXPECT_EQ(t1.ReceivedRecords().size(), static_cast<size_t>(kUploads * 5 + kQueries));
    EXPECT_EQ(Disconnect("T1"), "00");
}

TEST_F(ConnectTest, TableLockFailuresWhileRegisteringLeaveNoEntry) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1"));
    WriteIni("[T1]\r\nIP=127.0.0.1\r\n");
    EXPECT_EQ(Disconnect("T0"), "33");
    struct Case {
        platform::LockOp op;
        const char* code;
    };
    // Taking the lock and giving it back have separate codes, 27 and 28. Both have to leave the
    // same clean state behind, although the second failure comes only after the table was locked.
    const Case cases[] = {{platform::LockOp::Acquire, "27"}, {platform::LockOp::Release, "28"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        platform::InjectLockFailure("KANVEL2", c.op, true);
        EXPECT_EQ(Connect("T1"), c.code);
        // Cleared before the checks, so that the status query and the next connect do not run into
        // the injected failure themselves.
        platform::ClearLockFailures();
        // Neither a socket nor an entry is left behind: a stale entry would hand a
        // closed socket number, soon reused by the system, to the next operation.
        EXPECT_EQ(Status("T1"), "00050");
        EXPECT_TRUE(Eventually([&] { return t1.OpenConnections() == 0; }));
        // The name must be free again: a leftover entry would answer this connect with 33.
        EXPECT_EQ(Connect("T1"), "00");
        EXPECT_EQ(Disconnect("T1"), "00");
    }
}

TEST_F(ConnectTest, FailingCloseGives14AndReleasesTheEntry) {
    EXPECT_EQ(Disconnect("T0"), "33");
    int rc = 0;
    ASSERT_TRUE(SetSocketHandle("T9", 999999, &rc));  // no such descriptor
    // Closing the missing descriptor fails and is reported as 14, but the entry goes all the same.
    // Otherwise the name would stay blocked, as each further disconnect would fail in the same
    // way.
    EXPECT_EQ(Disconnect("T9"), "14");
    EXPECT_EQ(Status("T9"), "00050");
    EXPECT_EQ(Disconnect("T9"), "33");
}

// ---- Timeout -------------------------------------------------------------------------

TEST(Timeout, ReadOncePerProcessWithDefault25) {
    test::TestDir dir;
    struct Case {
        const char* value;
        int seconds;
    };
    // The number at the start of the text counts: " 7x" gives 7 and "1.5" gives 1. A result below
    // 1 falls back to 25, which covers "0", "-5", "abc" and also "0.5", whose whole part is 0. A
    // null value stands for a variable that is not set, as opposed to an empty one.
    const Case cases[] = {
        {"10", 10}, {"0", 25}, {"", 25},   {"abc", 25}, {"-5", 25},
        {" 7x", 7}, {"+3", 3}, {"1.5", 1}, {"0.5", 25}, {nullptr, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Forgets the value fixed in the previous round, so that the next query counts as a first
        // call again.
        ResetTransportForTest();
        if (c.value) test::SetEnv("KANVEL_TIMEOUT", c.value);
        else test::UnsetEnv("KANVEL_TIMEOUT");
        EXPECT_EQ(GetTimeoutSeconds(), c.seconds);
        // A changed variable must have no effect once the value has been read. Both the seconds
        // and the milliseconds query have to keep to the first value.
        test::SetEnv("KANVEL_TIMEOUT", "4");
        EXPECT_EQ(GetTimeoutSeconds(), c.seconds) << "fixed by the first call";
        EXPECT_EQ(GetTimeoutMs(), std::chrono::seconds(c.seconds));
    }
}

// A test's timeout in ms stands in for the whole seconds until it is reset; where the
// records show seconds, a part of one counts as a whole.
TEST(Timeout, TestTimeoutInMillisecondsUntilReset) {
    test::TestDir dir;
    test::SetEnv("KANVEL_TIMEOUT", "10");
    struct Case {
        int64_t ms;
        int64_t want_ms;
        int seconds;
    };
    // Seconds are rounded up: 250 ms shows as 1 and 1001 ms as 2, while 1000 ms stays 1. A test
    // timeout of 0 means none is set, so the 10 seconds of the environment apply.
    const Case cases[] = {{250, 250, 1}, {1000, 1000, 1}, {1001, 1001, 2}, {0, 10000, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        SetTimeoutMsForTest(c.ms);
        EXPECT_EQ(GetTimeoutMs(), std::chrono::milliseconds(c.want_ms));
        EXPECT_EQ(GetTimeoutSeconds(), c.seconds);
    }
    SetTimeoutMsForTest(250);
    // Has to drop both the test timeout of 250 ms and the 10 seconds already read; only then can
    // the new value 3 come through.
    ResetTransportForTest();
    test::SetEnv("KANVEL_TIMEOUT", "3");
    EXPECT_EQ(GetTimeoutMs(), std::chrono::seconds(3));
}

// A first call that fixes its value while another first call is between reading
// KANVEL_TIMEOUT and storing it: the later store must not win, or the two callers
// (and every call after them) would disagree on the timeout.
int g_inner_seen = 0;
TEST(Timeout, ConcurrentFirstCallsAgree) {
    test::TestDir dir;
    ResetTransportForTest();
    test::SetEnv("KANVEL_TIMEOUT", "9");
    // The hook runs inside the outer call, after it has read 9 and before it stores it. That
    // forces the awkward order of events on a single thread, without relying on timing.
    SetTimeoutReadHookForTest([] {
        // The hook takes itself out first, or the inner GetTimeoutSeconds would run it again and
        // recurse.
        SetTimeoutReadHookForTest(nullptr);
        test::SetEnv("KANVEL_TIMEOUT", "4");
        g_inner_seen = GetTimeoutSeconds();  // fixes 4 before the outer call stores 9
    });
    const int outer = GetTimeoutSeconds();
    SetTimeoutReadHookForTest(nullptr);
    EXPECT_EQ(g_inner_seen, 4);
    // The outer call read 9 but must return the 4 that was stored first.
    EXPECT_EQ(outer, 4);
    EXPECT_EQ(GetTimeoutSeconds(), 4);
}

// ---- ISDN route ---------------------------------------------------------------------

constexpr const char* kIsdnTerminal =
    "[T1]\r\nKLASSE=isdn\r\nVORWAHL=089\r\nNUMMER=1234567\r\nDURCHWAHL=12\r\nUEBERHANG=45\r\n";

// The call number is the area code, number and extension of kIsdnTerminal put together: 089 +
// 1234567 + 12. The simulated terminal has to carry the same number that the library dials.
sim::TerminalConfig IsdnTerminal() {
    sim::TerminalConfig c = TerminalAt("T1", "127.0.0.3");
    c.call_number = "089123456712";
    return c;
}

// extra must consist of whole "KEY=value" lines with their line ends, since it is appended to the
// section as it stands.
std::string AdapterSection(const char* name, const char* ip, const char* extra = "") {
    return std::string("[") + name + "]\r\nKLASSE=ADPT\r\nIP=" + ip + "\r\n" + extra;
}

TEST_F(ConnectTest, IsdnRouteDialsAndHandsTheConnectionThrough) {
    sim::Terminal& t1 = fx_.AddTerminal(IsdnTerminal());
    sim::Adapter& a1 = fx_.AddAdapter("A1", "127.0.0.2");
    WriteIni(std::string(kIsdnTerminal) +
             AdapterSection("A1", "127.0.0.2", "NUMMER=55\r\nTERMINALID=7\r\n"));

    ASSERT_EQ(Connect("T1"), "00");
    auto records = a1.ReceivedRecords();
    ASSERT_EQ(records.size(), 3u);
    // 515 characters are the three of "ST:" and a data field of 512. The field is compared to its
    // full width, so the blank padding is checked as well.
    EXPECT_EQ(Text(records[0].bytes, 9, 515), "ST:" + std::string(512, ' '));
    // The 7 comes from TERMINALID in the adapter's section.
    EXPECT_EQ(Text(records[1].bytes, 9, 515), "ID:" + Padded("N=7", 512));
    // The number is joined from the three parts in the terminal's section, and UEBERHANG=45
    // appears as three digits, "045".
    EXPECT_EQ(Text(records[2].bytes, 9, 515), "DN:" + Padded("N=089123456712 T=045", 512));
    auto announced = t1.ReceivedRecords();
    // The terminal's first record comes from the connect itself: once the dial is through, the
    // library announces itself over the adapter connection and waits for the confirmation.
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(Text(announced[0].bytes, 3, 9), "QSTISDNID");
    // Three neighbouring fields of 32 characters (81 + 32 = 113, 113 + 32 = 145): the terminal
    // name, its DURCHWAHL and the adapter's own NUMMER.
    EXPECT_EQ(Text(announced[0].bytes, 81, 32), Padded("T1", 32));
    EXPECT_EQ(Text(announced[0].bytes, 113, 32), Padded("12", 32));
    EXPECT_EQ(Text(announced[0].bytes, 145, 32), Padded("55", 32));

    // The adapter connection now carries the terminal's records.
    EXPECT_EQ(Status("T1"), "00060");
    EXPECT_EQ(VersionOver("T1", 13), "VERSION OF T1");
    ASSERT_EQ(t1.ReceivedRecords().size(), 2u);
    EXPECT_EQ(Text(t1.ReceivedRecords()[1].bytes, 3, 9), "QSVERSION");

    EXPECT_EQ(Disconnect("T1"), "00");
    // On this route a disconnect does more than close the socket: it first sends CL, so that the
    // adapter ends the call to the terminal.
    EXPECT_EQ(a1.HangUps(), 1);
    EXPECT_EQ(Commands(a1).back(), "CL");
    EXPECT_EQ(Status("T1"), "00050");
    EXPECT_TRUE(Eventually([&] { return !a1.HandingThrough(); }));
}

// One row of the adapter walk: the state of two adapters and the terminal, the code the connect
// must give, and the exact commands each adapter must have seen. With a2_listening false there is
// no second adapter to ask, so a2_commands is not checked.
struct WalkCase {
    const char* name;
    bool a1_busy;
    Fault a1_fault;
    Fault terminal_fault;
    bool a2_busy;
    bool a2_listening;
    const char* code;
    std::vector<std::string> a1_commands;
    std::vector<std::string> a2_commands;
};

const std::vector<WalkCase>& WalkCases() {
    const std::vector<std::string> dial = {"ST", "ID", "DN"};
    // The rows draw one line: a busy adapter, an ST answer without L= or a failing ST sends the
    // walk to the next adapter, while a failure after a good ST ends it with its own code. They
    // also fix the retries: after a wrong marker ST and ID are sent a second time but DN is not,
    // and a missing end marker or a status from the adapter brings no repeat.
    static const std::vector<WalkCase> cases = {
        {"first free", false, {}, {}, false, true, "00", dial, {}},
        {"first busy", true, {}, {}, false, true, "00", {"ST"}, dial},
        {"first ST without L=",
         false,
         FaultOn(FaultKind::NoLineKey, "ST"),
         {},
         false,
         true,
         "00",
         {"ST"},
         dial},
        {"first ST fails",
         false,
         FaultOn(FaultKind::WrongMarker, "ST"),
         {},
         false,
         true,
         "00",
         {"ST", "ST"},
         dial},
        {"both busy", true, {}, {}, true, true, "66", {"ST"}, {"ST"}},
        {"first busy, second unreachable", true, {}, {}, false, false, "66", {"ST"}, {}},
        {"ID fails",
         false,
         FaultOn(FaultKind::WrongMarker, "ID"),
         {},
         false,
         true,
         "62",
         {"ST", "ID", "ID"},
         {}},
        {"ID without end marker",
         false,
         FaultOn(FaultKind::NoEndMarker, "ID"),
         {},
         false,
         true,
         "16",
         {"ST", "ID"},
         {}},
        {"ID status",
         false,
         FaultOn(FaultKind::Status, "ID", "44"),
         {},
         false,
         true,
         "44",
         {"ST", "ID"},
         {}},
        {"DN fails",
         false,
         FaultOn(FaultKind::WrongMarker, "DN"),
         {},
         false,
         true,
         "63",
         {"ST", "ID", "DN"},
         {}},
        {"not confirmed",
         false,
         {},
         FaultOn(FaultKind::Status, "QSTISDNID", "01"),
         false,
         true,
         "69",
         dial,
         {}},
    };
    return cases;
}

TEST_F(ConnectTest, AdapterWalkFallsBackOnlyForBusyOrUnusableLines) {
    SetTimeoutMsForTest(200);
    for (const WalkCase& c : WalkCases()) {
        SCOPED_TRACE(c.name);
        // A simulator for each row keeps the accept counts and command lists apart, so the
        // expected lists can be compared whole.
        test::SimFixture fx;
        sim::Terminal& t1 = fx.AddTerminal(IsdnTerminal());
        // A0's IP has a number above 255; cut to 8 bits it would reach the adapter
        // listening on 127.0.0.44, which must never be contacted.
        sim::Adapter& a0 = fx.AddAdapter("A0", "127.0.0.44");
        sim::Adapter& a1 = fx.AddAdapter("A1", "127.0.0.2");
        sim::Adapter* a2 = c.a2_listening ? &fx.AddAdapter("A2", "127.0.0.4") : nullptr;
        // [P1] has A1's address but no KLASSE=ADPT; if it were walked as an adapter, a busy A1
        // would see ST twice. A0 comes before the terminal's section, so the walk must pass over
        // its address: 300 - 256 = 44 is what cutting it down would give.
        WriteIni(std::string("[P1]\r\nIP=127.0.0.2\r\n") + AdapterSection("A0", "127.0.0.300") +
                 kIsdnTerminal + AdapterSection("A1", "127.0.0.2") +
                 AdapterSection("A2", "127.0.0.4"));
        a1.SetLineFree(!c.a1_busy);
        a1.SetFault(c.a1_fault);
        t1.SetFault(c.terminal_fault);
        if (a2) a2->SetLineFree(!c.a2_busy);

        EXPECT_EQ(Connect("T1"), c.code);
        EXPECT_EQ(Commands(a1), c.a1_commands);
        if (a2) {
            EXPECT_EQ(Commands(*a2), c.a2_commands);
        }
        EXPECT_EQ(a0.AcceptedConnections(), 0);
        if (std::string(c.code) == "00") {
            EXPECT_EQ(VersionOver("T1", 13), "VERSION OF T1");
            EXPECT_EQ(Disconnect("T1"), "00");
            // Any command seen by A2 in a successful row means the walk ended there. Each "00" row
            // has A2 listening, so a2 is not null here.
            sim::Adapter* used = c.a2_commands.empty() ? &a1 : a2;
            EXPECT_EQ(used->HangUps(), 1);
        } else {
            // A failed dial closes the adapter connection and leaves no entry.
            EXPECT_EQ(Status("T1"), "00050");
            EXPECT_TRUE(Eventually([&] { return !a1.HandingThrough(); }));
        }
    }
}

TEST_F(ConnectTest, IsdnTerminalWithoutAdapterGives66) {
    fx_.AddTerminal(IsdnTerminal());
    // The only other entry has an address but the class TCP, so it is no adapter. The code is the
    // same as when every adapter is busy.
    WriteIni(std::string(kIsdnTerminal) + "[P1]\r\nIP=127.0.0.2\r\nKLASSE=TCP\r\n");
    EXPECT_EQ(Connect("T1"), "66");
    auto records = CallRecords(dir_, "APALC00B");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].code, "0066");
}

// Reads that waited out the receive timeout, as the transport's hook shows them.
std::atomic<int> g_timed_out_reads{0};
void CountTimedOutReads(const TransportTrace& t, void*) {
    if (t.event == TransportEvent::Read && t.code == ToInt(TransportCode::ReadFailed))
        ++g_timed_out_reads;
}

// A terminal that has closed or reset its connection can answer nothing: every later
// operation ends with 16 at once, without the send retries and their pauses and
// without waiting out the receive timeout, and the disconnect still closes and
// releases the connection.
TEST_F(ConnectTest, ConnectionTheTerminalEndedFailsAtOnceUntilTheDisconnect) {
    sim::Terminal& t1 = fx_.AddTerminal(TerminalAt("T1", "127.0.0.1", "VERSION OF T1"));
    WriteIni("[T1]\r\nIP=127.0.0.1\r\n");
    for (FaultKind kind : {FaultKind::NoAnswerClose, FaultKind::Reset}) {
        SCOPED_TRACE(static_cast<int>(kind));
        ASSERT_EQ(Connect("T1"), "00");
        // Set after the connect, so the terminal ends the connection at the version query. The
        // three calls after that find it already ended.
        t1.SetFault(FaultOn(kind, "QSVERSION", "", 1));
        test::PauseCounter pauses;
        g_timed_out_reads = 0;
        SetTransportHook(&CountTimedOutReads, nullptr);
        char rc[2];
        char text[13] = {};
        APDMTVER("T1", text, 13, rc);
        EXPECT_EQ(std::string(rc, 2), "16");
        APRTVCLK("T1", text, text, text, rc);
        EXPECT_EQ(std::string(rc, 2), "16");
        APSTR00B("T1", rc);
        EXPECT_EQ(std::string(rc, 2), "16");
        APTYP00B("T1", text, rc);
        EXPECT_EQ(std::string(rc, 2), "16");
        // Taken off before the disconnect, so that the counter covers the four calls above and
        // nothing else.
        SetTransportHook(nullptr, nullptr);
        EXPECT_EQ(pauses.Pauses(), 0);
        EXPECT_EQ(g_timed_out_reads, 0);
        EXPECT_EQ(Disconnect("T1"), "00");
        EXPECT_EQ(Status("T1"), "00050");
    }
    // Each failed call left a level-1 record that says why.
    size_t closed = 0, reset = 0;
    for (const auto& line : test::LogRecords(dir_.LogPath(), "SocketWrite")) {
        auto f = test::SplitRecord(line);
        ASSERT_EQ(f.size(), 8u);
        if (f[3] != "0001") continue;  // the transport's traces
        EXPECT_EQ(f[4], "0016");
        // The sixth field carries the system error, which tells the two rounds apart: 10058 after
        // the close, 10054 after the reset.
        if (f[5] == "10058") ++closed;
        if (f[5] == "10054") ++reset;
    }
    EXPECT_EQ(closed, 4u);  // the second attempt of the version query, and three calls
    EXPECT_EQ(reset, 4u);
    // The name and the terminal are usable again once the ended connection has been released.
    ASSERT_EQ(Connect("T1"), "00");
    EXPECT_EQ(VersionOver("T1", 13), "VERSION OF T1");
    EXPECT_EQ(Disconnect("T1"), "00");
}

TEST_F(ConnectTest, FailedHangUpIsReportedAndTheConnectionReleasedAllTheSame) {
    fx_.AddTerminal(IsdnTerminal());
    sim::Adapter& a1 = fx_.AddAdapter("A1", "127.0.0.2");
    WriteIni(std::string(kIsdnTerminal) + AdapterSection("A1", "127.0.0.2"));
    struct Case {
        Fault fault;
        const char* code;
    };
    // A CL answer with a wrong marker gives the fixed code 64, while a status sent by the adapter
    // is passed on as it is.
    const Case cases[] = {{FaultOn(FaultKind::WrongMarker, "CL"), "64"},
                          {FaultOn(FaultKind::Status, "CL", "42"), "42"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The connect comes before the fault is set, so the hang-up is the only exchange that can
        // meet it.
        ASSERT_EQ(Connect("T1"), "00");
        a1.SetFault(c.fault);
        EXPECT_EQ(Disconnect("T1"), c.code);
        a1.ClearFault();
        EXPECT_EQ(Status("T1"), "00050");
        EXPECT_TRUE(Eventually([&] { return !a1.HandingThrough(); }));
    }
    auto records = CallRecords(dir_, "APDLC00B");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].code, "0064");
    EXPECT_EQ(records[1].code, "0042");
}

// The library's TCP sockets open in this process: every one whose own port is not the
// simulator's (its listeners and the sides it accepted have that one), connected or not.
int LibrarySockets(uint16_t simulator_port) {
    int count = 0;
    // Lists the process's open descriptors. The one the iteration itself uses is among them, but
    // it is no socket and drops out at the getsockname test.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        socklen_t length = sizeof local;
        int type = 0;
        socklen_t type_length = sizeof type;
        // Passes over whatever is not an IPv4 stream socket. A socket that was created but never
        // connected has port 0 and is still counted, so a descriptor left over from a failed
        // connect shows up.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET ||
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0 || type != SOCK_STREAM)
            continue;
        if (ntohs(local.sin_port) != simulator_port) ++count;
    }
    return count;
}

// Every way a connect or disconnect fails closes each socket it opened exactly once
// and leaves no entry; a connection handed to the table stays open until it ends.
TEST_F(ConnectTest, FailingConnectsAndDisconnectsLeaveNoSocketAndNoEntry) {
    SetTimeoutMsForTest(200);
    sim::Terminal& t1 = fx_.AddTerminal(IsdnTerminal());
    sim::Adapter& a1 = fx_.AddAdapter("A1", "127.0.0.2");
    fx_.AddTerminal(TerminalAt("D1", "127.0.0.1"));
    WriteIni(std::string(kIsdnTerminal) + AdapterSection("A1", "127.0.0.2") +
             "[D1]\r\nIP=127.0.0.1\r\n[D9]\r\nIP=127.0.0.9\r\n");
    EXPECT_EQ(Disconnect("T0"), "33");  // first call: the table is set up
    // The rounds are compared with this figure and not with zero, since the process may hold other
    // sockets of its own.
    const int before = LibrarySockets(fx_.Port());

    struct Case {
        const char* name;
        const char* terminal;
        // Sets up its own fault and makes the failing call. It does not clean up; the loop below
        // does that for all cases alike.
        std::function<std::string()> run;
        const char* code;
    };
    const Case cases[] = {
        {"no listener", "D9", [] { return Connect("D9"); }, "07"},
        {"table lock not acquired", "D1",
         [] {
             platform::InjectLockFailure("KANVEL2", platform::LockOp::Acquire, true);
             return Connect("D1");
         },
         "27"},
        {"table lock not given back", "D1",
         [] {
             platform::InjectLockFailure("KANVEL2", platform::LockOp::Release, true);
             return Connect("D1");
         },
         "28"},
        {"adapter line busy", "T1",
         [&] {
             a1.SetLineFree(false);
             return Connect("T1");
         },
         "66"},
        {"adapter identification fails", "T1",
         [&] {
             a1.SetFault(FaultOn(FaultKind::WrongMarker, "ID"));
             return Connect("T1");
         },
         "62"},
        {"terminal does not confirm", "T1",
         [&] {
             t1.SetFault(FaultOn(FaultKind::Status, "QSTISDNID", "01"));
             return Connect("T1");
         },
         "69"},
        {"hang-up fails", "T1",
         [&] {
             // If the connect already fails, this text cannot match the expected code, so the case
             // fails visibly instead of testing nothing.
             if (Connect("T1") != "00") return std::string("no connection");
             a1.SetFault(FaultOn(FaultKind::WrongMarker, "CL"));
             return Disconnect("T1");
         },
         "64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.run(), c.code);
        // Everything a case may have changed is put back before the checks, so Status is not met
        // by an injected lock failure and the next case starts afresh.
        platform::ClearLockFailures();
        a1.ClearFault();
        a1.SetLineFree(true);
        t1.ClearFault();
        // Not polled: the library has to have closed its sockets by the time the call returns.
        EXPECT_EQ(LibrarySockets(fx_.Port()), before);
        EXPECT_EQ(Status(c.terminal), "00050");
    }
    // A connection handed to the table is not closed by anything that guarded it.
    for (const char* name : {"D1", "T1"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Connect(name), "00");
        // One more socket on both routes: the dialled connection of T1 runs over the adapter's
        // socket and needs no second one.
        EXPECT_EQ(LibrarySockets(fx_.Port()), before + 1);
        EXPECT_EQ(VersionOver(name, 13), std::string("VERSION OF ") + name);
        EXPECT_EQ(Disconnect(name), "00");
        EXPECT_EQ(LibrarySockets(fx_.Port()), before);
    }
}

// ---- Limits and processes --------------------------------------------------------------

std::string AddressOf(int i) {
    return "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
}

TEST(ConnectLimit, FiveHundredTwelveConnectionsAndThe513thRefusedWith29) {
    test::TestDir dir("0");  // call records only: 1000 calls stay quick
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Client and server side of every connection plus a listener each live here.
    const rlim_t need = 2000;
    if (lim.rlim_cur < need) {
        // Raises only the soft limit, and no further than the hard one allows. If that is not
        // enough, the test is skipped below instead of failing on something the library cannot
        // influence.
        lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= need ? need : lim.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    if (lim.rlim_cur < need) GTEST_SKIP() << "descriptor limit too low: " << lim.rlim_cur;

    test::SimFixture fx;
    std::vector<sim::Terminal*> terminals;
    // Runs up to and including the table size: 513 terminals for 512 places.
    for (int i = 0; i <= kConnectionTableSize; ++i) {
        sim::TerminalConfig c = TerminalAt("X" + std::to_string(i), AddressOf(i));
        c.store_dir = dir.File("store");
        terminals.push_back(&fx.AddTerminal(c));
    }
    for (int i = 0; i < kConnectionTableSize; ++i)
        ASSERT_EQ(Connect(AddressOf(i)), "00") << AddressOf(i);
    const std::string last = AddressOf(kConnectionTableSize);
    // The table is full only when the new connection is to be registered, so the terminal does see
    // it accepted and then closed again.
    EXPECT_EQ(Connect(last), "29");
    EXPECT_TRUE(Eventually([&] {
        return terminals.back()->AcceptedConnections() == 1 &&
               terminals.back()->OpenConnections() == 0;
    }));
    EXPECT_EQ(Status(last), "00050");
    // The first and the last of the 512 still work.
    EXPECT_EQ(VersionOver(AddressOf(0), 13), "VERSION OF X0");
    // Two characters more than for X0, because the name X511 is longer.
    EXPECT_EQ(VersionOver(AddressOf(kConnectionTableSize - 1), 15), "VERSION OF X511");
    for (int i = 0; i < kConnectionTableSize; ++i) ASSERT_EQ(Disconnect(AddressOf(i)), "00");
    // The terminal refused before gets a place now, so the disconnects really did free the table.
    EXPECT_EQ(Connect(last), "00");
    EXPECT_EQ(Disconnect(last), "00");
    auto records = CallRecords(dir, "APALC00B");
    // 512 connects, the refused one and the last one make 514 records. The refused one has index
    // 512, right after those that filled the table.
    ASSERT_EQ(records.size(), static_cast<size_t>(kConnectionTableSize + 2));
    EXPECT_EQ(records[kConnectionTableSize].code, "0029");
    EXPECT_EQ(records[kConnectionTableSize].message, "Terminal=" + last + " Typ=AB");
}

TEST_F(ConnectTest, SeveralProcessesConnectDifferentTerminalsAtOnce) {
    constexpr int kProcesses = 4;
    constexpr int kQueries = 20;
    std::vector<sim::Terminal*> terminals;
    std::string ini;
    for (int i = 0; i < kProcesses; ++i) {
        std::string name = "P" + std::to_string(i);
        std::string address = "127.0.0." + std::to_string(11 + i);
        terminals.push_back(&fx_.AddTerminal(TerminalAt(name, address, "VERSION OF " + name)));
        ini += "[" + name + "]\r\nIP=" + address + "\r\n";
    }
    WriteIni(ini);

    int start_pipe[2];
    ASSERT_EQ(pipe(start_pipe), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcesses; ++i) {
        // Only the calling thread lives on in a child, so the simulator keeps running in the
        // parent alone and answers all the children from there.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A child inherits the writing end as well. If it kept it open, its own read below
            // would never see the end of the pipe.
            close(start_pipe[1]);
            char go;
            if (read(start_pipe[0], &go, 1) != 0) _exit(90);  // released when the parent closes
            std::string name = "P" + std::to_string(i);
            // Each step has its own exit code, 91 to 93, so the parent's failure message says
            // where a child stopped. _exit ends the child without running the destructors of the
            // fixture it inherited, which still belongs to the parent.
            if (Connect(name) != "00") _exit(91);
            for (int q = 0; q < kQueries; ++q)
                if (VersionOver(name, 13) != "VERSION OF " + name) _exit(92);
            if (Disconnect(name) != "00") _exit(93);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(start_pipe[0]);
    close(start_pipe[1]);  // all children start together

    // One deadline for all the children together, so a hanging child cannot stretch the test by 60
    // seconds for each process.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    for (pid_t pid : pids) {
        int status = 0;
        pid_t done = 0;
        // With WNOHANG the result is 0 while the child is still running, so 0 after the loop means
        // that time ran out.
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline)
            platform::SleepMs(10);
        if (done == 0) {
            kill(pid, SIGKILL);
            // The killed child still has to be collected, or it would remain as a zombie. Its
            // status says nothing useful, so the check below is skipped.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child " << pid << " did not finish";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child exit " << WEXITSTATUS(status);
    }
    for (int i = 0; i < kProcesses; ++i) {
        EXPECT_EQ(terminals[i]->AcceptedConnections(), 1);
        auto received = terminals[i]->ReceivedRecords();
        // Exactly the 20 queries of its own process: more or fewer would mean that a process had
        // reached another one's terminal.
        EXPECT_EQ(received.size(), static_cast<size_t>(kQueries));
        for (const auto& r : received) EXPECT_EQ(Text(r.bytes, 3, 9), "QSVERSION");
    }
    auto records = CallRecords(dir_, "APALC00B");
    ASSERT_EQ(records.size(), static_cast<size_t>(kProcesses));
    for (int i = 0; i < kProcesses; ++i) {
        int found = 0;
        // The processes write to one log in no fixed order, so each record is searched for instead
        // of being expected at an index. Exactly one match also rules out lost and doubled
        // records.
        for (const auto& r : records)
            if (r.message == "Terminal=P" + std::to_string(i) + " Typ=AB" && r.code == "0000")
                ++found;
        EXPECT_EQ(found, 1) << i;
    }
}

}  // namespace
}  // namespace kanvel
