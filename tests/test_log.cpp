// The call log: record format, levels, configuration, rotation, dumps, and many
// writers in several processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "core/connection_table.h"
#include "core/frame.h"
#include "kanvel.h"
#include "log/log.h"
#include "log/log_message.h"
#include "platform/platform.h"
#include "tests/support/support.h"
#include "transport/tcpcom.h"

namespace kanvel {
namespace {

using test::TestDir;

// resize works both ways: it fills with blanks and also cuts a longer text. Pad("T1", 11) appends
// nine blanks.
std::string Pad(std::string text, size_t width) {
    text.resize(width, ' ');
    return text;
}

// Runs `child` in `processes` forked processes, each given its number and ended with
// the code `child` returns, and reaps them all. A failure names every process that
// could not be forked or did not end with 0.
::testing::AssertionResult RunInChildren(int processes, const std::function<int(int)>& child) {
    std::fflush(stdout);  // so that no child prints the parent's output again
    std::vector<pid_t> children;
    std::string failures;
    for (int p = 0; p < processes; ++p) {
        pid_t pid = fork();
        if (pid == 0) _exit(child(p));
        if (pid < 0) {
            failures += " process " + std::to_string(p) + " not forked;";
            break;
        }
        children.push_back(pid);
    }
    for (size_t p = 0; p < children.size(); ++p) {
        const std::string which = " process " + std::to_string(p);
        int status = 0;
        if (waitpid(children[p], &status, 0) != children[p]) failures += which + " not reaped;";
        else if (!WIFEXITED(status))
            failures += which + " ended by signal " + std::to_string(WTERMSIG(status)) + ";";
        else if (WEXITSTATUS(status) != 0)
            failures += which + " ended with " + std::to_string(WEXITSTATUS(status)) + ";";
    }
    if (failures.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << failures;
}

TEST(LogRecord, ExactFormat) {
    TestDir dir("2");
    ASSERT_EQ(ConfigureLog(), 1);
    TcpcomWriteLog("tcpcom", "SocketClientOpen", 1100, 0, 0, "Unterprogramm Start", "");
    // The -1 shows that the sign comes in addition to the four digits, giving "-0001", while the
    // error number 7 is filled up to five.
    TcpcomWriteLog("kanvel", "X", 1, -1, 7, "msg", "extra");
    std::string all = test::ReadFile(dir.LogPath());
    // Records end in CR LF, the stored format.
    std::regex expected("\\d{14};tcpcom;TcpcomInitLog;1600;0000;00000;Initialisierung Logdatei '" +
                        dir.LogPath() +
                        "' \\(LogLevel: 9999 Dateilaenge: 2000\\);\r\n"
                        "\\d{14};tcpcom;SocketClientOpen;1100;0000;00000;Unterprogramm Start;\r\n"
                        "\\d{14};kanvel;X;0001;-0001;00007;msg;extra\r\n");
    // The whole file has to match, so an additional record or a bare line feed fails as well. The
    // log path stands in the pattern unescaped, so the test directory's name may not contain
    // characters with a special meaning there, apart from dots, which match themselves.
    EXPECT_TRUE(std::regex_match(all, expected)) << all;
}

// Codes, errors and the time stamp are written by hand: as "%.4d", "%.5d" and
// "%Y%m%d%H%M%S" would write them.
TEST(LogRecord, NumbersAndTimeAsFormatted) {
    TestDir dir("2");
    ASSERT_EQ(ConfigureLog(), 1);
    const int values[] = {0, 7, -5, 42, 9999, 10000, -10000, 123456, INT_MAX, INT_MIN};
    auto stamp_now = [] {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        char text[15];
        std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &tm);
        return std::string(text);
    };
    const std::string before = stamp_now();
    for (int v : values) TcpcomWriteLog("kanvel", "N", 1, v, v, "", "");
    const std::string after = stamp_now();
    auto lines = test::ReadLines(dir.LogPath());
    ASSERT_EQ(lines.size(), 1 + std::size(values));
    for (size_t i = 0; i < std::size(values); ++i) {
        auto f = test::SplitRecord(lines[i + 1]);
        ASSERT_EQ(f.size(), 8u);
        char code[24], err[24];
        std::snprintf(code, sizeof code, "%.4d", values[i]);
        std::snprintf(err, sizeof err, "%.5d", values[i]);
        EXPECT_EQ(f[4], code) << values[i];
        EXPECT_EQ(f[5], err) << values[i];
        EXPECT_EQ(f[0].size(), 14u);
        EXPECT_LE(before, f[0]);
        EXPECT_LE(f[0], after);
    }
}

TEST(LogRecord, FieldsAreCutAndLineBreaksBlanked) {
    TestDir dir("2");
    ASSERT_EQ(ConfigureLog(), 1);
    std::string message(250, 'm');
    std::string function(40, 'f');
    std::string extra(150, 'e');
    // Each text is longer than its field: 40, 250 and 150 characters are cut to 30, 200 and 100.
    // The cut keeps the beginning.
    TcpcomWriteLog("kanvel", function.c_str(), 1, 0, 0, message.c_str(), extra.c_str());
    TcpcomWriteLog("kanvel", "F", 1, 0, 0, "Terminal=T1\r\n20010101000000;kanvel;FORGED", "");
    auto lines = test::ReadLines(dir.LogPath());
    // Three lines are the record of the log's own start plus the two written here, so the records
    // under test begin at index 1.
    ASSERT_EQ(lines.size(), 3u);
    auto f = test::SplitRecord(lines[1]);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[2], std::string(30, 'f'));
    EXPECT_EQ(f[6], std::string(200, 'm'));
    EXPECT_EQ(f[7], std::string(100, 'e'));
    // The CR LF inside the message became blanks: one record, no forged second one.
    EXPECT_NE(lines[2].find("Terminal=T1  20010101000000"), std::string::npos);
}

// The level is an upper limit: a record is written if its own level does not exceed it. Errors
// have level 1 and therefore pass even without a setting.
struct LevelCase {
    const char* value;  // nullptr: unset
    int level;
};

// Text without a number counts like "0" and gives 100, but a number outside 0 to 2 falls back to
// 1, as if unset. 4294967296 is 2 to the power of 32: cut to 32 bits it would become 0 and wrongly
// give 100.
constexpr LevelCase kLevels[] = {
    {nullptr, 1}, {"0", 100}, {"", 100},    {"abc", 100},      {"1", 1000}, {"2", 9999},
    {"3", 1},     {"-1", 1},  {" 2", 9999}, {"4294967296", 1},  // beyond int: no wrap to 0
};

TEST(ConfigureLog, LevelFromDebugLevel) {
    for (const auto& c : kLevels) {
        EXPECT_EQ(LogLevelFromEnv(c.value), c.level) << (c.value ? c.value : "(unset)");
    }
}

TEST(ConfigureLog, LevelSelectsRecords) {
    struct Case {
        const char* debug_level;
        bool call, entry, dump;
    };
    // Setting "1" means a limit of 1000, which admits calls but still not entry records or dumps.
    // Those appear from "2" on, with the limit 9999.
    const Case cases[] = {
        {nullptr, false, false, false},
        {"0", true, false, false},
        {"1", true, false, false},
        {"2", true, true, true},
    };
    for (const auto& c : cases) {
        TestDir dir(c.debug_level);
        ASSERT_EQ(ConfigureLog(), 1);
        TcpcomWriteLog("kanvel", "APALC00B", kLevelCall, 0, 0, "Terminal=T1 Typ=", "");
        TcpcomWriteLog("tcpcom", "SocketRead", kLevelEntry, 0, 0, "Unterprogramm Start", "");
        DumpData("AB", 2, "*** Marker ***");
        TcpcomWriteLog("kanvel", "Err", kLevelError, 1, 0, "error", "");
        std::string all = test::ReadFile(dir.LogPath());
        EXPECT_NE(all.find("TcpcomInitLog"), std::string::npos);  // always written
        EXPECT_NE(all.find(";Err;"), std::string::npos);
        EXPECT_EQ(all.find(";APALC00B;") != std::string::npos, c.call) << c.debug_level;
        EXPECT_EQ(all.find(";SocketRead;") != std::string::npos, c.entry) << c.debug_level;
        EXPECT_EQ(all.find("*** Marker ***") != std::string::npos, c.dump) << c.debug_level;
    }
}

TEST(ConfigureLog, UnusablePathsLeaveTheLogOff) {
    // An empty path and one of 260 characters are both refused. The log is then off with level -1,
    // so even an error record of level 1 is not written and the call returns 0.
    for (const std::string& path : {std::string(), std::string(260, 'a')}) {
        TestDir dir;
        test::SetEnv("DEBUG_FILE", path);
        EXPECT_EQ(ConfigureLog(), 0);
        EXPECT_EQ(CurrentLogSettings().level, -1);
        EXPECT_EQ(TcpcomWriteLog("kanvel", "X", 1, 0, 0, "m", ""), 0);
    }
}

TEST(ConfigureLog, SizeDefaults) {
    struct Case {
        const char* size;
        int size_kb;
    };
    // 4294969296 is 2 to the power of 32 plus 2000. Cut to 32 bits it would give 2000, the very
    // value of the default, so the mistake would look correct; INT_MAX proves that it was held.
    const Case cases[] = {
        {"0", kLogSizeDefaultKb}, {"abc", kLogSizeDefaultKb}, {"-5", kLogSizeDefaultKb}, {"8", 8},
        {"4294969296", INT_MAX},  // beyond int: held, not wrapped to 2000
    };
    for (const Case& c : cases) {
        TestDir dir;
        test::SetEnv("DEBUG_SIZE", c.size);
        ASSERT_EQ(ConfigureLog(), 1);
        EXPECT_EQ(CurrentLogSettings().size_kb, c.size_kb) << c.size;
    }
}

TEST(LogRotation, BackupNames) {
    struct Case {
        const char* file;
        const char* backup;
    };
    // The character before the dot is replaced by "_", so kanvel.log becomes kanve_.log. For
    // kanvel_.log this would give the same name again, and for .log no character stands before the
    // dot. In these cases, and without a dot, "_" is appended instead.
    const Case cases[] = {
        {"kanvel.log", "kanve_.log"},
        {"kanvellog", "kanvellog_"},      // no "." at all: still rotates
        {"kanvel_.log", "kanvel_.log_"},  // the backup must not be the log itself
        {".log", ".log_"},
    };
    for (const auto& c : cases) {
        TestDir dir("2");
        test::SetEnv("DEBUG_FILE", dir.File(c.file));
        test::SetEnv("DEBUG_SIZE", "1");
        ASSERT_EQ(ConfigureLog(), 1);
        // A record here has 103 bytes, so 30 of them make about 3 KB and pass the limit of 1 KB
        // more than once.
        for (int i = 0; i < 30; ++i)
            TcpcomWriteLog("kanvel", "F", 1, i, 0, std::string(60, 'x').c_str(), "");
        EXPECT_TRUE(test::Exists(dir.File(c.backup))) << c.file;
        auto lines = test::ReadLines(dir.File(c.file));
        ASSERT_FALSE(lines.empty());
        // The size is tested before a record is written, so a file may pass the limit by the one
        // record that crosses it. The extra 200 bytes leave room for that.
        EXPECT_LE(test::ReadFile(dir.File(c.file)).size(), 1024u + 200u);
    }
}

TEST(LogRotation, RecordThatFindsTheLimitStartsTheNewFile) {
    TestDir dir("2");
    test::SetEnv("DEBUG_SIZE", "1");
    ASSERT_EQ(ConfigureLog(), 1);
    int i = 0;
    // The appearance of the backup marks the first rotation, and the loop stops at once. The bound
    // of 100 ends the test if the log never rotates.
    while (!test::Exists(dir.File("kanve_.log")) && i < 100) {
        TcpcomWriteLog("kanvel", "F", 1, i++, 0, std::string(100, 'y').c_str(), "");
    }
    ASSERT_TRUE(test::Exists(dir.File("kanve_.log")));
    auto fresh = test::ReadLines(dir.LogPath());
    ASSERT_EQ(fresh.size(), 1u);
    auto f = test::SplitRecord(fresh[0]);
    // The counter was logged as the return code and increased afterwards, so the record that
    // caused the rotation carries i - 1. It must be the only line in the new file.
    EXPECT_EQ(std::stoi(f[4]), i - 1);
    // The old file had already reached the limit when it was put aside: rotation depends on the
    // size found, not on whether the next record would still fit.
    EXPECT_GE(test::ReadFile(dir.File("kanve_.log")).size(), 1024u);
}

TEST(Dump, LinesAsAPersonReadsThem) {
    TestDir dir("2");
    ASSERT_EQ(ConfigureLog(), 1);
    const char text[] = "RetCode = 1, TCPErrno = 0";
    // 25 bytes leave out the terminating zero and make one line of 16 and one of 9. The offset of
    // the second line is decimal, 16, and its hex part is filled with blanks so that the text
    // column stays aligned.
    TcpcomDumpHex("tcpcom", text, 25, "SelectOneFds");
    const unsigned char odd[] = {0x00, 0x1F, 0x7F, 0x80, 0x20, 0x41};
    TcpcomDumpHex("tcpcom", odd, 6, "Odd");
    TcpcomDumpHex("tcpcom", odd, 0, "Empty");
    auto lines = test::LogRecords(dir.LogPath(), "SelectOneFds");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(test::SplitRecord(lines[0])[6],
              "0000000>   52 65 74 43 6F 64 65 20  3D 20 31 2C 20 54 43 50  |RetCode = 1, TCP|");
    EXPECT_EQ(test::SplitRecord(lines[1])[6],
              "0000016>   45 72 72 6E 6F 20 3D 20  30                       |Errno = 0|");
    auto odd_lines = test::LogRecords(dir.LogPath(), "Odd");
    ASSERT_EQ(odd_lines.size(), 1u);
    EXPECT_NE(odd_lines[0].find("00 1F 7F 80 20 41 "), std::string::npos);
    // Bytes outside the printable ASCII range, here 00, 1F, 7F and 80, appear as dots in the text
    // column, while the blank and the A stand for themselves.
    EXPECT_NE(odd_lines[0].find("|.... A|"), std::string::npos);
    EXPECT_TRUE(test::LogRecords(dir.LogPath(), "Empty").empty());
}

TEST(Dump, ApiLayerDumpsCarryTheLogPathAsSource) {
    TestDir dir("2");
    test::SetEnv("DEBUG_FILE", "kanvel.log");  // relative, in the test's directory
    char name[16];
    // The log is not configured explicitly in this test, so the call itself has to bring the
    // logging into use. The two letters are followed by zero bytes, which the dump check below
    // relies on.
    NormalizeBdeName("T1", name);
    auto lines = test::LogRecords(dir.LogPath(), "*** NormalizeBdeName ***");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(test::SplitRecord(lines[0])[1], "kanvel.log");
    EXPECT_NE(lines[0].find("54 31 00 00"), std::string::npos);
}

// Opens of the log made while the hook is in place.
int g_log_opens = 0;
void CountLogOpens(const char* path) {
    if (std::string(path).find("kanvel.log") != std::string::npos) ++g_log_opens;
}

// The dump lines of `lines` from `first` on, checked to be whole dumps: runs of one
// marker whose offsets count 0, 16, 32, ...; an initialisation record may stand only
// between dumps. Returns the markers of the dumps in order.
std::vector<std::string> WholeDumps(const std::vector<std::string>& lines, size_t first,
                                    size_t lines_per_dump) {
    std::vector<std::string> markers;
    size_t at = 0;  // the line's place in its dump
    for (size_t i = first; i < lines.size(); ++i) {
        auto f = test::SplitRecord(lines[i]);
        if (f.size() != 8u) {
            ADD_FAILURE() << "no record: " << lines[i];
            return markers;
        }
        if (f[2] == "TcpcomInitLog") {
            EXPECT_EQ(at, 0u) << "a record inside a dump: " << lines[i];
            continue;
        }
        char offset[16];
        std::snprintf(offset, sizeof offset, "%07zu>", at * 16);
        EXPECT_EQ(f[6].substr(0, 8), offset) << "a dump split or cut: " << lines[i];
        if (at == 0) markers.push_back(f[2]);
        else EXPECT_EQ(f[2], markers.back()) << "another writer's line inside a dump: " << lines[i];
        at = (at + 1) % lines_per_dump;
    }
    EXPECT_EQ(at, 0u) << "a dump cut short at the end";
    return markers;
}

// A dump, of any length, and a group of records (a routine's entry and its argument
// dumps) each take one open of the log, and so one size check and one turn.
TEST(Dump, EveryDumpAndEveryGroupIsOneTurn) {
    struct Case {
        const char* what;
        int length;  // of the dump; 0: the entry and three argument dumps instead
        size_t records;
    };
    const Case cases[] = {
        {"one line", 16, 1},
        {"three lines", 40, 3},
        {"more than the group's buffer holds", 6000, 375},
        {"an entry and its arguments", 0, 4},
    };
    std::vector<unsigned char> data(6000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>('a' + i % 26);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir("2");
        ASSERT_EQ(ConfigureLog(), 1);
        g_log_opens = 0;
        platform::OpenedHook old_hook = platform::ReplaceOpenedHook(&CountLogOpens);
        if (c.length > 0) {
            TcpcomDumpHex("tcpcom", data.data(), c.length, "Block");
        } else {
            LogGroup start;
            TcpcomWriteLog("tcpcom", "Block", kLevelEntry, 0, 0, "Unterprogramm Start", "");
            for (int v : {7, 1920, 25}) TcpcomDumpHex("tcpcom", &v, 4, "Block");
        }
        platform::ReplaceOpenedHook(old_hook);
        EXPECT_EQ(g_log_opens, 1);
        auto lines = test::ReadLines(dir.LogPath());
        ASSERT_EQ(lines.size(), 1 + c.records);
        if (c.length > 0) EXPECT_EQ(WholeDumps(lines, 1, c.records).size(), 1u);
        else EXPECT_EQ(test::SplitRecord(lines[1])[6], "Unterprogramm Start");
        auto last = test::SplitRecord(lines.back());
        EXPECT_EQ(last[3], "1600");
        if (c.length == 6000) {
            EXPECT_EQ(last[6].substr(0, 11), "0005984>   ");
        }
    }
}

// The size is checked before a dump's first line: with a limit below one dump, every
// dump rotates the log, and each file holds one whole dump.
TEST(LogRotation, NeverInsideADump) {
    TestDir dir("2");
    test::SetEnv("DEBUG_SIZE", "1");
    ASSERT_EQ(ConfigureLog(), 1);
    const std::string data(200, 'd');  // 13 lines, over 1 KB
    for (int i = 0; i < 5; ++i) {
        const std::string marker = "Dump " + std::to_string(i);
        TcpcomDumpHex("tcpcom", data.data(), static_cast<int>(data.size()), marker.c_str());
    }
    EXPECT_EQ(WholeDumps(test::ReadLines(dir.LogPath()), 0, 13),
              std::vector<std::string>{"Dump 4"});
    EXPECT_EQ(WholeDumps(test::ReadLines(dir.File("kanve_.log")), 0, 13),
              std::vector<std::string>{"Dump 3"});
}

// Eight processes dump at once into one small log: no line of another writer ever
// stands inside a dump, no rotation cuts one, and each writer's dumps keep their order.
TEST(LogStress, DumpsOfManyProcessesStayWhole) {
    TestDir dir("2");
    test::SetEnv("DEBUG_SIZE", "16");
    constexpr int kProcesses = 8, kDumps = 150;
    EXPECT_TRUE(RunInChildren(kProcesses, [](int p) {
        ConfigureLog();
        for (int i = 0; i < kDumps; ++i) {
            char text[100];
            std::memset(text, '0' + p, sizeof text);
            char marker[32];
            std::snprintf(marker, sizeof marker, "P%d seq=%04d", p, i);
            TcpcomDumpHex("tcpcom", text, sizeof text, marker);  // 7 lines
        }
        return 0;
    }));
    std::map<int, int> last;
    int dumps = 0;
    for (const char* file : {"kanve_.log", "kanvel.log"}) {
        for (const std::string& marker : WholeDumps(test::ReadLines(dir.File(file)), 0, 7)) {
            int p = marker[1] - '0';
            int seq = std::stoi(marker.substr(7));
            if (last.count(p) != 0) {
                EXPECT_GT(seq, last[p]) << marker;
            }
            last[p] = seq;
            ++dumps;
        }
    }
    EXPECT_GT(dumps, 20);
}

TEST(TraceSwitch, FollowsTheLogLevelAndFallsBackToTcpcomDbg) {
    {
        // Each block has its own TestDir, so the environment and files of one case are gone before
        // the next one starts.
        TestDir dir("2");
        ConfigureLog();
        TcpcomSetTrace();
        EXPECT_TRUE(TcpcomTraceOn());
    }
    {
        TestDir dir("0");
        ConfigureLog();
        TcpcomSetTrace();
        EXPECT_FALSE(TcpcomTraceOn());
        // DEBUG_TCPCOM counts only when the log is off. Here the log works at level 100, so the
        // trace stays off in spite of the variable.
        test::SetEnv("DEBUG_TCPCOM", "1");  // a working log wins
        TcpcomSetTrace();
        EXPECT_FALSE(TcpcomTraceOn());
    }
    {
        TestDir dir("2");
        test::SetEnv("DEBUG_FILE", "");
        test::SetEnv("DEBUG_TCPCOM", "");
        // With the log off, the trace writes to tcpcom.dbg instead, and it starts with the full
        // level 9999 and size 2000.
        EXPECT_EQ(ConfigureLog(), 0);
        TcpcomSetTrace();
        EXPECT_TRUE(TcpcomTraceOn());
        EXPECT_NE(test::ReadFile(dir.File("tcpcom.dbg")).find("LogLevel: 9999 Dateilaenge: 2000"),
                  std::string::npos);
    }
}

// What the log's open tells under the lock: size, links and identity come from the
// same look that refuses a wrong kind of file, and a wrong kind keeps its own error
// even while another opener holds the lock.
// A whole-file record lock of the open file `fd`, as a sharing mode takes it.
bool LockWhole(int fd, short type) {
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &whole) == 0;
}

