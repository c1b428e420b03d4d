// The kanvel command on a set of terminals (a list, --all, --match), run as a child
// process against an in-process simulator: which terminals run, a failure that stops
// no other, the summary as text and JSON, the exit status, one host file per
// terminal for an upload, the same bytes for every terminal of a download, Ctrl-C,
// and the console on a terminal.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/command_runner.h"
#include "tests/support/json_reader.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

// The timeout, in ms, of the command's test build in the runs that wait one out; the
// messages show it as "1 s".
constexpr int kShortTimeoutMs = 200;

// Up to 1000 pauses of 10 ms until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// One JSON object per line, every line one.
std::vector<Json> JsonLines(const std::string& text) {
    std::vector<Json> out;
    for (const std::string& line : Lines(text)) {
        Json v;
        EXPECT_TRUE(JsonReader(line).Read(v)) << line;
        EXPECT_EQ(v.kind, Json::Object) << line;
        out.push_back(v);
    }
    return out;
}

std::vector<std::string> TerminalsOf(const std::vector<Json>& lines) {
    std::vector<std::string> names;
    for (const Json& line : lines) names.push_back(line["terminal"].text);
    return names;
}

// Terminals T1 and T2, X3 and the adapter A1, each on an address of its own, listed
// in terminal.ini.
struct SetWorld {
    explicit SetWorld(bool with_t2 = true) {
        t1 = &sim.AddTerminal("T1", "127.0.0.1");
        if (with_t2) t2 = &sim.AddTerminal("T2", "127.0.0.2");
        x3 = &sim.AddTerminal("X3", "127.0.0.3");
        a1 = &sim.AddAdapter("A1", "127.0.0.4");
        sim.WriteTerminalIni(dir.Path());
    }
    int Accepted() const {
        return t1->AcceptedConnections() + (t2 ? t2->AcceptedConnections() : 0) +
               x3->AcceptedConnections() + a1->AcceptedConnections();
    }
    TestDir dir{"0"};
    SimFixture sim;
    sim::Terminal* t1 = nullptr;
    sim::Terminal* t2 = nullptr;
    sim::Terminal* x3 = nullptr;
    sim::Adapter* a1 = nullptr;
};

