// The terminal directory: path from TERMINI, reading terminal.ini into 67-byte
// entries, lookup by whole name.
#include <gtest/gtest.h>
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "api/test_seams.h"
#include "core/terminal_directory.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

using test::TestDir;

// `text` followed by zero bytes up to `width`.
std::string Z(const std::string& text, size_t width) {
    // Text longer than the width is cut, so the result is exactly `width` bytes: Z("T1", 10) is
    // the two letters and eight zeros. Expected entries can therefore be built by joining such
    // pieces without shifting later fields.
    std::string s = text.substr(0, width);
    s.resize(width, '\0');
    return s;
}

// Takes the full width with its zero bytes, so a comparison also checks the padding. A field that
// fills its width has no zero after it, and reading it as a C string would run on into the next
// field.
std::string Raw(const TerminalEntry& e, EntryField f) { return std::string(e.Field(f), f.width); }

std::string PathNow() {
    std::array<char, 384> path{};
    // The array starts without any zero, so the string returned below ends where the function
    // under test put its terminator and not at a zero that was there anyway.
    path.fill('x');
    if (!GetTerminalIniPath(path)) return "<none>";
    return std::string(path.data());
}

int MakePipe(int ends[2]) {
#ifdef _WIN32
    // Binary mode keeps the C runtime from translating line ends, so the byte counts the pipe test
    // expects hold here as well.
    return _pipe(ends, 256, _O_BINARY);
#else
    return pipe(ends);
#endif
}

// Counts by asking for index 0, 1, 2 and so on until one is refused, which relies on the entries
// lying without gaps from 0. The null pointer asks only whether the entry is there.
int LoadedCount() {
    int n = 0;
    while (DirectoryEntry(n, nullptr)) ++n;
    return n;
}

// ---- Path --------------------------------------------------------------------

TEST(TerminalIniPath, FromTermini) {
    TestDir dir;
    struct Case {
        const char* termini;
        std::string expect;
    };
    // The buffer takes 384 bytes. 370 characters plus "/terminal.ini" (13) plus the zero make
    // exactly 384, the longest value without a slash that fits; one character more makes 385.
    const std::string long370(370, 'd');
    const std::string long371(371, 'd');
    // 371 characters including the slash. No second slash is added, so 371 + 12 + 1 is again 384
    // and the value fits, although 371 characters without a slash do not.
    const std::string long371slash = std::string(370, 'd') + "/";
    const std::string long1000(1000, 'd');
    const Case cases[] = {
        {nullptr, "terminal.ini"},
        {"", "terminal.ini"},
        {"/srv/cfg", "/srv/cfg/terminal.ini"},
        {"/srv/cfg/", "/srv/cfg/terminal.ini"},
        {"cfg", "cfg/terminal.ini"},
        {"C:\\cfg\\", "C:\\cfg\\/terminal.ini"},       // only "/" counts as a separator here
        {long370.c_str(), long370 + "/terminal.ini"},  // 383 characters + zero
        {long371slash.c_str(), long371slash + "terminal.ini"},
        {long371.c_str(), "<none>"},  // would need 385 bytes: refused
        {long1000.c_str(), "<none>"},
    };
    for (const Case& c : cases) {
        // Unset and empty are separate cases because the environment tells them apart; both must
        // give the bare file name, which is looked up in the current directory.
        if (c.termini == nullptr) test::UnsetEnv("TERMINI");
        else test::SetEnv("TERMINI", c.termini);
        EXPECT_EQ(PathNow(), c.expect) << "TERMINI=" << (c.termini ? c.termini : "(unset)");
    }
}

TEST(TerminalIniPath, RefusedValueIsLoggedAndIsNoFile) {
    TestDir dir;
    ASSERT_EQ(ConfigureLog(), 1);
    test::SetEnv("TERMINI", dir.Path() + "/" + std::string(400, 'd'));
    // A loadable file lies in the test directory itself, so quietly falling back to it after
    // refusing TERMINI would make the checks below fail.
    test::WriteFile(dir.File("terminal.ini"), "[T1]\n");
    std::array<char, 384> path{};
    path.fill('x');
    EXPECT_FALSE(GetTerminalIniPath(path));
    EXPECT_EQ(path[0], '\0');  // no stale or partial path is handed out
    EXPECT_FALSE(TerminalIniExists());
    EXPECT_FALSE(LoadTerminalDirectory());
    auto records = test::LogRecords(dir.LogPath(), "GetTerminalIniPath");
    // The assertions on sizes stop the test before records[0] and f[6] are read from vectors that
    // may be too short.
    ASSERT_FALSE(records.empty());
    auto f = test::SplitRecord(records[0]);
    ASSERT_GE(f.size(), 7u);
    EXPECT_EQ(f[3], "0001");
    EXPECT_NE(f[6].find("TERMINI"), std::string::npos);
}