TEST(LogOpen, FactsUnderTheLockAndKindsRefused) {
    TestDir dir("0");
    const std::string file = dir.File("data.log"), fifo = dir.File("fifo");
    test::WriteFile(file, "abcde");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    constexpr int kLog = platform::kReadWrite | platform::kAppend;
    struct Case {
        const char* what;
        std::string path;
        int flags;
        bool held;  // another open of the same file holds the strongest lock it can
        int err;    // 0: opened
    };
    const Case cases[] = {
        {"regular", file, kLog, false, 0},
        {"regular in use", file, kLog, true, EACCES},
        {"device allowed", "/dev/null", kLog | platform::kAllowDevice, false, 0},
        {"device not allowed", "/dev/null", kLog, false, EINVAL},
        {"fifo", fifo, kLog | platform::kAllowDevice, false, EINVAL},
        {"fifo in use", fifo, kLog | platform::kAllowDevice, true, EINVAL},
        {"directory", dir.Path(), platform::kRead, false, EISDIR},
        {"directory in use", dir.Path(), platform::kRead, true, EISDIR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::UniqueFd holder;
        if (c.held) {
            holder.Reset(open(c.path.c_str(), O_RDWR | O_NONBLOCK));
            if (holder) {
                ASSERT_TRUE(LockWhole(holder.Get(), F_WRLCK));
            } else {  // a directory: a read lock at most
                holder.Reset(open(c.path.c_str(), O_RDONLY | O_NONBLOCK));
                ASSERT_TRUE(holder && LockWhole(holder.Get(), F_RDLCK));
            }
        }
        platform::FileFacts facts;
        facts.links = 99;
        errno = 0;
        platform::UniqueFd fd(platform::SharedOpen(c.path.c_str(), c.flags,
                                                   platform::Share::DenyReadWrite, 0, &facts));
        if (c.err != 0) {
            EXPECT_FALSE(fd);
            EXPECT_EQ(errno, c.err);
            continue;
        }
        ASSERT_TRUE(fd);
        struct stat st {};
        ASSERT_EQ(stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(facts.size, st.st_size);
        EXPECT_EQ(facts.links, st.st_nlink);
        EXPECT_EQ(facts.device, st.st_dev);
        EXPECT_EQ(facts.inode, st.st_ino);
        EXPECT_EQ(facts.permission, static_cast<int>(st.st_mode & 07777));
        EXPECT_EQ(facts.regular, S_ISREG(st.st_mode));
        // The lock is held by the time the facts are taken.
        platform::UniqueFd other(open(c.path.c_str(), O_RDONLY));
        if (facts.regular) {
            EXPECT_FALSE(LockWhole(other.Get(), F_RDLCK));
        }
    }
    platform::FileFacts facts;
    platform::UniqueFd cut(platform::SharedOpen(file.c_str(), kLog | platform::kTruncate,
                                                platform::Share::DenyReadWrite, 0, &facts));
    ASSERT_TRUE(cut);
    EXPECT_EQ(facts.size, 0);
    EXPECT_EQ(test::ReadFile(file), "");
}

// Whether the log's turn (its lock file in the lock directory) was held when the
// log was opened: looked at from inside the open.
struct TurnSeen {
    std::string lock_file;
    int held = -1;  // -1: no open of the log seen
} g_turn;

void LookAtTheTurn(const char* path) {
    if (g_turn.held != -1 || std::string(path).find("kanvel.log") == std::string::npos) return;
    platform::UniqueFd fd(open(g_turn.lock_file.c_str(), O_RDONLY));
    g_turn.held = fd && flock(fd.Get(), LOCK_EX | LOCK_NB) != 0 ? 1 : 0;
}

// Writers take turns on the lock KANVELLOG, held while the log is open, and open the
// log deny-write; one that cannot use the lock directory opens it deny-read/write
// instead. Either kind still waits for the other (the retries are counted, not
// slept), and without a lock directory the log is written all the same.
TEST(LogTurn, WritersWithAndWithoutTheTurnKeepApart) {
    struct Case {
        const char* what;
        bool lock_dir;   // this writer can take the turn
        int held_flags;  // another writer's hold of the log; 0: none
        platform::Share held_share;
        bool written;
    };
    const Case cases[] = {
        {"with the turn, the log held by a writer without it", true, platform::kReadWrite,
         platform::Share::DenyReadWrite, false},
        {"without the turn, the log held by a writer with it", false, platform::kReadWrite,
         platform::Share::DenyWrite, false},
        {"without the turn, nobody holding the log", false, 0, platform::Share::DenyNone, true},
        {"with the turn, a reader holding the log deny-write", true, platform::kRead,
         platform::Share::DenyWrite, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir("0");
        ASSERT_EQ(ConfigureLog(), 1);
        if (!c.lock_dir) test::SetEnv("KANVEL_LOCK_DIR", dir.File("missing"));
        platform::UniqueFd held;
        if (c.held_flags != 0) {
            held.Reset(platform::SharedOpen(dir.LogPath().c_str(), c.held_flags, c.held_share, 0));
            ASSERT_TRUE(held);
        }
        test::PauseCounter pauses;
        g_turn = TurnSeen{dir.File("KANVELLOG.lock"), -1};
        platform::OpenedHook old_hook = platform::ReplaceOpenedHook(&LookAtTheTurn);
        EXPECT_EQ(TcpcomWriteLog("kanvel", "APSTR00B", kLevelCall, 0, 0, "Terminal=T1", ""),
                  c.written ? 1 : 0);
        platform::ReplaceOpenedHook(old_hook);
        EXPECT_EQ(test::LogRecords(dir.LogPath(), "APSTR00B").size(), c.written ? 1u : 0u);
        EXPECT_EQ(pauses.Pauses(), c.written ? 0 : 101);
        EXPECT_EQ(g_turn.held, c.lock_dir ? 1 : 0);
    }
}

// A log deleted while the process runs is made again by the next record.
TEST(LogRotation, DeletedLogIsCreatedAgain) {
    TestDir dir("2");
    ASSERT_EQ(ConfigureLog(), 1);
    ASSERT_EQ(TcpcomWriteLog("kanvel", "F", 1, 1, 0, "before", ""), 1);
    ASSERT_EQ(unlink(dir.LogPath().c_str()), 0);
    ASSERT_EQ(TcpcomWriteLog("kanvel", "F", 1, 2, 0, "after", ""), 1);
    auto lines = test::ReadLines(dir.LogPath());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(test::SplitRecord(lines[0])[6], "after");
}

// What another writer or a person does to the log right between a writer's open and
// its lock: rotate the full log away (and start the new one with its own record), or
// delete it.
enum class Meddle { Rotate, Delete };
struct MeddleAt {
    std::string log, backup;
    Meddle what = Meddle::Rotate;
    bool done = false;
} g_meddle;

void MeddleOnce(const char* path) {
    if (g_meddle.done || g_meddle.log != path) return;
    g_meddle.done = true;
    if (g_meddle.what == Meddle::Rotate) {
        unlink(g_meddle.backup.c_str());
        rename(g_meddle.log.c_str(), g_meddle.backup.c_str());
        test::WriteFile(g_meddle.log, "20260101000000;other;F;0001;0000;00000;theirs;\r\n");
    } else {
        unlink(g_meddle.log.c_str());
    }
}

// The record still goes into the file the path names, and a file another writer has
// rotated away is neither written nor rotated again (which would put the small new
// log in place of the full backup).
TEST(LogRotation, MovedBetweenOpenAndLock) {
    struct Case {
        const char* what;
        Meddle meddle;
        bool full;  // the log is at the limit when the record comes
        std::vector<std::string> log;
        bool backup_is_old_log;
    };
    const Case cases[] = {
        {"rotated by another writer", Meddle::Rotate, true, {"theirs", "mine"}, true},
        {"deleted under the limit", Meddle::Delete, false, {"mine"}, false},
        {"deleted at the limit", Meddle::Delete, true, {"mine"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDir dir("2");
        test::SetEnv("DEBUG_SIZE", "1");
        ASSERT_EQ(ConfigureLog(), 1);
        const std::string backup = dir.File("kanve_.log");
        for (int i = 0; c.full && test::ReadFile(dir.LogPath()).size() < 1024; ++i) {
            ASSERT_LT(i, 100);
            TcpcomWriteLog("kanvel", "F", 1, i, 0, std::string(100, 'x').c_str(), "");
        }
        ASSERT_FALSE(test::Exists(backup));
        const std::string old_log = test::ReadFile(dir.LogPath());
        g_meddle = MeddleAt{dir.LogPath(), backup, c.meddle, false};
        platform::OpenedHook old_hook = platform::ReplaceOpenedHook(&MeddleOnce);
        int written = TcpcomWriteLog("kanvel", "F", 1, 0, 0, "mine", "");
        platform::ReplaceOpenedHook(old_hook);
        EXPECT_TRUE(g_meddle.done);
        EXPECT_EQ(written, 1);
        std::vector<std::string> messages;
        for (const auto& line : test::ReadLines(dir.LogPath()))
            messages.push_back(test::SplitRecord(line)[6]);
        EXPECT_EQ(messages, c.log);
        if (c.backup_is_old_log) EXPECT_EQ(test::ReadFile(backup), old_log);
        else EXPECT_FALSE(test::Exists(backup));
    }
}

// Several processes, each with several threads, write thousands of records into one
// small log: every line must be whole, and each writer's records must stay in order
// across the rotations.
TEST(LogStress, ManyWritersNoTornLinesAndOrderKept) {
    TestDir dir("2");
    test::SetEnv("DEBUG_SIZE", "8");
    constexpr int kProcesses = 4, kThreads = 2, kRecords = 1500;
    EXPECT_TRUE(RunInChildren(kProcesses, [](int p) {
        ConfigureLog();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([p, t] {
                for (int i = 0; i < kRecords; ++i) {
                    char msg[64];
                    std::snprintf(msg, sizeof msg, "W%d-%d seq=%d", p, t, i);
                    TcpcomWriteLog("kanvel", "Stress", 1, 0, 0, msg, "");
                }
            });
        }
        for (auto& th : threads) th.join();
        return 0;
    }));
    // Backup first, then the current file: together they hold the newest records.
    std::vector<std::string> lines = test::ReadLines(dir.File("kanve_.log"));
    std::string current_raw = test::ReadFile(dir.LogPath());
    for (auto& l : test::ReadLines(dir.LogPath())) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(current_raw.back(), '\n');
    std::regex record("\\d{14};kanvel;Stress;0001;0000;00000;W(\\d)-(\\d) seq=(\\d+);");
    std::map<std::string, int> last;
    int stress = 0;
    for (const auto& line : lines) {
        if (line.find(";TcpcomInitLog;") != std::string::npos) continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, record)) << "torn or mixed line: " << line;
        std::string writer = m[1].str() + "-" + m[2].str();
        int seq = std::stoi(m[3].str());
        auto it = last.find(writer);
        if (it != last.end()) {
            EXPECT_GT(seq, it->second) << writer;
        }
        last[writer] = seq;
        ++stress;
    }
    EXPECT_GT(stress, 50);
}

// A full disk stops a write part way through a record; the file size limit gives
// the same short write without root. The part is taken back and the failure printed,
// so the records around the lost one stay whole, also for the report.
TEST(LogShortWrite, PartOfARecordIsTakenBackAndTheReportReadsEveryRecord) {
    TestDir dir("0");
    const std::string printed = dir.File("stdout.txt");
    ASSERT_TRUE(RunInChildren(1, [&](int) {
        int out = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0) return 10;
        signal(SIGXFSZ, SIG_IGN);
        if (ConfigureLog() != 1) return 11;
        auto record = [](int i) {
            char text[64];
            std::snprintf(text, sizeof text, "Terminal=T%d Datei=ARTIKEL%d", i, i);
            return TcpcomWriteLog("kanvel", "APDEL00B", kLevelCall, 0, 0, text, "");
        };
        for (int i = 1; i <= 3; ++i)
            if (record(i) != 1) return 12;
        struct stat st {};
        rlimit normal{};
        if (stat(dir.LogPath().c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &normal) != 0)
            return 13;
        rlimit small = normal;
        small.rlim_cur = static_cast<rlim_t>(st.st_size) + 10;
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 14;
        if (record(4) != 0) return 15;  // only 10 bytes of it fit
        if (setrlimit(RLIMIT_FSIZE, &normal) != 0) return 16;
        return record(5) == 1 ? 0 : 17;
    }));

    std::string raw = test::ReadFile(dir.LogPath());
    EXPECT_EQ(raw.back(), '\n');
    auto lines = test::ReadLines(dir.LogPath());
    ASSERT_EQ(lines.size(), 5u) << raw;
    std::regex call("\\d{14};kanvel;APDEL00B;0100;0000;00000;Terminal=T(\\d) Datei=ARTIKEL\\1;");
    std::string order;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, call)) << "torn line: " << lines[i];
        order += m[1].str();
    }
    EXPECT_EQ(order, "1235");
    std::regex message("LogWriteString: Fehler \\(" + platform::ErrorText(EFBIG) +
                       "\\) beim Schreiben der Fehlerdatei \\(" + dir.LogPath() +
                       "\\)\nzu schreibende Laenge: \\d+; geschrieben: 10\n");
    EXPECT_TRUE(std::regex_match(test::ReadFile(printed), message)) << test::ReadFile(printed);

    const std::string report = dir.File("report.txt");
    ASSERT_EQ(KanvelDisplayLog("", report.c_str(), "", "", "", 0, 0, ""), 0);
    auto rows = test::ReadLines(report);
    ASSERT_EQ(rows.size(), 5u);
    for (size_t i = 1; i < rows.size(); ++i) {
        std::string n(1, order[i - 1]);
        EXPECT_EQ(rows[i].substr(0, 11), Pad("T" + n, 11)) << rows[i];
        EXPECT_NE(rows[i].find("APDEL00B     00   Datei=ARTIKEL" + n + " "), std::string::npos)
            << rows[i];
    }
}

