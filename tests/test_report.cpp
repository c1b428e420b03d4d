// The log report: which records it lists, the exact bytes of its rows, its failures,
// and that it never holds the log's writers out or overwrites the log.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "kanvel.h"
#include "log/log.h"
#include "log/report.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

const std::string kHeader = "Terminal   Datum      Uhrzeit  Befehl     Status Parameter\r\n";

// A log as the library writes it, with CR LF and LF line ends mixed, records of all
// kinds, and one line with runs of ';'.
const std::string kFixture =
    "20010522072000;tcpcom;TcpcomInitLog;1600;0000;00000;Initialisierung Logdatei 'kanvel.log' (LogLevel: 100 Dateilaenge: 2000);\r\n"
    "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T01 Typ=;\r\n"
    "20010522072544;tcpcom;SocketClientOpen;1100;0000;00000;Unterprogramm Start;\n"
    "20010522072545;kanvel.log;*** GetSocketHandle ***;1600;0000;00000;0000: 54 30 31 |T01|;\n"
    "20010522080000;kanvel;APDNLOAD;0100;0016;00000;Terminal=T01 Downloaddatei=ARTIKEL.DAT Terminaldatei=ARTIKEL Replace=1;\r\n"
    "20010522235959;kanvel;APDLC00B;0100;0000;00000;Terminal=T01;\n"
    "20010523000000;kanvel;APALC00B;0100;0000;00000;Terminal=T02 Typ=;\n"
    "20010523000001;kanvel;SendMivraCommand;0100;0016;00000;Unbekannter Terminalstatus (0xb5 0x11);\n"
    "20010523000002;kanvel;SetCobolReturnCode;0001;0001;00000;Programminterner Fehler: ungueltiger Returncode (100);\n"
    "20010523000003;kanvel;APSTS00B;0100;0000;00000;terminal=t03 Typ=  Klasse=  Status=00050;\n"
    "20010523000004;kanvel;APSTS00B;0100;0000;00000;Terminal= Typ=;\n"
    "20010523000005;kanvel;APRTVCLK;0100;0033;00000;Terminal=T02;\r\n"
    "a line without any separator\n"
    "20010524120000;kanvel;;APDEL00B;0100;0000;00000;Terminal=T02 Datei=X;\n";

std::string Pad(const std::string& text, size_t width) {
    std::string out = text.substr(0, width);
    out.resize(width, ' ');
    return out;
}

// A row built column by column, independent of the report's own format string.
std::string Row(const std::string& name, const std::string& date, const std::string& time,
                const std::string& function, const std::string& code, const std::string& params) {
    return Pad(name, 10) + " " + date + " " + time + " " + Pad(function, 10) + "   " + code +
           "   " + Pad(params.substr(0, 80), 81) + "\r\n";
}

std::vector<std::string> SplitRows(const std::string& report) {
    std::vector<std::string> rows;
    size_t pos = 0;
    while (pos < report.size()) {
        size_t end = report.find("\r\n", pos);
        if (end == std::string::npos) end = report.size();
        rows.push_back(report.substr(pos, end - pos));
        pos = end + 2;
    }
    return rows;
}

// The time column of each row after the header identifies its record.
std::vector<std::string> TimesOf(const std::string& report) {
    std::vector<std::string> times;
    auto rows = SplitRows(report);
    for (size_t i = 1; i < rows.size(); ++i) times.push_back(rows[i].substr(22, 8));
    return times;
}

int Report(const std::string& out, const char* terminal = "", const char* from = "",
           const char* to = "", const char* function = "", const char* outcome = "") {
    return KanvelDisplayLog(terminal, out.c_str(), from, to, function, 0, 0, outcome);
}

struct FilterCase {
    const char* terminal;
    const char* from;
    const char* to;
    const char* function;
    const char* outcome;
    std::vector<std::string> times;
};

