// The Windows side of the platform layer, under wine: named mutexes between threads
// (and their holder rules), sharing modes, replacing and rotating files, host files
// written whole, path separators, the sockets layer and the Winsock error numbers.
#include <gtest/gtest.h>

// Before windows.h, which would otherwise bring in the older winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/frame.h"
#include "core/terminal_directory.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tests/support/support.h"
#include "transport/tcpcom.h"

namespace kanvel {
namespace {

using platform::LockOp;
using platform::NamedLock;
using platform::Share;
using test::TestDir;

// Runs `body` on another thread and waits for it.
template <typename F>
void OnOtherThread(F body) {
    // The body is copied into the thread, yet whatever its lambda captures by reference stays
    // alive, because the join comes before this returns. The join also means the other thread has
    // truly ended, which the abandoned-mutex test relies on.
    std::thread t(body);
    t.join();
}

// Ties a lock handle to a scope, so a failed ASSERT that leaves the test early still closes it. A
// creation that failed leaves null, which the destructor skips. Each handle belongs to one
// instance; a copy would close the same lock twice.
struct LockHandle {
    explicit LockHandle(const char* name) : lock(platform::CreateNamedLock(name)) {}
    ~LockHandle() {
        if (lock != nullptr) platform::CloseNamedLock(lock);
    }
    NamedLock* lock;
};

// ---- Named locks ---------------------------------------------------------------

TEST(WindowsNamedLock, ThreadsExcludeEachOtherUntilTheHolderReleases) {
    LockHandle a("KANVELW1");
    ASSERT_NE(a.lock, nullptr);
    ASSERT_TRUE(platform::AcquireNamedLock(a.lock, 0));
    OnOtherThread([] {
        // Opens a second handle by name, so what excludes the threads is the name they share and
        // not one common handle object.
        LockHandle b("KANVELW1");
        ASSERT_NE(b.lock, nullptr);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(platform::AcquireNamedLock(b.lock, 200));
        // The bound sits 10 ms under the 200 ms wait: a wait that ends slightly early by clock
        // rounding passes, one that gives up at once does not.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
        // Bound by reference, so it is read before another lock call can replace the record.
        const auto& f = platform::LastLockFailure();
        EXPECT_EQ(f.op, LockOp::Acquire);
        EXPECT_TRUE(f.timed_out);
        EXPECT_EQ(f.err, ETIMEDOUT);
        EXPECT_EQ(f.name, "KANVELW1");
    });
    ASSERT_TRUE(platform::ReleaseNamedLock(a.lock));
    OnOtherThread([] {
        LockHandle b("KANVELW1");
        EXPECT_TRUE(platform::AcquireNamedLock(b.lock, 0));
        EXPECT_TRUE(platform::ReleaseNamedLock(b.lock));
    });
}

// The holder asking again, through the same handle or another of the name (which the
// mutex itself would grant at once), is refused with EDEADLK; it still holds the mutex
// once, and one release frees it.
TEST(WindowsNamedLock, TheHolderCannotTakeItTwiceAndOneReleaseFreesIt) {
    auto other_thread_takes = [] {
        bool taken = false;
        OnOtherThread([&] {
            LockHandle own("KANVELW2");
            taken = platform::AcquireNamedLock(own.lock, 0);
            if (taken) platform::ReleaseNamedLock(own.lock);
        });
        return taken;
    };
    for (bool same_handle : {true, false}) {
        SCOPED_TRACE(same_handle ? "the same handle" : "another handle of the name");
        LockHandle a("KANVELW2");
        LockHandle b("KANVELW2");
        NamedLock* again = same_handle ? a.lock : b.lock;
        ASSERT_TRUE(platform::AcquireNamedLock(a.lock, 0));
        EXPECT_FALSE(platform::AcquireNamedLock(again, 60000));
        EXPECT_EQ(platform::LastLockFailure().op, LockOp::Acquire);
        EXPECT_EQ(platform::LastLockFailure().err, EDEADLK);
        EXPECT_FALSE(platform::LastLockFailure().timed_out);
        EXPECT_EQ(platform::LastLockFailure().name, "KANVELW2");
        EXPECT_FALSE(other_thread_takes()) << "the refused attempt gave the mutex up";
        ASSERT_TRUE(platform::ReleaseNamedLock(a.lock));
        EXPECT_TRUE(other_thread_takes()) << "still held twice";
        EXPECT_TRUE(platform::AcquireNamedLock(again, 100)) << "the former holder is still refused";
        EXPECT_TRUE(platform::ReleaseNamedLock(again));
    }
}

TEST(WindowsNamedLock, OnlyTheHoldingThreadReleases) {
    LockHandle a("KANVELW3");
    ASSERT_TRUE(platform::AcquireNamedLock(a.lock, 0));
    // Uses the holder's own handle, so the refusal can only come from the calling thread being the
    // wrong one.
    OnOtherThread([&] {
        EXPECT_FALSE(platform::ReleaseNamedLock(a.lock));
        EXPECT_EQ(platform::LastLockFailure().err, EPERM);
        LockHandle b("KANVELW3");
        EXPECT_FALSE(platform::AcquireNamedLock(b.lock, 0)) << "the failed release gave it up";
    });
    EXPECT_TRUE(platform::ReleaseNamedLock(a.lock));
}

TEST(WindowsNamedLock, AThreadThatEndsHoldingItLeavesItAbandonedAndAcquirable) {
    // Works on a bare pointer because LockHandle would close the handle when the lambda ends. With
    // the last handle gone the system would destroy the mutex, and the open below would get a
    // fresh one instead of an abandoned one.
    OnOtherThread([] {
        NamedLock* lock = platform::CreateNamedLock("KANVELW4");
        ASSERT_TRUE(platform::AcquireNamedLock(lock, 0));
        // Ends without releasing; the handle stays open, the mutex is abandoned.
    });
    LockHandle b("KANVELW4");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(platform::AcquireNamedLock(b.lock, 5000));
    // Up to 5000 ms are allowed but under 1000 must be enough: an abandoned mutex satisfies a wait
    // at once, so a slow success would mean the wait had not noticed it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_TRUE(platform::ReleaseNamedLock(b.lock));
}

// KanvelPurge closes the connection-table lock while another thread may hold it:
// the close succeeds, nobody acquires through the closed handle, and the holder's
// release still gives the mutex back.
TEST(WindowsNamedLock, ClosingAHandleAnotherThreadHoldsDefersToItsRelease) {
    NamedLock* shared = platform::CreateNamedLock("KANVELW5");
    ASSERT_NE(shared, nullptr);
    // Passes the turn between the threads: the holder sets 1 once it owns the lock, and the test
    // sets 2 once it has closed the handle and seen the lock still held. Without these steps the
    // close could come before the acquire or after the release.
    std::atomic<int> step{0};
    std::thread holder([&] {
        ASSERT_TRUE(platform::AcquireNamedLock(shared, 0));
        step = 1;
        while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(platform::ReleaseNamedLock(shared));
        step = 3;
    });
    while (step != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // From here on only the holder uses this pointer, for its one release; the test goes on
    // through a handle of its own.
    EXPECT_TRUE(platform::CloseNamedLock(shared));
    LockHandle other("KANVELW5");
    EXPECT_FALSE(platform::AcquireNamedLock(other.lock, 0)) << "the holder still holds it";
    step = 2;
    holder.join();
    EXPECT_TRUE(platform::AcquireNamedLock(other.lock, 1000));
    EXPECT_TRUE(platform::ReleaseNamedLock(other.lock));
}

// KanvelPurge cancels the waits for the connection-table lock before it closes it: a
// thread waiting for the mutex that another thread holds gives up at once, every later
// wait through the handle as well, and the holder keeps the mutex until it releases.
TEST(WindowsNamedLock, CancelledWaitsGiveUpAtOnce) {
    LockHandle holder("KANVELW6");
    ASSERT_TRUE(platform::AcquireNamedLock(holder.lock, 0));
    NamedLock* shared = platform::CreateNamedLock("KANVELW6");
    ASSERT_NE(shared, nullptr);
    std::atomic<bool> started{false};
    bool got = true;
    int err = 0;
    std::thread waiter([&] {
        started = true;
        got = platform::AcquireNamedLock(shared, 60000);
        err = platform::LastLockFailure().err;
    });
    for (int i = 0; i < 1000 && !started; ++i) platform::SleepMs(1);
    for (int i = 0; i < 4; ++i) platform::SleepMs(5);  // into its wait, most likely
    platform::CancelNamedLockWaits(shared);
    waiter.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(err, ECANCELED) << "the wait was not cut short";
    OnOtherThread([&] {
        EXPECT_FALSE(platform::AcquireNamedLock(shared, 60000));
        EXPECT_EQ(platform::LastLockFailure().err, ECANCELED);
        LockHandle other("KANVELW6");
        EXPECT_FALSE(platform::AcquireNamedLock(other.lock, 0)) << "the holder lost the mutex";
    });
    EXPECT_TRUE(platform::CloseNamedLock(shared));
    EXPECT_TRUE(platform::ReleaseNamedLock(holder.lock));
    OnOtherThread([] {
        LockHandle other("KANVELW6");
        EXPECT_TRUE(platform::AcquireNamedLock(other.lock, 1000));
        EXPECT_TRUE(platform::ReleaseNamedLock(other.lock));
    });
}

TEST(WindowsNamedLock, NamesOutsideThePlainNamespaceAreRefused) {
    // A prefix with a backslash picks a kernel object namespace on Windows, so the first two names
    // would leave the plain one. A name with a blank and one with no characters are turned down
    // with the same error.
    for (const char* name : {"Global\\KANVEL1", "Local\\KANVEL1", "", "KANVEL 1"}) {
        EXPECT_EQ(platform::CreateNamedLock(name), nullptr) << name;
        EXPECT_EQ(platform::LastLockFailure().err, EINVAL) << name;
    }
}

// A mutex of that name whose owner grants nobody access: the lock cannot be opened,
// like a lock file that cannot be opened.
TEST(WindowsNamedLock, AMutexThatRefusesAccessCannotBeOpened) {
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    // A bare ACL structure is just the header, which is room enough for a list without entries.
    ACL acl;
    ASSERT_TRUE(InitializeAcl(&acl, sizeof acl, ACL_REVISION));  // empty: grants nothing
    // The list must be present and empty. A missing or null list would grant everyone access, the
    // opposite of what is needed. The descriptor keeps only a pointer to it, so the list has to
    // outlive the creation of the mutex.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, &acl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    // The creator gets its handle whatever the list says, and holding it keeps the name in
    // existence while the platform layer tries to open it.
    HANDLE foreign = CreateMutexA(&sa, FALSE, "KANVELW6");
    ASSERT_NE(foreign, nullptr);
    EXPECT_EQ(platform::CreateNamedLock("KANVELW6"), nullptr);
    EXPECT_EQ(platform::LastLockFailure().op, LockOp::Create);
    EXPECT_EQ(platform::LastLockFailure().err, EACCES);
    CloseHandle(foreign);
}

// ---- Files -----------------------------------------------------------------------

TEST(WindowsFiles, SharingModesRefuseWhatTheHolderDenies) {
    TestDir dir;
    const std::string path = dir.File("shared.dat");
    test::WriteFile(path, "data");
    struct Case {
        Share held;
        int second_flags;
        bool opens;
    };
    // Each row is the mode of the first open, the access the second asks for, and whether that
    // succeeds. In the third row the first open denies writing, so a second open for writing must
    // return -1 with EACCES.
    const Case cases[] = {
        {Share::DenyNone, platform::kReadWrite, true},
        {Share::DenyWrite, platform::kRead, true},
        {Share::DenyWrite, platform::kWrite, false},
        {Share::DenyReadWrite, platform::kRead, false},
        {Share::DenyReadWrite, platform::kWrite, false},
    };
    for (const Case& c : cases) {
        int held = platform::SharedOpen(path.c_str(), platform::kRead, c.held, 0);
        ASSERT_GE(held, 0);
        // Denies nothing itself, so a refusal can only come from the mode of the descriptor
        // already open.
        int second = platform::SharedOpen(path.c_str(), c.second_flags, Share::DenyNone, 0);
        // Saved at once, before the closes below can change it.
        int err = platform::LastErrno();
        EXPECT_EQ(second >= 0, c.opens) << static_cast<int>(c.held) << "/" << c.second_flags;
        if (second >= 0) platform::CloseFd(second);
        else EXPECT_EQ(err, EACCES) << "a sharing violation is a file in use";
        platform::CloseFd(held);
    }
}

TEST(WindowsFiles, ADirectoryIsRefusedAtOnceNotRetried) {
    TestDir dir;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform::OpenWithRetry(dir.Path().c_str(), platform::kRead, Share::DenyWrite, 0),
              -1);
    EXPECT_EQ(platform::LastErrno(), EISDIR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(WindowsFiles, DevicesOpenOnlyWhenAllowed) {
    EXPECT_EQ(platform::SharedOpen("NUL", platform::kWrite, Share::DenyNone, 0), -1);
    EXPECT_EQ(platform::LastErrno(), EINVAL);
    int fd =
        platform::SharedOpen("NUL", platform::kWrite | platform::kAllowDevice, Share::DenyNone, 0);
    EXPECT_GE(fd, 0);
    // The null device reports the byte as written though it stores nothing.
    EXPECT_EQ(platform::WriteFd(fd, "x", 1), 1);
    platform::CloseFd(fd);
}

TEST(WindowsFiles, BytesAreWrittenAsTheyAreAndAppended) {
    TestDir dir;
    const std::string path = dir.File("bytes.log");
    // Two rounds, each with a new descriptor, so the second must find the end of the existing file
    // by itself.
    for (int i = 0; i < 2; ++i) {
        int fd = platform::SharedOpen(path.c_str(),
                                      platform::kReadWrite | platform::kAppend | platform::kCreate,
                                      Share::DenyReadWrite, 0666);
        ASSERT_GE(fd, 0);
        // The five bytes hold one CR LF and one lone LF. A text-mode write would put a CR before
        // each LF and the file would no longer match.
        EXPECT_EQ(platform::WriteFd(fd, "a\r\nb\n", 5), 5);
        platform::CloseFd(fd);
    }
    EXPECT_EQ(test::ReadFile(path), "a\r\nb\na\r\nb\n");
}

// The log is rotated by its writer while it still holds the full file.
TEST(WindowsFiles, AHeldFileIsRenamedOverAnExistingOne) {
    TestDir dir;
    const std::string log = dir.File("kanvel.log"), backup = dir.File("kanve_.log");
    test::WriteFile(backup, "old backup");
    int fd = platform::SharedOpen(log.c_str(), platform::kReadWrite | platform::kCreate,
                                  Share::DenyReadWrite, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::WriteFd(fd, "full", 4), 4);
    EXPECT_TRUE(platform::FdMatchesPath(fd, log.c_str()));
    // Windows renames an open file only if its opener shared it for deletion, so this also checks
    // that denying reads and writes does not deny the rename.
    ASSERT_TRUE(platform::RenameFile(log.c_str(), backup.c_str()));
    EXPECT_FALSE(platform::FdMatchesPath(fd, log.c_str()));
    // The descriptor follows the file and not the name: after the rename it belongs to the backup
    // path, and the log path is free for a new file.
    EXPECT_TRUE(platform::FdMatchesPath(fd, backup.c_str()));
    EXPECT_TRUE(platform::FlushFd(fd));
    // Closed before the content is read back, since this descriptor denies other readers.
    platform::CloseFd(fd);
    EXPECT_EQ(test::ReadFile(backup), "full");
    EXPECT_FALSE(platform::FileExists(log.c_str()));
}

TEST(WindowsFiles, TruncateAndSizeSeeTheSameFile) {
    TestDir dir;
    const std::string path = dir.File("cut.dat");
    test::WriteFile(path, "0123456789");
    int fd = platform::SharedOpen(path.c_str(), platform::kReadWrite, Share::DenyReadWrite, 0);
    ASSERT_GE(fd, 0);
    // Cuts ten bytes to four through the descriptor; the size is then asked of the same
    // descriptor, and the content is read by path after the close.
    ASSERT_TRUE(platform::TruncateFd(fd, 4));
    long size = 0;
    int permission = 0;
    ASSERT_TRUE(platform::FileSizeFd(fd, size, permission));
    EXPECT_EQ(size, 4);
    platform::CloseFd(fd);
    EXPECT_EQ(test::ReadFile(path), "0123");
}

// ---- Host files written whole ------------------------------------------------------

void WriteWhole(const std::string& path, const std::string& bytes, bool commit) {
    // A file that was begun must end in exactly one of commit or abandon. The ASSERT leaves only
    // this helper, so the calling test goes on and its own checks fail too.
    platform::HostFile file;
    ASSERT_TRUE(platform::BeginHostFile(path.c_str(), file));
    EXPECT_FALSE(file.in_place);
    EXPECT_EQ(platform::WriteFd(file.fd, bytes.data(), bytes.size()),
              static_cast<long>(bytes.size()));
    if (commit) EXPECT_EQ(platform::CommitHostFile(file, true), platform::HostFileCommit::Done);
    else platform::AbandonHostFile(file);
}

// Counts plain files only, because the pattern also matches the entries for the directory itself
// and its parent. A search that cannot start counts as 0.
int FilesIn(const std::string& dir) {
    int n = 0;
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return 0;
    // The first call has already delivered an entry, so it is counted before the next one is
    // fetched.
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ++n;
    } while (FindNextFileA(h, &found));
    FindClose(h);
    return n;
}

TEST(WindowsHostFile, ReplacesTheOldFileOnlyWhenCommitted) {
    TestDir dir;
    const std::string path = dir.File("upload.dat");
    test::WriteFile(path, "old");
    WriteWhole(path, "abandoned", false);
    EXPECT_EQ(test::ReadFile(path), "old");
    WriteWhole(path, "new content", true);
    EXPECT_EQ(test::ReadFile(path), "new content");
    WriteWhole(dir.File("fresh.dat"), "fresh", true);
    EXPECT_EQ(test::ReadFile(dir.File("fresh.dat")), "fresh");
    // The two are upload.dat and fresh.dat. A working file left by the abandoned write or by
    // either commit would raise the count.
    EXPECT_EQ(FilesIn(dir.Path()), 2) << "no new file left beside the targets";
}

TEST(WindowsHostFile, LeftoversOfDeadWritersGoButALiveWritersFileStays) {
    TestDir dir;
    const std::string path = dir.File("out.dat");
    // Both names are the target path plus the same marker and six characters, so the name alone
    // cannot tell the dead writer's file from the live one's.
    const std::string dead = path + ".kanvel-tmp-abc123", live = path + ".kanvel-tmp-xyz789";
    test::WriteFile(dead, "left");
    test::WriteFile(live, "busy");
    // Both are older than a writer that has only just begun.
    FILETIME old_time{};
    // The third field is the weekday and not the day: 3 is Wednesday, and the 1 after it is the
    // day of the month.
    SYSTEMTIME st{2020, 1, 3, 1, 0, 0, 0, 0};
    SystemTimeToFileTime(&st, &old_time);
    for (const std::string& p : {dead, live}) {
        HANDLE h = CreateFileA(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Sets the last write time alone; the two nulls leave creation and access times as they
        // are.
        SetFileTime(h, nullptr, nullptr, &old_time);
        CloseHandle(h);
    }
    // Share mode 0 keeps everyone else from opening or deleting the file while this handle lives.
    // Since both files have the same age, the open handle is the only thing that marks this one as
    // busy.
    HANDLE holder = CreateFileA(live.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    WriteWhole(path, "whole", true);
    EXPECT_FALSE(test::Exists(dead));
    EXPECT_TRUE(test::Exists(live));
    CloseHandle(holder);
}

// Beside a file whose path leaves no room for "<name>.kanvel-tmp-XXXXXX" within
// MAX_PATH nothing can be created, so it is written in place: its old content stays
// until the writer drops it, and what was written replaces it whole.
TEST(WindowsHostFile, InPlaceTheOldContentStaysUntilDropped) {
    TestDir dir;
    std::string path = dir.File("");
    ASSERT_LT(path.size(), 240u);
    path += std::string(250 - path.size(), 'a');
    const std::string old = "previous contents, longer than the new";
    struct Case {
        const char* what;
        bool drop;
        const char* write;  // nullptr: the file is abandoned
        const char* after;
    };
    const Case cases[] = {
        {"abandoned before its first data", false, nullptr, old.c_str()},
        {"shorter new content", true, "new", "new"},
        {"committed without data", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::WriteFile(path, old);
        platform::HostFile file;
        ASSERT_TRUE(platform::BeginHostFile(path.c_str(), file));
        EXPECT_TRUE(file.fallback);
        EXPECT_TRUE(file.in_place);
        if (c.drop) {
            EXPECT_TRUE(platform::DropOldContent(file));
        }
        if (c.write == nullptr) {
            platform::AbandonHostFile(file);
        } else {
            const size_t n = std::strlen(c.write);
            EXPECT_EQ(platform::WriteFd(file.fd, c.write, n), static_cast<long>(n));
            EXPECT_EQ(platform::CommitHostFile(file, true), platform::HostFileCommit::Done);
        }
        EXPECT_EQ(test::ReadFile(path), c.after);
        EXPECT_EQ(FilesIn(dir.Path()), 1);
    }
}

TEST(WindowsHostFile, ADirectoryIsRefusedAndADeviceWrittenInPlace) {
    TestDir dir;
    platform::HostFile file;
    EXPECT_FALSE(platform::BeginHostFile(dir.Path().c_str(), file));
    EXPECT_EQ(platform::LastErrno(), EISDIR);
    // A device has no file beside it that could be renamed into place, so it is written directly.
    // The commit is still called, and reports success.
    ASSERT_TRUE(platform::BeginHostFile("NUL", file));
    EXPECT_TRUE(file.in_place);
    EXPECT_EQ(platform::CommitHostFile(file, true), platform::HostFileCommit::Done);
}

// ---- Paths ----------------------------------------------------------------------

TEST(WindowsPaths, TerminiGetsABackslashUnlessItEndsInASeparator) {
    TestDir dir;
    struct Case {
        const char* termini;
        const char* expect;
    };
    // A separator is added only where none stands at the end, and a forward slash counts as one:
    // the third path keeps its slashes and gets no backslash.
    const Case cases[] = {
        {"C:\\cfg", "C:\\cfg\\terminal.ini"},
        {"C:\\cfg\\", "C:\\cfg\\terminal.ini"},
        {"C:/cfg/", "C:/cfg/terminal.ini"},
        {"cfg", "cfg\\terminal.ini"},
    };
    for (const Case& c : cases) {
        test::SetEnv("TERMINI", c.termini);
        // New and zeroed for each case, so a path left from the case before cannot satisfy the
        // comparison.
        std::array<char, 384> path{};
        ASSERT_TRUE(GetTerminalIniPath(path)) << c.termini;
        EXPECT_STREQ(path.data(), c.expect);
    }
}

// ---- Sockets and errors ------------------------------------------------------------

// The transport starts Windows Sockets itself and releases it in TcpcomCleanup; a
// release that fails (here: the layer was already released behind its back) is 4.
TEST(WindowsSockets, ReleasingTheSocketsLayerCanFail) {
    TestDir dir;
    int port = 0;
    // Only a failed start is ruled out, because whether the lookup finds telnet depends on the
    // services known to the machine.
    ASSERT_NE(TcpcomServiceName("telnet", &port),
              TransportCode::SocketsStartFailed);  // started the layer
    EXPECT_EQ(TcpcomCleanup(), TransportCode::Ok);
    ASSERT_NE(TcpcomServiceName("telnet", &port),
              TransportCode::SocketsStartFailed);  // started it again
    // Windows Sockets counts starts against cleanups. This call uses up the start made by the
    // transport, so the transport's own cleanup finds nothing left to release.
    ASSERT_EQ(WSACleanup(), 0);
    EXPECT_EQ(TcpcomCleanup(), TransportCode::SocketsCleanupFailed);
    EXPECT_NE(TcpcomServiceName("telnet", &port), TransportCode::SocketsStartFailed)
        << "a later use starts it anew";
    EXPECT_EQ(TcpcomCleanup(), TransportCode::Ok);
}

TEST(WindowsSockets, ARefusedConnectIsSevenWithTheWinsockError) {
    TestDir dir;
    ASSERT_EQ(ConfigureLog(), 1);
    // A port nobody listens on: bind one, note it, close it.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    closesocket(s);
    int fd = -1;
    EXPECT_EQ(TcpcomClientOpen(&fd, "127.0.0.1", ntohs(a.sin_port), std::chrono::milliseconds(0)),
              TransportCode::ConnectTimeout);
    EXPECT_EQ(platform::LastSocketError(), WSAECONNREFUSED);
    EXPECT_EQ(platform::LastErrno(), ECONNREFUSED) << "kept across the close as on POSIX";
    // The log names the Winsock error of the last attempt.
    bool recorded = false;
    for (const std::string& line : test::LogRecords(dir.LogPath(), "SocketClientOpen")) {
        auto f = test::SplitRecord(line);
        if (f.size() == 8 && f[3] == "0001") recorded = f[4] == "0007" && f[5] == "10061";
    }
    EXPECT_TRUE(recorded);
    WSACleanup();
}

TEST(WindowsSockets, WaitAndDiscardSeeOnlyWhatHasArrived) {
    ASSERT_TRUE(platform::StartSocketsLayer());
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The system completes a connection into the backlog before accept is called, so one thread
    // can connect first and accept afterwards.
    ASSERT_EQ(listen(listener, 1), 0);
    int len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    int client = platform::CreateTcpSocket();
    ASSERT_GE(client, 0);
    // The address goes in as stored, in network byte order, while the port is converted to host
    // order.
    ASSERT_TRUE(platform::ConnectOnce(client, a.sin_addr.s_addr, ntohs(a.sin_port), 2000));
    SOCKET peer = accept(listener, nullptr, nullptr);
    ASSERT_NE(peer, INVALID_SOCKET);
    // Nothing has been sent yet, so the wait runs out with 0 and there is nothing to discard.
    EXPECT_EQ(platform::WaitReadable(client, 50), 0);
    EXPECT_EQ(platform::DiscardPending(client), 0);
    ASSERT_EQ(send(peer, "stale!", 6, 0), 6);
    // The wait has to come before the discard, which takes only bytes that have already arrived
    // and would otherwise miss some still on their way.
    EXPECT_EQ(platform::WaitReadable(client, 2000), 1);
    EXPECT_EQ(platform::DiscardPending(client), 6);
    // As long as the discarded text, so the content check is what proves that no stale byte came
    // first.
    ASSERT_EQ(send(peer, "answer", 6, 0), 6);
    // Zeroed and longer than the six bytes received, which leaves the terminator that the string
    // comparison needs.
    char buf[16] = {};
    ASSERT_EQ(platform::WaitReadable(client, 2000), 1);
    EXPECT_EQ(platform::Recv(client, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "answer");
    closesocket(peer);
    EXPECT_EQ(platform::WaitReadable(client, 2000), 1) << "a closed peer counts as readable";
    // Zero bytes from a readable socket is how an orderly close shows, as opposed to a wait that
    // ran out.
    EXPECT_EQ(platform::Recv(client, buf, sizeof buf), 0);
    EXPECT_TRUE(platform::CloseSocket(client));
    closesocket(listener);
    EXPECT_FALSE(platform::CloseSocket(-1));
    EXPECT_EQ(platform::LastSocketError(), WSAENOTSOCK);
    EXPECT_TRUE(platform::StopSocketsLayer());
}

TEST(WindowsErrors, SystemTextsComeFromTheMessageTableWithoutLineEnd) {
    // Texts in the system table normally end in a line break, which would split a log line if it
    // were kept.
    std::string text = platform::SystemErrorText(ERROR_PRIVILEGE_NOT_HELD);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    // Win32 codes and errno values are separate number ranges, so each needs its own lookup
    // function.
    EXPECT_NE(platform::ErrorText(EACCES), text) << "the C runtime's numbers have their own texts";
}

TEST(WindowsTime, TheTickClockRunsOnWithSleep) {
    int64_t before = platform::MonotonicMs();
    platform::SleepMs(50);
    // Asks for 40 of the 50 ms because a tick clock advances in steps and can read a little short.
    // There is no upper limit, since a sleep may last longer on a busy machine.
    EXPECT_GE(platform::MonotonicMs() - before, 40);
}

}  // namespace
}  // namespace kanvel
