// Named locks: shared between processes, exclusive between threads, released when a
// holder dies, bounded by their time limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "kanvel.h"
#include "platform/platform.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

using namespace platform;

// A child takes the lock and reports it through a pipe; the holder's pid is returned
// once the child holds it (-1 when it could not take it).
pid_t ForkHolder(const char* name, int hold_ms) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        NamedLock* lock = CreateNamedLock(name);
        char ok = (lock != nullptr && AcquireNamedLock(lock, 1000)) ? 'y' : 'n';
        (void)!write(fds[1], &ok, 1);
        if (hold_ms > 0) SleepMs(hold_ms);
        else
            for (;;) SleepMs(1000);
        ReleaseNamedLock(lock);
        _exit(0);
    }
    close(fds[1]);
    char ok = 0;
    bool held = pid > 0 && read(fds[0], &ok, 1) == 1 && ok == 'y';
    close(fds[0]);
    if (!held && pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// One-way signals between a test and its forked child: one byte per signal, every
// wait bounded.
class Channel {
public:
    Channel() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Channel() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    void Send(char c) { (void)!write(fds_[1], &c, 1); }
    // The next byte within `ms`, or 0.
    char Receive(int ms) {
        pollfd p{fds_[0], POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, ms) != 1 || read(fds_[0], &c, 1) != 1) return 0;
        return c;
    }

private:
    int fds_[2];
};

// A child that takes the lock `name` and says so ('h' on `held`), keeps it until told
// to go on ('g' on `go`) and `hold_ms` longer, and says so ('r' on `releasing`) right
// before it releases.
struct ToldHolder {
    Channel held, go, releasing;
    pid_t pid = -1;

    // Forks the child; false when a channel or the fork failed.
    bool Start(const char* name, int hold_ms) {
        if (!held.ok() || !go.ok() || !releasing.ok()) return false;
        pid = fork();
        if (pid == 0) {
            NamedLock* lock = CreateNamedLock(name);
            if (lock == nullptr || !AcquireNamedLock(lock, 1000)) _exit(1);
            held.Send('h');
            if (go.Receive(5000) != 'g') _exit(2);
            SleepMs(hold_ms);
            releasing.Send('r');
            _exit(ReleaseNamedLock(lock) ? 0 : 3);
        }
        return pid > 0;
    }
};