// A dump that the disk takes only in part is taken back whole: no line of it stays,
// and the record after it starts on a line of its own.
TEST(LogShortWrite, ADumpThatDoesNotFitIsTakenBackWhole) {
    TestDir dir("2");
    ASSERT_TRUE(RunInChildren(1, [&](int) {
        int out = open(dir.File("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0) return 10;
        signal(SIGXFSZ, SIG_IGN);
        if (ConfigureLog() != 1) return 11;
        struct stat st {};
        rlimit normal{};
        if (stat(dir.LogPath().c_str(), &st) != 0 || getrlimit(RLIMIT_FSIZE, &normal) != 0)
            return 13;
        rlimit small = normal;
        small.rlim_cur = static_cast<rlim_t>(st.st_size) + 300;  // two of five lines fit
        if (setrlimit(RLIMIT_FSIZE, &small) != 0) return 14;
        const std::string data(80, 'x');
        TcpcomDumpHex("tcpcom", data.data(), 80, "Lost");
        if (setrlimit(RLIMIT_FSIZE, &normal) != 0) return 16;
        return TcpcomWriteLog("kanvel", "After", 1, 0, 0, "whole", "") == 1 ? 0 : 17;
    }));
    auto lines = test::ReadLines(dir.LogPath());
    ASSERT_EQ(lines.size(), 2u) << test::ReadFile(dir.LogPath());
    EXPECT_NE(lines[0].find(";TcpcomInitLog;"), std::string::npos);
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex("\\d{14};kanvel;After;0001;0000;00000;whole;")))
        << lines[1];
    EXPECT_NE(test::ReadFile(dir.File("stdout.txt")).find("geschrieben: 300\n"), std::string::npos)
        << test::ReadFile(dir.File("stdout.txt"));
}

