// Named locks shared by every process of the machine: one lock file per name in
// KANVEL_LOCK_DIR (default /tmp), held with flock. A process-local flag per name
// makes the threads of one process wait for each other before they touch the file.
// flock locks belong to the open file, so a holder that dies releases the lock.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace kanvel::platform {

namespace {

constexpr int kMaxNames = 16;
constexpr int kPollMs = 2;
// Rounds of open-or-create: each lost race (a file created or removed between two
// opens, a file just created by another user and not yet opened up) costs one.
constexpr int kOpenRounds = 8;
constexpr int kNoFailure = -1;

struct NameSlot {
    char name[32] = {};
    // Which thread of this process holds the name: a flag rather than a mutex, so that
    // closing a held handle (KanvelPurge) may give it up from any thread.
    std::atomic<bool> taken{false};
    // Injected failures: the error to report, or kNoFailure.
    int fail[3] = {kNoFailure, kNoFailure, kNoFailure};
};

std::mutex g_slots_mutex;
NameSlot g_slots[kMaxNames];
thread_local LockFailure t_failure;

// After fork the child has only the forking thread: no other thread can hold a name
// there, and the slot mutex must not stay locked by a thread that does not exist.
void BeforeFork() { g_slots_mutex.lock(); }
void AfterForkParent() { g_slots_mutex.unlock(); }
void AfterForkChild() {
    for (auto& slot : g_slots) slot.taken.store(false, std::memory_order_relaxed);
    g_slots_mutex.unlock();
}

NameSlot* SlotFor(std::string_view name) {
    static std::once_flag fork_handlers;
    std::call_once(fork_handlers, [] { pthread_atfork(BeforeFork, AfterForkParent, AfterForkChild); });
    if (name.empty() || name.size() >= sizeof(NameSlot::name)) return nullptr;
    std::lock_guard<std::mutex> guard(g_slots_mutex);
    for (auto& slot : g_slots) {
        if (slot.name[0] != 0 && name == slot.name) return &slot;
    }
    for (auto& slot : g_slots) {
        if (slot.name[0] == 0) {
            std::memcpy(slot.name, name.data(), name.size());
            slot.name[name.size()] = 0;
            return &slot;
        }
    }
    return nullptr;
}

int Injected(NameSlot* slot, LockOp op) {
    std::lock_guard<std::mutex> guard(g_slots_mutex);
    return slot->fail[static_cast<int>(op)];
}

// Records why an operation failed for LastLockFailure; always answers false.
bool Fail(LockOp op, std::string_view name, const std::string& path, int err,
          bool timed_out = false) {
    t_failure.op = op;
    t_failure.name.assign(name);
    t_failure.path = path;
    t_failure.err = err;
    t_failure.timed_out = timed_out;
    return false;
}

// A lock name becomes a file name: only letters, digits, '_' and '-' are allowed.
bool SafeName(const char* name) {
    if (name == nullptr || *name == 0) return false;
    for (const char* p = name; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string LockPath(const char* name) {
    const char* dir = GetEnv("KANVEL_LOCK_DIR");
    std::string path = (dir != nullptr && *dir != 0) ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    path += name;
    path += ".lock";
    return path;
}

// Opens the lock file of every user. An existing file is never opened with O_CREAT:
// in a sticky directory the system may refuse that for a file of another user, even
// to root. A file that cannot be opened for writing is opened for reading, which is
// all flock needs. A missing file is created exclusively and opened up to 0666
// whatever the umask, so that the next user can open it too. O_NONBLOCK keeps a FIFO
// planted under the name from stalling the open; flock ignores it.
int OpenLockFile(const std::string& path) {
    constexpr int kBase = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int err = ENOENT;
    for (int round = 0; round < kOpenRounds; ++round) {
        int fd = open(path.c_str(), O_RDWR | kBase);
        if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | kBase);
        if (fd >= 0) return fd;
        err = errno;
        if (err == EACCES) {
            // Possibly created by another user this very moment and not yet opened up.
            SleepMs(1);
            continue;
        }
        if (err != ENOENT) break;
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kBase, 0666);
        if (fd >= 0) {
            fchmod(fd, 0666);
            return fd;
        }
        err = errno;
        if (err != EEXIST) break;  // EEXIST: another process created it first
    }
    errno = err;
    return -1;
}

}  // namespace

// One handle may be shared by the threads of a process (the connection-table lock
// stays open for the whole process): the process-local flag decides which thread
// holds it, and `held` is only changed by that thread. `pid` is the process that
// opened `fd`: a child made by fork inherits the handle but not the right to its
// descriptor, whose flock it would share with the parent.
struct NamedLock {
    int fd = -1;
    pid_t pid = 0;
    NameSlot* slot = nullptr;
    std::string path;
    std::atomic<bool> held{false};
};