TEST(TerminalIniPath, LockFailuresGiveNoPath) {
    for (auto op :
         {platform::LockOp::Create, platform::LockOp::Acquire, platform::LockOp::Release}) {
        TestDir dir;
        test::WriteFile(dir.File("terminal.ini"), "[T1]\nIP=10.0.0.1\n");
        // Shows that the file is found while the lock works, so the failures below come from the
        // injected fault and not from a missing file.
        EXPECT_TRUE(TerminalIniExists());
        // The fault has to last through the three calls below, as each of them needs the path and
        // must fail for lack of it. It stays until ClearLockFailures.
        platform::InjectLockFailure("KANVEL4", op, true);
        std::array<char, 384> path{};
        EXPECT_FALSE(GetTerminalIniPath(path)) << static_cast<int>(op);
        EXPECT_FALSE(TerminalIniExists());
        EXPECT_FALSE(LoadTerminalDirectory());
        EXPECT_EQ(LoadedCount(), 0);
        platform::ClearLockFailures();
        EXPECT_TRUE(LoadTerminalDirectory());  // the lock is usable again: nothing leaked
        EXPECT_TRUE(FindTerminalEntry("T1", nullptr));
    }
}

// ---- Loading -------------------------------------------------------------------

TEST(TerminalDirectoryLoad, MissingFileFailsAndEmptiesTheDirectory) {
    TestDir dir;
    // The directory is filled first, so that there is an entry for the failed load to remove.
    test::WriteFile(dir.File("terminal.ini"), "[T1]\n");
    ASSERT_TRUE(LoadTerminalDirectory());
    ASSERT_TRUE(FindTerminalEntry("T1", nullptr));
    std::filesystem::remove(dir.File("terminal.ini"));
    EXPECT_FALSE(TerminalIniExists());
    EXPECT_FALSE(LoadTerminalDirectory());
    // A file that cannot be found empties the directory. This differs from a load that cannot
    // create or acquire KANVEL3, which leaves the former entries in place.
    EXPECT_EQ(LoadedCount(), 0);
    EXPECT_FALSE(FindTerminalEntry("T1", nullptr));
}

TEST(TerminalDirectoryLoad, UnreadableFileIsAFailedLoad) {
    TestDir dir;
    test::WriteFile(dir.File("terminal.ini"), "[T1]\n");
    ASSERT_TRUE(LoadTerminalDirectory());
    std::filesystem::remove(dir.File("terminal.ini"));
    std::filesystem::create_directory(dir.File("terminal.ini"));  // opens, but cannot be read
    // An empty file also leaves no entries but loads successfully, so the return value is what
    // tells a read error from a file without sections.
    EXPECT_FALSE(LoadTerminalDirectory());
    EXPECT_EQ(LoadedCount(), 0);
}

