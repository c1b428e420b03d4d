// Named locks: shared between processes, exclusive between threads, released when a
// holder dies, bounded by their time limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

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
        if (hold_ms > 0) SleepMs(hold_ms); else for (;;) SleepMs(1000);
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

TEST(NamedLock, HeldByAnotherProcessUntilItReleases) {
    test::TestDir dir;
    pid_t pid = ForkHolder("KANVEL1", 500);
    ASSERT_GT(pid, 0);
    NamedLock* lock = CreateNamedLock("KANVEL1");
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(AcquireNamedLock(lock, 100));  // time limit honoured
    int64_t start = MonotonicMs();
    EXPECT_TRUE(AcquireNamedLock(lock, 5000));
    EXPECT_GE(MonotonicMs() - start, 200);
    EXPECT_TRUE(ReleaseNamedLock(lock));
    EXPECT_TRUE(CloseNamedLock(lock));
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST(NamedLock, HolderThatDiesReleasesIt) {
    test::TestDir dir;
    pid_t pid = ForkHolder("KANVEL3", 0);
    ASSERT_GT(pid, 0);
    NamedLock* lock = CreateNamedLock("KANVEL3");
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(AcquireNamedLock(lock, 50));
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
