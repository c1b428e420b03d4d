// A lock failure that ends a call leaves exactly one level-1 record naming the lock,
// its file and the system's error, so that a refused call says why.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "api/test_seams.h"
#include "core/connection_table.h"
#include "core/frame.h"
#include "core/terminal_directory.h"
#include "kanvel.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

using platform::LockOp;
using test::TestDir;

// The level-1 lock records of the log.
std::vector<std::vector<std::string>> LockRecords(const std::string& log) {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : test::ReadLines(log)) {
        auto f = test::SplitRecord(line);
        // The field count is tested first, so that f[3] and f[6] exist when they are read.
        // Searching with rfind from position 0 accepts the prefix only at the start of the
        // message, so a record that merely mentions a lock further on is not counted.
        if (f.size() == 8 && f[3] == "0001" && f[6].rfind("Sperre ", 0) == 0) out.push_back(f);
    }
    return out;
}

// Zero-pads to at least `width` digits, as the log writes its code and error fields: Digits(23, 4)
// gives "0023". A longer number is not cut to the width.
std::string Digits(int value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.*d", width, value);
    return buf;
}

// Connect and Operate both go through RegisterApiFunction and differ only in the API index passed;
// the other steps each call one function of their own.
enum class Step { Connect, Operate, Lookup, Register, Release, LoadDirectory };

// One injected failure and what must come of it. `code` is checked twice, as the step's result and
// as the record's code field; `err` is both the errno injected and the one the record must show.
struct RecordCase {
    const char* lock;
    LockOp op;
    int err;
    Step step;
    const char* function;
    int code;
    const char* what;
};

// The same step can end in different codes, depending on the operation that fails: Lookup gives 24
// when KANVEL2 cannot be acquired and 25 when it cannot be released. The wording for a failed
// acquire depends on the error too: ETIMEDOUT names the waiting time, ENOLCK does not.
constexpr RecordCase kCases[] = {
    {"KANVEL2", LockOp::Create, EMFILE, Step::Connect, "RegisterApiFunction", 21,
     "konnte nicht geoeffnet werden"},
    {"KANVEL1", LockOp::Create, EACCES, Step::Connect, "RegisterApiFunction", 23,
     "konnte nicht geoeffnet werden"},
    {"KANVEL1", LockOp::Acquire, ETIMEDOUT, Step::Operate, "RegisterApiFunction", 23,
     "nicht innerhalb von 60000 ms erhalten"},
    {"KANVEL1", LockOp::Release, EPERM, Step::Operate, "RegisterApiFunction", 1,
     "konnte nicht freigegeben werden"},
    {"KANVEL2", LockOp::Acquire, ETIMEDOUT, Step::Lookup, "GetSocketHandle", 24,
     "nicht innerhalb von 60000 ms erhalten"},
    {"KANVEL2", LockOp::Release, EIO, Step::Lookup, "GetSocketHandle", 25,
     "konnte nicht freigegeben werden"},
    {"KANVEL2", LockOp::Acquire, ENOLCK, Step::Register, "SetSocketHandle", 27,
     "konnte nicht belegt werden"},
    {"KANVEL2", LockOp::Release, EIO, Step::Register, "SetSocketHandle", 28,
     "konnte nicht freigegeben werden"},
    {"KANVEL2", LockOp::Acquire, ETIMEDOUT, Step::Release, "ReleaseSocketHandle", 30,
     "nicht innerhalb von 60000 ms erhalten"},
    {"KANVEL2", LockOp::Release, EIO, Step::Release, "ReleaseSocketHandle", 31,
     "konnte nicht freigegeben werden"},
    {"KANVEL3", LockOp::Acquire, ETIMEDOUT, Step::LoadDirectory, "LoadTerminalDirectory", 35,
     "nicht innerhalb von 60000 ms erhalten"},
};