// The writer's message of a log it cannot open goes to a hook when one is set, in
// place of standard output and exactly as it would be printed; without the hook it
// is printed again.
TEST(LogMessages, AHookTakesThemInPlaceOfStandardOutput) {
    TestDir dir("0");
    const std::string printed = dir.File("stdout.txt"), hooked = dir.File("hook.txt");
    const std::string log_dir = dir.File("logdir");
    ASSERT_EQ(mkdir(log_dir.c_str(), 0700), 0);
    test::SetEnv("DEBUG_FILE", log_dir);
    ASSERT_TRUE(RunInChildren(1, [&](int) {
        int out = open(printed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || dup2(out, 1) < 0) return 10;
        static FILE* hook_file = std::fopen(hooked.c_str(), "w");
        if (hook_file == nullptr) return 11;
        if (ConfigureLog() != 0) return 12;  // printed
        SetLogMessageHook(
            [](LogMessage kind, const char* text, void* context) {
                std::fprintf(hook_file, "%d %s|%s", static_cast<int>(kind),
                             static_cast<const char*>(context), text);
            },
            const_cast<char*>("context"));
        if (ConfigureLog() != 0) return 13;  // to the hook
        SetLogMessageHook(nullptr, nullptr);
        if (ConfigureLog() != 0) return 14;  // printed again
        std::fclose(hook_file);
        std::fflush(stdout);
        return 0;
    }));
    const std::string message = "LogWriteString: Datei " + log_dir +
                                " konnte nicht exclusiv geoeffnet werden (" +
                                platform::ErrorText(EISDIR) + ")\n";
    EXPECT_EQ(test::ReadFile(printed), message + message);
    EXPECT_EQ(test::ReadFile(hooked),
              std::to_string(static_cast<int>(LogMessage::OpenFailed)) + " context|" + message);
}

