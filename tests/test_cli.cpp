// The kanvel command, run as a child process against an in-process simulator: exit
// status, help, usage errors, the explanation of failures, printed values and their
// JSON form, the report, the progress bar and the trace of a session.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/codes.h"
#include "tests/support/command_runner.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/files_fixture.h"
#include "tests/support/json_reader.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

// The timeout, in ms, of the command's test build in the runs that wait one out; the
// messages show it as "1 s".
constexpr int kShortTimeoutMs = 200;

// A run that gives --timeout waits it out: it takes the test build's short timeout.
CommandRun ShortTimeoutWhenGiven(const std::vector<std::string>& args) {
    // Looks for the option as an argument of its own: {"--timeout", "1", "start", "T1"} matches,
    // while a form such as --timeout=1 would not. The tests here write it as two arguments.
    const bool given = std::find(args.begin(), args.end(), "--timeout") != args.end();
    return {.timeout_ms = given ? kShortTimeoutMs : 0};
}

// A loopback port that nothing listens on.
uint16_t ClosedPort() {
    // Port 0, left by the zeroed address, lets the system pick a free port, and getsockname tells
    // which one. The socket is bound but never listens and is closed before the return, so a
    // connect to the port is refused instead of being left without an answer.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(probe);
    // The address holds the port in network byte order; the callers print it and put it into
    // KANVEL_PORT as a plain number.
    return ntohs(addr.sin_port);
}

// Splits at LF and drops one CR before it, as ReadLines does for files. A final line end adds no
// empty line, while empty lines in between are kept: "a\r\n\nb" gives "a", "" and "b". The tests
// count lines with this, so the rule decides every expected size.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // Text after the last LF counts as a line too; pos then passes the end and the loop stops.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
        pos = end + 1;
    }
    return out;
}

// A failed parse is reported without ending the test, and the value read so far is returned. Later
// checks on it may then fail as well, so the message to look at is the first one, which quotes the
// whole text.
Json ParseJson(const std::string& text) {
    Json out;
    JsonReader reader(text);
    EXPECT_TRUE(reader.Read(out)) << "not one JSON value: " << text;
    return out;
}