TEST(Report, FiltersSelectRecordsInFileOrder) {
    const std::string A = "07:25:43", B = "08:00:00", C = "23:59:59", D = "00:00:00",
                      E = "00:00:03", F = "00:00:05", G = "12:00:00";
    const FilterCase cases[] = {
        {"", "", "", "", "", {A, B, C, D, E, F, G}},
        {nullptr, nullptr, nullptr, nullptr, nullptr, {A, B, C, D, E, F, G}},
        {"t01", "", "", "", "", {A, B, C}},
        {"T0", "", "", "", "", {}},
        {"T03", "", "", "", "", {E}},
        {"", "", "", "apalc00b", "", {A, D}},
        {"", "", "", "APDEL00B", "", {G}},
        {"", "20010523", "", "", "", {D, E, F, G}},
        {"", "", "20010522", "", "", {}},
        {"", "", "20010522235959", "", "", {A, B, C}},
        {"", "20010522080000", "20010523000003", "", "", {B, C, D, E}},
        {"", "", "", "", "*OK", {A, C, D, E, G}},
        {"", "", "", "", "*ERR", {B, F}},
        {"", "", "", "", "*ok", {A, B, C, D, E, F, G}},
        {"T02", "", "", "", "*ERR", {F}},
        {"t01", "20010522080000", "", "APDNLOAD", "*ERR", {B}},
    };
    TestDir dir;
    WriteFile(dir.LogPath(), kFixture);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("terminal=") + (c.terminal ? c.terminal : "null") +
                     " from=" + (c.from ? c.from : "") + " to=" + (c.to ? c.to : "") +
                     " function=" + (c.function ? c.function : "") +
                     " outcome=" + (c.outcome ? c.outcome : ""));
        std::string out = dir.File("report.txt");
        ASSERT_EQ(KanvelDisplayLog(c.terminal, out.c_str(), c.from, c.to, c.function, 7, -3,
                                   c.outcome),
                  0);
        std::string report = ReadFile(out);
        ASSERT_EQ(report.substr(0, kHeader.size()), kHeader);
        EXPECT_EQ(TimesOf(report), c.times);
    }
}

TEST(Report, RowsAreFormattedByteForByte) {
    TestDir dir;
    const std::string long_params(100, 'p');
    WriteFile(dir.LogPath(),
              kFixture +
                  "20011231235958;kanvel;APDNLOADXYZ12;0100;0007;00000;Terminal=192.168.100.200 " +
                  long_params + ";\n");
    std::string out = dir.File("report.txt");
    ASSERT_EQ(Report(out, "", "", "", "", ""), 0);
    std::string report = ReadFile(out);

    // One row pinned literally, the others column by column.
    const std::string first =
        "T01        22.05.2001 07:25:43 APALC00B     00   Typ=" + std::string(77, ' ') + "\r\n";
    const std::string expected =
        kHeader + first +
        Row("T01", "22.05.2001", "08:00:00", "APDNLOAD", "16",
            "Downloaddatei=ARTIKEL.DAT Terminaldatei=ARTIKEL Replace=1") +
        Row("T01", "22.05.2001", "23:59:59", "APDLC00B", "00", "") +
        Row("T02", "23.05.2001", "00:00:00", "APALC00B", "00", "Typ=") +
        Row("t03", "23.05.2001", "00:00:03", "APSTS00B", "00", "Typ=  Klasse=  Status=00050") +
        Row("T02", "23.05.2001", "00:00:05", "APRTVCLK", "33", "") +
        Row("T02", "24.05.2001", "12:00:00", "APDEL00B", "00", "Datei=X") +
        Row("192.168.10", "31.12.2001", "23:59:58", "APDNLOADXY", "07", std::string(80, 'p'));
    EXPECT_EQ(report, expected);

    // Every row has one length, and the header's titles stand over their columns.
    auto rows = SplitRows(report);
    for (size_t i = 1; i < rows.size(); ++i) EXPECT_EQ(rows[i].size(), 130u) << rows[i];
    EXPECT_EQ(kHeader.find("Parameter"), 49u);
    size_t status = kHeader.find("Status");
    EXPECT_LE(status, 44u);
    EXPECT_GE(status + 6, 46u);
}