// A child forked by a thread inside a group starts without the group: what the parent
// had collected is written once, by the parent, and the child's own record goes in
// at once instead of into an inherited group that nobody ends. (Left out of the
// ThreadSanitizer run: a fork inside a group takes the fork's earlier mutexes while
// the log's is held, which only a single thread, as here, may do.)
TEST(LogForkInsideGroup, TheChildStartsWithoutTheGroup) {
    TestDir dir("2");
    ASSERT_EQ(ConfigureLog(), 1);
    {
        LogGroup group;
        TcpcomWriteLog("kanvel", "Parent", 1, 0, 0, "collected", "");
        EXPECT_TRUE(RunInChildren(1, [](int) {
            return TcpcomWriteLog("kanvel", "Child", 1, 0, 0, "own", "") == 1 ? 0 : 20;
        }));
    }
    std::vector<std::string> functions;
    for (const std::string& line : test::ReadLines(dir.LogPath()))
        functions.push_back(test::SplitRecord(line).at(2));
    EXPECT_EQ(functions, (std::vector<std::string>{"TcpcomInitLog", "Child", "Parent"}));
}

// A child made by fork while other threads write call records, scan the connection
// table, read the log settings and look the service up (each mutex on a thread of its
// own, so that none waits behind another while the fork takes them) finds none of
// the library's mutexes held by a thread it does not have: every child makes its
// calls and ends. Children are reaped in counted polls; one still running after them
// has hung and is killed.
TEST(LogFork, ChildrenForkedWhileThreadsWriteRecordsMakeTheirCallsAndEnd) {
    TestDir dir("0");
    int service_port = -1;
    const TransportCode service = TcpcomServiceName("telnet", &service_port);
    auto calls = [] {
        char status[5] = {}, rc1[2] = {}, rc2[2] = {};
        APSTS00B("T1", "", "", status, rc1);
        APSTR00B("T1", rc2);
        return std::string(status, 5) + std::string(rc1, 2) + std::string(rc2, 2);
    };
    ASSERT_EQ(calls(), "000500033");  // not connected; 33: no connection to start on
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::vector<std::thread> workers;
    workers.emplace_back([&] {
        while (!stop) {
            calls();
            ++rounds;
        }
    });
    workers.emplace_back([&] {
        while (!stop) TableHasName("T1");
    });
    workers.emplace_back([&] {
        while (!stop) ConfiguredLogPath();
    });
    workers.emplace_back([&] {
        int port = 0;
        while (!stop) TcpcomServiceName("telnet", &port);
    });

    constexpr int kChildren = 200;
    std::vector<pid_t> running;
    int failed = 0;
    auto reap = [&] {
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            if (waitpid(*it, &status, WNOHANG) != *it) {
                ++it;
                continue;
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
            it = running.erase(it);
        }
    };
    for (int i = 0; i < kChildren; ++i) {
        // Each fork comes while the writer is under way.
        const long seen = rounds.load();
        for (int spin = 0; spin < 100000 && rounds.load() == seen; ++spin) sched_yield();
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            break;
        }
        if (pid == 0) {
            int port = -1;
            bool ok = calls() == "000500033" && TcpcomServiceName("telnet", &port) == service &&
                      port == service_port && ConfiguredLogPath() == dir.LogPath();
            _exit(ok ? 0 : 1);
        }
        running.push_back(pid);
        reap();
    }
    stop = true;
    for (auto& t : workers) t.join();
    for (int poll = 0; poll < 2000 && !running.empty(); ++poll) {
        reap();
        if (!running.empty()) platform::SleepMs(5);
    }
    const size_t hung = running.size();
    for (pid_t pid : running) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(hung, 0u) << "children of " << kChildren << " that never ended";
    EXPECT_EQ(failed, 0) << "children whose calls did not end as in the parent";
}

}  // namespace
}  // namespace kanvel