// The child's exit status within `ms`; a child that takes longer is killed (-1).
int WaitChild(pid_t pid, int ms) {
    int status = 0;
    for (int waited = 0; waited < ms; waited += 5) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        SleepMs(5);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// The time limit of a wait that must run out: the other side holds the lock
// throughout, so that nothing races it and a short limit is enough.
constexpr int kRefusedMs = 20;

int FileMode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The child holds the lock until the parent's first try has run out; told so, it
// keeps it a while longer, so that the parent's second try waits, and says so right
// before it releases.
TEST(NamedLock, HeldByAnotherProcessUntilItReleases) {
    constexpr int kHoldMs = 100;
    test::TestDir dir;
    ToldHolder holder;
    ASSERT_TRUE(holder.Start("KANVEL1", kHoldMs));
    ASSERT_EQ(holder.held.Receive(5000), 'h');
    NamedLock* lock = CreateNamedLock("KANVEL1");
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(AcquireNamedLock(lock, kRefusedMs));  // time limit honoured
    EXPECT_EQ(LastLockFailure().op, LockOp::Acquire);
    EXPECT_TRUE(LastLockFailure().timed_out);
    EXPECT_EQ(LastLockFailure().err, ETIMEDOUT);
    EXPECT_EQ(LastLockFailure().name, "KANVEL1");
    EXPECT_EQ(LastLockFailure().path, dir.File("KANVEL1.lock"));
    int64_t start = MonotonicMs();
    holder.go.Send('g');
    EXPECT_TRUE(AcquireNamedLock(lock, 5000));
    EXPECT_EQ(holder.releasing.Receive(0), 'r') << "taken before the holder released";
    EXPECT_GE(MonotonicMs() - start, kHoldMs);
    EXPECT_TRUE(ReleaseNamedLock(lock));
    EXPECT_TRUE(CloseNamedLock(lock));
    EXPECT_EQ(WaitChild(holder.pid, 5000), 0);
}

// The lock files stay open between uses, but every use still takes the lock: once the
// process has made its first call, a call waits while another process holds the
// connection table's lock and goes on only after the holder has given it up (the
// holder keeps it a while once told the call is coming, and says so right before it
// releases).
TEST(NamedLock, CallWaitsWhileAnotherProcessHoldsTheTableLock) {
    constexpr int kHoldMs = 100;
    test::TestDir dir;
    char rc[2] = {};
    APSTR00B("T1        ", rc);
    ASSERT_EQ(std::string(rc, 2), "33");
    ToldHolder holder;
    ASSERT_TRUE(holder.Start("KANVEL2", kHoldMs));
    ASSERT_EQ(holder.held.Receive(5000), 'h');
    int64_t start = MonotonicMs();
    holder.go.Send('g');
    APSTR00B("T1        ", rc);
    int64_t took = MonotonicMs() - start;
    EXPECT_EQ(holder.releasing.Receive(0), 'r') << "the call ended before the holder released";
    EXPECT_EQ(std::string(rc, 2), "33");
    EXPECT_GE(took, kHoldMs);
    EXPECT_EQ(WaitChild(holder.pid, 5000), 0);
}

// A lock file removed between two uses, or replaced by another file renamed over its
// name (and in either case held by another process), is noticed: the next use opens
// the file that now bears the name rather than lock the old one.
TEST(NamedLock, LockFileGoneBetweenUsesIsOpenedAnew) {
    struct Case {
        const char* what;
        bool replace;  // renamed over, rather than removed
    };
    for (const Case& c : {Case{"removed", false}, Case{"replaced by rename", true}}) {
        SCOPED_TRACE(c.what);
        test::TestDir dir;
        NamedLock* lock = CreateNamedLock("KANVEL3");
        ASSERT_NE(lock, nullptr);
        ASSERT_TRUE(AcquireNamedLock(lock, 100));
        ASSERT_TRUE(ReleaseNamedLock(lock));
        CloseNamedLock(lock);
        const std::string path = dir.File("KANVEL3.lock");
        if (c.replace) {
            const std::string other = dir.File("new.lock");
            int fd = open(other.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            ASSERT_GE(fd, 0);
            close(fd);
            ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
        } else {
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
        pid_t pid = ForkHolder("KANVEL3", 0);
        ASSERT_GT(pid, 0);
        lock = CreateNamedLock("KANVEL3");
        ASSERT_NE(lock, nullptr);
        EXPECT_FALSE(AcquireNamedLock(lock, kRefusedMs)) << "the old file was locked";
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_TRUE(AcquireNamedLock(lock, 1000));
        EXPECT_TRUE(ReleaseNamedLock(lock));
        CloseNamedLock(lock);
    }
}

TEST(NamedLock, HolderThatDiesReleasesIt) {
    test::TestDir dir;
    pid_t pid = ForkHolder("KANVEL3", 0);
    ASSERT_GT(pid, 0);
    NamedLock* lock = CreateNamedLock("KANVEL3");
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(AcquireNamedLock(lock, kRefusedMs));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(AcquireNamedLock(lock, 2000));
    ReleaseNamedLock(lock);
    CloseNamedLock(lock);
}

// Threads exclude each other both with handles of their own and with one handle
// they share (the connection-table lock is opened once per process).
TEST(NamedLock, ThreadsOfOneProcessExcludeEachOther) {
    test::TestDir dir;
    for (bool shared : {false, true}) {
        NamedLock* common = shared ? CreateNamedLock("KANVEL2") : nullptr;
        std::atomic<int> inside{0}, most{0}, failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    NamedLock* lock = shared ? common : CreateNamedLock("KANVEL2");
                    if (!AcquireNamedLock(lock, 10000)) {
                        ++failed;
                        continue;
                    }
                    int now = ++inside;
                    int prev = most.load();
                    while (now > prev && !most.compare_exchange_weak(prev, now)) {
                    }
                    SleepMs(0);
                    --inside;
                    ReleaseNamedLock(lock);
                    if (!shared) CloseNamedLock(lock);
                }
            });
        }
        for (auto& th : threads) th.join();
        if (shared) CloseNamedLock(common);
        EXPECT_EQ(failed.load(), 0) << (shared ? "shared handle" : "own handles");
        EXPECT_EQ(most.load(), 1) << (shared ? "shared handle" : "own handles");
    }
}

