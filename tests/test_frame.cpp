// The call frame: name normalisation, field widths, return codes, admission and the
// lock-failure codes of the first-call initialisation and the connection table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "api/test_seams.h"
#include "core/codes.h"
#include "core/connection_table.h"
#include "core/frame.h"
#include "kanvel.h"
#include "log/decimal.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

using platform::LockOp;
using test::GuardedField;
using test::TestDir;

// The width is given apart from the text because a field need not end in a zero byte, and one row
// has a zero byte inside it.
struct NameCase {
    const char* field;
    size_t width;
    const char* name;
};

constexpr NameCase kNames[] = {
    {"T1        ", 10, "T1"},
    {"          ", 10, ""},
    {" T1       ", 10, ""},
    {"TERMINAL-NUMBER", 15, "TERMINAL-N"},
    {"TERMINAL10", 10, "TERMINAL10"},
    {"192.168.100.200", 15, "192.168.100.200"},
    {"10.1.2.3       ", 15, "10.1.2.3"},
    {"T1\0XXXXXXX", 10, "T1"},
    {"abcdefghijklmno", 15, "abcdefghij"},
    // Ten characters in a ten-byte field that cannot go on into an address: the
    // eleventh byte is never read.
    {"4711000001", 10, "4711000001"},
    {"12.34.5678", 10, "12.34.5678"},
    {"1.2.3.4.5.", 10, "1.2.3.4.5."},
    {"10.1.2.100", 10, "10.1.2.100"},
    {"10.1.20.100 ", 12, "10.1.20.100"},
    {"1.2.3.45678    ", 15, "1.2.3.4567"},
};

TEST(NormalizeBdeName, TableOfFields) {
    TestDir dir;
    for (const auto& c : kNames) {
        // Each field ends right before an inaccessible page: reading past it faults.
        GuardedField field(std::string(c.field, c.width), c.width);
        char name[kTerminalNameSize];
        // The filler makes a missing terminator visible: the comparison would run on into the x
        // characters instead of matching.
        std::memset(name, 'x', sizeof name);
        int n = NormalizeBdeName(field.c(), name);
        EXPECT_STREQ(name, c.name) << "field '" << std::string(c.field, c.width) << "'";
        // The result is the length of the normalised name without its terminator, so a blank field
        // gives 0.
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.name)));
    }
}