// Checks that each help text names the given words, not how it is laid out, so the wording may
// change as long as the options and subcommands are still mentioned.
TEST(Cli, HelpOnEveryLevel) {
    TestDir dir;
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const HelpCase cases[] = {
        {{"--help"},
         {"download", "upload", "clock", "lib-version", "exports", "log", "status", "trace",
          "--trace", "--hex", "--timeout", "--version"}},
        {{"download", "--help"}, {"--replace", "terminal-file"}},
        {{"upload", "--help"}, {"--delete"}},
        {{"dir", "--help"}, {"--json", "output"}},
        {{"clock", "--help"}, {"set", "get", "sync"}},
        {{"clock", "set", "--help"}, {"--format", "*SYSVAL"}},
        {{"log", "--help"},
         {"--terminal", "--from", "--to", "--function", "--ok", "--errors", "--output"}},
    };
    for (const auto& c : cases) {
        // The first two arguments name the case in a failure message; a case with one argument,
        // such as --help, shows that alone.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        CommandResult r = RunKanvel(c.args);
        EXPECT_EQ(r.status, 0);
        for (const auto& word : c.mentions) EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST(Cli, VersionNamesCommandAndLibrary) {
    TestDir dir;
    CommandResult r = RunKanvel({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "kanvel 2.02 (library KANVEL - (V2.02, May 22 2001))\n");
}

// Every usage error exits with 100 or more, says what is wrong, and is found before
// anything reaches the terminal.
TEST(Cli, UsageErrorsNameWhatIsWrongBeforeAnythingIsSent) {
    // A simulated terminal stands ready although no case of the table should reach it: that it
    // received nothing can be checked only when there is one that would have received it.
    SimWorld w("0");
    // The status is compared exactly, while says is a piece of the message that must occur
    // somewhere in stderr. The next test compares whole messages.
    struct UsageCase {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // The bad values each break one rule. 250000220501 has the hour 25, 120000300201 is the 30th
    // of February 2001, and 0725432205 has ten digits where twelve are needed. The exit status
    // tells the kinds apart: 105 for a value, 106 for something required that is absent, 108 for
    // options that exclude each other, 109 for a name or argument that is not known.
    const UsageCase cases[] = {
        {{}, 106, "kanvel: a subcommand is required"},
        {{"frobnicate"}, 109, "kanvel: unknown subcommand frobnicate"},
        {{"--bogus"}, 109, "kanvel: unknown option --bogus"},
        {{"download", "T1", "A.DAT", "A", "--bogus"}, 109, "kanvel: unknown option --bogus"},
        {{"download", "T1", "A.DAT", "A", "extra"}, 109, "kanvel: unexpected argument extra"},
        {{"download", "T1"}, 106, "host-file is required"},
        {{"clock"}, 106, "subcommand is required"},
        {{"log", "--ok", "--errors"}, 108, "excludes"},
        {{"version", "T1", "--length", "5000"}, 105, "--length"},
        {{"start", "TERMINAL-01"},
         105,
         "the terminal name TERMINAL-01 has 11 characters; a name has at most 10"},
        {{"start", "192.168.100.2001"}, 105, "the terminal name 192.168.100.2001 has 16 characters"},
        {{"start", "T 1"}, 105, "holds a blank"},
        {{"clock", "set", "T1", "250000220501"}, 105, "the time 250000220501 names no time of day"},
        {{"clock", "set", "T1", "120000300201"}, 105, "the time 120000300201 names no date"},
        {{"clock", "set", "T1", "0725432205"}, 105, "is not HHMMSSDDMMYY"},
        {{"clock", "sync", "T1", "-5"}, 105, "MaxDiff -5 is negative"},
        {{"clock", "sync", "T1", "ten"}, 105, "MaxDiff ten is not a whole number"},
        {{"log", "--from", "20011322"}, 105, "the timestamp 20011322 has no valid month (13)"},
        {{"log", "--to", "2001-05-22"}, 105, "digits only"},
        {{"log", "--to", "20010230"}, 105, "names no date"},
        {{"--timeout", "0", "start", "T1"}, 105, "the timeout 0 is not a whole number of seconds"},
        {{"--timeout", "x", "start", "T1"}, 105, "the timeout x"},
        // The library would take 0.5 for 0 and wait its default of 25 s.
        {{"--timeout", "0.5", "start", "T1"}, 105, "the timeout 0.5 is not a whole number"},
        // Paths the library reads only up to a blank and within 259 characters.
        {{"program", "T1", "prog v2"}, 105, "the path \"prog v2\" holds a blank"},
        {{"dir", "T1", "od/my listing.bin"}, 105, "the path \"od/my listing.bin\" holds a blank"},
        {{"system-download", "T1", std::string(272, 's')},
         105,
         " has 272 characters; the library reads at most 259"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // The arguments joined with blanks name the case in a failure message, since several cases
        // share the same subcommand.
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        CommandResult r = RunKanvel(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // rfind with position 0 finds the text only at the very start, so this checks that stderr
        // begins with the command's own prefix.
        EXPECT_EQ(r.err.rfind("kanvel: ", 0), 0u) << r.err;
    }
    // Checked once after all cases: the terminal received no record, and the log holds no
    // APALC00B, the call that stands first in each session the trace tests below list. The usage
    // errors were thus found before the command turned to the library for a connection.
    EXPECT_TRUE(w.t1->ReceivedRecords().empty());
    EXPECT_TRUE(LogRecords(w.dir.LogPath(), "APALC00B").empty());

    // The longest names that are right still go out: 10 characters, 15 for an address.
    EXPECT_EQ(RunKanvel({"--timeout", "1", "start", "TERMINAL-0"}).status, 6);
    // 23:59:59 on the 29th of February 2004: the last second of a day that exists in leap years
    // only. It must pass, so the date check has to know the year and not just the longest length
    // of a month.
    EXPECT_EQ(RunKanvel({"clock", "set", "T1", "235959290204"}).status, 0);
    // Exactly 259 characters, the longest path the message above allows. The status 11 is
    // HostFileOpenFailed: the path got through the argument checks and failed where the file was
    // to be opened. One character more would have to end in 105.
    CommandResult longest = RunKanvel({"program", "T1", std::string(259, 'p')});
    EXPECT_EQ(longest.status, 11) << longest.err;
}

// A usage error names what was typed, as it was typed, with the nearest known name
// when one is close; surplus arguments come in their order, a number that is none
// is called so, and a terminal file name longer than its field is refused rather
// than cut.
TEST(Cli, UsageErrorsNameWhatWasTyped) {
    // Compares the whole of stderr, unlike the test before, because here the wording itself is
    // under test: the name as typed, the suggestion and the pointer to the right help.
    SimWorld w("0");
    // Seven bytes; the download at the end of the test reports this size.
    WriteFile(w.dir.File("ARTIKEL.DAT"), "artikel");
    struct TypedCase {
        std::vector<std::string> args;
        int status;
        std::string line;  // the whole of stderr
    };
    // A suggestion appears when a known name is close, as for dwnload and download; otherwise the
    // message points to the help of the level where the error happened. The option --lenght shows
    // both: version has --length and suggests it, while download has nothing near it and names its
    // own help. An unknown name below clock ends with 106, not with the 109 of an unknown name at
    // the top level.
    const TypedCase cases[] = {
        {{"Download", "T1", "a", "b"},
         109,
         "kanvel: unknown subcommand Download (did you mean download?)"},
        {{"dwnload", "T1", "a", "b"},
         109,
         "kanvel: unknown subcommand dwnload (did you mean download?)"},
        {{"frobnicate", "T1"},
         109,
         "kanvel: unknown subcommand frobnicate (kanvel --help lists the subcommands)"},
        {{"clock", "sett", "T1"}, 106, "kanvel: unknown subcommand sett (did you mean set?)"},
        {{"download", "T1", "a", "b", "c", "d"},
         109,
         "kanvel: unexpected arguments c d (kanvel download --help lists its arguments)"},
        {{"clock", "set", "T1", "120000220501", "x"},
         109,
         "kanvel: unexpected argument x (kanvel clock set --help lists its arguments)"},
        {{"--timout", "3", "start", "T1"},
         109,
         "kanvel: unknown option --timout (did you mean --timeout?)"},
        {{"version", "T1", "--lenght", "3"},
         109,
         "kanvel: unknown option --lenght (did you mean --length?)"},
        {{"download", "T1", "a", "b", "--lenght=3"},
         109,
         "kanvel: unknown option --lenght (kanvel download --help lists its options)"},
        {{"version", "T1", "--length", "abc"},
         105,
         "kanvel: --length: the length abc is not a number (0 to 1792)"},
        {{"version", "T1", "--length", "1793"},
         105,
         "kanvel: --length: the length 1793 is not from 0 to 1792"},
        {{"download", "T1", "ARTIKEL.DAT", "TOOLONGNAME1"},
         105,
         "kanvel: terminal-file: the terminal file name TOOLONGNAME1 has 12 characters; a "
         "terminal file name has at most 8"},
        {{"upload", "T1", "back.dat", "A B"},
         105,
         "kanvel: terminal-file: the terminal file name \"A B\" holds a blank, where the name "
         "would end"},
        {{"query-file", "T1", "NINECHARS"},
         105,
         "kanvel: file: the terminal file name NINECHARS has 9 characters; a terminal file name "
         "has at most 8"},
        {{"delete", "T1", ""}, 105, "kanvel: file: the terminal file name is empty"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        CommandResult r = RunKanvel(c.args);
        EXPECT_EQ(r.status, c.status);
        // Equality with one line also proves that nothing else was printed, such as a second
        // message about the same error.
        EXPECT_EQ(r.err, c.line + "\n");
    }
    EXPECT_TRUE(w.t1->ReceivedRecords().empty());

    // The longest right values still go out: 8 characters, 1792 bytes.
    CommandResult eight = RunKanvel({"download", "T1", "ARTIKEL.DAT", "ARTIKEL8"});
    EXPECT_EQ(eight.status, 0) << eight.err;
    EXPECT_EQ(eight.out, "downloaded ARTIKEL.DAT to T1 as ARTIKEL8, 7 bytes\n");
    // 1792 is the upper end of the range that the error for 1793 names, so the limit itself must
    // be accepted.
    EXPECT_EQ(RunKanvel({"version", "T1", "--length", "1792"}).status, 0);
}

// Compares the printed export table with kExports, and a few lines with fixed text as well. Both
// sides of the loop come from the same table, so a wrong entry in the table would pass there; the
// fixed lines catch a shift or a renamed entry at the places they name.
TEST(Cli, LibraryVersionAndExports) {
    TestDir dir;
    CommandResult v = RunKanvel({"lib-version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, " KANVEL - (V2.02, May 22 2001)\n");

    CommandResult e = RunKanvel({"exports"});
    EXPECT_EQ(e.status, 0);
    auto lines = Lines(e.out);
    // Ends the test when the counts differ, because the loop below uses the line index for
    // kExports too.
    ASSERT_EQ(lines.size(), std::size(kExports)) << e.out;
    for (size_t i = 0; i < lines.size(); ++i) {
        char want[64];
        // The ordinal is right-aligned to two places and followed by two blanks: " 1
        // KanvelVersion", "13  APALC00B".
        std::snprintf(want, sizeof want, "%2d  %s", kExports[i].ordinal,
                      std::string(kExports[i].name).c_str());
        EXPECT_EQ(lines[i], want);
    }
    // These lines stand at the index one below their ordinal, lines[12] being number 13, so they
    // also fix that the table starts at 1 and has no gap up to them.
    EXPECT_EQ(lines[0], " 1  KanvelVersion");
    EXPECT_EQ(lines[12], "13  APALC00B");
    EXPECT_EQ(lines[25], "26  KanvelTerminalVersion");
    EXPECT_EQ(lines[48], "49  KanvelDisplayLog");
    EXPECT_EQ(lines[49], "50  KanvelQueryLastError");
}

// The terminal cannot give back a data file holding 0xA6 whole: the download says so
// on stderr, and still sends the whole file.
TEST(Cli, DownloadWarnsOfTheEndOfDataByteAndStillSendsTheFile) {
    SimWorld w("0");
    // Offset 4321 lies in the third block of 1792 bytes (3584 to 5375), so the warning depends on
    // the whole file being looked through and not just its beginning.
    std::string with_mark(5000, 'a');
    with_mark[4321] = static_cast<char>(0xA6);
    WriteFile(w.dir.File("MARK.DAT"), with_mark);
    // The same size without the byte: this download must leave stderr empty, which shows that the
    // warning comes from the content and not from the length.
    WriteFile(w.dir.File("PLAIN.DAT"), std::string(5000, 'a'));
    CommandResult r = RunKanvel({"download", "T1", "MARK.DAT", "MARK"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "kanvel: warning: MARK.DAT holds the byte 0xA6, which an upload takes as the end of "
              "the data: the file cannot come back from the terminal whole\n");
    // Reads the file from the simulator's store and compares all 5000 bytes, those behind the mark
    // included.
    EXPECT_EQ(ReadFile(w.t1->DataFilePath("MARK")), with_mark);
    r = RunKanvel({"download", "T1", "PLAIN.DAT", "PLAIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// The cases share one terminal and run in the order of the table: the download creates ARTIKEL,
// query-file and dir then find it, and the upload with --delete removes it last. A case that is
// moved or inserted can change what the following ones print.
TEST(Cli, SuccessSaysWhatWasDone) {
    SimWorld w("0");
    // 4000 bytes take 16 units of 256 on the terminal, so query-file and dir report 4,096, while
    // the download and the upload report the 4,000 bytes really sent. The free space follows from
    // it: 2,559,744 - 4,096 = 2,555,648.
    WriteFile(w.dir.File("ARTIKEL.DAT"), std::string(4000, 'a'));
    struct SuccessCase {
        std::vector<std::string> args;
        const char* out;
    };
    const SuccessCase cases[] = {
        {{"download", "T1", "ARTIKEL.DAT", "ARTIKEL", "--replace"},
         "downloaded ARTIKEL.DAT to T1 as ARTIKEL, 4,000 bytes\n"},
        {{"query-file", "T1", "ARTIKEL"}, "exists: yes\nsize: 4096 bytes\n"},
        {{"query-file", "T1", "NOSUCH"}, "exists: no\n"},
        {{"dir", "T1"},
         "ARTIKEL         4,096 bytes\n1 file, 4,096 bytes; capacity 2,559,744 bytes, 2,555,648 bytes free\n"},
        {{"dir", "T1", "dir.out"},
         "ARTIKEL         4,096 bytes\n1 file, 4,096 bytes; capacity 2,559,744 bytes, 2,555,648 bytes free\n"
         "saved the directory of T1 in dir.out\n"},
        {{"type", "T1"}, "type: 4310-001\n"},
        {{"status", "T1"}, "status: 0xb5 0xd8\n"},
        {{"clock", "set", "T1", "072543220501"},
         "set the clock of T1 to 2001-05-22 07:25:43, format 1\n"},
        {{"start", "T1"}, "started the application program on T1\n"},
        {{"cancel", "T1"}, "cancelled the application program on T1\n"},
        {{"upload", "T1", "back.dat", "ARTIKEL", "--delete"},
         "uploaded ARTIKEL from T1 to back.dat, 4,000 bytes; deleted on the terminal\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CommandResult r = RunKanvel(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // The runs have no terminal behind stderr, so this must stay empty even for the download
        // and the upload, which would show a progress bar on one.
        EXPECT_EQ(r.err, "");  // no progress bar without a terminal
    }
    // The twelve digits as typed, 072543220501 for 07:25:43 on 22.05.01, with the format 1 behind
    // them.
    EXPECT_EQ(w.t1->LastClockSet(), "0725432205011");
    // The upload gives back 4000 bytes and not the 4096 of the directory: the rounding concerns
    // the space that is reported, not the content.
    EXPECT_EQ(ReadFile(w.dir.File("back.dat")), std::string(4000, 'a'));
    EXPECT_FALSE(Exists(w.t1->StoreDir() + "/ARTIKEL"));
    // The saved directory is a single block of 1792 bytes, the raw form and not the text printed
    // on stdout.
    EXPECT_EQ(ReadFile(w.dir.File("dir.out")).size(), 1792u);
}

TEST(Cli, JsonOutputsParseBack) {
    SimWorld w("0");
    // The files are put straight into the simulator's store, so no download is needed. Their sizes
    // round up to units of 256: 300 bytes become 512 and a single byte becomes 256, together the
    // 768 expected as used below.
    WriteFile(w.t1->DataFilePath("ARTIKEL"), std::string(300, 'a'));
    WriteFile(w.t1->DataFilePath("B\"Q"), "b");

    Json status = ParseJson(RunKanvel({"status", "T1", "--json"}).out);
    EXPECT_EQ(status["terminal"].text, "T1");
    EXPECT_EQ(status["status"].text, "B5D8");
    // An assertion, because the next two lines index the array. The bytes of the status word are
    // JSON numbers and so appear in decimal: 0xB5 is 181.
    ASSERT_EQ(status["bytes"].items.size(), 2u);
    EXPECT_EQ(status["bytes"].items[0].number, 0xB5);
    EXPECT_EQ(status["bytes"].items[1].number, 0xD8);

    EXPECT_EQ(ParseJson(RunKanvel({"type", "T1", "--json"}).out)["type"].text, "4310-001");
    EXPECT_EQ(ParseJson(RunKanvel({"version", "T1", "--json"}).out)["version"].text,
              "MIVRA 4310 V3.10");

    Json clock = ParseJson(RunKanvel({"clock", "get", "T1", "--json"}).out);
    // The clock runs on, so only the shape of the time is checked: a date in this century and a
    // time of day, separated by one blank.
    EXPECT_TRUE(
        std::regex_match(clock["time"].text, std::regex(R"(20\d\d-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << clock["time"].text;
    EXPECT_EQ(clock["format"].text, "1");
    EXPECT_EQ(clock["radio"].text, "W");
    EXPECT_EQ(clock["synchronised"].kind, Json::Bool);
    EXPECT_TRUE(clock["synchronised"].boolean);

    Json found = ParseJson(RunKanvel({"query-file", "T1", "ARTIKEL", "--json"}).out);
    EXPECT_TRUE(found["exists"].boolean);
    EXPECT_EQ(found["size"].number, 512);
    Json missing = ParseJson(RunKanvel({"query-file", "T1", "NOSUCH", "--json"}).out);
    // The kind is checked beside the value, because JsonReader gives false for an absent field as
    // well: without this line an output that lacks "exists" would pass the next check.
    EXPECT_EQ(missing["exists"].kind, Json::Bool);
    EXPECT_FALSE(missing["exists"].boolean);

    // A quote in a file name stays inside its string.
    Json dir = ParseJson(RunKanvel({"dir", "T1", "--json"}).out);
    // The capacity is 9999 units of 256 bytes, 2,559,744 in all, and free must be exactly that
    // less the 768 in use.
    EXPECT_EQ(dir["capacity"].number, 9999 * 256);
    EXPECT_EQ(dir["used"].number, 768);
    EXPECT_EQ(dir["free"].number, 9999 * 256 - 768);
    ASSERT_EQ(dir["files"].items.size(), 2u);
    EXPECT_EQ(dir["files"].items[0]["name"].text, "ARTIKEL");
    EXPECT_EQ(dir["files"].items[0]["size"].number, 512);
    // The quote reaches the output escaped and comes back as one character, so the name did not
    // end its JSON string early.
    EXPECT_EQ(dir["files"].items[1]["name"].text, "B\"Q");
    EXPECT_EQ(dir["files"].items[1]["size"].number, 256);
}

// Every failure names what failed and why; the exit status stays the return code.
TEST(Cli, FailuresNameWhatFailedAndWhy) {
    sim::TerminalConfig small;
    // Ten units of 256 bytes make the 2,560 bytes that the case with the 5,000 byte file reports
    // as free.
    small.capacity_units = 10;
    SimWorld w("0", small);
    const std::string ini = w.dir.File("terminal.ini");
    WriteFile(w.dir.File("empty.dat"), "");
    WriteFile(w.dir.File("big.dat"), std::string(5000, 'b'));
    std::filesystem::create_directory(w.dir.File("sub"));
    // Put together at run time, since the simulator listens on whatever port was free.
    const std::string at = " at 127.0.0.1 port " + std::to_string(w.sim.Port());

    // One run, the fault the terminal shows meanwhile, and what must come out. With
    // FaultKind::None the failure lies in the arguments or the host files, and the two strings
    // after it are unused.
    struct FailureCase {
        std::vector<std::string> args;
        sim::FaultKind fault;
        const char* status;  // for a status fault
        const char* on;      // the requests the fault applies to ("" for all)
        int exit;
        std::string line;
    };
    // The same command, start T1, ends in three ways. A status 47 from the terminal has no name of
    // its own and is reported as the terminal's answer; a status 16 coincides with the library's
    // own code and is shown as ExchangeFailed; a stalled answer also gives 16, but the message
    // then names the timeout. That message says 1 s, as --timeout gave it, although the test build
    // waits 200 ms.
    const FailureCase cases[] = {
        {{"download", "T1", "missing.dat", "X"},
         sim::FaultKind::None,
         "",
         "",
         10,
         "kanvel: 10 HostFileEmpty: host file missing.dat: No such file or directory"},
        {{"download", "T1", "sub", "X"},
         sim::FaultKind::None,
         "",
         "",
         10,
         "kanvel: 10 HostFileEmpty: host file sub is a directory"},
        {{"download", "T1", "empty.dat", "X"},
         sim::FaultKind::None,
         "",
         "",
         10,
         "kanvel: 10 HostFileEmpty: host file empty.dat is empty (0 bytes)"},
        {{"program", "T1", "missing.prg"},
         sim::FaultKind::None,
         "",
         "",
         11,
         "kanvel: 11 HostFileOpenFailed: host file missing.prg: No such file or directory"},
        {{"download", "T1", "big.dat", "BIG"},
         sim::FaultKind::None,
         "",
         "",
         13,
         "kanvel: 13 NoSpaceOnTerminal: big.dat (5,000 bytes) does not fit: T1 has 2,560 bytes free"},
        {{"upload", "T1", "nodir/back.dat", "X"},
         sim::FaultKind::None,
         "",
         "",
         14,
         "kanvel: 14 CloseOrCreateFailed: host file nodir/back.dat: the directory nodir: No such file or directory"},
        {{"dir", "T1", "sub"},
         sim::FaultKind::None,
         "",
         "",
         17,
         "kanvel: 17 NodelayOrOutputCreateFailed: host file sub is a directory"},
        {{"start", "T9"},
         sim::FaultKind::None,
         "",
         "",
         6,
         "kanvel: 06 NoAddress: T9 is not in " + ini},
        {{"start", "T1"},
         sim::FaultKind::Status,
         "47",
         "QPGMSTART",
         47,
         "kanvel: 47: status reported by the terminal T1 in answer to QPGMSTART"},
        {{"start", "T1"},
         sim::FaultKind::Status,
         "16",
         "QPGMSTART",
         16,
         "kanvel: 16 ExchangeFailed: the exchange with the terminal failed"},
        {{"--timeout", "1", "start", "T1"},
         sim::FaultKind::Stall,
         "",
         "QPGMSTART",
         16,
         "kanvel: 16 ExchangeFailed: no answer from T1" + at + " within 1 s"},
        {{"dir", "T1"},
         sim::FaultKind::WrongMarker,
         "",
         "",
         16,
         "kanvel: 16 ExchangeFailed: the answer of T1" + at + " had a wrong end marker"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // The fault set for the case before would otherwise still apply, for example to a dir that
        // is to fail for a reason of its own.
        w.t1->ClearFault();
        if (c.fault != sim::FaultKind::None) {
            sim::Fault fault;
            fault.kind = c.fault;
            fault.status = c.status;
            fault.command = c.on;
            w.t1->SetFault(fault);
        }
        CommandResult r = RunKanvel(c.args, ShortTimeoutWhenGiven(c.args));
        EXPECT_EQ(r.status, c.exit);
        EXPECT_EQ(r.err, c.line + "\n");
    }
    w.t1->ClearFault();
}

// A refused connection is tried until the timeout, and the message says "refused".
TEST(Cli, RefusedConnectionIsTriedUntilTheTimeoutAndSaysSo) {
    SimWorld w("0");
    // Copied into a string, because the pointer from getenv need not stay valid once the variable
    // is set anew. It names the simulator's port and is put back after the run.
    std::string old_port = std::getenv("KANVEL_PORT");
    const uint16_t closed = ClosedPort();
    SetEnv("KANVEL_PORT", std::to_string(closed));
    auto started = std::chrono::steady_clock::now();
    CommandResult r = RunKanvel({"--timeout", "1", "start", "T1"}, {.timeout_ms = kShortTimeoutMs});
    auto took = std::chrono::steady_clock::now() - started;
    SetEnv("KANVEL_PORT", old_port);
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "kanvel: 07 ConnectTimeout: no connection to T1 at 127.0.0.1 port " +
                         std::to_string(closed) + " within 1 s (last error: Connection refused)\n");
    // A lower bound only: the command must not give up at the first refusal. How much longer the
    // run takes depends on the machine, so nothing is asked of that.
    EXPECT_GE(took, std::chrono::milliseconds(kShortTimeoutMs));
}

// While a connect is refused and tried again, the command says once, on a terminal,
// what it waits for and until when; in a pipe it says nothing of it.
TEST(Cli, RefusedConnectSaysOnATerminalWhatItWaitsFor) {
    SimWorld w("0");
    const uint16_t closed = ClosedPort();
    // Set before the threads start. All three runs take it from the environment, and changing the
    // environment while other threads read it is not allowed.
    SetEnv("KANVEL_PORT", std::to_string(closed));
    // The beginning of a regular expression, hence the escaped dots and parentheses. It stops
    // right before the number of seconds, so that "7 s\\)" or "1 s\\)" can be added for the two
    // runs, and the time until which is tried is matched by its shape alone.
    const std::string waits = "kanvel: T1 at 127\\.0\\.0\\.1 port " + std::to_string(closed) +
                              " does not accept the connection \\(Connection refused\\); trying "
                              "again until \\d\\d:\\d\\d:\\d\\d \\(timeout ";
    // All three side by side: the command itself says at once the timeout --timeout
    // gave (and is ended then); the test build waits out its short one, on a terminal
    // and in a pipe.
    CommandResult given;
    std::thread given_run([&] {
        // Ended after its first line, so the seven seconds are not waited out. Its exit status
        // says nothing and is not checked below.
        given = RunKanvel({"--timeout", "7", "start", "T1"}, {.tty = true, .first_line = true});
    });
    CommandResult on_terminal;
    std::thread tty_run([&] {
        on_terminal = RunKanvel({"--timeout", "1", "start", "T1"},
                                {.tty = true, .timeout_ms = kShortTimeoutMs});
    });
    CommandResult in_pipe =
        RunKanvel({"--timeout", "1", "start", "T1"}, {.timeout_ms = kShortTimeoutMs});
    // Both threads are joined before the first check. Their results are written by the threads and
    // may be read only afterwards, and an ASSERT that returned with a thread still joinable would
    // end the whole test program.
    tty_run.join();
    given_run.join();
    auto given_lines = Lines(given.err);
    ASSERT_FALSE(given_lines.empty());
    EXPECT_TRUE(std::regex_match(given_lines[0], std::regex(waits + "7 s\\)"))) << given_lines[0];
    const std::string failure =
        "kanvel: 07 ConnectTimeout: no connection to T1 at 127.0.0.1 port " +
        std::to_string(closed) + " within 1 s (last error: Connection refused)";
    EXPECT_EQ(on_terminal.status, 7);
    auto lines = Lines(on_terminal.err);
    // Exactly two lines, the notice and the failure: the connect is tried again several times in
    // between, but the notice must not be repeated.
    ASSERT_EQ(lines.size(), 2u) << on_terminal.err;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(waits + "1 s\\)"))) << lines[0];
    EXPECT_EQ(lines[1], failure);
    EXPECT_EQ(in_pipe.status, 7);
    // The pipe gets the failure alone, so a script that reads stderr finds no passing notice in
    // it.
    EXPECT_EQ(in_pipe.err, failure + "\n");
}

// An upload whose closing request the terminal does not confirm still succeeds (the
// host file is whole), but the command does not claim the deletion: it warns on
// stderr that the file may still be on the terminal, and the log says why.
TEST(Cli, UploadWarnsWhenTheClosingRequestIsNotConfirmed) {
    SimWorld w("0");
    // 4000 bytes come in three blocks, 1792 + 1792 + 416, which is why the fault below skips three
    // requests.
    const std::string data(4000, 'a');
    const std::vector<std::string> upload = {"upload", "T1", "back.dat", "ARTIKEL"};
    // Both texts tell the same reason, once in the command's English warning and once in the
    // library's German log record. The cases cover a refusal by status, a closed connection and a
    // stalled answer, and for the refusal also an upload without --delete, whose warning must not
    // speak of deletion.
    struct Case {
        std::vector<std::string> options;
        sim::FaultKind fault;
        const char* status;
        const char* reason;  // in the warning
        const char* record;  // in the level-1 record
    };
    const Case cases[] = {
        {{"--delete"}, sim::FaultKind::Status, "51", "status 51", "Status 51"},
        {{}, sim::FaultKind::Status, "51", "status 51", "Status 51"},
        {{"--delete"},
         sim::FaultKind::NoAnswerClose,
         "",
         "the connection closed",
         "Verbindung vom Terminal geschlossen"},
        {{"--delete", "--timeout", "1"},
         sim::FaultKind::Stall,
         "",
         "no answer within 1 s",
         "keine Antwort innerhalb von 1 s"},
    };
    // The log is kept over all cases, so each adds one record, and seen is the index of the
    // newest.
    size_t seen = 0;
    for (const auto& c : cases) {
        const bool del = !c.options.empty() && c.options[0] == "--delete";
        SCOPED_TRACE(std::string(c.reason) + (del ? ", --delete" : ""));
        // Both files are written anew each time: the terminal needs its file whatever the case
        // before did to it, and the old text in back.dat shows that the upload really replaced it.
        WriteFile(w.t1->DataFilePath("ARTIKEL"), data);
        WriteFile(w.dir.File("back.dat"), "previous contents");
        sim::Fault fault;
        fault.kind = c.fault;
        fault.status = c.status;
        fault.command = "ARTIKEL";
        fault.skip = 3;  // three blocks are answered, the closing request is not
        // Applies to one request only, so that nothing after the closing request of this upload is
        // touched.
        fault.count = 1;
        w.t1->SetFault(fault);
        std::vector<std::string> args = upload;
        args.insert(args.end(), c.options.begin(), c.options.end());
        CommandResult r = RunKanvel(args, ShortTimeoutWhenGiven(args));
        EXPECT_EQ(r.status, 0) << r.err;
        // The same line with and without --delete: "; deleted on the terminal", which a confirmed
        // deletion adds, must be absent.
        EXPECT_EQ(r.out, "uploaded ARTIKEL from T1 to back.dat, 4,000 bytes\n");
        EXPECT_EQ(r.err, std::string("kanvel: warning: T1 did not confirm the closing request (") +
                             c.reason + ")" +
                             (del ? ": ARTIKEL may still be on the terminal" : "") + "\n");
        EXPECT_EQ(ReadFile(w.dir.File("back.dat")), data);
        auto records = LogRecords(w.dir.LogPath(), "ReceiveTerminalFile");
        ASSERT_EQ(records.size(), seen + 1);
        // The message is the seventh field of a record, after the time, source, function, level
        // and two codes. The assertion on the count above makes the index valid.
        EXPECT_EQ(SplitRecord(records[seen])[6],
                  std::string(
                      "Abschlussanfrage fuer Datei ARTIKEL vom Terminal nicht bestaetigt (") +
                      c.record + ")" +
                      (del ? ": die Datei kann auf dem Terminal noch vorhanden sein" : ""));
        ++seen;
    }
}

// Why the host clock was not set. Neither case can set it: the terminal's radio clock
// is not synchronised, or its clock is years away from the host's.
TEST(Cli, ClockSyncSaysWhyTheHostClockWasNotSet) {
    sim::TerminalConfig unsynchronised;
    // The radio status N is what makes the sync stop before any difference of the clocks matters.
    unsynchronised.radio_status = 'N';
    SimWorld w("0", unsynchronised);
    CommandResult radio = RunKanvel({"clock", "sync", "T1", "5"});
    EXPECT_EQ(radio.status, 37);
    EXPECT_EQ(
        radio.err,
        "kanvel: 37 HostClockNotSynchronised: the radio clock of T1 is not synchronised (status 'N')\n");

    sim::TerminalConfig far;
    far.name = "T2";
    far.address = "127.0.0.2";
    w.sim.AddTerminal(far);
    // The terminal list is written again, since T2 was added after the world was set up and the
    // command finds a terminal by its entry there.
    w.sim.WriteTerminalIni(w.dir.Path());
    // Sets the terminal to noon on the 1st of January 2001, far more than the 5 allowed minutes
    // from the host's time. With a difference that small the sync could reach for the host's
    // clock, so the distance matters.
    ASSERT_EQ(RunKanvel({"clock", "set", "T2", "120000010101"}).status, 0);
    CommandResult apart = RunKanvel({"clock", "sync", "T2", "5"});
    EXPECT_EQ(apart.status, 37);
    // The number of minutes grows with the date of the run, so the text before it and the text
    // after it are checked apart.
    EXPECT_EQ(
        apart.err.rfind(
            "kanvel: 37 HostClockNotSynchronised: the clock of T2 differs from the host's by ", 0),
        0u)
        << apart.err;
    EXPECT_NE(apart.err.find(" minutes, more than the 5 allowed\n"), std::string::npos)
        << apart.err;
}

TEST(Cli, LogReportToStdoutAndToAFile) {
    SimWorld w("0");
    // Leaves three call records: the connect APALC00B, the call itself and the disconnect
    // APDLC00B. The cancel below leaves three more with a status 47 in the middle one, so the log
    // holds one failure in six.
    ASSERT_EQ(RunKanvel({"start", "T1"}).status, 0);
    sim::Fault fault;
    fault.kind = sim::FaultKind::Status;
    fault.status = "47";
    w.t1->SetFault(fault);
    RunKanvel({"cancel", "T1"});
    w.t1->ClearFault();

    CommandResult all = RunKanvel({"log"});
    EXPECT_EQ(all.status, 0) << all.err;
    auto lines = Lines(all.out);
    ASSERT_EQ(lines.size(), 7u) << all.out;  // header and two times three call records
    EXPECT_EQ(lines[0], "Terminal   Datum      Uhrzeit  Befehl     Status Parameter");
    // The columns are fixed: the terminal at 0, the date at 11, the time at 22, the call at 31 and
    // the code at 44. The other log tests cut the rows at the same places. lines[2] is the second
    // record, after the header and APALC00B.
    EXPECT_EQ(lines[2].substr(31, 8), "APSTR00B");

    CommandResult errors = RunKanvel({"log", "--errors"});
    lines = Lines(errors.out);
    ASSERT_EQ(lines.size(), 2u) << errors.out;
    EXPECT_EQ(lines[1].substr(31, 8), "APCNL00B");
    EXPECT_EQ(lines[1].substr(44, 2), "47");

    // Function and terminal are given in small letters while the log holds capitals, so the
    // filters must ignore case. Two APALC00B records match, and the header makes it three lines.
    CommandResult fn = RunKanvel({"log", "--function", "apalc00b", "--terminal", "t1", "--ok"});
    EXPECT_EQ(Lines(fn.out).size(), 3u);

    CommandResult file = RunKanvel({"log", "-o", "report.txt", "--function", "APSTR00B"});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(Lines(ReadFile(w.dir.File("report.txt"))).size(), 2u);

    std::string before = ReadFile(w.dir.LogPath());
    CommandResult self = RunKanvel({"log", "-o", w.dir.LogPath()});
    EXPECT_EQ(self.status, 1);
    EXPECT_FALSE(self.err.empty());
    // The log may have gained records meanwhile, so only its old part is compared: it must stand
    // unchanged at the start, neither emptied nor overwritten by the report.
    EXPECT_EQ(ReadFile(w.dir.LogPath()).substr(0, before.size()), before);
    // A report whose header line cannot be written exits with a code of its own.
    CommandResult full = RunKanvel({"log", "-o", "/dev/full"});
    // /dev/full opens normally and then refuses each write as if the disk were full, so the
    // failure arises at writing and not at opening.
    EXPECT_EQ(full.status, 123) << full.err;
    EXPECT_NE(full.err.find("header line could not be written"), std::string::npos) << full.err;
}

// A log without call records says why: they were off for every program that wrote
// it (and DEBUG_LEVEL turns them on), no call was recorded yet, or there is no log.
TEST(Cli, LogWithoutCallRecordsSaysWhy) {
    // A null level leaves DEBUG_LEVEL unset, which is the first of the states compared below.
    TestDir dir(nullptr);
    const std::string log = dir.LogPath();
    const std::string off = "kanvel: " + log +
                            " holds no call records: they were off (log level 1) in every program "
                            "that wrote it; DEBUG_LEVEL=0 in a program's environment records every "
                            "call it makes (2 adds traces and hex dumps), ";
    // The level as the environment holds it, and the explanation expected on stderr. "x" and ""
    // are no numbers and read as 0, so the records count as on and merely none has been made; 3
    // and -1 are numbers without a meaning here, so the records count as off.
    struct EmptyCase {
        const char* debug_level;  // nullptr: unset
        std::string says;
    };
    // DEBUG_LEVEL as the library reads it: a number other than 0, 1 and 2 leaves call
    // records off; a value that is no number reads as 0.
    const EmptyCase cases[] = {
        {nullptr, off + "here DEBUG_LEVEL is unset"},
        {"3", off + "here DEBUG_LEVEL=\"3\""},
        {"-1", off + "here DEBUG_LEVEL=\"-1\""},
        {"x", "kanvel: " + log +
                  " holds no call records: they were on (log level 100), but no "
                  "call has been recorded yet"},
        {"", "kanvel: " + log +
                 " holds no call records: they were on (log level 100), but no "
                 "call has been recorded yet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug_level != nullptr ? c.debug_level : "(unset)");
        // Each round starts without a log; otherwise lines written under the level of an earlier
        // round would take part in the explanation.
        std::filesystem::remove(log);
        if (c.debug_level != nullptr) SetEnv("DEBUG_LEVEL", c.debug_level);
        else UnsetEnv("DEBUG_LEVEL");
        CommandResult r = RunKanvel({"log"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;  // the header
        EXPECT_EQ(r.err, c.says + "\n");
    }

    // A call record, from the backup as well: nothing to explain.
    UnsetEnv("DEBUG_LEVEL");
    // The log itself still has no call record, but the backup has one. That is enough, once
    // --backup includes it, for the command to stay silent on stderr.
    WriteFile(dir.File("kanve_.log"),
              "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T0 Typ=;\r\n");
    CommandResult backup = RunKanvel({"log", "--backup"});
    EXPECT_EQ(backup.status, 0);
    EXPECT_EQ(backup.err, "");
    CommandResult filtered = RunKanvel({"log", "--backup", "--terminal", "T9"});
    // No record is of T9, so the report is empty because of the filter. That is not a log without
    // call records, and no explanation may appear.
    EXPECT_EQ(filtered.err, "");

    SetEnv("DEBUG_FILE", dir.File("missing/kanvel.log"));
    CommandResult none = RunKanvel({"log"});
    // Put back before the checks; the expected text names the missing path, not the log of the
    // test directory.
    SetEnv("DEBUG_FILE", log);
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find(
                  "kanvel: there is no log file to report: " + dir.File("missing/kanvel.log") +
                  ": No such file or directory; the library writes its log to "
                  "DEBUG_FILE (default kanvel.log), with a record of every call when "
                  "DEBUG_LEVEL=0\n"),
              std::string::npos)
        << none.err;
}

// A log that cannot be written makes the library print its message once per record;
// the command shows it once, and how many more there were.
TEST(Cli, TheLogsFailureMessageIsShownOnce) {
    SimWorld w("2");
    // A directory in the place of the log cannot be opened for writing by any user. Taking away
    // permissions would not do, since they do not stop root.
    const std::string log_dir = w.dir.File("logdir");
    std::filesystem::create_directory(log_dir);
    SetEnv("DEBUG_FILE", log_dir);
    CommandResult r = RunKanvel({"status", "T1"});
    SetEnv("DEBUG_FILE", w.dir.LogPath());
    // The failure concerns the log alone, so the command itself still succeeds.
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string message = "LogWriteString: Datei " + log_dir +
                                " konnte nicht exclusiv geoeffnet werden (" +
                                std::strerror(EISDIR) + ")";
    auto lines = Lines(r.err);
    // However many records failed, stderr holds two lines: the message once, and the line with the
    // number of repetitions.
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_EQ(lines[0], message);
    std::smatch more;
    ASSERT_TRUE(std::regex_match(
        lines[1], more,
        std::regex("kanvel: the log's message above came (\\d+) more times, not shown")))
        << lines[1];
    // At least three records were therefore tried, one shown and two counted. The exact number
    // depends on how much the library logs during a call and is left open.
    EXPECT_GE(std::stoi(more[1].str()), 2);
}

// The backup holds the older records: with --backup its rows come first, under the
// one header line; the trace reads it first too.
TEST(Cli, LogAndTraceCanIncludeTheBackup) {
    SimWorld w("0");
    // Two records of T0, a terminal that occurs nowhere else, the second with the status 47. Any
    // T0 row in the output therefore comes from the backup.
    WriteFile(w.dir.File("kanve_.log"),
              "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T0 Typ=;\r\n"
              "20010522072544;kanvel;APSTR00B;0100;0047;00000;Terminal=T0;\r\n");
    ASSERT_EQ(RunKanvel({"start", "T1"}).status, 0);

    CommandResult plain = RunKanvel({"log"});
    EXPECT_EQ(Lines(plain.out).size(), 4u) << plain.out;  // header and three rows

    CommandResult both = RunKanvel({"log", "--backup"});
    EXPECT_EQ(both.status, 0) << both.err;
    auto rows = Lines(both.out);
    // One header, two rows from the backup and three from the log. A second header, or the log's
    // rows first, would break the count or the rows checked below.
    ASSERT_EQ(rows.size(), 6u) << both.out;
    EXPECT_EQ(rows[0], "Terminal   Datum      Uhrzeit  Befehl     Status Parameter");
    EXPECT_EQ(rows[1].substr(0, 44), "T0         22.05.2001 07:25:43 APALC00B     ");
    EXPECT_EQ(rows[2].substr(0, 46), "T0         22.05.2001 07:25:44 APSTR00B     47");
    EXPECT_EQ(rows[3].substr(0, 2), "T1");
    EXPECT_EQ(rows[4].substr(31, 8), "APSTR00B");

    CommandResult errors = RunKanvel({"log", "--backup", "--errors"});
    rows = Lines(errors.out);
    // The start of T1 succeeded, so the one failure is in the backup; without reading it the
    // report would hold the header alone.
    ASSERT_EQ(rows.size(), 2u) << errors.out;
    EXPECT_EQ(rows[1].substr(0, 2), "T0");

    // A status of 100 or more marks a usage error: the backup cannot be combined with a report
    // into a file.
    EXPECT_GE(RunKanvel({"log", "--backup", "-o", "report.txt"}).status, 100);

    CommandResult trace = RunKanvel({"trace", "--backup"});
    EXPECT_EQ(trace.status, 0) << trace.err;
    auto lines = Lines(trace.out);
    ASSERT_GE(lines.size(), 3u) << trace.out;
    // The time comes from the last six digits of the record's stamp, and the ';' that ends the
    // record is not shown.
    EXPECT_EQ(lines[0], "07:25:43 call APALC00B rc=00 Terminal=T0 Typ=");
    EXPECT_EQ(lines[1], "07:25:44 call APSTR00B rc=47 Terminal=T0");
}

// ---- The log at a glance ------------------------------------------------------------

// CSV as RFC 4180 reads it: rows end in CR LF, a quoted cell may hold commas, quotes
// (doubled) and line ends. A row that ends without CR LF is not taken.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    // Reads character by character with one state, inside quotes or outside. For example, the cell
    // \"a,\"\"b\"\"\" comes out as a,\"b\": the comma is kept because the quotes are open, each
    // doubled quote gives one, and the last one closes the cell.
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // The doubled quote is tested first and steps over its second half; otherwise the
            // first of the two would be taken for the end of the cell.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') cell += text[++i];
            else if (c == '"') quoted = false;
            else cell += c;
        } else if (c == '"' && cell.empty()) {
            quoted = true;
        } else if (c == ',') {
            row.push_back(std::move(cell));
            // A string that was moved from is valid but of unspecified content, so it is cleared
            // before the next cell is collected. The same goes for the row below.
            cell.clear();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            row.push_back(std::move(cell));
            cell.clear();
            rows.push_back(std::move(row));
            row.clear();
            ++i;
        } else {
            cell += c;
        }
    }
    // A last row without CR LF is still in row and cell here and is dropped, so a test that counts
    // rows notices the absent line end.
    return rows;
}

// Takes off the blanks that pad a report column on the right; a column of blanks alone becomes
// empty. Blanks at the front stay.
std::string Trimmed(const std::string& text) {
    const size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// Call records of four terminals (T1 and t1 are one), with the lines around them that
// are none; the last one's time could not be formatted.
const std::string kViewLog =
    "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T1 Typ=;\r\n"
    "20010522072544;kanvel;APDNLOAD;0100;0007;00000;Terminal=T1 Downloaddatei=A.DAT "
    "Terminaldatei=A Replace=1;\r\n"
    "20010522082544;tcpcom;SocketClientOpen;1100;0000;00000;Unterprogramm Start;\r\n"
    "20010522082545;kanvel;APRTVCLK;0100;0016;00000;Terminal=t1;\n"
    "20010522092545;kanvel;SendMivraCommand;0100;0000;00000;Status unbekannt;\r\n"
    "20010522092546;kanvel;APSTR00B;0100;0047;00000;Terminal=T2;\r\n"
    "20010522102546;kanvel;APALC00B;0100;0000;00000;Terminal=T2 Typ=;\r\n"
    "?;kanvel;APSTS00B;0100;0033;00000;Terminal=T3;\r\n";
// T0 occurs in no other record, so a row with this name shows that the backup was read, and its
// place in the list shows that it came first.
const std::string kViewBackup =
    "20010521235959;kanvel;APALC00B;0100;0000;00000;Terminal=T0 Typ=;\r\n";

// The summary, CSV and JSON list the records the report lists, under the same filters,
// the backup's first with --backup; the summary counts them per terminal.
TEST(Cli, LogViewsListTheReportsRecords) {
    TestDir dir("0");
    WriteFile(dir.LogPath(), kViewLog);
    WriteFile(dir.File("kanve_.log"), kViewBackup);

    CommandResult summary = RunKanvel({"log", "--summary"});
    EXPECT_EQ(summary.status, 0) << summary.err;
    // Six of the eight lines of kViewLog count as calls: the tcpcom line and the SendMivraCommand
    // line do not. T1 has three of them because t1 is added to it. T3 has a failure whose time is
    // \"?\" and no success, shown as \"-\". The sums are 3 + 2 + 1 = 6 calls and 2 + 1 + 1 = 4
    // failures.
    EXPECT_EQ(
        summary.out,
        "Terminal  Calls  Failed  Last success         Last failure                       "
        "              Failures by code\n"
        "T1            3       2  2001-05-22 07:25:43  2001-05-22 08:25:45 16 ExchangeFailed "
        "APRTVCLK   07 ConnectTimeout: 1, 16 ExchangeFailed: 1\n"
        "T2            2       1  2001-05-22 10:25:46  2001-05-22 09:25:46 47 terminal status "
        "APSTR00B  47 terminal status: 1\n"
        "T3            1       1  -                    ? 33 TerminalStateMismatch APSTS00B    "
        "          33 TerminalStateMismatch: 1\n"
        "3 terminals, 6 calls, 4 failed\n");

    // Each filter is run through the report, the CSV and the JSON, and the three lists must agree
    // in content and in order. The report serves as the measure, so this loop does not say which
    // records a filter ought to choose, only that the views choose alike.
    const std::vector<std::vector<std::string>> filters = {
        {},
        {"--errors"},
        {"--ok"},
        {"--terminal", "t1"},
        {"--function", "apalc00b"},
        {"--from", "20010522082545", "--to", "20010522092546"},
        {"--backup"},
        {"--backup", "--terminal", "T0"},
    };
    for (const auto& filter : filters) {
        std::vector<std::string> args{"log"};
        args.insert(args.end(), filter.begin(), filter.end());
        std::string named;
        for (const auto& a : filter) named += a + " ";
        SCOPED_TRACE(named);
        // Terminal, call and code of each of the report's rows.
        CommandResult report = RunKanvel(args);
        ASSERT_EQ(report.status, 0) << report.err;
        // Terminal, call and code of the report's rows, joined with blanks. The report writes the
        // code with two digits and the other views as a number, so it goes through stoi: \"07\"
        // becomes \"7\".
        std::vector<std::string> want;
        auto rows = Lines(report.out);
        for (size_t i = 1; i < rows.size(); ++i)
            want.push_back(Trimmed(rows[i].substr(0, 10)) + " " + Trimmed(rows[i].substr(31, 10)) +
                           " " + std::to_string(std::stoi(rows[i].substr(44, 2))));
        // Without this a filter that finds nothing would pass, as three empty lists are equal.
        EXPECT_FALSE(want.empty());

        args.push_back("--csv");
        CommandResult csv = RunKanvel(args);
        EXPECT_EQ(csv.status, 0) << csv.err;
        auto table = ParseCsv(csv.out);
        ASSERT_FALSE(table.empty()) << csv.out;
        EXPECT_EQ(table[0], (std::vector<std::string>{"stamp", "time", "terminal", "function",
                                                      "code", "name", "parameters"}));
        std::vector<std::string> got;
        for (size_t i = 1; i < table.size(); ++i) {
            // An assertion, because the next line reads the cells 2 to 4.
            ASSERT_EQ(table[i].size(), 7u) << csv.out;
            got.push_back(table[i][2] + " " + table[i][3] + " " + table[i][4]);
        }
        EXPECT_EQ(got, want);

        // Replaces --csv, since the two views exclude each other; the filter in front of it stays
        // as it is.
        args.back() = "--json";
        CommandResult json = RunKanvel(args);
        EXPECT_EQ(json.status, 0) << json.err;
        Json records = ParseJson(json.out);
        ASSERT_EQ(records.kind, Json::Array);
        got.clear();
        for (const Json& r : records.items)
            got.push_back(r["terminal"].text + " " + r["function"].text + " " +
                          std::to_string(static_cast<int>(r["code"].number)));
        EXPECT_EQ(got, want);
    }

    // A row in full: the time as a date, the code's name; a time that is none is
    // empty (null), a terminal's own status has no name.
    auto table = ParseCsv(RunKanvel({"log", "--csv"}).out);
    // The header and the six calls. In the table row i is therefore call i, while the JSON array
    // below has no header and holds the same call at i - 1.
    ASSERT_EQ(table.size(), 7u);
    EXPECT_EQ(table[2],
              (std::vector<std::string>{"20010522072544", "2001-05-22 07:25:44", "T1", "APDNLOAD",
                                        "7", "ConnectTimeout",
                                        "Downloaddatei=A.DAT Terminaldatei=A Replace=1"}));
    // The fourth call ended with 47, a status of the terminal itself. It has no name, so the cell
    // is empty here and the JSON value is null.
    EXPECT_EQ(table[4][5], "");
    EXPECT_EQ(table[6], (std::vector<std::string>{"?", "", "T3", "APSTS00B", "33",
                                                  "TerminalStateMismatch", ""}));
    Json records = ParseJson(RunKanvel({"log", "--json"}).out);
    ASSERT_EQ(records.items.size(), 6u);
    EXPECT_EQ(records.items[1]["time"].text, "2001-05-22 07:25:44");
    EXPECT_EQ(records.items[1]["name"].text, "ConnectTimeout");
    EXPECT_EQ(records.items[3]["name"].kind, Json::Null);
    EXPECT_EQ(records.items[5]["stamp"].text, "?");
    EXPECT_EQ(records.items[5]["time"].kind, Json::Null);
    // A filter that matches nothing still gives a valid JSON value, an empty array, and not an
    // empty output.
    EXPECT_EQ(RunKanvel({"log", "--json", "--terminal", "T9"}).out, "[]\n");
}

// What a terminal or a caller put into a call record reaches no view as markup,
// formula, row break or control byte: CSV quotes it, guards a formula and shows a
// control byte as '.'; JSON keeps every byte (as \u00XX beyond ASCII); the summary
// shows what is no printable ASCII as '.'; the page as text.
TEST(Cli, LogViewsEscapeWhatTheLogHolds) {
    TestDir dir("0");
    // What the log holds on the left, and what the CSV must show for it on the right. The JSON is
    // compared with the left side, since it keeps every byte.
    struct Case {
        std::string terminal, params;  // as the log holds them
        std::string csv_terminal, csv_params;
    };
    // A cell that begins with =, +, - or @ gets an apostrophe in front, so that a spreadsheet
    // takes it as text: +1 becomes '+1. Control bytes turn into dots one for one, so \"a\", CR,
    // \"b\", 0x7F, 0x01 becomes \"a.b..\". Bytes above 0x7F pass through the CSV unchanged.
    const Case cases[] = {
        {"A,B", "x=\"1\", y", "A,B", "x=\"1\", y"},
        {"=SUM(A1)", "+1", "'=SUM(A1)", "'+1"},
        {"-T", "@x", "'-T", "'@x"},
        {"T\x1b[31m", "a\rb\x7f\x01", "T.[31m", "a.b.."},
        {"\xfcT", "\xc3\xbc \xff", "\xfcT", "\xc3\xbc \xff"},
        {"<u>X</u>", "<script>alert(1)</script>&x", "<u>X</u>", "<script>alert(1)</script>&x"},
    };
    std::string log;
    for (const auto& c : cases)
        log += "20010522072543;kanvel;APDNLOAD;0100;0016;00000;Terminal=" + c.terminal + " " +
               c.params + ";\r\n";
    WriteFile(dir.LogPath(), log);

    CommandResult csv = RunKanvel({"log", "--csv"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    // Looks at the raw output before it is parsed, because ParseCsv would take a stray control
    // byte into a cell without complaint. A CR as the very last byte is caught as well: indexing a
    // string at its length gives a zero byte, which is not LF.
    for (size_t i = 0; i < csv.out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(csv.out[i]);
        if (c == '\r') {
            EXPECT_EQ(csv.out[i + 1], '\n') << "a CR that ends no row";
        } else if (c != '\n') {
            EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "control byte " << int(c);
        }
    }
    auto table = ParseCsv(csv.out);
    ASSERT_EQ(table.size(), std::size(cases) + 1) << csv.out;
    CommandResult json = RunKanvel({"log", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    // The loop variable is unsigned so that bytes above 0x7F compare as large values; as plain
    // char they could be negative.
    for (unsigned char c : json.out) EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n') << int(c);
    Json records = ParseJson(json.out);
    ASSERT_EQ(records.items.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].terminal);
        ASSERT_EQ(table[i + 1].size(), 7u);
        EXPECT_EQ(table[i + 1][2], cases[i].csv_terminal);
        EXPECT_EQ(table[i + 1][6], cases[i].csv_params);
        EXPECT_EQ(records.items[i]["terminal"].text, cases[i].terminal);
        EXPECT_EQ(records.items[i]["parameters"].text, cases[i].params);
    }

    CommandResult summary = RunKanvel({"log", "--summary"});
    EXPECT_EQ(summary.status, 0) << summary.err;
    for (unsigned char c : summary.out) EXPECT_TRUE((c >= 0x20 && c < 0x7F) || c == '\n') << int(c);
    // The line end in front and the blank behind pin the name to the start of a row and to its
    // whole width, with the escape byte shown as a dot.
    EXPECT_NE(summary.out.find("\nT.[31m "), std::string::npos) << summary.out;

    CommandResult page = RunKanvel({"log", "--html", "page.html"});
    EXPECT_EQ(page.status, 0) << page.err;
    const std::string html = ReadFile(dir.File("page.html"));
    EXPECT_EQ(html.find("<u>"), std::string::npos);
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.find('\x1b'), std::string::npos);
    // The name stands between the end of one tag and the start of the next, so the cell consists
    // of the escaped text alone.
    EXPECT_NE(html.find(">&lt;u&gt;X&lt;/u&gt;<"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;&amp;x"), std::string::npos);
    EXPECT_NE(html.find("&#xFC;T"), std::string::npos);  // a byte that is no UTF-8
    // 0xC3 0xBC is a valid UTF-8 pair and stays as it is, while 0xFF can never be UTF-8 and
    // becomes a numeric reference.
    EXPECT_NE(html.find("\xc3\xbc &#xFF;"), std::string::npos);
    size_t scripts = 0;
    for (size_t at = html.find("<script"); at != std::string::npos;
         at = html.find("<script", at + 1))
        ++scripts;
    // The page has one script element of its own. The text from the log must not add a second,
    // whatever its spelling after the bracket.
    EXPECT_EQ(scripts, 1u);
}

// The page takes the place of an older one whole; it is never written over the log or
// its backup, nor anywhere it cannot be; options of different views exclude each other.
TEST(Cli, LogPageIsWrittenWholeAndNeverOverTheLog) {
    TestDir dir("0");
    WriteFile(dir.LogPath(), kViewLog);
    WriteFile(dir.File("kanve_.log"), kViewBackup);
    // Much longer than the new page is likely to be: if the file were written over in place
    // without being cut, a tail of x would remain, and the search for xxx below would find it.
    WriteFile(dir.File("page.html"), std::string(100000, 'x'));
    CommandResult r = RunKanvel({"log", "--html", "page.html", "--errors"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With --errors only failed calls are counted, so the calls and the failures are the same
    // number. Each of the three terminals has at least one.
    EXPECT_EQ(r.out, "wrote page.html: 3 terminals, 4 calls, 4 failed\n");
    const std::string html = ReadFile(dir.File("page.html"));
    EXPECT_EQ(html.substr(0, 15), "<!DOCTYPE html>");
    EXPECT_EQ(html.substr(html.size() - 8), "</html>\n");
    EXPECT_EQ(html.find("xxx"), std::string::npos);

    // The log by a relative path, by its full path, and the backup by its name. The first shows
    // that files are compared and not spellings, since ./kanvel.log differs as text from the path
    // in DEBUG_FILE.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"log", "--html", "./kanvel.log"},
                                               {"log", "--html", dir.LogPath()},
                                               {"log", "--backup", "--html", "kanve_.log"}}) {
        r = RunKanvel(args);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_NE(r.err.find("itself"), std::string::npos) << r.err;
        // Only the old part is compared, as the log may have grown; the backup below must be the
        // same as a whole.
        EXPECT_EQ(ReadFile(dir.LogPath()).substr(0, kViewLog.size()), kViewLog);
        EXPECT_EQ(ReadFile(dir.LogPath()).find("<!DOCTYPE"), std::string::npos);
        EXPECT_EQ(ReadFile(dir.File("kanve_.log")), kViewBackup);
    }

    r = RunKanvel({"log", "--html", "no/such/page.html"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kanvel: cannot write the page no/such/page.html: ", 0), 0u) << r.err;

    // A log that is no file: said, never waited on.
    const std::string log_dir = dir.File("logdir");
    // A directory serves as the thing that is no regular file. The environment is put back right
    // after the run, as later cases need the real log.
    std::filesystem::create_directory(log_dir);
    SetEnv("DEBUG_FILE", log_dir);
    r = RunKanvel({"log", "--csv"});
    SetEnv("DEBUG_FILE", dir.LogPath());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("kanvel: cannot read the log " + log_dir + ": not a regular file"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");

    // Each of these is refused as a usage error before any output: nothing on stdout and no file,
    // not even an empty one. An empty page name counts among them.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"log", "--csv", "--json"},
                                               {"log", "--summary", "-o", "report.txt"},
                                               {"log", "--html", "p.html", "--summary"},
                                               {"log", "--json", "--html", "p.html"},
                                               {"log", "--html", ""}}) {
        r = RunKanvel(args);
        EXPECT_GE(r.status, 100) << args[1] << " " << args[2];
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(Exists(dir.File("p.html")));
        EXPECT_FALSE(Exists(dir.File("report.txt")));
    }
}

TEST(Cli, ProgressBarOnlyOnATerminal) {
    SimWorld w("0");
    // Twenty full blocks, 20 * 1792 = 35840 bytes, the number that both the download and the
    // upload must reach in the display.
    WriteFile(w.dir.File("BIG.DAT"), std::string(20 * 1792, 'b'));
    CommandResult r = RunKanvel({"download", "T1", "BIG.DAT", "BIG"}, {.tty = true});
    EXPECT_EQ(r.status, 0) << r.err;
    // The CR before the bracket returns to the start of the line, so the bar is drawn over itself
    // instead of filling the screen.
    EXPECT_NE(r.err.find("\r["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("100% 35840/35840 bytes"), std::string::npos) << r.err;

    r = RunKanvel({"upload", "T1", "big.back", "BIG"}, {.tty = true});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("35840 bytes"), std::string::npos) << r.err;
}

// Socket numbers and the simulator's port differ from run to run.
std::vector<std::string> Normalised(const std::string& text, bool strip_time) {
    std::vector<std::string> out;
    for (std::string line : Lines(text)) {
        // Must come first: the pattern for the socket number is tied to the start of the line,
        // where the time would still stand.
        if (strip_time) line = std::regex_replace(line, std::regex(R"(^\d\d:\d\d:\d\d )"), "");
        line = std::regex_replace(line, std::regex(R"(^\[\d+\])"), "[s]");
        line = std::regex_replace(line, std::regex(R"(port=\d+)"), "port=P");
        out.push_back(line);
    }
    return out;
}

// One recorded session: a download of two blocks with Replace, the status word, and
// an upload of the same file with Delete, which ends in the closing request.
TEST(Cli, TraceOfASessionLiveAndFromTheLog) {
    SimWorld w("2");
    // 2000 bytes make two blocks of 1792 and 208 bytes, the sizes in the expected lines. The first
    // byte differs from the rest so that the start of the data can be recognised in the hex dump
    // further down.
    std::string data(2000, 'x');
    data[0] = 'A';
    WriteFile(w.dir.File("ARTIKEL.DAT"), data);

    CommandResult down =
        RunKanvel({"--trace", "download", "T1", "ARTIKEL.DAT", "ARTIKEL", "--replace"});
    CommandResult status = RunKanvel({"--trace", "status", "T1"});
    CommandResult up = RunKanvel({"upload", "T1", "back.dat", "ARTIKEL", "--delete", "--trace"});
    ASSERT_EQ(down.status, 0) << down.err;
    ASSERT_EQ(status.status, 0) << status.err;
    ASSERT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(down.out, "downloaded ARTIKEL.DAT to T1 as ARTIKEL, 2,000 bytes\n");

    // Each request is followed by its answer. The answer to the first block has the status 01 and
    // the answer to the last one 00. A directory query precedes the file, and it is sent on the
    // same connection.
    const std::vector<std::string> download_lines = {
        "[s] connect 127.0.0.1 port=P",
        "[s] send command QDIRINFOS handler=HBXUPL00 bytes=1920",
        "[s] recv command QDIRINFOS handler=HBXUPL00 status=00 data=16 bytes=1920",
        "[s] send command file=ARTIKEL kind=D handler=HBXDNL50 block=1 option=42 data=1792 bytes=1920",
        "[s] recv command file=ARTIKEL kind=D handler=HBXDNL50 block=1 status=01 bytes=1920",
        "[s] send command file=ARTIKEL kind=D handler=HBXDNL50 block=2 data=208 bytes=1920",
        "[s] recv command file=ARTIKEL kind=D handler=HBXDNL50 block=2 status=00 bytes=1920",
    };
    const std::vector<std::string> status_lines = {
        "[s] connect 127.0.0.1 port=P",
        "[s] send mivra code=BDF7 (type and status query) bytes=12",
        "[s] recv mivra status-word=B5D8 bytes=12",
    };
    // The upload has one exchange more than it has data blocks: after the block answered with 00
    // comes the closing request, which carries the option because --delete was given.
    const std::vector<std::string> upload_lines = {
        "[s] connect 127.0.0.1 port=P",
        "[s] send command file=ARTIKEL kind=D handler=HBXUPL00 block=1 bytes=1920",
        "[s] recv command file=ARTIKEL kind=D handler=HBXUPL00 block=1 status=01 data=1792 bytes=1920",
        "[s] send command file=ARTIKEL kind=D handler=HBXUPL00 block=2 bytes=1920",
        "[s] recv command file=ARTIKEL kind=D handler=HBXUPL00 block=2 status=00 data=208 bytes=1920",
        "[s] send command file=ARTIKEL kind=D handler=HBXUPL00 closing option=42 bytes=1920",
        "[s] recv command file=ARTIKEL kind=D handler=HBXUPL00 closing status=00 bytes=1920",
    };
    EXPECT_EQ(Normalised(down.err, false), download_lines);
    EXPECT_EQ(Normalised(status.err, false), status_lines);
    EXPECT_EQ(Normalised(up.err, false), upload_lines);

    // The log holds the answers whole and the requests as their first bytes and
    // length; the call records stand after the traffic of their call.
    CommandResult log = RunKanvel({"trace", w.dir.LogPath()});
    ASSERT_EQ(log.status, 0) << log.err;
    // The same three sessions in one list. Requests are shortened to the first letter, A for
    // ARTIKEL and Q for the query, because the log holds no more of them. The first request of a
    // file shows no block number, and later ones do. The call line of a connect comes after its
    // connect line, since a call is recorded when it returns.
    const std::vector<std::string> from_log = {
        "[s] connect 127.0.0.1 port=P",
        "call APALC00B rc=00 Terminal=T1 Typ=",
        "[s] send command Q... bytes=1920 (first bytes logged)",
        "[s] recv command QDIRINFOS handler=HBXUPL00 status=00 data=16 bytes=1920",
        "[s] send command A... bytes=1920 (first bytes logged)",
        "[s] recv command file=ARTIKEL kind=D handler=HBXDNL50 block=1 status=01 bytes=1920",
        "[s] send command A... block=2 bytes=1920 (first bytes logged)",
        "[s] recv command file=ARTIKEL kind=D handler=HBXDNL50 block=2 status=00 bytes=1920",
        "call APDNLOAD rc=00 Terminal=T1 Downloaddatei=ARTIKEL.DAT Terminaldatei=ARTIKEL Replace=1",
        "[s] close",
        "call APDLC00B rc=00 Terminal=T1 Typ=",
        "[s] connect 127.0.0.1 port=P",
        "call APALC00B rc=00 Terminal=T1 Typ=",
        "[s] send mivra bytes=12 (first bytes logged)",
        "[s] recv mivra status-word=B5D8 bytes=12",
        "call APRST00B rc=00 Terminal=T1 Status=0xb5 0xd8",
        "[s] close",
        "call APDLC00B rc=00 Terminal=T1 Typ=",
        "[s] connect 127.0.0.1 port=P",
        "call APALC00B rc=00 Terminal=T1 Typ=",
        "[s] send command A... bytes=1920 (first bytes logged)",
        "[s] recv command file=ARTIKEL kind=D handler=HBXUPL00 block=1 status=01 data=1792 bytes=1920",
        "[s] send command A... block=2 bytes=1920 (first bytes logged)",
        "[s] recv command file=ARTIKEL kind=D handler=HBXUPL00 block=2 status=00 data=208 bytes=1920",
        "[s] send command A... closing bytes=1920 (first bytes logged)",
        "[s] recv command file=ARTIKEL kind=D handler=HBXUPL00 closing status=00 bytes=1920",
        "call APUPL00B rc=00 Terminal=T1 Uploaddatei=back.dat Terminaldatei=ARTIKEL Delete=1",
        "[s] close",
        "call APDLC00B rc=00 Terminal=T1 Typ=",
    };
    EXPECT_EQ(Normalised(log.out, true), from_log);
    // Normalised takes the time and the socket number away, so their presence is checked here on
    // the raw output.
    EXPECT_TRUE(std::regex_search(log.out, std::regex(R"(^\d\d:\d\d:\d\d \[\d+\] connect)")));

    // --hex adds the bytes: the whole first block request live, its first bytes from
    // the log.
    CommandResult hex =
        RunKanvel({"--trace", "--hex", "download", "T1", "ARTIKEL.DAT", "ARTIKEL", "--replace"});
    ASSERT_EQ(hex.status, 0) << hex.err;
    EXPECT_NE(
        hex.err.find(
            "\n      0000  20 D8 20 41 52 54 49 4B  45 4C 20 44 20 20 30 30  | . ARTIKEL D  00|\n"),
        std::string::npos)
        << hex.err;
    // The row 0050 begins at offset 80: one blank of the header, then the data with its A (41) and
    // the first x bytes (78).
    EXPECT_NE(hex.err.find("\n      0050  20 41 78 78"),
              std::string::npos);  // the data from offset 81
    // The row 0770 begins at offset 1904, so the marker CA CE lies at 1917 and 1918 and one blank
    // ends the 1920 bytes. That this row is there shows that the live dump covers the whole
    // request.
    EXPECT_NE(
        hex.err.find(
            "\n      0770  20 20 20 20 20 20 20 20  20 20 20 20 20 CA CE 20  |             .. |\n"),
        std::string::npos);
    CommandResult log_hex = RunKanvel({"trace", "--hex", w.dir.LogPath()});
    EXPECT_NE(log_hex.out.find("(first bytes logged)\n      0000  20 D8 20 41"), std::string::npos);

    // Tracing leaves the library's log as it is: the same records, timestamps aside,
    // and the socket's descriptor number aside (the first dump after a transport
    // routine's start), which the system may hand out differently in another run.
    auto records = [&] {
        // Gives the records without their timestamps and with the one dump replaced that holds the
        // socket number, so that two runs can be compared as plain lists.
        std::vector<std::string> out;
        bool socket_next = false;
        // A number below 256 as four bytes with the lowest first: one byte that varies, then three
        // zeros.
        const std::regex descriptor(R"(0000000>   [0-9A-F]{2} 00 00 00 .*)");
        for (const auto& line : ReadLines(w.dir.LogPath())) {
            std::string record = line.substr(line.find(';'));
            if (socket_next && record.find(";1600;") != std::string::npos) {
                record = std::regex_replace(record, descriptor, "0000000>   (socket)");
                // Only the first dump after an entry is replaced; later dumps of the same routine
                // must agree exactly between the runs.
                socket_next = false;
            }
            if (record.find("Unterprogramm Start") != std::string::npos) socket_next = true;
            out.push_back(record);
        }
        return out;
    };
    // The log is removed before each of the two runs, so that each list holds the records of one
    // command alone.
    std::remove(w.dir.LogPath().c_str());
    ASSERT_EQ(RunKanvel({"start", "T1"}).status, 0);
    auto plain = records();
    std::remove(w.dir.LogPath().c_str());
    ASSERT_EQ(RunKanvel({"--trace", "--hex", "start", "T1"}).status, 0);
    EXPECT_EQ(records(), plain);
    // Guards the comparison above: two logs that were empty or nearly so would also be equal.
    EXPECT_GT(plain.size(), 100u);  // the dumps of a level-2 log
}

// A log that is cut, edited or of another program is read without harm: what cannot
// be a record is passed over.
TEST(Cli, TraceOfABrokenLogPassesOverWhatIsNoRecord) {
    TestDir dir("0");
    // The first entry is a read on socket 5 for 1920 bytes (80 07 00 00, lowest byte first) whose
    // third dump is cut to two bytes. Then come dumps with a negative offset, with a huge offset
    // and with ZZ where hex digits belong, a write with a shortened argument, and lines with too
    // few fields. Only the last record is whole and makes a call line.
    const std::string lines[] = {
        "20261223140023;tcpcom;SocketRead;1100;0000;00000;Unterprogramm Start;",
        "20261223140023;tcpcom;SocketRead;1600;0000;00000;0000000>   05 00 00 00                                       |....|;",
        "20261223140023;tcpcom;SocketRead;1600;0000;00000;0000000>   80 07 00 00                                       |....|;",
        "20261223140023;tcpcom;SocketRead;1600;0000;00000;0000000>   19 00                                             |..|;",
        "20261223140023;tcpcom;RecvWithTimeout(...) (4), Byte;1600;0000;00000;-000016>   20 D8 20 51 44 49 52 49  |x|;",
        "20261223140023;tcpcom;RecvWithTimeout(...) (4), Byte;1600;0000;00000;9999984>   20 D8 20 51                 |x|;",
        "20261223140023;tcpcom;RecvWithTimeout(...) (4), Byte;1600;0000;00000;0000000>   ZZ D8|;",
        "20261223140023;tcpcom;SocketWrite;1100;0000;00000;Unterprogramm Start;",
        "20261223140023;tcpcom;SocketWrite;1600;0000;00000;0000000>   03|;",
        "no fields at all",
        "20261223140023;tcpcom;SocketWrite",
        "20261223140023;tcpcom;SocketClose;1100;0000;00000;Unterprogramm Start;",
        "20261223140024;kanvel;APDLC00B;0100;0000;00000;Terminal=T1 Typ=;",
    };
    std::string text;
    for (const auto& l : lines) text += l + "\r\n";
    // Two more extremes: a line of nothing but separators, and a long last line without any line
    // end.
    text += std::string(5000, ';') + "\r\n" + std::string(3000, 'x');
    WriteFile(dir.File("broken.log"), text);
    CommandResult r = RunKanvel({"trace", "--hex", "broken.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = Lines(r.out);
    ASSERT_FALSE(out.empty()) << r.out;
    // The good record is shown although broken ones stand before it and overlong ones behind it,
    // so neither stops the reading.
    EXPECT_EQ(out.back(), "14:00:24 call APDLC00B rc=00 Terminal=T1 Typ=");
    // The read of socket 5, whose session began before the log, is followed by no wait
    // of its own but by another routine's entry: another writer's records stand in
    // between, and the trace says so instead of showing a read that received nothing.
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0].rfind("14:00:23 note: records of several processes are mixed", 0), 0u)
        << r.out;
    EXPECT_EQ(out[1].rfind("14:00:23 [5] records of several processes are in this log, and a "
                           "session on this socket number began before",
                           0),
              0u)
        << r.out;

    // A log named on the command line that does not exist is an error, in contrast to a log that
    // is merely broken.
    CommandResult missing = RunKanvel({"trace", "no-such.log"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "kanvel: cannot read the log no-such.log: No such file or directory\n");
}

// A terminal reached by ISDN: the adapter's records with their commands, status and
// texts, then the terminal's records on the same connection.
TEST(Cli, TraceDecodesAdapterRecords) {
    SimWorld w("2");
    sim::TerminalConfig isdn;
    isdn.name = "T2";
    isdn.address = "127.0.0.2";
    // The call number makes this a terminal that is reached through an adapter: the expected trace
    // dials N=0815.
    isdn.call_number = "0815";
    w.sim.AddTerminal(isdn);
    sim::Adapter& adapter = w.sim.AddAdapter("A1", "127.0.0.3");
    // Written after both additions, since the file lists the terminals and adapters known at that
    // moment.
    w.sim.WriteTerminalIni(w.dir.Path());

    CommandResult r = RunKanvel({"--trace", "start", "T2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> want = {
        "[s] connect 127.0.0.3 port=P",
        "[s] send adapter ST bytes=526",
        "[s] recv adapter ST status=00 text=\"L=0 I=0\" bytes=526",
        "[s] send adapter ID text=\"N=\" bytes=526",
        "[s] recv adapter ID status=00 text=\"N=\" bytes=526",
        "[s] send adapter DN text=\"N=0815 T=090\" bytes=526",
        "[s] recv adapter DN status=00 text=\"N=0815\" bytes=526",
        "[s] send command QSTISDNID handler=HBXUPL00 bytes=1920",
        "[s] recv command QSTISDNID handler=HBXUPL00 status=00 data=36 bytes=1920",
        "[s] send command QPGMSTART handler=HBXUPL00 bytes=1920",
        "[s] recv command QPGMSTART handler=HBXUPL00 status=00 data=0 bytes=1920",
        "[s] send adapter CL bytes=526",
        "[s] recv adapter CL status=00 bytes=526",
    };
    EXPECT_EQ(Normalised(r.err, false), want);

    CommandResult log = RunKanvel({"trace", w.dir.LogPath()});
    auto lines = Normalised(log.out, true);
    ASSERT_GE(lines.size(), 3u) << log.out;
    // From the log the request shows neither its command nor its text, since only its first bytes
    // are there, while the answer is held whole and can be decoded. Index 0 is the connect.
    EXPECT_EQ(lines[1], "[s] send adapter bytes=526 (first bytes logged)");
    EXPECT_EQ(lines[2], "[s] recv adapter status=00 text=\"L=0 I=0\" bytes=526");

    // The only adapter's line is busy: the message names the terminal directory, and
    // what the adapter answered.
    adapter.SetLineFree(false);
    CommandResult busy = RunKanvel({"start", "T2"});
    EXPECT_EQ(busy.status, 66);
    EXPECT_EQ(busy.err, "kanvel: 66 NoAdapterConnected: no ISDN adapter listed in " +
                            w.dir.File("terminal.ini") +
                            " connected T2: the line of the adapter A1 at 127.0.0.3 port " +
                            std::to_string(w.sim.Port()) + " is busy (L=1)\n");
}

// Records as the library writes them at DEBUG_LEVEL 2, for logs made by hand.
std::string LogRecordLine(const std::string& function, const char* level,
                          const std::string& message, const std::string& source = "tcpcom") {
    // A fixed time for all records, as the tests made from them are about the order of records and
    // not about clocks. Each trace line then begins with \"12:00:00 \", nine characters that the
    // test cuts off.
    return "20260101120000;" + source + ";" + function + ";" + level + ";0000;00000;" + message +
           ";\r\n";
}

// Sixteen bytes to a record: a decimal offset of seven digits, the hex values with a gap after the
// eighth, and the printable form between bars. Empty input gives no record at all.
std::string DumpRecords(const std::string& marker, const std::string& bytes) {
    std::string out;
    for (size_t offset = 0; offset < bytes.size(); offset += 16) {
        // Room enough for the longest row: 11 characters of offset, 16 times 3 for the bytes and 1
        // for the gap make 60, and the closing zero comes on top.
        char line[96];
        int pos = std::snprintf(line, sizeof line, "%07zu>   ", offset);
        std::string chars;
        for (size_t i = 0; i < 16; ++i) {
            // Overwrites the zero that ended the text so far; the snprintf that follows in the
            // same pass writes a new one.
            if (i == 8) line[pos++] = ' ';
            if (offset + i < bytes.size()) {
                unsigned char c = static_cast<unsigned char>(bytes[offset + i]);
                pos +=
                    std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "%02X ", c);
                chars += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            } else {
                // A short last row is filled up with blanks, so that the bar before the characters
                // stands in the same column in all rows.
                pos += std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "   ");
            }
        }
        out += LogRecordLine(marker, "1600", std::string(line) + " |" + chars + "|");
    }
    return out;
}

std::string Le(int v) {
    // Four bytes with the lowest first, as the library's dumps show an int: 1920, which is 0x780,
    // gives 80 07 00 00.
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return b;
}

// A routine's entry record and its argument dumps, as one writer writes them together.
std::string Started(const std::string& routine, const std::vector<std::string>& args) {
    // Entry record first, then one dump for each argument in the order given. The trace takes its
    // numbers from this order, as with the socket, which is the first argument.
    std::string out = LogRecordLine(routine, "1100", "Unterprogramm Start");
    for (const auto& a : args) out += DumpRecords(routine, a);
    return out;
}

std::string HandConnect(int socket) {
    // The length is given because the address holds zero bytes, at which a plain literal would
    // end. The socket number first appears in the third part, SocketSetNodelay, and not in the
    // opening itself.
    return DumpRecords("*** CONNECT: IP ***", std::string("\x7F\x00\x00\x01", 4)) +
           Started("SocketClientOpen", {}) + Started("SocketSetNodelay", {Le(socket), Le(1)});
}
std::string HandWrite(int socket, const std::string& first, int length) {
    // The dump holds only the first bytes of the request, while length tells its full size. That
    // is why the trace of such a log says \"first bytes logged\".
    return Started("SocketWrite", {Le(socket), first, Le(length)});
}
std::string HandRead(int socket, int length) {
    return Started("SocketRead", {Le(socket), Le(length), Le(25)});
}
std::string HandWait() { return DumpRecords("SelectOneFds", "RetCode = 1, TCPErrno = 0"); }
std::string HandAnswer(const std::string& bytes) {
    // The record names no socket, so which read an answer belongs to can only be inferred from
    // what stands around it. The cases below turn on this.
    return DumpRecords("RecvWithTimeout(...) (4), Byte", bytes);
}
std::string HandClose(int socket) { return Started("SocketClose", {Le(socket)}); }

const std::string kPrefix = "\x1B[2J";
// Two literals, because a hex escape takes all hex digits that follow: in \"\\x20A\" the A would
// become part of the number.
const std::string kBlockFirst = std::string("\x20\xD8\x20", 3) + "A";
const std::string kMivraFirst = std::string("\x20\xCA\xCE\x20", 4);

// A download block's answer with `status`, and the answer to the type query.
std::string BlockAnswer(const char* status) {
    // Only the places the trace reads are filled in a block of 1920 blanks: the name at 3 with the
    // kind D at 11, the status at 49, the handler at 72 and the end marker at 1917.
    std::string r(1920, ' ');
    r[1] = static_cast<char>(0xD8);
    r.replace(3, 9, "AFILE   D");
    r.replace(49, 2, status);
    r.replace(72, 8, "HBXDNL50");
    r.replace(1917, 2, "\xCE\xCA");
    return r;
}
std::string MivraAnswer() {
    // Twelve bytes with the marker at 1 and the status word B5 D8 at 7, which the trace prints as
    // status-word=B5D8.
    std::string r(12, ' ');
    r.replace(1, 2, "\xCE\xCA");
    r.replace(7, 2, "\xB5\xD8");
    return r;
}

// Logs made by hand: the records of two writers mixed as they may be in one log. An
// answer goes to a read only when no other read under way could have received it; a
// connect on a socket number another session still holds keeps that number's records
// back until one session is left.
TEST(Cli, TraceGivesARecordToACallOnlyWhenNoOtherCouldHaveWrittenIt) {
    const std::string mivra = MivraAnswer();
    // The records of one log, and the lines the trace must make of them without their times.
    struct Case {
        const char* what;
        std::string log;
        std::vector<std::string> lines;
    };
    // In the first case the reads ask for 12 and 1920 bytes, so each answer fits one of them by
    // its length, even though they come in the opposite order. In the second both ask for 1920 and
    // the trace must not choose; once socket 5 reads alone, its answer is shown again, with
    // block=? because the count was lost. The last two cases have two sessions on one socket
    // number.
    const Case cases[] = {
        {"two reads at once, their answers of lengths only one of them asked for",
         HandConnect(5) + HandConnect(6) + HandWrite(5, kPrefix, 4) +
             HandWrite(5, kMivraFirst, 12) + HandWrite(6, kPrefix, 4) +
             HandWrite(6, kBlockFirst, 1920) + HandRead(5, 12) + HandRead(6, 1920) + HandWait() +
             HandWait() + HandAnswer(BlockAnswer("00")) + HandAnswer(mivra),
         {"[5] connect 127.0.0.1 port=?", "[6] connect 127.0.0.1 port=?",
          "[5] send mivra bytes=12 (first bytes logged)",
          "[6] send command A... bytes=1920 (first bytes logged)",
          "[5] recv mivra status-word=B5D8 bytes=12",
          "note: records of several processes are mixed in this log, which names no process: "
          "where a line could be either's, it says so",
          "[6] recv command file=AFILE kind=D handler=HBXDNL50 block=1 status=00 bytes=1920"}},
        {"two reads at once, answers that either could have received; then one alone",
         HandConnect(5) + HandConnect(6) + HandWrite(5, kPrefix, 4) +
             HandWrite(5, kBlockFirst, 1920) + HandWrite(6, kPrefix, 4) +
             HandWrite(6, kBlockFirst, 1920) + HandRead(5, 1920) + HandRead(6, 1920) + HandWait() +
             HandWait() + HandAnswer(BlockAnswer("01")) + HandAnswer(BlockAnswer("00")) +
             HandWrite(5, kPrefix, 4) + HandWrite(5, kBlockFirst, 1920) + HandRead(5, 1920) +
             HandWait() + HandAnswer(BlockAnswer("00")),
         {"[5] connect 127.0.0.1 port=?", "[6] connect 127.0.0.1 port=?",
          "[5] send command A... bytes=1920 (first bytes logged)",
          "[6] send command A... bytes=1920 (first bytes logged)",
          "[5] recv ? (reads on sockets 5 6 were under way at once, and the log names no "
          "process: which answer was whose cannot be told)",
          "note: records of several processes are mixed in this log, which names no process: "
          "where a line could be either's, it says so",
          "[6] recv ? (reads on sockets 5 6 were under way at once, and the log names no "
          "process: which answer was whose cannot be told)",
          "[5] send command A... bytes=1920 (first bytes logged)",
          "[5] recv command file=AFILE kind=D handler=HBXDNL50 block=? status=00 bytes=1920"}},
        {"two sessions begun before the log on one socket number: two requests in a row",
         HandWrite(7, kBlockFirst, 1920) + HandWrite(7, kBlockFirst, 1920) + HandRead(7, 1920) +
             HandWait() + HandAnswer(BlockAnswer("01")) + HandClose(7),
         {"note: records of several processes are mixed in this log, which names no process: "
          "where a line could be either's, it says so",
          "[7] records of several processes are in this log, and a session on this socket "
          "number began before the first record read: the log names no process, so the records "
          "of this socket are not shown",
          "[7] close"}},
        {"a connect on a socket number another session holds",
         HandConnect(5) + HandWrite(5, kPrefix, 4) + HandWrite(5, kBlockFirst, 1920) +
             HandRead(5, 1920) + HandWait() + HandAnswer(BlockAnswer("01")) + HandConnect(5) +
             HandWrite(5, kPrefix, 4) + HandWrite(5, kBlockFirst, 1920) + HandClose(5) +
             HandWrite(5, kPrefix, 4) + HandWrite(5, kBlockFirst, 1920) + HandRead(5, 1920) +
             HandWait() + HandAnswer(BlockAnswer("00")) + HandClose(5),
         {"[5] connect 127.0.0.1 port=?", "[5] send command A... bytes=1920 (first bytes logged)",
          "[5] recv command file=AFILE kind=D handler=HBXDNL50 block=1 status=01 bytes=1920",
          "[5] connect 127.0.0.1 port=?",
          "[5] another session on this socket number was not seen closing (two processes at "
          "once, or one that ended without closing): the log names no process, so the records "
          "of this socket are not shown until only one of them is left",
          "[5] close",
          "[5] one session is left on this socket: its records follow, its earlier ones were "
          "not shown",
          "[5] send command A... bytes=1920 (first bytes logged)",
          "[5] recv command file=AFILE kind=D handler=HBXDNL50 block=? status=00 bytes=1920",
          "[5] close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A directory of its own for each case, so no log of an earlier one is in reach.
        TestDir dir("0");
        WriteFile(dir.File("hand.log"), c.log);
        CommandResult r = RunKanvel({"trace", "hand.log"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        // Cuts off \"12:00:00 \"; what remains is compared word for word, the explanations
        // included.
        for (const auto& l : Lines(r.out)) lines.push_back(l.substr(9));
        EXPECT_EQ(lines, c.lines) << r.out;
    }
}

// A single download larger than the log: the log and its backup hold the end of the
// session only.
// The trace says that the session began before the log, and numbers the blocks it
// shows as continuing (?, ?+1, ...), up to the last one, which the terminal answered 00.
TEST(Cli, TraceOfASessionWhoseStartWasRotatedAway) {
    SimWorld w("2");
    // Small enough for the single download at level 2 to rotate its own log, so that the connect
    // is lost even with the backup.
    SetEnv("DEBUG_SIZE", "64");
    constexpr int kBlocks = 12;
    // Twelve blocks, the last one 10 bytes short of full; the size is 21,494 bytes.
    WriteFile(w.dir.File("BIG.DAT"), std::string(kBlocks * 1792 - 10, 'b'));
    ASSERT_EQ(RunKanvel({"download", "T1", "BIG.DAT", "BIG", "--replace"}).status, 0);
    CommandResult r = RunKanvel({"trace", "--backup"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto lines = Normalised(r.out, true);
    ASSERT_GE(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0],
              "[s] the session began before the first record read: its connect and what came "
              "before are not in the log");
    // The second group holds the number behind \"?+\" and stays unmatched for a plain \"?\"; the
    // third holds the status.
    const std::regex block(R"(\[s\] recv command file=BIG kind=D handler=HBXDNL50 )"
                           R"(block=\?(\+(\d+))? status=(\d\d) bytes=1920)");
    std::string statuses;
    for (const auto& line : lines) {
        EXPECT_EQ(line.find("no-prefix"), std::string::npos) << line;
        // The first block's answer lies in the part that is gone, so a line that claims block 1
        // would be a guess.
        EXPECT_EQ(line.find("block=1 "), std::string::npos) << line;
        std::smatch m;
        if (!std::regex_match(line, m, block)) continue;
        // Two characters are added for each block, so half the length is the number seen so far.
        // The first one shown must be \"?\", counted as 0, the next \"?+1\", and so on without a
        // gap.
        const int seen = static_cast<int>(statuses.size()) / 2;
        EXPECT_EQ(m[2].matched ? std::stoi(m[2].str()) : 0, seen) << line;
        statuses += m[3].str();
    }
    ASSERT_GE(statuses.size(), 4u) << r.out;
    // Had all twelve blocks been shown, nothing would have been rotated away and the test would
    // not have tried what it is about.
    EXPECT_LT(statuses.size() / 2, static_cast<size_t>(kBlocks)) << r.out;
    // Every block but the file's last one is answered 01.
    std::string expected;
    for (size_t i = 1; i < statuses.size() / 2; ++i) expected += "01";
    // For three blocks shown this expects \"010100\": each answered 01 up to the last, which
    // closes the file with 00. So the end of the transfer is in the log.
    EXPECT_EQ(statuses, expected + "00") << r.out;
}

// Eight processes download at once into one log at DEBUG_LEVEL 2 that rotates, some
// of them on one socket number; then one more downloads alone. Whatever the
// trace of the log and its backup prints is what the simulator received: no answer cut
// short, no failure, block numbers and statuses that fit each file's transfer, never
// the blocks of two transfers in one run of a socket; what it leaves out it says it
// cannot tell; and the session of the process alone is printed whole.
TEST(Cli, TraceOfEightProcessesAtOnceShowsOnlyWhatHappened) {
    // The two rounds differ in how often the log rotates and in how many socket numbers the eight
    // processes share: with six numbers two pairs collide, with two numbers four processes meet on
    // each.
    struct Case {
        const char* what;
        const char* size_kb;  // DEBUG_SIZE
        int numbers;          // process p gets socket number p % numbers (shifted)
    };
    const Case cases[] = {
        {"rotated about once: the backup holds the start", "600", 6},
        {"rotated often: the sessions' starts are gone", "96", 2},
    };
    // The process that runs alone takes the index after the others, so its file is IFILE, with a
    // first letter that no other file has.
    constexpr int kProcesses = 8, kAlone = kProcesses;
    auto name = [](int p) { return std::string(1, static_cast<char>('A' + p)) + "FILE"; };
    // The eight files have 3 to 6 blocks, each short of full by 100 bytes: for p = 0 it is 3 *
    // 1792 - 100 = 5276 bytes. The last process sends two blocks, 1792 and 500 bytes.
    auto size = [](int p) { return p == kAlone ? 1792 + 500 : (3 + p % 4) * 1792 - 100; };
    auto download = [&](int p) {
        return std::vector<std::string>{"download", "T1", name(p) + ".DAT", name(p), "--replace"};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimWorld w("2");
        SetEnv("DEBUG_SIZE", c.size_kb);
        for (int p = 0; p <= kProcesses; ++p)
            WriteFile(w.dir.File(name(p) + ".DAT"),
                      std::string(static_cast<size_t>(size(p)), static_cast<char>('a' + p)));
        // A deque builds each child in place and does not move the ones already there, which a
        // growing vector would do.
        std::deque<CommandChild> children;
        for (int p = 0; p < kProcesses; ++p)
            children.emplace_back(download(p), CommandRun{.extra_descriptors = p % c.numbers});
        // Waits only after all eight have been started, which is what lets their records mix in
        // the log.
        for (CommandChild& child : children) EXPECT_EQ(child.Wait().status, 0);
        // Nine extra descriptors, more than any of the others has, so that its socket number
        // differs from theirs and its session can be picked out by the number.
        ASSERT_EQ(RunKanvel(download(kAlone), {.extra_descriptors = 9}).status, 0);
        ASSERT_TRUE(Exists(w.dir.File("kanve_.log")));

        // The blocks of each file as the simulator received them.
        std::map<std::string, int> blocks;
        for (const auto& r : w.t1->ReceivedRecords()) {
            // Keeps the 1920-byte records whose handler, at 72, is the one of a download, and
            // counts them by the five letters of the file name at 3. Queries and connection
            // records do not count.
            if (r.bytes.size() != 1920) continue;
            if (std::string(r.bytes.begin() + 72, r.bytes.begin() + 80) == "HBXDNL50")
                ++blocks[std::string(r.bytes.begin() + 3, r.bytes.begin() + 8)];
        }
        // Checks the simulator's count against the size rounded up to blocks: 5276 bytes need
        // (5276 + 1791) / 1792 = 3. The counts are the truth that the trace is measured by, so
        // they must be right first.
        for (int p = 0; p <= kProcesses; ++p) ASSERT_EQ(blocks[name(p)], (size(p) + 1791) / 1792);

        CommandResult trace = RunKanvel({"trace", "--backup"});
        ASSERT_EQ(trace.status, 0) << trace.err;
        // Group 1 is the socket, 2 the file, 3 the block as a number, \"?\" or \"?+n\", and 4 the
        // status.
        const std::regex answer(
            R"(\[(\d+)\] recv command file=(\w+) kind=D handler=HBXDNL50 block=(\d+|\?|\?\+\d+) )"
            R"(status=(\d\d) bytes=1920)");
        // The other lines that may appear when all went well. Since the files begin with A to I, a
        // request with another letter fits none of them and is reported.
        const std::regex true_lines[] = {
            std::regex(R"(\[\d+\] connect (127\.0\.0\.1|\?) port=(\d+|\?))"),
            std::regex(R"(\[\d+\] send command [A-I]\.\.\.( block=(\d+|\?|\?\+\d+))? )"
                       R"(bytes=1920 \(first bytes logged\))"),
            std::regex(R"(\[\d+\] send command Q\.\.\. bytes=1920 \(first bytes logged\))"),
            std::regex(R"(\[\d+\] recv command QDIRINFOS handler=HBXUPL00 status=00 data=\d+ )"
                       R"(bytes=1920)"),
            std::regex(R"(\[\d+\] close)"),
        };
        // The ways in which the trace may say that it cannot tell. Such a line is no error, but it
        // ends the run of its socket, and it is required when blocks are left out.
        const std::regex says_unknown(
            R"((\[\d+\] (recv \? \(|the session began before|records of several processes are )"
            R"(in this log|another session on this socket|one session is left)|note: records of )"
            R"(several processes are mixed).*)");
        const std::regex call(R"(call AP(ALC00B|DNLOAD|DLC00B) rc=00 Terminal=T1 .*)");
        // Per socket: the transfer it showed last and its last block; a run that began
        // with "?" counts from 1 at its first block.
        struct Run {
            // An empty file name with block 0 means that no transfer is open on the socket; any
            // block above 1 then fails the check.
            std::string file;
            int block = 0;
            bool relative = false;
        };
        std::map<std::string, Run> runs;
        std::map<std::string, int> shown;
        bool unknown_said = false;
        for (const std::string& stamped : Lines(trace.out)) {
            const std::string line = stamped.size() > 9 ? stamped.substr(9) : stamped;
            const std::string socket =
                line[0] == '[' ? line.substr(1, line.find(']') - 1) : std::string();
            std::smatch m;
            if (std::regex_match(line, m, answer)) {
                const std::string file = m[2].str(), b = m[3].str(), status = m[4].str();
                // A name that was never received gives 0 here, and the next line ends the test
                // with the line that claimed it.
                const int n = blocks[file];
                ASSERT_GT(n, 0) << "a file nobody sent: " << stamped;
                const bool relative = b[0] == '?';
                // Brings both forms to one count from 1: \"4\" is 4, \"?\" is 1 and \"?+2\" is 3.
                // A relative number counts from where the trace began to see the transfer, not
                // from the file's first block.
                const int block = !relative      ? std::stoi(b)
                                  : b.size() > 1 ? 1 + std::stoi(b.substr(2))
                                                 : 1;
                Run& run = runs[socket];
                // A block above 1 must continue the run on its socket: the same file, the number
                // just before, and the same way of counting. Blocks of two transfers that were
                // mixed on one socket number would break one of the three. A block 1 starts a new
                // run and has nothing before it.
                if (block > 1) {
                    EXPECT_EQ(run.file, file) << "not the transfer before: " << stamped;
                    EXPECT_EQ(run.block + 1, block) << stamped;
                    EXPECT_EQ(run.relative, relative) << stamped;
                }
                if (!relative) {
                    EXPECT_LE(block, n) << stamped;
                    // With a true block number the status is determined: 00 for the file's last
                    // block and 01 for the others. A relative number does not say how far the file
                    // has come, so below either is accepted.
                    EXPECT_EQ(status, block == n ? "00" : "01") << stamped;
                } else {
                    EXPECT_TRUE(status == "00" || status == "01") << stamped;
                }
                // The answer 00 ends the transfer, so the run is emptied, and a further block on
                // this socket must begin a new one.
                run = status == "00" ? Run{} : Run{file, block, relative};
                ++shown[file];
            } else if (std::regex_match(line, says_unknown)) {
                unknown_said = true;
                if (!socket.empty()) runs.erase(socket);
            } else {
                bool fits = std::regex_match(line, call);
                for (const auto& t : true_lines) fits = fits || std::regex_match(line, t);
                EXPECT_TRUE(fits) << "a line that did not happen so: " << stamped;
                // The socket number may go to another process after a close or a new connect, so
                // no run lasts beyond either.
                if (line.find("] connect") != std::string::npos ||
                    line.find("] close") != std::string::npos)
                    runs.erase(socket);
            }
        }
        if (::testing::Test::HasFailure()) {
            static int k = 0;
            std::system(("cp " + w.dir.File("kanve_.log") + " /tmp/fail_b" + std::to_string(k) +
                         ".log; cp " + w.dir.LogPath() + " /tmp/fail_l" + std::to_string(k) +
                         ".log")
                            .c_str());
            WriteFile("/tmp/fail_t" + std::to_string(k++) + ".txt", trace.out);
        }
        // The trace may show fewer blocks than were received, but then it must have said somewhere
        // that it could not tell; dropping them without a word is the failure looked for here.
        for (int p = 0; p < kProcesses; ++p)
            if (shown[name(p)] < blocks[name(p)]) {
                EXPECT_TRUE(unknown_said) << "left out unsaid";
            }

        // The process alone, after all others had ended: its whole session.
        std::smatch first;
        // No other process sends IFILE, so its first answer gives away the socket number of the
        // process that ran alone.
        ASSERT_TRUE(
            std::regex_search(trace.out, first, std::regex(R"(\[(\d+)\] recv command file=IFILE)")))
            << trace.out;
        const std::string tag = "[" + first[1].str() + "] ";
        std::vector<std::string> session;
        for (const std::string& stamped : Lines(trace.out)) {
            const std::string line = stamped.substr(9);
            if (line.rfind(tag, 0) != 0) continue;
            // Starts again at each connect, so what remains at the end is the last session on this
            // number.
            if (line.find("] connect") != std::string::npos) session.clear();
            session.push_back(
                std::regex_replace(std::regex_replace(line.substr(tag.size()),
                                                      std::regex(R"(port=\d+)"), "port=P"),
                                   std::regex(R"(data=\d+)"), "data=D"));
        }
        // The complete session of two blocks, 1792 and 500 bytes. The number of data bytes in the
        // answer to the query is masked, since it depends on how many files are on the terminal by
        // then.
        const std::vector<std::string> whole = {
            "connect 127.0.0.1 port=P",
            "send command Q... bytes=1920 (first bytes logged)",
            "recv command QDIRINFOS handler=HBXUPL00 status=00 data=D bytes=1920",
            "send command I... bytes=1920 (first bytes logged)",
            "recv command file=IFILE kind=D handler=HBXDNL50 block=1 status=01 bytes=1920",
            "send command I... block=2 bytes=1920 (first bytes logged)",
            "recv command file=IFILE kind=D handler=HBXDNL50 block=2 status=00 bytes=1920",
            "close",
        };
        // Nothing may be left out or marked as unknown here, since all other processes had ended
        // before this one began.
        EXPECT_EQ(session, whole) << trace.out;
    }
}

// The library prints on standard output when it cannot write its log; the command
// passes that on to stderr, so that its own output stays what it says (here JSON).
TEST(Cli, StandardOutputHoldsOnlyTheCommandsOwnOutput) {
    SimWorld w("0");
    const std::string log_dir = w.dir.File("logdir");
    std::filesystem::create_directory(log_dir);
    // The log is a directory, so each attempt to write a record fails and makes the library print
    // its message while the command runs.
    SetEnv("DEBUG_FILE", log_dir);
    CommandResult r = RunKanvel({"dir", "T1", "--json"});
    CommandResult version = RunKanvel({"lib-version"});
    SetEnv("DEBUG_FILE", w.dir.LogPath());
    EXPECT_EQ(r.status, 0) << r.err;
    // One stray line on stdout would make the text more than one JSON value, and ParseJson would
    // report it.
    EXPECT_EQ(ParseJson(r.out)["terminal"].text, "T1");
    EXPECT_NE(r.err.find("LogWriteString: Datei " + log_dir +
                         " konnte nicht exclusiv geoeffnet werden"),
              std::string::npos)
        << r.err;
    // Also without a terminal involved, the output is the version line and nothing else.
    EXPECT_EQ(version.out, " KANVEL - (V2.02, May 22 2001)\n");
}

// The trace reads regular files only, never waiting on a FIFO, and passes over a line
// longer than any record, reading it through a fixed buffer.
TEST(Cli, TraceReadsOnlyLogs) {
    TestDir dir("0");
    const std::string first = "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T0 Typ=;";
    const std::string last = "20010522072544;kanvel;APSTR00B;0100;0047;00000;Terminal=T0;";
    // A well-formed beginning followed by 3 MiB of the letter A. The record would be shown as a
    // call of T9 if its length were not looked at.
    const std::string huge = "20010522072544;kanvel;APSTR00B;0100;0000;00000;Terminal=T9 " +
                             std::string(3 << 20, 'A') + ";";
    WriteFile(dir.File("long.log"), first + "\r\n" + huge + "\r\n" + last + "\r\n");
    CommandResult r = RunKanvel({"trace", "long.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The records before and behind the huge line are both there and T9 is not: the reading finds
    // its way back at the next line end.
    EXPECT_EQ(r.out,
              "07:25:43 call APALC00B rc=00 Terminal=T0 Typ=\n"
              "07:25:44 call APSTR00B rc=47 Terminal=T0\n");

    // Opening a FIFO for reading normally waits until someone writes to it, and here nobody does.
    // A command that simply opened it would hang, so the test would not end instead of failing.
    ASSERT_EQ(::mkfifo(dir.File("fifo.log").c_str(), 0600), 0);
    r = RunKanvel({"trace", "fifo.log"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kanvel: cannot read the log fifo.log: not a regular file\n");

    // A FIFO planted as the backup of the log, and a log that is a FIFO itself.
    WriteFile(dir.LogPath(), first + "\r\n");
    ASSERT_EQ(::mkfifo(dir.File("kanve_.log").c_str(), 0600), 0);
    r = RunKanvel({"trace", "--backup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kanvel: cannot read the log " + dir.File("kanve_.log") + ": not a regular file\n");
    // An ordinary backup beside a log that is a FIFO, so the refusal must come from the log
    // itself, for the report as for the trace.
    WriteFile(dir.File("fifo_.log"), first + "\r\n");
    SetEnv("DEBUG_FILE", dir.File("fifo.log"));
    r = RunKanvel({"log", "--backup"});
    SetEnv("DEBUG_FILE", dir.LogPath());
    EXPECT_EQ(r.status, 1);
}

// What a terminal sends is shown, never sent to the console as it stands: control
// bytes of file names and clock fields appear as '.', a size field with a sign is no
// number, and a clock answer that names no time is shown as the text it is.
TEST(Cli, TerminalDataNeverDrivesTheConsole) {
    {
        // The block ends the life of this simulator before the scripted terminals further down are
        // started.
        SimWorld w("0");
        WriteFile(w.t1->DataFilePath("\x1b[31mX"), "x");
        WriteFile(w.t1->DataFilePath("A\nB"), "y");
        CommandResult r = RunKanvel({"dir", "T1"});
        EXPECT_EQ(r.status, 0) << r.err;
        // Each control byte becomes one dot, so the columns stay aligned and a line end in a name
        // cannot split its row. The two small files take 256 bytes each, which leaves 2,559,744 -
        // 512 = 2,559,232 free.
        EXPECT_EQ(r.out,
                  ".[31mX            256 bytes\n"
                  "A.B               256 bytes\n"
                  "2 files, 512 bytes; capacity 2,559,744 bytes, 2,559,232 bytes free\n");
        Json json = ParseJson(RunKanvel({"dir", "T1", "--json"}).out);
        ASSERT_EQ(json["files"].items.size(), 2u);
        // JSON escapes the bytes instead of replacing them, so a program that reads it gets the
        // true name.
        EXPECT_EQ(json["files"].items[0]["name"].text, "\x1b[31mX");
        EXPECT_EQ(json["files"].items[1]["name"].text, "A\nB");
    }

    // Lays out a clock answer: the twelve characters of the time from 128, the format at 141 and
    // the radio status at 143. The time is year first here, so 270103101030 is 2027-01-03
    // 10:10:30, unlike the argument of clock set, which begins with the hour.
    auto clock_answer = [](const std::string& text, char format, char radio) {
        std::string data(kBlock, ' ');
        data.replace(128, text.size(), text);
        data[141] = format;
        data[143] = radio;
        return Answer("00", data);
    };
    // 100 units of capacity and three entries. The size \"-001\" of NEG is no number, and the
    // expected listing ends before it: LATER is not shown either, and the sums count ABC alone, 2
    // * 256 = 512 of 25,600 bytes. Asking for NEG itself fails with 34.
    const std::string signed_size =
        DirectoryData("0100", {{"ABC     ", "0002"}, {"NEG     ", "-001"}, {"LATER   ", "0001"}});
    struct Case {
        std::vector<std::string> args;
        std::string answer;
        int exit;
        std::string out;
    };
    // The second time has twelve characters too, but an escape and a line end are among them; the
    // fourth case shows the same bytes as JSON, with time null and the raw text in a field of its
    // own. In 271332101030 the month is 13, so it is printed as text although all its characters
    // are digits.
    const Case cases[] = {
        {{"clock", "get", "T1"},
         clock_answer("270103101030", '1', 'W'),
         0,
         "time: 2027-01-03 10:10:30\nformat: 1\nradio clock: W (synchronised)\n"},
        {{"clock", "get", "T1"},
         clock_answer("27\x1b[31m\n0103", '\x07', '\x1b'),
         0,
         "time: not a date and time: \"27.[31m.0103\"\nformat: .\n"
         "radio clock: . (not synchronised)\n"},
        {{"clock", "get", "T1"},
         clock_answer("271332101030", '1', 'S'),
         0,
         "time: not a date and time: \"271332101030\"\nformat: 1\n"
         "radio clock: S (synchronised)\n"},
        {{"clock", "get", "T1", "--json"},
         clock_answer("27\x1b[31m\n0103", '1', 'W'),
         0,
         "{\"terminal\":\"T1\",\"time\":null,\"text\":\"27\\u001b[31m\\u000a0103\","
         "\"format\":\"1\",\"radio\":\"W\",\"synchronised\":true}\n"},
        {{"dir", "T1"},
         Answer("00", signed_size),
         0,
         "ABC               512 bytes\n1 file, 512 bytes; capacity 25,600 bytes, 25,088 bytes "
         "free\n"},
        {{"query-file", "T1", "NEG"}, Answer("00", signed_size), 34, ""},
    };
    int logged_escapes = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args.back());
        // Gives the same prepared answer to every request, whatever was asked; the index and the
        // request are ignored. It holds a reference to the case, which outlives it in each round.
        ScriptedTerminal term([&](size_t, const std::string&) { return c.answer; });
        CommandResult r = RunKanvel(c.args);
        EXPECT_EQ(r.status, c.exit) << r.err;
        EXPECT_EQ(r.out, c.out);
        // The call record keeps the bytes the terminal sent; the report and the trace
        // on standard output show them printable, a report file keeps them.
        if (ReadFile(term.Dir().LogPath()).find('\x1b') == std::string::npos) continue;
        ++logged_escapes;
        for (const char* shown : {"log", "trace"}) {
            CommandResult out = RunKanvel({shown});
            EXPECT_EQ(out.status, 0) << out.err;
            EXPECT_NE(out.out.find("Datum/Zeit=27.[31m"), std::string::npos) << shown << out.out;
            EXPECT_EQ(out.out.find('\x1b'), std::string::npos) << shown;
        }
        ASSERT_EQ(RunKanvel({"log", "-o", "report.txt"}).status, 0);
        // The file gets the raw byte, unlike the two views on stdout, so what the terminal sent
        // can still be examined there.
        EXPECT_NE(ReadFile(term.Dir().File("report.txt")).find("Datum/Zeit=27\x1b[31m"),
                  std::string::npos);
    }
    // Two of the cases carry the escape in their time, the text form and the JSON form. Without
    // this count the checks in the loop could be skipped unnoticed if the log no longer kept the
    // byte.
    EXPECT_EQ(logged_escapes, 2);
}

}  // namespace
}  // namespace kanvel::test