// The thread that holds a lock and asks for it again, through the same handle or
// another of the name, is refused at once with EDEADLK, not left waiting for itself
// for the whole time limit; it still holds the lock once, and one release frees it.
TEST(NamedLock, TheHolderAskingAgainIsRefusedAtOnce) {
    test::TestDir dir;
    auto other_thread_takes = [] {
        bool taken = false;
        std::thread([&] {
            NamedLock* own = CreateNamedLock("KANVEL3");
            taken = own != nullptr && AcquireNamedLock(own, 0);
            if (taken) ReleaseNamedLock(own);
            CloseNamedLock(own);
        }).join();
        return taken;
    };
    for (bool same_handle : {true, false}) {
        SCOPED_TRACE(same_handle ? "the same handle" : "another handle of the name");
        NamedLock* lock = CreateNamedLock("KANVEL3");
        ASSERT_NE(lock, nullptr);
        ASSERT_TRUE(AcquireNamedLock(lock, 100));
        NamedLock* again = same_handle ? lock : CreateNamedLock("KANVEL3");
        ASSERT_NE(again, nullptr);
        EXPECT_FALSE(AcquireNamedLock(again, 60000));
        EXPECT_EQ(LastLockFailure().op, LockOp::Acquire);
        EXPECT_EQ(LastLockFailure().err, EDEADLK);
        EXPECT_FALSE(LastLockFailure().timed_out);
        EXPECT_EQ(LastLockFailure().name, "KANVEL3");
        EXPECT_FALSE(other_thread_takes()) << "the refused attempt gave the lock up";
        EXPECT_TRUE(ReleaseNamedLock(lock));
        EXPECT_TRUE(other_thread_takes()) << "held twice after one release";
        EXPECT_TRUE(AcquireNamedLock(again, 100)) << "the former holder is still refused";
        EXPECT_TRUE(ReleaseNamedLock(again));
        if (!same_handle) {
            EXPECT_TRUE(CloseNamedLock(again));
        }
        EXPECT_TRUE(CloseNamedLock(lock));
    }
}

// The guard holds the lock for its scope and across a move, and gives it back once;
// a guard whose wait failed gives back nothing (the holder keeps the lock).
TEST(NamedLock, GuardReleasesOnlyWhatItAcquired) {
    test::TestDir dir;
    NamedLock* lock = CreateNamedLock("KANVELG");
    ASSERT_NE(lock, nullptr);
    auto free_for_other_thread = [] {
        bool taken = false;
        std::thread other([&] {
            NamedLock* own = CreateNamedLock("KANVELG");
            taken = own != nullptr && AcquireNamedLock(own, 0);
            if (taken) ReleaseNamedLock(own);
            CloseNamedLock(own);
        });
        other.join();
        return taken;
    };
    NamedLockGuard outer;
    {
        NamedLockGuard guard(lock, 1000);
        ASSERT_TRUE(guard.Acquired());
        EXPECT_FALSE(free_for_other_thread());
        outer = std::move(guard);
        EXPECT_FALSE(guard.Acquired());
    }
    EXPECT_FALSE(free_for_other_thread()) << "the moved-from guard gave the lock back";
    {
        bool waited = true;
        std::thread other([&] {
            NamedLock* own = CreateNamedLock("KANVELG");
            NamedLockGuard failed(own, 50);
            waited = failed.Acquired();
            CloseNamedLock(own);
        });
        other.join();
        EXPECT_FALSE(waited);
    }
    EXPECT_FALSE(free_for_other_thread()) << "a guard that never held it released it";
    EXPECT_TRUE(outer.Release());
    EXPECT_FALSE(outer.Release()) << "released twice";
    EXPECT_TRUE(free_for_other_thread());
    CloseNamedLock(lock);
}

// A lock file is made for every user whatever the creator's umask; an existing one
// keeps the mode it has. A lock directory that does not exist is named in the failure.
TEST(NamedLock, MissingFileIsCreatedForEveryUser) {
    test::TestDir dir;
    mode_t old_mask = umask(077);
    NamedLock* lock = CreateNamedLock("KANVEL1");
    test::WriteFile(dir.File("KANVEL2.lock"), "");
    chmod(dir.File("KANVEL2.lock").c_str(), 0640);
    NamedLock* existing = CreateNamedLock("KANVEL2");
    umask(old_mask);
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(existing, nullptr);
    EXPECT_EQ(FileMode(dir.File("KANVEL1.lock")), 0666);
    EXPECT_EQ(FileMode(dir.File("KANVEL2.lock")), 0640);
    EXPECT_TRUE(AcquireNamedLock(existing, 100));
    CloseNamedLock(lock);
    CloseNamedLock(existing);

    test::SetEnv("KANVEL_LOCK_DIR", dir.File("missing"));
    EXPECT_EQ(CreateNamedLock("KANVEL1"), nullptr);
    EXPECT_EQ(LastLockFailure().op, LockOp::Create);
    EXPECT_EQ(LastLockFailure().err, ENOENT);
    EXPECT_EQ(LastLockFailure().path, dir.File("missing/KANVEL1.lock"));
}