TEST(Report, CallRecordsOfRealCallsAreListed) {
    TestDir dir("0");
    char status[5], rc[2];
    APSTS00B("T7        ", "  ", "  ", status, rc);
    APSTS00B("T8", "  ", "  ", status, rc);
    std::string out = dir.File("report.txt");
    ASSERT_EQ(Report(out), 0);
    auto rows = SplitRows(ReadFile(out));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].substr(0, 10), "T7        ");
    EXPECT_EQ(rows[1].substr(31, 10), "APSTS00B  ");
    EXPECT_EQ(rows[2].substr(0, 10), "T8        ");
}

TEST(Report, WithoutDebugLevelOnlyTheHeaderIsWritten) {
    TestDir dir(nullptr);
    char status[5], rc[2];
    APSTS00B("T7", "  ", "  ", status, rc);
    std::string out = dir.File("report.txt");
    ASSERT_EQ(Report(out), 0);
    EXPECT_EQ(ReadFile(out), kHeader);
}

// The log level an initialisation record names, as the writer wrote it; any other
// line names none.
TEST(Report, InitialisationRecordsNameTheirLogLevel) {
    TestDir dir("x");
    ASSERT_EQ(ConfigureLog(), 1);
    const auto written = ReadLines(dir.LogPath());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(InitialisationLevel(written[0]), 100);
    struct LevelCase {
        std::string line;
        std::optional<int> level;
    };
    const LevelCase cases[] = {
        {"20010522072543;tcpcom;TcpcomInitLog;1600;0000;00000;Initialisierung Logdatei "
         "'kanvel.log' (LogLevel: 1 Dateilaenge: 2000);",
         1},
        // A path that holds the same words does not mislead.
        {"20010522072543;tcpcom;TcpcomInitLog;1600;0000;00000;Initialisierung Logdatei "
         "'(LogLevel: 9999 x).log' (LogLevel: 1000 Dateilaenge: 2000);",
         1000},
        {"20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T1 (LogLevel: 9 );",
         std::nullopt},
        {"20010522072543;tcpcom;TcpcomInitLog;1600;0000;00000;Initialisierung Logdatei;",
         std::nullopt},
        {"no record at all", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(InitialisationLevel(c.line), c.level) << c.line;
}

TEST(Report, UnopenableLogGivesOneAndLeavesOutputUntouched) {
    TestDir dir;
    SetEnv("DEBUG_FILE", dir.File("missing-dir/kanvel.log"));
    std::string out = dir.File("report.txt");
    WriteFile(out, "older report");
    EXPECT_EQ(Report(out), 1);
    EXPECT_EQ(ReadFile(out), "older report");

    // A log that exists but cannot be read: the same.
    SetEnv("DEBUG_FILE", dir.Path());
    ResetLogForTest();
    EXPECT_EQ(Report(out), 1);
    EXPECT_EQ(ReadFile(out), "older report");
}

TEST(Report, UnopenableOutputGivesOneWithErrorRecord) {
    TestDir dir;
    WriteFile(dir.LogPath(), kFixture);
    std::string out = dir.File("no-such-dir/report.txt");
    EXPECT_EQ(Report(out), 1);
    auto records = LogRecords(dir.LogPath(), "KanvelDisplayLog");
    ASSERT_EQ(records.size(), 1u);
    auto f = SplitRecord(records[0]);
    ASSERT_GE(f.size(), 8u);
    EXPECT_EQ(f[1], "kanvel");
    EXPECT_EQ(f[3], "0001");
    EXPECT_EQ(f[4], "0001");
    EXPECT_NE(f[5], "00000");
    EXPECT_EQ(f[6], "Fehler beim Oeffnen von " + out);
    EXPECT_FALSE(f[7].empty());
}

TEST(Report, HeaderThatCannotBeWrittenGivesMinusOne) {
    TestDir dir;
    WriteFile(dir.LogPath(), kFixture);
    ASSERT_TRUE(Exists("/dev/full"));
    EXPECT_EQ(Report("/dev/full"), -1);
    auto records = LogRecords(dir.LogPath(), "KanvelDisplayLog");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(SplitRecord(records[0])[6], "Fehler beim Schreiben in /dev/full");
}

TEST(Report, OutputNamingTheLogIsRefusedAndTheLogKept) {
    TestDir dir;
    WriteFile(dir.LogPath(), kFixture);
    ASSERT_EQ(::symlink(dir.LogPath().c_str(), dir.File("link.log").c_str()), 0);
    ASSERT_EQ(::link(dir.LogPath().c_str(), dir.File("hard.log").c_str()), 0);
    const std::string outputs[] = {
        dir.LogPath(),        "kanvel.log",
        "./kanvel.log",       dir.Path() + "/./sub/../kanvel.log",
        dir.File("link.log"), dir.File("hard.log"),
    };
    std::filesystem::create_directory(dir.File("sub"));
    ASSERT_EQ(ConfigureLog(), 1);  // its initialisation record is written now
    for (const auto& out : outputs) {
        SCOPED_TRACE(out);
        std::string before = ReadFile(dir.LogPath());
        ASSERT_EQ(Report(out), 1);
        std::string after = ReadFile(dir.LogPath());
        // Only the report's own error record is added; nothing is lost or replaced.
        ASSERT_EQ(after.substr(0, before.size()), before);
        auto added = SplitRows(after.substr(before.size()));
        ASSERT_EQ(added.size(), 1u);
        auto f = SplitRecord(added[0]);
        ASSERT_GE(f.size(), 7u);
        EXPECT_EQ(f[2], "KanvelDisplayLog");
        EXPECT_EQ(f[3], "0001");
    }
    // A different file beside it is written normally.
    EXPECT_EQ(Report(dir.File("kanvel.txt")), 0);
}

TEST(Report, OverlongLinesAreSkippedWhole) {
    TestDir dir;
    // A line of 5000 characters whose tail would read as a call record if it were
    // taken for a line of its own.
    std::string tail = "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=TX Typ=;";
    std::string line = std::string(5000 - tail.size(), 'x') + tail + "\n";
    WriteFile(dir.LogPath(), line + kFixture);
    std::string out = dir.File("report.txt");
    ASSERT_EQ(Report(out, "TX"), 0);
    EXPECT_EQ(ReadFile(out), kHeader);
    ASSERT_EQ(Report(out), 0);
    EXPECT_EQ(TimesOf(ReadFile(out)).size(), 7u);
}

// The line reader keeps at most 1999 characters of a line and tells when it passed
// over more; the CR of a line end that finds no room is no more.
TEST(Report, LineReaderTellsALineItHadToCut) {
    TestDir dir;
    struct Case {
        std::string line;  // with its line end
        size_t kept;
        bool cut;
    };
    const Case cases[] = {
        {std::string(1999, 'a') + "\r\n", 1999, false},
        {std::string(1998, 'a') + "\r\n", 1998, false},
        {std::string(1999, 'a') + "b\r\n", 1999, true},
        {std::string(2000, 'a') + "\n", 1999, true},
        {std::string(1999, 'a') + "\r\r\n", 1999, true},
    };
    std::string text;
    for (const auto& c : cases) text += c.line;
    text += "last";  // no line end at the end of the file
    WriteFile(dir.File("lines.log"), text);
    platform::UniqueFd fd(platform::SharedOpen(dir.File("lines.log").c_str(), platform::kRead,
                                               platform::Share::DenyNone, 0));
    ASSERT_TRUE(fd);
    auto reader = std::make_unique<LogLineReader>(fd.Get());
    char line[LogLineReader::kLineSize];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.size());
        bool cut = !c.cut;
        ASSERT_TRUE(reader->ReadLine(line, &cut));
        EXPECT_EQ(std::strlen(line), c.kept);
        EXPECT_EQ(cut, c.cut);
    }
    bool cut = true;
    ASSERT_TRUE(reader->ReadLine(line, &cut));
    EXPECT_STREQ(line, "last");
    EXPECT_FALSE(cut);
    EXPECT_FALSE(reader->ReadLine(line, &cut));
    EXPECT_FALSE(reader->Failed());
}