// The load reads until the file gives nothing more, so each read takes what there is
// at once: a read that waited to fill its buffer would ask a file at its end twice.
// A pipe whose writer is still open shows the difference: waiting would hang here.
TEST(TerminalDirectoryLoad, OneReadTakesWhatIsThereAndNothingAtTheEnd) {
    int ends[2];
    ASSERT_EQ(MakePipe(ends), 0);
    ASSERT_EQ(write(ends[1], "[T1]\n", 5), 5);
    char buf[64];
    // The write end must still be open here. If it were closed first, a read that waits for 64
    // bytes would also come back with five, and the test could not tell the two apart.
    EXPECT_EQ(platform::ReadFdOnce(ends[0], buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "[T1]\n");
    // Closing the last write end is what turns an empty pipe into an end of file; without it the
    // next read would block instead of returning 0.
    close(ends[1]);
    EXPECT_EQ(platform::ReadFdOnce(ends[0], buf, sizeof buf), 0);
    close(ends[0]);
}

TEST(TerminalDirectoryLoad, LoadLockFailures) {
    TestDir dir;
    test::WriteFile(dir.File("terminal.ini"), "[OLD]\n");
    ASSERT_TRUE(LoadTerminalDirectory());
    // The file changes after the first load, so finding OLD or NEW shows whether a later load got
    // as far as replacing the entries, whatever it returned.
    test::WriteFile(dir.File("terminal.ini"), "[NEW]\n");
    // Create or acquire fails: the directory stays as it was.
    for (auto op : {platform::LockOp::Create, platform::LockOp::Acquire}) {
        platform::InjectLockFailure("KANVEL3", op, true);
        EXPECT_FALSE(LoadTerminalDirectory());
        EXPECT_TRUE(FindTerminalEntry("OLD", nullptr));
        EXPECT_FALSE(FindTerminalEntry("NEW", nullptr));
        platform::ClearLockFailures();
    }
    // The release fails: the load ran, but is reported as failed.
    platform::InjectLockFailure("KANVEL3", platform::LockOp::Release, true);
    // False from a load therefore does not tell the caller which entries are now in place: after a
    // failed release they are the new ones, after a failed create or acquire the old ones.
    EXPECT_FALSE(LoadTerminalDirectory());
    EXPECT_TRUE(FindTerminalEntry("NEW", nullptr));
    platform::ClearLockFailures();
}

TEST(TerminalDirectoryLoad, TerminiChoosesTheFile) {
    TestDir dir;
    std::filesystem::create_directory(dir.File("cfg"));
    // The two files name different sections, so the name that is found tells which file was read.
    test::WriteFile(dir.File("terminal.ini"), "[HERE]\n");
    test::WriteFile(dir.File("cfg/terminal.ini"), "[THERE]\r\n");
    struct Case {
        const char* termini;
        const char* found;
        const char* absent;
    };
    // The table below keeps only pointers into these strings, so they must be named locals that
    // outlive it, not temporaries.
    const std::string cfg = dir.File("cfg"), cfg_slash = cfg + "/";
    const Case cases[] = {
        {nullptr, "HERE", "THERE"},  // the current directory
        {"", "HERE", "THERE"},
        {cfg.c_str(), "THERE", "HERE"},
        {cfg_slash.c_str(), "THERE", "HERE"},
    };
    for (const Case& c : cases) {
        if (c.termini == nullptr) test::UnsetEnv("TERMINI");
        else test::SetEnv("TERMINI", c.termini);
        SCOPED_TRACE(c.termini ? c.termini : "(unset)");
        EXPECT_TRUE(TerminalIniExists());
        EXPECT_TRUE(LoadTerminalDirectory());
        EXPECT_TRUE(FindTerminalEntry(c.found, nullptr));
        EXPECT_FALSE(FindTerminalEntry(c.absent, nullptr));
    }
    // The current directory still holds a good terminal.ini, but a TERMINI that leads nowhere must
    // fail and not fall back to it.
    test::SetEnv("TERMINI", dir.File("nowhere"));
    EXPECT_FALSE(TerminalIniExists());
    EXPECT_FALSE(LoadTerminalDirectory());
}

// ---- The file's syntax: each case runs through the file and through memory -----

struct Check {
    // Passed to the lookup as written, so it may differ in case from the section name: t10 must
    // find the entry of [T10].
    const char* lookup;
    EntryField field;
    std::string raw;  // the field's exact bytes
};

struct FileCase {
    const char* title;
    std::string text;
    std::vector<Check> checks;
    // Mostly near misses, such as T and T100 beside [T1] and [T10], which a lookup by prefix would
    // wrongly accept.
    std::vector<const char*> absent;  // names that must not be found
    int count;                        // entries loaded
};

const std::string kGap243(243, ' ');
// One blank more makes 256 characters, so the piece is full before the line end. What is left must
// count as an empty line and must not disturb the KLASSE line after it.
const std::string kGap244(244, ' ');

// Unusable headers come in two kinds. [T1 x], [A=B] and an 81-character name are no headers, so
// the keys below go to the entry before: IP=3 overwrites the 2 of the N section. [] and [ ] do end
// the section, and the keys below are dropped. The zero-byte case needs the s suffix, as a plain
// literal would end at the zero when turned into a string.
std::vector<FileCase> FileCases() {
    using namespace entry;
    using namespace std::string_literals;
    // UEBERHANG is written with at least three digits and then cut to three characters: 5 gives
    // 005, 1234 gives 123, -5 gives -005 and so "-00", and 99999999999 stops at 2147483647 and
    // gives 214. IPKLASSE sets the IP because it begins with that key, while KLASS is too short to
    // match. In the long NUMMER line the first piece holds 7 + 249 characters, too long a value
    // for a key line, and the 51 digits left over have no key.
    return {
        {"lower-case key, blanks around '=', CR LF",
         "[T1]\r\nIP = 10.0.0.5\r\nklasse=ISDN\r\n",
         {{"T1", kIp, Z("10.0.0.5", 15)}, {"T1", kKlasse, "ISDN"}, {"T1", kVorwahl, Z("", 10)}},
         {},
         1},
        {"LF line ends",
         "[T1]\nIP = 10.0.0.5\nklasse=ISDN\n[T2]\nIP=10.0.0.6",
         {{"T1", kIp, Z("10.0.0.5", 15)}, {"T1", kKlasse, "ISDN"}, {"T2", kIp, Z("10.0.0.6", 15)}},
         {},
         2},
        {"comments, blank lines, blanks and tabs around lines",
         "; header comment\r\n\r\n \t[ T1 \t]  trailing text\r\n\t;IP=1.1.1.1\r\n   IP\t=\t10.0.0.7 \t\r\n",
         {{"T1", kIp, Z("10.0.0.7", 15)}},
         {},
         1},
        {"keys matched by their beginning, in order",
         "[T1]\nKLASSE1=ADPT\nip_adresse=10.1.1.1\nI=9\nKLASS=XXXX\nIPKLASSE=10.2\n"
         "Vorwahl0=0711\nnummerX=555\nDURCHWAHLen=12\nTerminalId=ID1\nUnknown=1\n",
         {{"T1", kKlasse, "ADPT"},
          {"T1", kIp, Z("10.2", 15)},
          {"T1", kVorwahl, Z("0711", 10)},
          {"T1", kNummer, Z("555", 15)},
          {"T1", kDurchwahl, Z("12", 5)},
          {"T1", kTerminalId, Z("ID1", 5)}},
         {},
         1},
        {"values end at blank, tab or '=' and are cut at the field's width",
         "[T1]\nNUMMER = 555 12\nVORWAHL=0711=99\nDURCHWAHL=12\t34\nKLASSE=ISDNX\n"
         "IP=123456789012345678\nTERMINALID=\n",
         {{"T1", kNummer, Z("555", 15)},
          {"T1", kVorwahl, Z("0711", 10)},
          {"T1", kDurchwahl, Z("12", 5)},
          {"T1", kKlasse, "ISDN"},
          {"T1", kIp, "123456789012345"},
          {"T1", kTerminalId, Z("", 5)}},
         {},
         1},
        {"UEBERHANG as a three-digit number",
         "[A]\nUEBERHANG=5\n[B]\nUEBERHANG=1234\n[C]\nUEBERHANG=abc\n[D]\nIP=1.2.3.4\n"
         "[E]\nUEBERHANG=-5\n[F]\nUEBERHANG=42x\n[G]\nUEBERHANG=99999999999\n[H]\nUEBERHANG=\n",
         {{"A", kUeberhang, "005"},
          {"B", kUeberhang, "123"},
          {"C", kUeberhang, "000"},
          {"D", kUeberhang, Z("", 3)},
          {"E", kUeberhang, "-00"},
          {"F", kUeberhang, "042"},
          {"G", kUeberhang, "214"},
          {"H", kUeberhang, "000"}},
         {},
         8},
        {"a key given twice: the later value wins whole",
         "[T1]\nIP=10.0.0.100\nIP=10.0.0.1\nNUMMER=123456789\nnummer=42\n",
         {{"T1", kIp, Z("10.0.0.1", 15)}, {"T1", kNummer, Z("42", 15)}},
         {},
         1},
        {"[T1 x] and [A=B] are no headers; their keys fill the entry before",
         "[T1]\nIP=10.0.0.1\n[T1 x]\nKLASSE=ISDN\n[A=B]\nVORWAHL=089\n",
         {{"T1", kIp, Z("10.0.0.1", 15)}, {"T1", kKlasse, "ISDN"}, {"T1", kVorwahl, Z("089", 10)}},
         {"T1 x", "[T1", "A", "A=B"},
         1},
        {"section names: cut to 10, up to 80 characters, 81 is no header",
         "[LONGNAME12345]\nIP=1\n[" + std::string(80, 'N') + "]\nIP=2\n[" + std::string(81, 'M') +
             "]\nIP=3\n",
         {{"LONGNAME12", kName, "LONGNAME12"},
          {"LONGNAME12", kIp, Z("1", 15)},
          {"NNNNNNNNNN", kIp, Z("3", 15)}},
         {"LONGNAME1234", "MMMMMMMMMM"},
         2},
        {"keys and values of 81 characters are no key lines",
         "[T1]\nIP=" + std::string(80, '7') + "\nNUMMER=" + std::string(81, '8') + "\n" + "KLASSE" +
             std::string(75, 'X') + "=ADPT\n",
         {{"T1", kIp, std::string(15, '7')}, {"T1", kNummer, Z("", 15)}, {"T1", kKlasse, Z("", 4)}},
         {},
         1},
        {"whole-name lookup, first of equal names wins",
         "[T10]\nIP=10.0.0.10\n[T1]\nIP=10.0.0.1\n[t1]\nIP=10.0.0.99\n",
         {{"T1", kIp, Z("10.0.0.1", 15)},
          {"t1", kIp, Z("10.0.0.1", 15)},
          {"T10", kIp, Z("10.0.0.10", 15)},
          {"t10", kName, Z("T10", 10)}},
         {"T", "", "T100", "T10 "},
         3},
        {"lines over 256 characters go on as further lines",
         ";" + std::string(255, 'c') + "IP=10.9.9.9\n[T1]\n;" + std::string(255, 'c') +
             "IP=10.8.8.8\r\nNUMMER=" + std::string(300, '5') + "\r\n",
         {{"T1", kIp, Z("10.8.8.8", 15)}, {"T1", kNummer, Z("", 15)}},
         {},
         1},
        {"line ends right at and right after the 256th character",
         // 255 characters and CR LF: the CR is the 256th byte, the LF beyond the piece.
         "[T1]\r\nIP" + kGap243 +
             "= 10.0.0.1\r\nKLASSE=ISDN\r\n"
             // 256 characters: the line end follows as an empty line.
             "[T2]\r\nIP" +
             kGap244 +
             "= 10.0.0.2\r\nKLASSE=ADPT\r\n"
             "[T3]\nIP" +
             kGap243 +
             "= 10.0.0.3\nKLASSE=K3\n"
             "[T4]\nIP" +
             kGap244 + "= 10.0.0.4\nKLASSE=K4\n",
         {{"T1", kIp, Z("10.0.0.1", 15)},
          {"T1", kKlasse, "ISDN"},
          {"T2", kIp, Z("10.0.0.2", 15)},
          {"T2", kKlasse, "ADPT"},
          {"T3", kIp, Z("10.0.0.3", 15)},
          {"T3", kKlasse, Z("K3", 4)},
          {"T4", kIp, Z("10.0.0.4", 15)},
          {"T4", kKlasse, Z("K4", 4)}},
         {},
         4},
        {"Ctrl-Z at the end",
         "[T1]\r\nIP=10.0.0.1\r\n[T2]\r\nIP=10.0.0.2\x1a",
         {{"T1", kIp, Z("10.0.0.1", 15)}, {"T2", kIp, Z("10.0.0.2", 15)}},
         {},
         2},
        {"a zero byte ends the line's text",
         "[T1]\nIP=10.0.0.1\0junk\nKLASSE=ISDN\n"s,
         {{"T1", kIp, Z("10.0.0.1", 15)}, {"T1", kKlasse, "ISDN"}},
         {},
         1},
        {"[] and key lines before the first section are skipped, the rest loads",
         "IP=1.1.1.1\n[]\nIP=2.2.2.2\n[T1]\nIP=10.0.0.1\n[ ]\nKLASSE=ISDN\n[T2]\nIP=10.0.0.2\n",
         {{"T1", kIp, Z("10.0.0.1", 15)}, {"T1", kKlasse, Z("", 4)}, {"T2", kIp, Z("10.0.0.2", 15)}},
         {""},
         2},
        {"empty file", "", {}, {"T1"}, 0},
    };
}

void RunChecks(const FileCase& c) {
    // Checked first, since a line wrongly taken as a header adds an entry that the lookups by name
    // below might not notice.
    EXPECT_EQ(LoadedCount(), c.count);
    for (const Check& k : c.checks) {
        TerminalEntry e;
        // The filler shows whether the lookup writes the whole field: a byte it left alone would
        // stay '?' and differ from the expected zero. The assertion after it leaves only this
        // function, so the calling test goes on with its next case.
        e.bytes.fill('?');
        ASSERT_TRUE(FindTerminalEntry(k.lookup, &e)) << k.lookup;
        EXPECT_EQ(Raw(e, k.field), k.raw) << k.lookup << " at offset " << k.field.offset;
    }
    for (const char* name : c.absent) EXPECT_FALSE(FindTerminalEntry(name, nullptr)) << name;
}

TEST(TerminalDirectorySyntax, FileCasesFromTheFile) {
    for (const FileCase& c : FileCases()) {
        SCOPED_TRACE(c.title);
        // A new directory for each case keeps one case's file from being read by the next.
        TestDir dir;
        test::WriteFile(dir.File("terminal.ini"), c.text);
        ASSERT_TRUE(LoadTerminalDirectory());
        RunChecks(c);
    }
}

TEST(TerminalDirectorySyntax, FileCasesFromMemory) {
    TestDir dir;
    for (const FileCase& c : FileCases()) {
        SCOPED_TRACE(c.title);
        // The length is passed along, so a zero byte inside the text is part of the input and does
        // not end it. Nothing is cleared between cases; each parse must replace the entries of the
        // one before, or the count would be wrong.
        ParseTerminalDirectory(std::span<const char>(c.text.data(), c.text.size()));
        RunChecks(c);
    }
}

// The loader reads the file in large chunks: a case that starts just before the end
// of the first 16 KiB, so that its lines are cut across the chunk's end at every
// place, reads as it does alone.
TEST(TerminalDirectorySyntax, FileCasesAcrossTheReadChunks) {
    // With 3, a text that starts with "[T1]" has "[T1" at the end of one chunk and "]" at the
    // start of the next. The values around 256 bring the chunk's end close to the limit of a line
    // piece, where both kinds of cut meet.
    for (size_t before_end : {1, 2, 3, 128, 255, 256, 257, 258, 511}) {
        for (const FileCase& c : FileCases()) {
            SCOPED_TRACE(std::string(c.title) + ", starting " + std::to_string(before_end) +
                         " bytes before 16384");
            TestDir dir;
            // The filling is empty lines only, which add neither entries nor keys, so the expected
            // values and counts of each case hold unchanged.
            test::WriteFile(dir.File("terminal.ini"),
                            std::string(16384 - before_end, '\n') + c.text);
            ASSERT_TRUE(LoadTerminalDirectory());
            RunChecks(c);
        }
    }
}

TEST(TerminalDirectorySyntax, GoldenEntries) {
    TestDir dir;
    // TERM01 fills most fields to their full width, so its values stand side by side with no zero
    // between them. The second section has values that are too long: its name is cut to
    // ADAPTER_NU, ADPTER to ADPT and the eleven digits of vorwahl to ten.
    test::WriteFile(dir.File("terminal.ini"),
                    "[TERM01]\r\nKLASSE=ISDN\r\nUEBERHANG=7\r\nIP=192.168.100.200\r\n"
                    "VORWAHL=0711\r\nNUMMER=123456789012345\r\nDURCHWAHL=12345\r\n"
                    "TERMINALID=ABCDE\r\n"
                    "[ADAPTER_NUMBER_1]\r\nklasse=ADPTER\r\nip=10.0.0.250\r\nvorwahl=01234567890\r\n"
                    "[BARE]\r\n");
    ASSERT_TRUE(LoadTerminalDirectory());
    struct Golden {
        const char* name;
        std::string bytes;
    };
    const Golden golden[] = {
        {"TERM01", Z("TERM01", 10) + "ISDN" + "007" + "192.168.100.200" + Z("0711", 10) +
                       "123456789012345" + "12345" + "ABCDE"},
        {"ADAPTER_NU", "ADAPTER_NU" + std::string("ADPT") + Z("", 3) + Z("10.0.0.250", 15) +
                           "0123456789" + Z("", 15 + 5 + 5)},
        {"BARE", Z("BARE", 67)},
    };
    for (const Golden& g : golden) {
        // Checks the table itself: the widths 10 + 4 + 3 + 15 + 10 + 15 + 5 + 5 must add up to 67,
        // or a slip in an expected string would look like a fault of the loader.
        ASSERT_EQ(g.bytes.size(), entry::kSize);
        TerminalEntry e;
        ASSERT_TRUE(FindTerminalEntry(g.name, &e)) << g.name;
        EXPECT_EQ(std::string(e.bytes.data(), e.bytes.size()), g.bytes) << g.name;
    }
    TerminalEntry first;
    ASSERT_TRUE(DirectoryEntry(0, &first));
    EXPECT_EQ(std::string(first.bytes.data(), 67), golden[0].bytes);
    // Three sections give the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_FALSE(DirectoryEntry(3, nullptr));
    EXPECT_FALSE(DirectoryEntry(-1, nullptr));
}

TEST(TerminalDirectorySyntax, SixHundredSectionsLoadTheFirst512) {
    TestDir dir;
    std::string text;
    for (int i = 0; i < 600; ++i)
        text += "[S" + std::to_string(i) + "]\r\nIP=10.0." + std::to_string(i / 256) + "." +
                std::to_string(i % 256) + "\r\n";
    test::WriteFile(dir.File("terminal.ini"), text);
    // The load reports success although the last 88 sections do not fit; a caller cannot learn
    // from the result that some were left out.
    ASSERT_TRUE(LoadTerminalDirectory());
    EXPECT_EQ(LoadedCount(), kDirectorySize);
    EXPECT_FALSE(DirectoryEntry(kDirectorySize, nullptr));
    TerminalEntry e;
    ASSERT_TRUE(FindTerminalEntry("S511", &e));
    // 511 / 256 is 1 and 511 % 256 is 255, so the last entry kept has 10.0.1.255. Its address
    // shows that the keys of the sections that were left out did not overwrite it.
    EXPECT_EQ(Raw(e, entry::kIp), Z("10.0.1.255", 15));
    EXPECT_TRUE(FindTerminalEntry("S0", nullptr));
    EXPECT_FALSE(FindTerminalEntry("S512", nullptr));
    EXPECT_FALSE(FindTerminalEntry("S599", nullptr));
}

// A load replaces the whole directory: a shorter file leaves nothing of a longer one
// behind, neither entries past its own nor fields its entries do not set.
TEST(TerminalDirectoryLoad, ALoadLeavesNothingOfTheLoadBefore) {
    TestDir dir;
    std::string full;
    for (int i = 0; i < 600; ++i)
        full += "[S" + std::to_string(i) + "]\r\nKLASSE=ISDN\r\nIP=10.0.0." +
                std::to_string(i % 256) + "\r\n";
    test::WriteFile(dir.File("terminal.ini"), full);
    ASSERT_TRUE(LoadTerminalDirectory());
    ASSERT_EQ(LoadedCount(), kDirectorySize);
    test::WriteFile(dir.File("terminal.ini"), "[S0]\r\n[S1]\r\nIP=10.0.0.9\r\n");
    ASSERT_TRUE(LoadTerminalDirectory());
    EXPECT_EQ(LoadedCount(), 2);
    TerminalEntry e;
    ASSERT_TRUE(DirectoryEntry(0, &e));
    // S0 had KLASSE and IP in the load before and is now a bare header, so every byte after its
    // name must be zero again.
    EXPECT_EQ(std::string(e.bytes.data(), e.bytes.size()), Z("S0", 67));
    ASSERT_TRUE(DirectoryEntry(1, &e));
    // After the name come 7 bytes for KLASSE and UEBERHANG, 15 for the IP and 35 for the four
    // fields behind it, 67 in all.
    EXPECT_EQ(std::string(e.bytes.data(), e.bytes.size()),
              Z("S1", 10) + Z("", 7) + Z("10.0.0.9", 15) + Z("", 35));
    EXPECT_FALSE(FindTerminalEntry("S2", nullptr));
    EXPECT_FALSE(FindTerminalEntry("S511", nullptr));
    // A file that is gone empties it; the next load fills it again from the start.
    std::filesystem::remove(dir.File("terminal.ini"));
    EXPECT_FALSE(LoadTerminalDirectory());
    EXPECT_EQ(LoadedCount(), 0);
    test::WriteFile(dir.File("terminal.ini"), full);
    ASSERT_TRUE(LoadTerminalDirectory());
    EXPECT_EQ(LoadedCount(), kDirectorySize);
    ASSERT_TRUE(FindTerminalEntry("S511", &e));
    EXPECT_EQ(Raw(e, entry::kKlasse), "ISDN");
}

TEST(TerminalDirectorySyntax, SkippedLinesAreLogged) {
    TestDir dir;
    // The log has to be configured before the load, as the test reads the messages back from the
    // log file.
    ASSERT_EQ(ConfigureLog(), 1);
    test::WriteFile(dir.File("terminal.ini"),
                    "; comment\r\nIP=1.1.1.1\r\n[T1]\r\nIP=10.0.0.1\r\n[]\r\nKLASSE=ISDN\r\n"
                    ";" +
                        std::string(300, 'c') + "\r\n[T2]\r\n");
    ASSERT_TRUE(LoadTerminalDirectory());
    EXPECT_TRUE(FindTerminalEntry("T1", nullptr));
    EXPECT_TRUE(FindTerminalEntry("T2", nullptr));
    auto records = test::LogRecords(dir.LogPath(), "LoadTerminalDirectory");
    // Two records, not three: the KLASSE line under [] is dropped without a message of its own,
    // and neither the comments nor the rest of the overlong one are reported.
    ASSERT_EQ(records.size(), 2u);
    const char* messages[] = {"Zeile 2 vor dem ersten Abschnitt uebersprungen",
                              "Abschnitt ohne Namen in Zeile 5 uebersprungen"};
    for (size_t i = 0; i < 2; ++i) {
        auto f = test::SplitRecord(records[i]);
        ASSERT_EQ(f.size(), 8u) << records[i];
        EXPECT_EQ(f[1], "kanvel");
        // Skipped lines are logged at the error level even though the load as a whole succeeds.
        EXPECT_EQ(f[3], "0001");
        EXPECT_EQ(f[6], messages[i]);
    }
    // The long comment counts as one line: the next skipped line is numbered after it.
    test::WriteFile(dir.File("terminal.ini"), ";" + std::string(600, 'c') + "\nNUMMER=1\n");
    ASSERT_TRUE(LoadTerminalDirectory());
    records = test::LogRecords(dir.LogPath(), "LoadTerminalDirectory");
    // The log still holds the two records of the first load, so the new one is the third.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(test::SplitRecord(records[2])[6], "Zeile 2 vor dem ersten Abschnitt uebersprungen");
}

TEST(TerminalDirectoryLookup, NamesThatNeverMatch) {
    TestDir dir;
    const std::string text = "[T1]\n[ABCDEFGHIJKLMN]\n";
    ParseTerminalDirectory(std::span<const char>(text.data(), text.size()));
    TerminalEntry e;
    e.bytes.fill('?');
    EXPECT_FALSE(FindTerminalEntry(nullptr, &e));
    EXPECT_FALSE(FindTerminalEntry("", &e));
    // The stored name was cut to ten characters but the name asked for is not, so even the full
    // name from the file finds nothing; the ten-character form does.
    EXPECT_FALSE(FindTerminalEntry("ABCDEFGHIJKLMN", &e));  // longer than a name can be
    EXPECT_EQ(e.bytes[0], '?');                             // untouched without a match
    EXPECT_TRUE(FindTerminalEntry("abcdefghij", &e));
    EXPECT_EQ(Raw(e, entry::kName), "ABCDEFGHIJ");
    // Clearing must take effect for both ways in, by name and by index.
    ClearTerminalDirectory();
    EXPECT_FALSE(FindTerminalEntry("T1", nullptr));
    EXPECT_FALSE(DirectoryEntry(0, nullptr));
}

}  // namespace
}  // namespace kanvel