NamedLock* CreateNamedLock(const char* name) {
    std::string path;
    auto failed = [&](int err) -> NamedLock* {
        Fail(LockOp::Create, name != nullptr ? name : "", path, err);
        return nullptr;
    };
    if (!SafeName(name)) return failed(EINVAL);
    path = LockPath(name);
    NameSlot* slot = SlotFor(name);
    if (slot == nullptr) return failed(ENOMEM);
    if (int err = Injected(slot, LockOp::Create); err != kNoFailure) return failed(err);
    int fd = OpenLockFile(path);
    if (fd < 0) return failed(errno);
    auto* lock = new (std::nothrow) NamedLock;
    if (lock == nullptr) {
        close(fd);
        return failed(ENOMEM);
    }
    lock->fd = fd;
    lock->pid = getpid();
    lock->slot = slot;
    lock->path = std::move(path);
    return lock;
}

namespace {

// In a child made by fork: drop the inherited descriptor (closing a copy leaves the
// parent's flock alone) and open the lock file for this process. Called by the
// thread that holds the process-local flag.
bool OpenForThisProcess(NamedLock* lock) {
    pid_t self = getpid();
    if (lock->pid == self) return true;
    if (lock->fd >= 0) close(lock->fd);
    lock->held = false;
    lock->fd = OpenLockFile(lock->path);
    if (lock->fd < 0) return false;
    lock->pid = self;
    return true;
}

}  // namespace

bool AcquireNamedLock(NamedLock* lock, int timeout_ms) {
    if (lock == nullptr) return Fail(LockOp::Acquire, "", "", EBADF);
    std::string_view name = lock->slot->name;
    if (int err = Injected(lock->slot, LockOp::Acquire); err != kNoFailure)
        return Fail(LockOp::Acquire, name, lock->path, err, err == ETIMEDOUT);
    int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (int round = 0; lock->slot->taken.exchange(true, std::memory_order_acquire); ++round) {
        if (MonotonicMs() >= deadline) return Fail(LockOp::Acquire, name, lock->path, ETIMEDOUT, true);
        // Another thread of this process holds it: short waits first, then 1 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(round < 20 ? 50 : 1000));
    }
    int err = ETIMEDOUT;
    bool timed_out = false;
    if (!OpenForThisProcess(lock)) {
        err = errno;
    } else {
        for (;;) {
            if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
                lock->held = true;
                return true;
            }
            err = errno;
            if (err != EWOULDBLOCK && err != EINTR) break;
            if (MonotonicMs() >= deadline) {
                err = ETIMEDOUT;
                timed_out = true;
                break;
            }
            SleepMs(kPollMs);
        }
    }
    lock->slot->taken.store(false, std::memory_order_release);
    return Fail(LockOp::Acquire, name, lock->path, err, timed_out);
}

bool ReleaseNamedLock(NamedLock* lock) {
    if (lock == nullptr) return Fail(LockOp::Release, "", "", EBADF);
    std::string_view name = lock->slot->name;
    // A handle inherited through fork holds nothing in this process: unlocking its
    // descriptor would give up the parent's lock.
    if (!lock->held || lock->pid != getpid()) return Fail(LockOp::Release, name, lock->path, EPERM);
    int err = flock(lock->fd, LOCK_UN) == 0 ? 0 : errno;
    lock->held = false;
    lock->slot->taken.store(false, std::memory_order_release);
    if (err != 0) return Fail(LockOp::Release, name, lock->path, err);
    // An injected failure is reported after the lock is given back, so that a test of
    // the failure path never leaves a lock held for the rest of the process.
    if (int injected = Injected(lock->slot, LockOp::Release); injected != kNoFailure)
        return Fail(LockOp::Release, name, lock->path, injected);
    return true;
}

bool CloseNamedLock(NamedLock* lock) {
    if (lock == nullptr) return false;
    if (lock->held && lock->pid == getpid()) {
        // Closing a held lock gives it up, as closing an owned mutex handle would
        // leave it abandoned for the next waiter.
        flock(lock->fd, LOCK_UN);
        lock->held = false;
        lock->slot->taken.store(false, std::memory_order_release);
    }
    if (lock->fd >= 0) close(lock->fd);
    delete lock;
    return true;
}

const LockFailure& LastLockFailure() { return t_failure; }

void InjectLockFailure(std::string_view name, LockOp op, bool fail, int err) {
    NameSlot* slot = SlotFor(name);
    if (slot == nullptr) return;
    std::lock_guard<std::mutex> guard(g_slots_mutex);
    slot->fail[static_cast<int>(op)] = fail ? err : kNoFailure;
}

void ClearLockFailures() {
    std::lock_guard<std::mutex> guard(g_slots_mutex);
    for (auto& slot : g_slots) slot.fail[0] = slot.fail[1] = slot.fail[2] = kNoFailure;
}

}  // namespace kanvel::platform