// A level field beyond int is no call record's level, though it would wrap round to
// 100 if it were read into an int.
TEST(Report, LevelBeyondIntIsNoCallRecord) {
    TestDir dir;
    WriteFile(dir.LogPath(),
              "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T01 Typ=;\n"
              "20010522080000;kanvel;APALC00B;4294967396;0000;00000;Terminal=T01 Typ=;\n");
    std::string out = dir.File("report.txt");
    ASSERT_EQ(Report(out), 0);
    EXPECT_EQ(TimesOf(ReadFile(out)), (std::vector<std::string>{"07:25:43"}));
}

// The report runs into a terminal (a pseudo-terminal, a character device) that the
// test reads slowly, so it is held in the middle of its work with the log open.
// Writers must keep logging meanwhile, without delay.
TEST(Report, WritersKeepLoggingWhileAReportRuns) {
    TestDir dir;
    std::string fixture;
    const int kRecords = 3000;  // rows far beyond a terminal's buffer
    for (int i = 0; i < kRecords; ++i)
        fixture += "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T" +
                   std::to_string(i % 100) + " Typ=;\r\n";
    WriteFile(dir.LogPath(), fixture);
    ASSERT_EQ(ConfigureLog(), 1);

    int rd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(rd, 0);
    ASSERT_EQ(::grantpt(rd), 0);
    ASSERT_EQ(::unlockpt(rd), 0);
    const std::string tty = ::ptsname(rd);
    int slave = ::open(tty.c_str(), O_RDWR | O_NOCTTY);  // raw, so the bytes pass as written
    ASSERT_GE(slave, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(slave, &raw), 0);
    ::cfmakeraw(&raw);
    ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

    std::atomic<int> result{-99};
    std::atomic<bool> finished{false};
    std::thread report([&] {
        result = Report(tty);
        finished = true;
    });

    std::string received;
    auto read_some = [&](int timeout_ms) {
        pollfd p{rd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return -1L;
        char buf[4096];
        long n = ::read(rd, buf, sizeof buf);
        if (n > 0) received.append(buf, static_cast<size_t>(n));
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.size() < kHeader.size() && std::chrono::steady_clock::now() < deadline)
        read_some(100);
    EXPECT_GE(received.size(), kHeader.size());
    EXPECT_FALSE(finished);  // held by the full terminal

    // The report has the log open now (it opens the log before its output).
    const int kWrites = 20;
    {
        test::PauseCounter pauses;  // the report is held writing, not pausing
        for (int i = 0; i < kWrites; ++i) {
            std::string message = "Terminal=W1 N=" + std::to_string(i);
            EXPECT_EQ(TcpcomWriteLog("kanvel", "APSTS00B", kLevelCall, 0, 0, message.c_str(), ""),
                      1);
        }
        EXPECT_EQ(pauses.Pauses(), 0) << "a write waited for the report";
    }

    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline)
        ended = read_some(100) <= 0 && finished;
    if (!ended) {
        // The report is stuck on a full terminal; leave it rather than hang the test.
        report.detach();
        FAIL() << "report did not finish";
    }
    report.join();
    ::close(slave);
    ::close(rd);
    EXPECT_EQ(result, 0);
    EXPECT_GE(TimesOf(received).size(), static_cast<size_t>(kRecords));

    std::set<std::string> seen;
    for (const auto& line : LogRecords(dir.LogPath(), "APSTS00B"))
        seen.insert(SplitRecord(line)[6]);
    for (int i = 0; i < kWrites; ++i)
        EXPECT_TRUE(seen.count("Terminal=W1 N=" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace kanvel::test