TEST(Sets, AListAllAndAPatternNameTheirTerminals) {
    SetWorld w;
    struct SetCase {
        std::vector<std::string> set;
        std::vector<std::string> terminals;
    };
    const SetCase cases[] = {
        {{"X3,T1"}, {"X3", "T1"}},
        {{"--all"}, {"T1", "T2", "X3"}},  // the adapter A1 is left out
        {{"--match", "t?"}, {"T1", "T2"}},
        {{"--match", "[!t]*"}, {"X3"}},
        {{"--match", "*[2-3]"}, {"T2", "X3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set[0]);
        std::vector<std::string> args{"type"};
        args.insert(args.end(), c.set.begin(), c.set.end());
        args.push_back("--json");
        const CommandResult r = RunKanvel(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<Json> lines = JsonLines(r.out);
        EXPECT_EQ(TerminalsOf(lines), c.terminals);
        for (const Json& line : lines) {
            EXPECT_EQ(line["code"].number, 0);
            EXPECT_EQ(line["name"].text, "Ok");
            EXPECT_TRUE(line["started"].boolean);
            // The subcommand's own JSON object, for its terminal.
            EXPECT_EQ(line["result"]["terminal"].text, line["terminal"].text);
            EXPECT_EQ(line["result"]["type"].text, "4310-001");
        }
    }
    EXPECT_EQ(w.a1->AcceptedConnections(), 0);

    // In text: each terminal's output under its name, then one line per terminal and
    // the total; nothing on stderr in a pipe.
    const CommandResult r = RunKanvel({"start", "T1,X3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "T1: started the application program on T1");
    EXPECT_EQ(lines[1], "X3: started the application program on X3");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(T1  00 Ok +\d+\.\d s +0 bytes)")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(X3  00 Ok +\d+\.\d s +0 bytes)")))
        << lines[3];
    EXPECT_TRUE(
        std::regex_match(lines[4], std::regex(R"(2 terminals: 2 ended 00, 0 failed; \d+\.\d s)")))
        << lines[4];
    EXPECT_TRUE(w.t1->ProgramRunning());
    EXPECT_TRUE(w.x3->ProgramRunning());
    EXPECT_FALSE(w.t2->ProgramRunning());
}

// With --parallel 1 the terminals run one after the other: the failures of the first
// and the last stop neither the one between nor each other.
TEST(Sets, AFailingTerminalStopsNoOther) {
    SetWorld w;
    const std::string data(4000, 'd');
    WriteFile(w.dir.File("F.DAT"), data);
    sim::Fault stall;
    stall.kind = sim::FaultKind::Stall;
    stall.command = "F";
    w.t2->SetFault(stall);

    const CommandResult r =
        RunKanvel({"--timeout", "1", "--parallel", "1", "download", "T9,T1,T2", "F.DAT", "F"},
                  {.timeout_ms = kShortTimeoutMs});
    EXPECT_EQ(r.status, 120) << r.out << r.err;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "T1: downloaded F.DAT to T1 as F, 4,000 bytes");
    EXPECT_TRUE(
        std::regex_match(lines[1],
                         std::regex("T9  06 NoAddress +\\d+\\.\\d s +0 bytes  T9 is not in " +
                                    w.dir.File("terminal.ini"))))
        << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(T1  00 Ok +\d+\.\d s +4,000 bytes)")))
        << lines[2];
    EXPECT_TRUE(std::regex_match(
        // The first block went out, and its answer never came.
        lines[3], std::regex(R"(T2  16 ExchangeFailed +\d+\.\d s +1,792 bytes  no answer from )"
                             R"(T2 at )"
                             R"(127\.0\.0\.2 port \d+ within 1 s)")))
        << lines[3];
    EXPECT_TRUE(
        std::regex_match(lines[4], std::regex(R"(3 terminals: 1 ended 00, 2 failed; \d+\.\d s)")))
        << lines[4];
    EXPECT_EQ(ReadFile(w.t1->DataFilePath("F")), data);

    // As JSON, with the terminal's own status named as such.
    sim::Fault status;
    status.kind = sim::FaultKind::Status;
    status.status = "47";
    status.command = "QPGMSTART";
    w.t2->SetFault(status);
    const CommandResult j = RunKanvel({"--json", "--parallel", "1", "start", "T9,T1,T2"});
    EXPECT_EQ(j.status, 120) << j.err;
    const std::vector<Json> objects = JsonLines(j.out);
    ASSERT_EQ(objects.size(), 3u) << j.out;
    EXPECT_EQ(TerminalsOf(objects), (std::vector<std::string>{"T9", "T1", "T2"}));
    const int codes[] = {6, 0, 47};
    const char* names[] = {"NoAddress", "Ok", "TerminalStatus"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(objects[i]["code"].number, codes[i]);
        EXPECT_EQ(objects[i]["name"].text, names[i]);
        EXPECT_TRUE(objects[i]["started"].boolean);
        EXPECT_EQ(objects[i]["seconds"].kind, Json::Number);
        EXPECT_EQ(objects[i]["bytes"].number, 0);
    }
    EXPECT_EQ(objects[0]["explanation"].text, "T9 is not in " + w.dir.File("terminal.ini"));
    EXPECT_EQ(objects[1]["explanation"].text, "");
    EXPECT_EQ(objects[1]["output"].text, "started the application program on T1");
    EXPECT_EQ(objects[2]["explanation"].text,
              "status reported by the terminal T2 in answer to QPGMSTART");
}

TEST(Sets, UploadWritesOneHostFilePerTerminalAndRefusesOneName) {
    SetWorld w;
    WriteFile(w.t1->DataFilePath("BOOK"), "book of T1");
    WriteFile(w.t2->DataFilePath("BOOK"), "book of T2");

    // One name for all would have each terminal overwrite the others: refused before
    // any terminal is called.
    CommandResult r = RunKanvel({"upload", "T1,T2", "BOOK.DAT", "BOOK"});
    EXPECT_EQ(r.status, 105);
    EXPECT_NE(r.err.find("put {terminal} in its name"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(w.Accepted(), 0);
    EXPECT_FALSE(Exists(w.dir.File("BOOK.DAT")));

    r = RunKanvel({"--json", "upload", "T1,T2", "{terminal}/BOOK.{terminal}", "BOOK"});
    EXPECT_EQ(r.status, 120);  // no such directories
    std::filesystem::create_directory(w.dir.File("T1"));
    std::filesystem::create_directory(w.dir.File("T2"));
    r = RunKanvel({"--json", "upload", "T1,T2", "{terminal}/BOOK.{terminal}", "BOOK"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<Json> objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0]["host_file"].text, "T1/BOOK.T1");
    EXPECT_EQ(objects[1]["host_file"].text, "T2/BOOK.T2");
    EXPECT_EQ(objects[1]["bytes"].number, 10);
    EXPECT_EQ(ReadFile(w.dir.File("T1/BOOK.T1")), "book of T1");
    EXPECT_EQ(ReadFile(w.dir.File("T2/BOOK.T2")), "book of T2");

    // A single terminal takes the name as it stands, as it always did.
    r = RunKanvel({"upload", "T1", "BOOK.{terminal}", "BOOK"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(w.dir.File("BOOK.{terminal}")), "book of T1");
}

// T2 is in terminal.ini but refuses connections (not yet in the simulator) while T1
// takes the file; the file then changes, and T2, now there, still gets the bytes the
// file had when the command began, from a private copy that is gone at the end.
TEST(Sets, DownloadSendsEveryTerminalTheFileAsItWasAtTheStart) {
    SetWorld w(false);
    const std::string ini = ReadFile(w.dir.File("terminal.ini"));
    WriteFile(w.dir.File("terminal.ini"), ini + "[T2]\r\nIP=127.0.0.2\r\n");
    const std::string tmp = w.dir.File("tmp");
    std::filesystem::create_directory(tmp);
    const std::string first(5000, '1'), later(6000, '2');
    WriteFile(w.dir.File("F.DAT"), first);

    CommandChild child({"download", "T1,T2", "F.DAT", "F", "--replace"},
                       {.env = {"TMPDIR=" + tmp}});
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(w.t1->DataFilePath("F")) == first; }));

    // While it runs, the copy lies alone in a directory of its own, both private.
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) copies.push_back(entry);
    ASSERT_EQ(copies.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(copies[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((copies[0] / "F.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    WriteFile(w.dir.File("F.DAT"), later);
    sim::Terminal& t2 = w.sim.AddTerminal("T2", "127.0.0.2");
    const CommandResult& r = child.Wait();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(ReadFile(t2.DataFilePath("F")) == first);
    EXPECT_TRUE(ReadFile(w.t1->DataFilePath("F")) == first);
    EXPECT_NE(r.out.find("T2: downloaded F.DAT to T2 as F, 5,000 bytes"), std::string::npos)
        << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// A host file that cannot be read is found before any terminal is called.
TEST(Sets, DownloadOfAFileThatCannotBeReadCallsNoTerminal) {
    SetWorld w;
    WriteFile(w.dir.File("EMPTY.DAT"), "");
    struct FileCase {
        const char* file;
        const char* explanation;
    };
    const FileCase cases[] = {
        {"NONE.DAT", "host file NONE.DAT: No such file or directory"},
        {"EMPTY.DAT", "host file EMPTY.DAT is empty (0 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const CommandResult r = RunKanvel({"--json", "download", "--all", c.file, "F"});
        EXPECT_EQ(r.status, 120);
        const std::vector<Json> objects = JsonLines(r.out);
        ASSERT_EQ(objects.size(), 3u);
        for (const Json& object : objects) {
            EXPECT_EQ(object["code"].number, 10);
            EXPECT_EQ(object["name"].text, "HostFileEmpty");
            EXPECT_EQ(object["explanation"].text, c.explanation);
        }
    }
    EXPECT_EQ(w.Accepted(), 0);
}

// Ctrl-C while the first of three runs (its first answer held back, so that it ends
// with its timeout, of 300 ms for the signal to come well within): the others are
// never started, the first is reported.
TEST(Sets, CtrlCStartsNoFurtherTerminalAndReportsTheStartedOnes) {
    SetWorld w;
    sim::Fault stall;
    stall.kind = sim::FaultKind::Stall;
    stall.count = 1;
    w.t1->SetFault(stall);

    CommandChild child({"--json", "--timeout", "1", "--parallel", "1", "start", "T1,T2,X3"},
                       {.timeout_ms = 300});
    ASSERT_TRUE(WaitUntil([&] { return !w.t1->ReceivedRecords().empty(); }));
    ASSERT_EQ(child.Signal(SIGINT), 0);
    const CommandResult& r = child.Wait();
    EXPECT_EQ(r.status, 121) << r.out << r.err;
    EXPECT_NE(r.err.find("kanvel: interrupted: no further terminal starts"), std::string::npos)
        << r.err;
    const std::vector<Json> objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 3u) << r.out;
    EXPECT_EQ(TerminalsOf(objects), (std::vector<std::string>{"T1", "T2", "X3"}));
    EXPECT_TRUE(objects[0]["started"].boolean);
    EXPECT_EQ(objects[0]["code"].number, 16);
    EXPECT_EQ(objects[0]["name"].text, "ExchangeFailed");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_FALSE(objects[i]["started"].boolean);
        EXPECT_EQ(objects[i]["code"].kind, Json::Null);
        EXPECT_EQ(objects[i]["explanation"].text, "not started: interrupted");
    }
    EXPECT_EQ(w.t2->AcceptedConnections(), 0);
    EXPECT_EQ(w.x3->AcceptedConnections(), 0);
}

// On a terminal, stderr shows a line per terminal while they run, and takes the
// lines away before the summary; in a pipe nothing (the first test).
TEST(Sets, TheConsoleShowsALinePerTerminalOnATerminalOnly) {
    SetWorld w;
    const CommandResult r = RunKanvel({"status", "T1,T2"}, {.tty = true});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("of 2 done"), std::string::npos) << r.err;
    // Each in the state the console last saw it in.
    for (const char* line : {R"(  T1 +(waiting|connecting|connected|00 Ok) +0 bytes)",
                             R"(  T2 +(waiting|connecting|connected|00 Ok) +0 bytes)"})
        EXPECT_TRUE(std::regex_search(r.err, std::regex(line))) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - 3), "\x1b[J") << r.err;
    EXPECT_NE(r.out.find("2 terminals: 2 ended 00, 0 failed"), std::string::npos) << r.out;
}

TEST(Sets, UsageErrorsOfASetAreFoundBeforeAnyTerminalIsCalled) {
    SetWorld w;
    struct UsageCase {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const UsageCase cases[] = {
        {{"start", "T1", "--all"}, 105, "stands in the terminal's place"},
        {{"start", "--all", "--match", "T*"}, 105, "give either --all or --match"},
        {{"start", "T1,,T2"}, 105, "holds an empty name"},
        {{"start", "T1,T2345678901"}, 105, "has 11 characters"},
        {{"--json", "start", "T1"}, 105, "--json before the subcommand is for a set"},
        {{"--parallel", "0", "start", "T1,T2"}, 105, "--parallel 0 is not a whole number"},
        {{"--parallel", "513", "start", "T1,T2"}, 105, "from 1 to 512"},
        {{"dir", "T1,T2", "dir.out"}, 105, "put {terminal} in its name"},
        {{"start", "--match", "Z*"}, 122, "names no terminal that the pattern matches"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const CommandResult r = RunKanvel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(w.Accepted(), 0);

    // Without terminal.ini there is no set to take.
    std::filesystem::remove(w.dir.File("terminal.ini"));
    const CommandResult r = RunKanvel({"start", "--all"});
    EXPECT_EQ(r.status, 122);
    EXPECT_NE(r.err.find("--all takes the terminals of terminal.ini: there is no"),
              std::string::npos)
        << r.err;
}

// A name given twice, in any case, is one terminal with one connection.
TEST(Sets, ANameGivenTwiceRunsOnce) {
    SetWorld w;
    const CommandResult r = RunKanvel({"--json", "start", "T1,t1,X3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kanvel: t1 is named more than once; it runs once\n");
    EXPECT_EQ(TerminalsOf(JsonLines(r.out)), (std::vector<std::string>{"T1", "X3"}));
    EXPECT_EQ(w.t1->AcceptedConnections(), 1);
}

}  // namespace
}  // namespace kanvel::test