// Root makes the lock files first (umask 022, as a service started by root would);
// another user must still take every lock, also from a file left readable only (as
// earlier builds left them), and exclude root while it holds one.
TEST(NamedLock, AnotherUserUsesLocksRootMadeFirst) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a second user";
    test::TestDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 01777), 0);  // shared like /tmp
    mode_t old_mask = umask(022);
    NamedLock* made = CreateNamedLock("KANVEL1");
    ASSERT_NE(made, nullptr);
    CloseNamedLock(made);
    test::WriteFile(dir.File("KANVEL3.lock"), "");
    umask(old_mask);
    EXPECT_EQ(FileMode(dir.File("KANVEL1.lock")), 0666);
    ASSERT_EQ(FileMode(dir.File("KANVEL3.lock")), 0644);

    Channel up, down;
    ASSERT_TRUE(up.ok() && down.ok());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
        umask(077);
        int fails = 0;
        for (const char* name : {"KANVEL1", "KANVEL4"}) {  // made by root; missing
            NamedLock* lock = CreateNamedLock(name);
            if (lock == nullptr || !AcquireNamedLock(lock, 1000) || !ReleaseNamedLock(lock))
                ++fails;
            CloseNamedLock(lock);
        }
        NamedLock* readonly = CreateNamedLock("KANVEL3");
        if (readonly == nullptr || !AcquireNamedLock(readonly, 1000)) _exit(20 + fails);
        up.Send('h');
        down.Receive(5000);
        ReleaseNamedLock(readonly);
        _exit(fails);
    }
    EXPECT_EQ(up.Receive(5000), 'h') << "the second user did not take KANVEL3";
    NamedLock* lock = CreateNamedLock("KANVEL3");
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(AcquireNamedLock(lock, kRefusedMs)) << "a lock held through a read-only file";
    down.Send('g');
    EXPECT_EQ(WaitChild(pid, 10000), 0);
    EXPECT_TRUE(AcquireNamedLock(lock, 2000));
    CloseNamedLock(lock);
    // The user's own new file is open to root and everyone else.
    EXPECT_EQ(FileMode(dir.File("KANVEL4.lock")), 0666);
    NamedLock* users = CreateNamedLock("KANVEL4");
    EXPECT_NE(users, nullptr);
    EXPECT_TRUE(AcquireNamedLock(users, 100));
    CloseNamedLock(users);
}

// flock belongs to the open file, which fork shares: a child that used its parent's
// descriptor would hold the lock together with the parent, or give it up for it.
TEST(NamedLock, ForkedChildIsNotMistakenForItsParent) {
    test::TestDir dir;
    NamedLock* lock = CreateNamedLock("KANVEL2");  // kept open, as the table's lock is
    ASSERT_NE(lock, nullptr);
    ASSERT_TRUE(AcquireNamedLock(lock, 100));
    ASSERT_TRUE(ReleaseNamedLock(lock));
    Channel up, down;
    ASSERT_TRUE(up.ok() && down.ok());

    // The child holds the lock through the inherited handle: the parent waits.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!AcquireNamedLock(lock, 1000)) _exit(1);
        up.Send('h');
        down.Receive(5000);
        _exit(ReleaseNamedLock(lock) ? 0 : 2);
    }
    EXPECT_EQ(up.Receive(5000), 'h');
    EXPECT_FALSE(AcquireNamedLock(lock, kRefusedMs)) << "parent and child held the lock at once";
    down.Send('g');
    EXPECT_EQ(WaitChild(pid, 10000), 0);
    EXPECT_TRUE(AcquireNamedLock(lock, 2000));

    // The parent holds it while it forks: the child neither shares nor releases it,
    // and takes it once the parent lets go.
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (AcquireNamedLock(lock, kRefusedMs)) _exit(1);
        if (ReleaseNamedLock(lock)) _exit(2);
        NamedLock* own = CreateNamedLock("KANVEL2");
        if (own == nullptr || AcquireNamedLock(own, kRefusedMs)) _exit(3);  // still the parent's
        CloseNamedLock(own);
        up.Send('r');
        if (!AcquireNamedLock(lock, 5000)) _exit(4);
        _exit(ReleaseNamedLock(lock) && CloseNamedLock(lock) ? 0 : 5);
    }
    EXPECT_EQ(up.Receive(5000), 'r');
    EXPECT_TRUE(ReleaseNamedLock(lock));
    EXPECT_EQ(WaitChild(pid, 10000), 0);
    EXPECT_TRUE(AcquireNamedLock(lock, 2000));
    EXPECT_TRUE(CloseNamedLock(lock));
}