TEST(NormalizeField, CopiesUpToBlankWithinSize) {
    // Room for two characters and the terminator: "ABC" is cut to "AB" and the result counts only
    // what was copied.
    char buf[3];
    EXPECT_EQ(NormalizeField("ABC", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "AB");
    EXPECT_EQ(NormalizeField("A BC", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "A");
    // A null field counts as an empty one, and the buffer is still terminated.
    EXPECT_EQ(NormalizeField(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
    // The field has no terminator and ends at the guard page, so copying has to stop when the
    // buffer is full, before a third byte is looked at.
    GuardedField two("XY", 2);
    EXPECT_EQ(NormalizeField(two.c(), buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "XY");
}

TEST(CompareNoCase, FoldsOnlyLetters) {
    EXPECT_TRUE(CompareNoCase("t1", "T1", 2));
    EXPECT_TRUE(CompareNoCase("isdn", "ISDN", 4));
    EXPECT_FALSE(CompareNoCase("T1", "T2", 2));
    EXPECT_TRUE(CompareNoCase("T1", "T2", 1));
    // With a length of zero nothing is compared, so different texts count as equal.
    EXPECT_TRUE(CompareNoCase("a", "b", 0));
    // In ASCII these two differ only in the bit that separates upper from lower case (0x5B and
    // 0x7B), so folding by that bit alone would wrongly make them equal.
    EXPECT_FALSE(CompareNoCase("[", "{", 1));        // not letters: compared as they are
    EXPECT_FALSE(CompareNoCase("A\0x", "A\0y", 3));  // zero bytes do not stop it
}

struct CodeCase {
    int code;
    const char* field;
    bool error_record;
};

// The field holds two digits, so 0 to 99 are written as they are, padded with a zero. Values on
// either side of that range, here 100 and -1, become 01, the internal error.
constexpr CodeCase kCodes[] = {
    {0, "00", false},  {7, "07", false},  {66, "66", false},
    {99, "99", false}, {100, "01", true}, {-1, "01", true},
};

// The call's first text is joined without formatting: the same text, cut at the same
// place, as the formatted one.
TEST(ParamText, JoinGivesWhatFormatGives) {
    const std::string long_text(600, 'x');
    const std::pair<std::string, std::string> cases[] = {
        {"Terminal=", "T1"},
        {"Terminal=", ""},
        {"", ""},
        {"Terminal=", std::string(502, 'n')},
        {"Terminal=", long_text},
        {long_text, "T1"},
        {std::string(511, 'a'), "b"},
        {std::string(510, 'a'), "bc"},
    };
    for (const auto& [first, second] : cases) {
        ParamText joined, formatted;
        joined.Join(first, second);
        formatted.Format("%s%s", first.c_str(), second.c_str());
        EXPECT_STREQ(joined.c_str(), formatted.c_str()) << first.size() << "+" << second.size();
    }
}

TEST(SetCobolReturnCode, TwoDigitsAndTheInternalErrorRecord) {
    TestDir dir("0");
    for (const auto& c : kCodes) {
        GuardedField rc(2, '?');
        SetCobolReturnCode(ToInt(ApIndex::APSTR00B), c.code, rc.data(), "Terminal=T1");
        EXPECT_EQ(rc.str(), c.field) << c.code;
    }
    // Only the two codes outside the range leave an error record; all six calls leave a call
    // record under the operation's own name.
    auto errors = test::LogRecords(dir.LogPath(), "SetCobolReturnCode");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find(
                  ";0001;0001;00000;Programminterner Fehler: ungueltiger Returncode (100);"),
              std::string::npos);
    EXPECT_NE(errors[1].find("ungueltiger Returncode (-1);"), std::string::npos);
    auto calls = test::LogRecords(dir.LogPath(), "APSTR00B");
    ASSERT_EQ(calls.size(), 6u);
    // The fifth entry belongs to code 100. Its record carries the replaced code 0001, matching the
    // 01 in the field. The 0100 before it is not the code passed in: the call record of a
    // successful APSTS00B has the same 0100 there.
    EXPECT_NE(calls[4].find(";0100;0001;00000;Terminal=T1;"), std::string::npos);
}

TEST(SetCobolReturnCode, FieldWrittenEvenWhenTheLogIsUnusable) {
    TestDir dir;
    // The directory is not created, so the log file cannot be opened. The caller's field must not
    // depend on that.
    test::SetEnv("DEBUG_FILE", dir.File("no-such-dir/kanvel.log"));
    char rc[2] = {'?', '?'};
    SetCobolReturnCode(0, 16, rc, "Terminal=T1");
    EXPECT_EQ(std::string(rc, 2), "16");
}

// Admission looks the name up in the connection table, so the same two calls get opposite answers
// before and after the socket is registered. The table is not initialised here, because the first
// admission does that itself.
TEST(RegisterApiFunction, AdmissionByConnectionState) {
    TestDir dir;
    int rc = -1, socket = -1;
    // Connect of an unknown terminal is admitted, every other call refused with 33.
    EXPECT_TRUE(RegisterApiFunction(ToInt(ApIndex::APALC00B), "T1", &rc, &socket));
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(RegisterApiFunction(ToInt(ApIndex::APSTR00B), "T1", &rc, &socket));
    EXPECT_EQ(rc, 33);
    ASSERT_TRUE(SetSocketHandle("T1", 42, &rc));
    EXPECT_FALSE(RegisterApiFunction(ToInt(ApIndex::APALC00B), "T1", &rc, &socket));
    EXPECT_EQ(rc, 33);
    EXPECT_TRUE(RegisterApiFunction(ToInt(ApIndex::APSTR00B), "T1", &rc, &socket));
    EXPECT_EQ(socket, 42);
    // Names differ in case: t1 is another terminal.
    EXPECT_FALSE(RegisterApiFunction(ToInt(ApIndex::APSTR00B), "t1", &rc, &socket));
    EXPECT_EQ(rc, 33);
}

TEST(RegisterApiFunction, EmptyNameIsNeverAConnection) {
    TestDir dir;
    // A value no lookup would give, so that the check below shows a refused call leaves the
    // caller's socket untouched.
    int rc = -1, socket = -7;
    // A free entry has the empty name and socket 0; no call may get that socket.
    EXPECT_FALSE(RegisterApiFunction(ToInt(ApIndex::APSTR00B), "", &rc, &socket));
    EXPECT_EQ(rc, 33);
    EXPECT_EQ(socket, -7);
    EXPECT_FALSE(RegisterApiFunction(ToInt(ApIndex::APALC00B), "", &rc, &socket));
    EXPECT_EQ(rc, 33);
}

TEST(RegisterApiFunction, UnknownIndexIsAnInternalError) {
    TestDir dir("0");
    ConfigureLog();  // in a real call, normalising the name has configured it
    int rc = -1, socket = -1;
    // The index is rejected with code 1 rather than 33, so a wrong index can be told from a
    // terminal in the wrong state.
    EXPECT_FALSE(RegisterApiFunction(25, "T1", &rc, &socket));
    EXPECT_EQ(rc, 1);
    auto records = test::LogRecords(dir.LogPath(), "RegisterApiFunction");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("Interner Programmfehler: Unbekannte API-Funktion '25'"),
              std::string::npos);
}

// One row names the lock and the operation to break, the API index to call with, and the code
// expected from the admission.
struct LockFailureCase {
    const char* lock;
    LockOp op;
    int index;
    int code;
};

// Every failure of the first-call initialisation, reached through the lock seam.
constexpr LockFailureCase kInitFailures[] = {
    {"KANVEL1", LockOp::Create, 0, 23},
    {"KANVEL1", LockOp::Acquire, 12, 23},
    {"KANVEL1", LockOp::Release, 12, 1},
    {"KANVEL2", LockOp::Create, 0, 21},
};

TEST(RegisterApiFunction, FirstCallLockFailures) {
    for (const auto& c : kInitFailures) {
        TestDir dir;
        platform::InjectLockFailure(c.lock, c.op, true);
        int rc = -1, socket = -1;
        EXPECT_FALSE(RegisterApiFunction(c.index, "T1", &rc, &socket));
        // The code matters as well as the refusal, since a call for an unconnected terminal can
        // also be refused with 33.
        EXPECT_EQ(rc, c.code) << c.lock << " op " << static_cast<int>(c.op);
        // An injected failure stays in force until it is cleared; left in place it would also fail
        // the call below and the next row.
        platform::ClearLockFailures();
        // Once the lock works again, the first-call initialisation runs (or has run).
        EXPECT_TRUE(RegisterApiFunction(0, "T1", &rc, &socket));
    }
}

// Each row breaks one lock operation and holds the code that lookup, registration and release must
// each report for it.
struct TableFailureCase {
    LockOp op;
    int get_code, set_code, release_code;
};

// Each table operation has its own run of codes: lookup 24 and 25 for the lock and 26 for an
// unknown name, registration 27 and 28 with 29 for a full table, release 30 and 31 with 32 for an
// unknown name. The code alone thus tells which step failed.
constexpr TableFailureCase kTableFailures[] = {
    {LockOp::Acquire, 24, 27, 30},
    {LockOp::Release, 25, 28, 31},
};

TEST(ConnectionTable, LockFailureCodes) {
    for (const auto& c : kTableFailures) {
        TestDir dir;
        // The table functions are called directly here, without the admission that would otherwise
        // set the table up.
        ASSERT_TRUE(InitConnectionTable());
        int rc = 0, socket = 0;
        // T1 is registered while the lock still works, so the lookup and the release below can
        // fail only because of the lock.
        ASSERT_TRUE(SetSocketHandle("T1", 5, &rc));
        platform::InjectLockFailure("KANVEL2", c.op, true);
        EXPECT_FALSE(GetSocketHandle("T1", &socket, &rc));
        EXPECT_EQ(rc, c.get_code);
        // A new name is used because registering T1 again could be refused as a duplicate.
        EXPECT_FALSE(SetSocketHandle("T2", 6, &rc));
        EXPECT_EQ(rc, c.set_code);
        EXPECT_FALSE(ReleaseSocketHandle("T1", &rc));
        EXPECT_EQ(rc, c.release_code);
        platform::ClearLockFailures();
    }
}

// Once KanvelPurge has closed the table's lock, every table operation ends with 02
// and no lock failure is recorded; a disconnect still removes its entry, whose
// socket it has closed, and the first-call initialisation opens no lock again.
TEST(ConnectionTable, AfterItsLockIsClosedOperationsEndWith02) {
    TestDir dir;
    ASSERT_TRUE(InitConnectionTable());
    int rc = 0, socket = 0;
    ASSERT_TRUE(SetSocketHandle("T1", 5, &rc));
    ASSERT_TRUE(SetSocketHandle("T2", 6, &rc));
    EXPECT_TRUE(CloseTableLock());
    EXPECT_FALSE(GetSocketHandle("T1", &socket, &rc));
    EXPECT_EQ(rc, 2);
    EXPECT_FALSE(SetSocketHandle("T3", 7, &rc));
    EXPECT_EQ(rc, 2);
    EXPECT_FALSE(ReleaseSocketHandle("T1", &rc));
    EXPECT_EQ(rc, 2);
    EXPECT_FALSE(TableHasName("T1"));
    EXPECT_TRUE(TableHasName("T2")) << "the purge itself closes no connection";
    EXPECT_FALSE(TableHasName("T3"));
    EXPECT_FALSE(InitConnectionTable());
    EXPECT_TRUE(TableHasName("T2")) << "the table was cleared after all";
    EXPECT_FALSE(CloseTableLock());
    for (const auto& line : test::ReadLines(dir.LogPath()))
        EXPECT_EQ(line.find("Sperre"), std::string::npos) << line;
}

TEST(ConnectionTable, RegisterLookupReleaseAndFull) {
    TestDir dir;
    ASSERT_TRUE(InitConnectionTable());
    int rc = 0, socket = 0;
    EXPECT_FALSE(GetSocketHandle("T1", &socket, &rc));
    EXPECT_EQ(rc, 26);
    EXPECT_FALSE(ReleaseSocketHandle("T1", &rc));
    EXPECT_EQ(rc, 32);
    // Entry i gets handle 100 + i, so a lookup that returns the wrong entry shows in the number.
    for (int i = 0; i < kConnectionTableSize; ++i) {
        std::string name = "N" + std::to_string(i);
        ASSERT_TRUE(SetSocketHandle(name.c_str(), 100 + i, &rc)) << i;
    }
    EXPECT_FALSE(SetSocketHandle("ONEMORE", 1, &rc));
    EXPECT_EQ(rc, 29);
    // A name already present is reported as 36 even though the table is full: the duplicate takes
    // precedence over 29.
    EXPECT_FALSE(SetSocketHandle("N0", 1, &rc));
    EXPECT_EQ(rc, 36);
    // 100 + 511 = 611, which also shows that the table has room for at least 512 names.
    ASSERT_TRUE(GetSocketHandle("N511", &socket, &rc));
    EXPECT_EQ(socket, 611);
    // Freeing an entry in the middle is enough to make room; the new name must then be found with
    // its own handle.
    ASSERT_TRUE(ReleaseSocketHandle("N7", &rc));
    ASSERT_TRUE(SetSocketHandle("ONEMORE", 9, &rc));
    ASSERT_TRUE(GetSocketHandle("ONEMORE", &socket, &rc));
    EXPECT_EQ(socket, 9);
}

// Lookups stop past the last entry ever written: names behind freed entries are
// still found, a freed entry is taken again first, and the empty name still equals
// the first free entry, wherever it is, until the table is full.
TEST(ConnectionTable, WalksFindWhatAWalkOfAllEntriesFinds) {
    TestDir dir;
    ASSERT_TRUE(InitConnectionTable());
    int rc = 0, socket = 0;
    for (const char* name : {"A", "B", "C"}) ASSERT_TRUE(SetSocketHandle(name, 3, &rc)) << name;
    ASSERT_TRUE(ReleaseSocketHandle("A", &rc));
    ASSERT_TRUE(ReleaseSocketHandle("B", &rc));
    ASSERT_TRUE(GetSocketHandle("C", &socket, &rc));
    EXPECT_TRUE(GetSocketHandle("", &socket, &rc)) << "a freed entry equals the empty name";
    EXPECT_EQ(socket, 0);
    ASSERT_TRUE(SetSocketHandle("D", 4, &rc));
    ASSERT_TRUE(SetSocketHandle("E", 5, &rc));
    EXPECT_FALSE(SetSocketHandle("C", 6, &rc)) << "C is behind the reused entries";
    EXPECT_EQ(rc, 36);
    ASSERT_TRUE(SetSocketHandle("F", 7, &rc));
    EXPECT_TRUE(GetSocketHandle("", &socket, &rc)) << "the free entry after the last written";
    for (int i = 4; i < kConnectionTableSize; ++i)
        ASSERT_TRUE(SetSocketHandle(("N" + std::to_string(i)).c_str(), i, &rc)) << i;
    EXPECT_FALSE(GetSocketHandle("", &socket, &rc)) << "a full table has no free entry";
    ASSERT_TRUE(GetSocketHandle("N511", &socket, &rc));
    EXPECT_EQ(socket, 511);
    // The first call's clearing empties the table; nothing found behind it stays.
    ASSERT_TRUE(InitConnectionTable());
    EXPECT_FALSE(GetSocketHandle("N511", &socket, &rc));
    EXPECT_FALSE(TableHasName("C"));
    ASSERT_TRUE(SetSocketHandle("C", 8, &rc));
    ASSERT_TRUE(GetSocketHandle("C", &socket, &rc));
    EXPECT_EQ(socket, 8);
}

// The state goes into the five-digit status field, 00050 for not connected and 00060 for
// connected. The return code stays 00 in the first case too, because not being connected is an
// answer and not an error.
TEST(APSTS00B, ReportsFromTheTableWithoutContactingAnyone) {
    TestDir dir("0");
    GuardedField status(5, '?');
    GuardedField rc(2, '?');
    APSTS00B("T1        ", "AB", "CD", status.data(), rc.data());
    EXPECT_EQ(status.str(), "00050");
    EXPECT_EQ(rc.str(), "00");
    int code = 0;
    ASSERT_TRUE(InitConnectionTable());
    // The handle is only a number put in the table; nothing is opened for it, so the changed
    // status can come only from the entry.
    ASSERT_TRUE(SetSocketHandle("T1", 3, &code));
    APSTS00B("T1", "", "", status.data(), rc.data());
    EXPECT_EQ(status.str(), "00060");
    // The empty name matches free entries but is never connected.
    APSTS00B("          ", "", "", status.data(), rc.data());
    EXPECT_EQ(status.str(), "00050");
    auto calls = test::LogRecords(dir.LogPath(), "APSTS00B");
    ASSERT_EQ(calls.size(), 3u);
    auto f = test::SplitRecord(calls[0]);
    // The record ends with a separator, which gives an empty eighth field after the text.
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[1], "kanvel");
    EXPECT_EQ(f[3], "0100");
    EXPECT_EQ(f[4], "0000");
    EXPECT_EQ(f[6], "Terminal=T1 Typ=AB Class=CD Status=00050");
    EXPECT_EQ(f[7], "");
}

// The holder of the test below releases the file in the third pause of the retries,
// which are counted, not taken.
int g_release_fd = -1;
int g_released_fd = -1;
int g_open_pauses = 0;

void ReleaseInTheThirdPause(int ms) {
    EXPECT_EQ(ms, 50);
    if (++g_open_pauses != 3) return;
    char go = 'g', done = 0;
    EXPECT_EQ(write(g_release_fd, &go, 1), 1);
    EXPECT_EQ(read(g_released_fd, &done, 1), 1) << "the holder closes the file";
}

TEST(OpenWithRetry, WaitsForAConflictingHolder) {
    TestDir dir;
    std::string path = dir.File("held.dat");
    test::WriteFile(path, "x");
    int held[2], release[2], released[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    ASSERT_EQ(pipe(released), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20);  // a parent that never asks does not leave it behind
        // A writer's hold: deny-read/write needs a descriptor that can write.
        int fd = platform::SharedOpen(path.c_str(), platform::kReadWrite,
                                      platform::Share::DenyReadWrite, 0);
        char ok = fd >= 0 ? 'y' : 'n', go = 0;
        (void)!write(held[1], &ok, 1);
        (void)!read(release[0], &go, 1);
        platform::CloseFd(fd);
        (void)!write(released[1], &ok, 1);
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(held[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    g_release_fd = release[1];
    g_released_fd = released[0];
    g_open_pauses = 0;
    platform::Sleeper old = platform::ReplaceSleeper(&ReleaseInTheThirdPause);
    platform::UniqueFd fd(
        platform::OpenWithRetry(path.c_str(), platform::kRead, platform::Share::DenyWrite, 0));
    platform::ReplaceSleeper(old);
    EXPECT_TRUE(fd);
    EXPECT_EQ(g_open_pauses, 3) << "opened at the first attempt after the release";
    fd.Reset();
    int status = 0;
    waitpid(child, &status, 0);
    for (int* p : {held, release, released}) {
        close(p[0]);
        close(p[1]);
    }
}

// A whole-file lock on `fd`: a record lock of the open file (as a sharing mode
// takes it), a process's record lock, or a flock.
enum class LockKind { OpenFile, Process, Flock };
bool LockWhole(int fd, LockKind kind, short type) {
    if (kind == LockKind::Flock) return flock(fd, type == F_WRLCK ? LOCK_EX : LOCK_SH) == 0;
    struct flock whole {};
    whole.l_type = type;
    whole.l_whence = SEEK_SET;
    return fcntl(fd, kind == LockKind::OpenFile ? F_OFD_SETLK : F_SETLK, &whole) == 0;
}

// Sharing modes between opens: deny-write keeps writers out and lets readers and
// other deny-write openers in; deny-read/write keeps every sharing opener out and
// needs a descriptor that can write. Whatever lock a descriptor open for reading
// only takes, it keeps at most writers out.
TEST(SharedOpen, SharingModesAndWhatAReaderCanHold) {
    TestDir dir;
    const std::string path = dir.File("shared.dat");
    test::WriteFile(path, "x");
    constexpr int kRead = platform::kRead, kRw = platform::kReadWrite;
    using platform::Share;
    struct Case {
        const char* what;
        int held_flags;  // 0: nothing held
        LockKind kind;
        short type;  // the holder's lock (OpenFile: its sharing mode's)
        int flags;
        Share share;
        int err;  // 0: opened
    };
    const Case cases[] = {
        {"deny-write beside deny-write", kRead, LockKind::OpenFile, F_RDLCK, kRead,
         Share::DenyWrite, 0},
        {"deny-write keeps a writer out", kRead, LockKind::OpenFile, F_RDLCK, kRw,
         Share::DenyReadWrite, EACCES},
        {"deny-read/write keeps deny-write out", kRw, LockKind::OpenFile, F_WRLCK, kRead,
         Share::DenyWrite, EACCES},
        {"deny-read/write lets a plain reader in", kRw, LockKind::OpenFile, F_WRLCK, kRead,
         Share::DenyNone, 0},
        {"deny-read/write on a descriptor that cannot write", 0, LockKind::OpenFile, 0, kRead,
         Share::DenyReadWrite, EBADF},
        {"a reader's exclusive flock keeps out no one", kRead, LockKind::Flock, F_WRLCK, kRw,
         Share::DenyReadWrite, 0},
        {"a reader's exclusive flock and deny-write", kRead, LockKind::Flock, F_WRLCK, kRead,
         Share::DenyWrite, 0},
        {"a reader's record lock and deny-write", kRead, LockKind::Process, F_RDLCK, kRead,
         Share::DenyWrite, 0},
        {"a reader's record lock keeps a writer out", kRead, LockKind::OpenFile, F_RDLCK, kRw,
         Share::DenyReadWrite, EACCES},
        {"a reader's process record lock keeps a writer out", kRead, LockKind::Process, F_RDLCK,
         kRw, Share::DenyReadWrite, EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::UniqueFd holder;
        if (c.held_flags != 0) {
            holder.Reset(open(path.c_str(), c.held_flags == kRw ? O_RDWR : O_RDONLY));
            ASSERT_TRUE(holder && LockWhole(holder.Get(), c.kind, c.type));
        }
        errno = 0;
        platform::UniqueFd fd(platform::SharedOpen(path.c_str(), c.flags, c.share, 0));
        EXPECT_EQ(static_cast<bool>(fd), c.err == 0);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
    }
}

// Every decimal number of the library is read here: where reading stops, what it
// gives without a digit, and that large values are held instead of overflowing.
TEST(DecimalReader, StopsWhereTheNumberEndsAndNeverOverflows) {
    struct Case {
        const char* text;
        bool digits_only;
        std::optional<long> value;
        size_t end;
    };
    const Case cases[] = {
        {"42", false, 42, 2},
        {" \t-7x", false, -7, 4},
        {"+", false, std::nullopt, 1},
        {"", false, std::nullopt, 0},
        {"99999999999", false, INT_MAX, 11},
        {"-99999999999", false, -INT_MAX, 12},
        {"0080", true, 80, 4},
        {" 8", true, std::nullopt, 0},
        {"+8", true, std::nullopt, 0},
        {"12a3", true, 12, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        size_t at = 0;
        auto value = c.digits_only ? ScanDigits(c.text, at) : ScanNumber(c.text, at);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(at, c.end);
    }
    EXPECT_EQ(ReadDecimal("x1"), 0);
    EXPECT_EQ(ReadDecimal(" 025 "), 25);
}

// Asks for the descriptor's flags, which fails on a closed one and changes nothing. Descriptor
// numbers are reused, so the answer holds only until the next open.
bool FdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The descriptor guard closes exactly what it holds, once, whichever way it goes.
TEST(UniqueFd, ClosesWhatItHoldsOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        platform::UniqueFd read_end(fds[0]);
        // Moving hands over the descriptor and leaves the source empty; otherwise both guards
        // would close the same number.
        platform::UniqueFd moved(std::move(read_end));
        EXPECT_FALSE(read_end);
        EXPECT_EQ(moved.Get(), fds[0]);
        platform::UniqueFd write_end(fds[1]);
        moved = std::move(write_end);  // closes the read end, holds the write end
        EXPECT_FALSE(FdOpen(fds[0]));
        EXPECT_TRUE(FdOpen(fds[1]));
    }
    EXPECT_FALSE(FdOpen(fds[1]));
    ASSERT_EQ(pipe(fds), 0);
    {
        platform::UniqueFd kept(fds[0]);
        // Release gives the descriptor up without closing it, which is why the test closes it by
        // hand at the end.
        EXPECT_EQ(kept.Release(), fds[0]);
        platform::UniqueFd reset(fds[1]);
        EXPECT_TRUE(reset.Reset());
        EXPECT_FALSE(FdOpen(fds[1]));
        EXPECT_TRUE(reset.Reset()) << "nothing held: nothing to close";
    }
    EXPECT_TRUE(FdOpen(fds[0])) << "a released descriptor stays open";
    close(fds[0]);
}

TEST(OpenWithRetry, MissingPathFailsAtOnce) {
    TestDir dir;
    test::PauseCounter pauses;
    EXPECT_EQ(platform::OpenWithRetry(dir.File("missing").c_str(), platform::kRead,
                                      platform::Share::DenyWrite, 0),
              -1);
    EXPECT_EQ(pauses.Pauses(), 0);
}

TEST(ApCall, RecordsExactlyOnceOnEveryPath) {
    TestDir dir("0");
    char rc[2] = {'?', '?'};
    {
        // The guard ties the code field and the call record to one scope: a refused Admit finishes
        // the call by itself, Finish then returns the code already set, and the destructor
        // finishes a call still open with 01.
        ApCall call(ApIndex::APSTR00B, "T9", rc);
        EXPECT_FALSE(call.Admit());     // not connected: 33, recorded
        EXPECT_EQ(call.Finish(0), 33);  // a second finish changes nothing
    }
    EXPECT_EQ(std::string(rc, 2), "33");
    {
        ApCall call(ApIndex::APCNL00B, "T9", rc);
        // An operation that forgets to finish still leaves a code and a record.
    }
    EXPECT_EQ(std::string(rc, 2), "01");
    EXPECT_EQ(test::LogRecords(dir.LogPath(), "APSTR00B").size(), 1u);
    EXPECT_EQ(test::LogRecords(dir.LogPath(), "APCNL00B").size(), 1u);
}

// Every exported operation accepts an absent return-code field: it still returns
// its code and leaves its call record.
TEST(ApCall, EveryOperationAcceptsAnAbsentReturnCodeField) {
    TestDir dir("0");
    // Only T1 is configured, so connecting T9 fails with 6 for an unknown terminal instead of
    // reaching out to a device.
    test::WriteFile(dir.File("terminal.ini"), "[T1]\r\nIP=127.0.0.1\r\n");
    const char* t = "T9";  // not in terminal.ini, never connected
    char out[2048] = {};
    uint32_t exists = 0, size = 0;
    struct Case {
        const char* function;  // as the call record names it
        int code;
        std::function<int()> call;
    };
    // T9 is not connected, so admission refuses nearly every call with 33 before its other
    // arguments matter. The exceptions are APALC00B, which is admitted without a connection, and
    // APSTS00B, which only reports the state. APDNL00B is recorded as APDNLOAD, and APUPLOAD as
    // APUPL00B.
    const Case cases[] = {
        {"APALC00B", 6, [&] { return APALC00B(t, "  ", nullptr); }},
        {"APDLC00B", 33, [&] { return APDLC00B(t, "  ", nullptr); }},
        {"APSTS00B", 0, [&] { return APSTS00B(t, "  ", "  ", out, nullptr); }},
        {"APDNLOAD", 33, [&] { return APDNLOAD(t, "f", "F", "1", nullptr); }},
        {"APDNLOAD", 33, [&] { return APDNL00B(t, "F       ", "1", nullptr); }},
        {"APUPL00B", 33, [&] { return APUPLOAD(t, "f", "F", "1", nullptr); }},
        {"APUPL00B", 33, [&] { return APUPL00B(t, "F       ", "1", nullptr); }},
        {"APDNP00B", 33, [&] { return APDNP00B(t, "P", "  ", "  ", nullptr); }},
        {"APSYSDNL", 33, [&] { return APSYSDNL(t, "S", nullptr); }},
        {"APDIR00B", 33, [&] { return APDIR00B(t, "d", nullptr); }},
        {"APQRYFIL", 33, [&] { return APQRYFIL(t, "F       ", &exists, &size, nullptr); }},
        {"APDEL00B", 33, [&] { return APDEL00B(t, "F       ", nullptr); }},
        {"APFMT00B", 33, [&] { return APFMT00B(t, out, nullptr); }},
        {"APRDRTYP", 33, [&] { return APRDRTYP(t, "r", nullptr); }},
        {"APDSPPGE", 33, [&] { return APDSPPGE(t, "B800", "1F", "p", nullptr); }},
        {"APTYP00B", 33, [&] { return APTYP00B(t, out, nullptr); }},
        {"APRST00B", 33, [&] { return APRST00B(t, out, nullptr); }},
        {"APSYSINI", 33, [&] { return APSYSINI(t, nullptr); }},
        {"APDMTVER", 33, [&] { return APDMTVER(t, out, 16, nullptr); }},
        {"APSCL00B", 33, [&] { return APSCL00B(t, "*SYSVAL     ", "1", nullptr); }},
        {"APRTVCLK", 33, [&] { return APRTVCLK(t, out, out + 12, out + 13, nullptr); }},
        {"APSYNHST", 33, [&] { return APSYNHST(t, 5, nullptr); }},
        {"APSTR00B", 33, [&] { return APSTR00B(t, nullptr); }},
        {"APCNL00B", 33, [&] { return APCNL00B(t, nullptr); }},
        {"APEVT00B", 33, [&] { return APEVT00B(t, out, out + 2, nullptr); }},
        {"APEVT01B", 33, [&] { return APEVT01B(t, "05", "NAME", "1", nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Two record names occur twice in the table, so the test counts the increase and not the
        // total.
        const size_t before = test::LogRecords(dir.LogPath(), c.function).size();
        EXPECT_EQ(c.call(), c.code);
        auto records = test::LogRecords(dir.LogPath(), c.function);
        ASSERT_EQ(records.size(), before + 1);
        char code[5];
        std::snprintf(code, sizeof code, "%04d", c.code);
        // The fifth field of the record holds the code as four digits, such as 0033.
        EXPECT_EQ(test::SplitRecord(records.back())[4], code);
    }
}

}  // namespace
}  // namespace kanvel