// Runs the step with the lock failure in place; returns the code it ends in.
int RunStep(Step step) {
    // No case expects 0, so a call that leaves rc untouched fails the comparison.
    int rc = 0, socket = 0;
    switch (step) {
    case Step::Connect:
        RegisterApiFunction(ToInt(ApIndex::APALC00B), "T1", &rc, &socket);
        return rc;
    case Step::Operate:
        RegisterApiFunction(ToInt(ApIndex::APSTR00B), "T1", &rc, &socket);
        return rc;
    case Step::Lookup: GetSocketHandle("T1", &socket, &rc); return rc;
    case Step::Register: SetSocketHandle("T2", 6, &rc); return rc;
    case Step::Release: ReleaseSocketHandle("T1", &rc); return rc;
    // This function reports only success or failure, so the failure is mapped to its code here.
    case Step::LoadDirectory: return LoadTerminalDirectory() ? 0 : ToInt(Rc::DirectoryLoadFailed);
    }
    return -1;
}

TEST(LockRecord, EveryLockCodeNamesLockFileAndError) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.function) + " " + std::to_string(c.code));
        // A fresh directory for each case gives each its own log, which the count of exactly one
        // record relies on.
        TestDir dir("0");
        ASSERT_EQ(ConfigureLog(), 1);
        test::WriteFile(dir.File("terminal.ini"), "[T1]\r\nIP=127.0.0.1\r\n");
        // These three steps need a table that already holds T1. It is set up before the failure is
        // injected, since the setup would otherwise run into it.
        bool table = c.step == Step::Lookup || c.step == Step::Register || c.step == Step::Release;
        int rc = 0;
        if (table) {
            ASSERT_TRUE(InitConnectionTable());
            ASSERT_TRUE(SetSocketHandle("T1", 5, &rc));
        }
        platform::InjectLockFailure(c.lock, c.op, true, c.err);
        EXPECT_EQ(RunStep(c.step), c.code);
        // Cleared before the next ASSERT, which can leave the test early and would let the failure
        // reach later tests.
        platform::ClearLockFailures();
        auto records = LockRecords(dir.LogPath());
        ASSERT_EQ(records.size(), 1u);
        const auto& f = records[0];
        EXPECT_EQ(f[1], "kanvel");
        EXPECT_EQ(f[2], c.function);
        EXPECT_EQ(f[4], Digits(c.code, 4));
        EXPECT_EQ(f[5], Digits(c.err, 5));
        EXPECT_EQ(f[6], std::string("Sperre ") + c.lock + " " + c.what + " (Sperrdatei " +
                            dir.File(std::string(c.lock) + ".lock") + ")");
        EXPECT_EQ(f[7], std::strerror(c.err));
    }
}

// A real failure through an exported call: the lock directory is gone, the call ends
// in 23, and the record before its call record tells the administrator why.
TEST(LockRecord, MissingLockDirectoryIsNamedBeforeTheCallRecord) {
    TestDir dir("0");
    // Only the lock directory is missing; the log lies in the test directory itself and can still
    // be written.
    test::SetEnv("KANVEL_LOCK_DIR", dir.File("gone"));
    char rc[2] = {'?', '?'};
    APSTR00B("T1", rc);
    EXPECT_EQ(std::string(rc, 2), "23");
    auto lines = test::ReadLines(dir.LogPath());
    // Guards the index below: with fewer than two lines, size() - 2 would wrap around.
    ASSERT_GE(lines.size(), 2u);
    auto lock = test::SplitRecord(lines[lines.size() - 2]);
    auto call = test::SplitRecord(lines.back());
    ASSERT_EQ(lock.size(), 8u);
    EXPECT_EQ(lock[2], "RegisterApiFunction");
    EXPECT_EQ(lock[3], "0001");
    EXPECT_EQ(lock[4], "0023");
    EXPECT_EQ(lock[5], Digits(ENOENT, 5));
    EXPECT_EQ(lock[6], "Sperre KANVEL1 konnte nicht geoeffnet werden (Sperrdatei " +
                           dir.File("gone/KANVEL1.lock") + ")");
    EXPECT_EQ(lock[7], std::strerror(ENOENT));
    ASSERT_EQ(call.size(), 8u);
    EXPECT_EQ(call[2], "APSTR00B");
    EXPECT_EQ(call[4], "0023");
    EXPECT_EQ(LockRecords(dir.LogPath()).size(), 1u);
}

}  // namespace
}  // namespace kanvel