// A handle that threads share is about to be closed: a wait through it gives up at
// once with ECANCELED, whether another process holds the lock or another thread of
// this one, and so does every later wait through it; the holder keeps the lock until
// it lets go, and a new handle of the name waits and takes it as before.
TEST(NamedLock, CancelledWaitsGiveUpAtOnce) {
    test::TestDir dir;
    for (bool other_process : {true, false}) {
        SCOPED_TRACE(other_process ? "held by another process" : "held by another thread");
        NamedLock* shared = CreateNamedLock("KANVEL2");
        ASSERT_NE(shared, nullptr);
        pid_t holder = -1;
        NamedLock* local = nullptr;
        if (other_process) {
            holder = ForkHolder("KANVEL2", 0);
            ASSERT_GT(holder, 0);
        } else {
            local = CreateNamedLock("KANVEL2");
            ASSERT_TRUE(AcquireNamedLock(local, 100));
        }
        std::atomic<bool> started{false};
        bool got = true;
        int err = 0;
        std::thread waiter([&] {
            started = true;
            got = AcquireNamedLock(shared, 60000);
            err = LastLockFailure().err;
        });
        for (int i = 0; i < 1000 && !started; ++i) SleepMs(1);
        for (int i = 0; i < 4; ++i) SleepMs(5);  // into its wait, most likely
        CancelNamedLockWaits(shared);
        waiter.join();
        EXPECT_FALSE(got);
        EXPECT_EQ(err, ECANCELED) << "the wait was not cut short";
        EXPECT_FALSE(AcquireNamedLock(shared, 60000));
        EXPECT_EQ(LastLockFailure().err, ECANCELED);
        EXPECT_TRUE(CloseNamedLock(shared));

        NamedLock* fresh = CreateNamedLock("KANVEL2");
        ASSERT_NE(fresh, nullptr);
        if (other_process) {
            EXPECT_FALSE(AcquireNamedLock(fresh, kRefusedMs)) << "the holder lost the lock";
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        } else {
            std::thread([&] {
                EXPECT_FALSE(AcquireNamedLock(fresh, kRefusedMs)) << "the holder lost the lock";
            }).join();
            EXPECT_TRUE(ReleaseNamedLock(local));
            EXPECT_TRUE(CloseNamedLock(local));
        }
        EXPECT_TRUE(AcquireNamedLock(fresh, 2000));
        EXPECT_TRUE(ReleaseNamedLock(fresh));
        EXPECT_TRUE(CloseNamedLock(fresh));
    }
}

TEST(NamedLock, NamesAreCheckedAndFailuresInjectable) {
    test::TestDir dir;
    EXPECT_EQ(CreateNamedLock("../etc/x"), nullptr);
    EXPECT_EQ(CreateNamedLock(""), nullptr);
    InjectLockFailure("KANVEL4", LockOp::Acquire, true);
    NamedLock* lock = CreateNamedLock("KANVEL4");
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(AcquireNamedLock(lock, 10));
    ClearLockFailures();
    EXPECT_TRUE(AcquireNamedLock(lock, 10));
    InjectLockFailure("KANVEL4", LockOp::Release, true);
    EXPECT_FALSE(ReleaseNamedLock(lock));
    ClearLockFailures();
    // The reported release failure still gave the lock back.
    EXPECT_TRUE(AcquireNamedLock(lock, 10));
    EXPECT_TRUE(ReleaseNamedLock(lock));
    EXPECT_TRUE(CloseNamedLock(lock));
    EXPECT_FALSE(CloseNamedLock(nullptr));
}

}  // namespace
}  // namespace kanvel
