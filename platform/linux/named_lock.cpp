// Named locks shared by every process of the machine: one lock file per name in
// KANVEL_LOCK_DIR (default /tmp), held with flock. A process-local flag per name
// makes the threads of one process wait for each other before they touch the file.
// flock locks belong to the open file, so a holder that dies releases the lock.
// A closed handle stays open, parked with its name, for the next use of the name in
// this process (until CloseParkedNamedLocks): the lock is still taken and released
// on every use, but the file is not opened and closed again each time.
// A handle that threads share can have its waits cancelled before it is closed, so
// that no thread waits for a lock whose handle is about to go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platform.h"
#include "platform/state.h"
#include "platform/system_side.h"

namespace kanvel::platform {

namespace {

// A lock file held by another process is tried again at once a few times, giving the
// processor away in between (the locks are held for microseconds), then 40 times
// every 50 us (about 5 ms with the timer's slack), then every 1 ms: a lock that comes
// free soon is taken soon (1 ms pauses from the start let several processes that
// take the same locks on every call stand idle much of the time), one held long is
// asked only every 1 ms.
constexpr int kYieldRounds = 64;
constexpr int kShortPauses = 40;
constexpr long kShortPauseNs = 50'000;
constexpr long kLongPauseNs = 1'000'000;
// Rounds of open-or-create: each lost race (a file created or removed between two
// opens, a file just created by another user and not yet opened up) costs one.
constexpr int kOpenRounds = 8;

// The layer's named locks: their names, the handles kept, the fork count.
PlatformState::NamedLocks& Locks() { return GetPlatformState().named_locks; }

// After fork the child has only the forking thread: no other thread can hold a name
// or wait for one there, and the slot mutex must not stay locked by a thread that
// does not exist.
void BeforeFork() { Locks().mutex.lock(); }
void AfterForkParent() { Locks().mutex.unlock(); }
void AfterForkChild() {
    for (auto& slot : Locks().slots) {
        slot.taken.store(false, std::memory_order_relaxed);
        slot.holder.store(std::thread::id(), std::memory_order_relaxed);
        slot.waiters.store(0, std::memory_order_relaxed);
        new (&slot.wait_mutex) std::mutex;
        new (&slot.freed) std::condition_variable;
    }
    Locks().fork_generation.fetch_add(1, std::memory_order_relaxed);
    Locks().mutex.unlock();
}
const ForkHandlers kForkHandlers{ForkStage::NamedLocks, BeforeFork, AfterForkParent,
                                 AfterForkChild};
const ForkRegistration g_fork_registration{&kForkHandlers};

// Gives the process-local flag up and wakes one waiting thread, if there is one.
void FreeSlot(NameSlot* slot) {
    slot->holder.store(std::thread::id());
    slot->taken.store(false);
    if (slot->waiters.load() > 0) {
        std::lock_guard<std::mutex> guard(slot->wait_mutex);
        slot->freed.notify_one();
    }
}

enum class Took { Yes, TimedOut, Cancelled };

// Takes the process-local flag, waiting until `deadline` (MonotonicMs) at most, or
// until `cancelled` is set (CancelNamedLockWaits wakes the waiters then).
Took TakeSlot(NameSlot* slot, int64_t deadline, const std::atomic<bool>& cancelled) {
    // The holder keeps the flag for microseconds: try again a few times, giving the
    // processor away in between, before going to sleep.
    for (int round = 0; round < kYieldRounds; ++round) {
        if (!slot->taken.load(std::memory_order_relaxed) &&
            !slot->taken.exchange(true, std::memory_order_acquire))
            return Took::Yes;
        sched_yield();
    }
    std::unique_lock<std::mutex> guard(slot->wait_mutex);
    slot->waiters.fetch_add(1);
    Took got = Took::Yes;
    while (slot->taken.exchange(true)) {
        if (cancelled.load()) {
            got = Took::Cancelled;
            break;
        }
        int64_t left = deadline - MonotonicMs();
        if (left <= 0) {
            got = Took::TimedOut;
            break;
        }
        slot->freed.wait_for(guard, std::chrono::milliseconds(left));
    }
    slot->waiters.fetch_sub(1);
    // A waiter that gives up may have been the one woken: pass the wake-up on.
    if (got != Took::Yes && !slot->taken.load() && slot->waiters.load() > 0)
        slot->freed.notify_one();
    return got;
}

NameSlot* SlotFor(std::string_view name) {
    if (name.empty() || name.size() >= sizeof(NameSlot::name)) return nullptr;
    for (auto& slot : Locks().slots) {
        if (!slot.named.load(std::memory_order_acquire)) break;
        if (name == slot.name) return &slot;
    }
    std::lock_guard<std::mutex> guard(Locks().mutex);
    for (auto& slot : Locks().slots) {
        if (slot.named.load(std::memory_order_relaxed)) {
            if (name == slot.name) return &slot;
            continue;
        }
        std::memcpy(slot.name, name.data(), name.size());
        slot.name[name.size()] = 0;
        slot.named.store(true, std::memory_order_release);
        return &slot;
    }
    return nullptr;
}

int Injected(NameSlot* slot, LockOp op) { return InjectedLockFailure(slot->name, op); }

// Records why an operation failed for LastLockFailure; always answers false.
bool Fail(LockOp op, std::string_view name, const std::string& path, int err,
          bool timed_out = false) {
    LockFailure& failure = t_platform.lock_failure;
    failure.op = op;
    failure.name.assign(name);
    failure.path = path;
    failure.err = err;
    failure.timed_out = timed_out;
    return false;
}

// A lock name becomes a file name.
bool SafeName(const char* name) { return native::IsSafeLockName(name); }

const char* LockDir() {
    const char* dir = GetEnv("KANVEL_LOCK_DIR");
    return (dir != nullptr && *dir != 0) ? dir : "/tmp";
}

std::string LockPath(const char* dir, const char* name) {
    std::string path = dir;
    if (path.back() != '/') path += '/';
    path += name;
    path += ".lock";
    return path;
}

// Whether `path` is what LockPath(dir, name) gives, without building it.
bool IsLockPath(const std::string& path, const char* dir, const char* name) {
    std::string_view rest = path;
    std::string_view d = dir;
    if (rest.substr(0, d.size()) != d) return false;
    rest.remove_prefix(d.size());
    if (d.back() != '/') {
        if (rest.empty() || rest.front() != '/') return false;
        rest.remove_prefix(1);
    }
    std::string_view n = name;
    return rest.size() == n.size() + 5 && rest.substr(0, n.size()) == n &&
           rest.substr(n.size()) == ".lock";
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
// holds it, and `held` is only changed by that thread. `generation` is the fork count
// of the process that opened `fd`: a child made by fork inherits the handle but not
// the right to its descriptor, whose flock it would share with the parent. `path` is
// the lock file's path when it was opened: a lock directory changed since gives the
// name a file of its own.
struct NamedLock {
    int fd = -1;
    unsigned generation = 0;
    NameSlot* slot = nullptr;
    std::string path;
    std::atomic<bool> held{false};
    // CancelNamedLockWaits came: every wait through this handle gives up.
    std::atomic<bool> cancelled{false};
};

namespace {

bool OwnDescriptor(const NamedLock* lock) {
    return lock->fd >= 0 &&
           lock->generation == Locks().fork_generation.load(std::memory_order_relaxed);
}

// Opens the handle's file for this process; false with errno on failure.
bool OpenHandle(NamedLock* lock) {
    // Closing an inherited copy leaves the parent's flock alone.
    if (lock->fd >= 0) close(lock->fd);
    lock->held = false;
    lock->fd = OpenLockFile(lock->path);
    if (lock->fd < 0) return false;
    lock->generation = Locks().fork_generation.load(std::memory_order_relaxed);
    return true;
}

// Whether the parked handle's descriptor is this process's and its file is still the
// lock file. The file is looked at through the descriptor, which costs no walk of the
// path: a file removed, or replaced by another renamed over its name, has no link
// left, and the next user of the name opens (or creates) the file that now bears it.
bool StillUsable(const NamedLock* lock) {
    if (!OwnDescriptor(lock)) return false;
    struct stat st {};
    return fstat(lock->fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

NamedLock* CreateNamedLock(const char* name) {
    std::string path;
    auto failed = [&](int err) -> NamedLock* {
        Fail(LockOp::Create, name != nullptr ? name : "", path, err);
        return nullptr;
    };
    if (!SafeName(name)) return failed(EINVAL);
    const char* dir = LockDir();
    NameSlot* slot = SlotFor(name);
    if (slot == nullptr) {
        path = LockPath(dir, name);
        return failed(ENOMEM);
    }
    if (int err = Injected(slot, LockOp::Create); err != kNoLockFailure) {
        path = LockPath(dir, name);
        return failed(err);
    }
    NamedLock* lock = nullptr;
    {
        std::lock_guard<std::mutex> guard(Locks().mutex);
        std::swap(lock, slot->parked);
    }
    if (lock != nullptr) lock->cancelled = false;  // a new use of a handle closed before
    if (lock != nullptr && IsLockPath(lock->path, dir, name) && StillUsable(lock)) return lock;
    path = LockPath(dir, name);
    if (lock == nullptr) {
        lock = new (std::nothrow) NamedLock;
        if (lock == nullptr) return failed(ENOMEM);
        lock->slot = slot;
    }
    lock->path = path;
    if (!OpenHandle(lock)) {
        int err = errno;
        delete lock;
        errno = err;
        return failed(err);
    }
    return lock;
}

bool AcquireNamedLock(NamedLock* lock, int timeout_ms) {
    if (lock == nullptr) return Fail(LockOp::Acquire, "", "", EBADF);
    std::string_view name = lock->slot->name;
    if (int err = Injected(lock->slot, LockOp::Acquire); err != kNoLockFailure)
        return Fail(LockOp::Acquire, name, lock->path, err, err == ETIMEDOUT);
    if (lock->cancelled.load(std::memory_order_relaxed))
        return Fail(LockOp::Acquire, name, lock->path, ECANCELED);
    // The thread that holds the name, through this handle or another, asks again: it
    // would only wait for itself until the time runs out. Refused at once; it still
    // holds the lock once, to be released once.
    if (lock->slot->holder.load() == std::this_thread::get_id())
        return Fail(LockOp::Acquire, name, lock->path, EDEADLK);
    int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    // Another thread of this process holds it: wait until it gives it up.
    switch (TakeSlot(lock->slot, deadline, lock->cancelled)) {
    case Took::Yes: lock->slot->holder.store(std::this_thread::get_id()); break;
    case Took::TimedOut: return Fail(LockOp::Acquire, name, lock->path, ETIMEDOUT, true);
    case Took::Cancelled: return Fail(LockOp::Acquire, name, lock->path, ECANCELED);
    }
    int err = ETIMEDOUT;
    bool timed_out = false;
    // In a child made by fork the inherited descriptor is dropped and the file
    // opened for this process. Done by the thread that holds the process-local flag.
    if (!OwnDescriptor(lock) && !OpenHandle(lock)) {
        err = errno;
    } else {
        for (int round = 0;; ++round) {
            if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
                lock->held = true;
                return true;
            }
            err = errno;
            if (err != EWOULDBLOCK && err != EINTR) break;
            if (lock->cancelled.load(std::memory_order_relaxed)) {
                err = ECANCELED;
                break;
            }
            if (MonotonicMs() >= deadline) {
                err = ETIMEDOUT;
                timed_out = true;
                break;
            }
            if (round < kYieldRounds) {
                sched_yield();
            } else {
                // A signal that cuts the pause short only makes the next try earlier.
                struct timespec pause {
                    0, round < kYieldRounds + kShortPauses ? kShortPauseNs : kLongPauseNs
                };
                nanosleep(&pause, nullptr);
            }
        }
    }
    FreeSlot(lock->slot);
    return Fail(LockOp::Acquire, name, lock->path, err, timed_out);
}

bool ReleaseNamedLock(NamedLock* lock) {
    if (lock == nullptr) return Fail(LockOp::Release, "", "", EBADF);
    std::string_view name = lock->slot->name;
    // A handle inherited through fork holds nothing in this process: unlocking its
    // descriptor would give up the parent's lock.
    if (!lock->held || !OwnDescriptor(lock)) return Fail(LockOp::Release, name, lock->path, EPERM);
    int err = flock(lock->fd, LOCK_UN) == 0 ? 0 : errno;
    lock->held = false;
    FreeSlot(lock->slot);
    if (err != 0) return Fail(LockOp::Release, name, lock->path, err);
    // An injected failure is reported after the lock is given back, so that a test of
    // the failure path never leaves a lock held for the rest of the process.
    if (int injected = Injected(lock->slot, LockOp::Release); injected != kNoLockFailure)
        return Fail(LockOp::Release, name, lock->path, injected);
    return true;
}

namespace {

void Destroy(NamedLock* lock) {
    if (lock->fd >= 0) close(lock->fd);
    delete lock;
}

}  // namespace

bool CloseNamedLock(NamedLock* lock) {
    if (lock == nullptr) return false;
    bool own = OwnDescriptor(lock);
    if (lock->held && own) {
        // Closing a held lock gives it up, as closing an owned mutex handle would
        // leave it abandoned for the next waiter.
        flock(lock->fd, LOCK_UN);
        lock->held = false;
        FreeSlot(lock->slot);
    }
    if (own) {
        std::lock_guard<std::mutex> guard(Locks().mutex);
        if (!Locks().parking_closed && lock->slot->parked == nullptr) {
            lock->slot->parked = lock;
            return true;
        }
    }
    Destroy(lock);
    return true;
}

void CloseParkedNamedLocks() {
    NamedLock* parked[kMaxLockNames] = {};
    {
        std::lock_guard<std::mutex> guard(Locks().mutex);
        // A call that was under way keeps its handle until it closes it: then it goes.
        Locks().parking_closed = true;
        for (int i = 0; i < kMaxLockNames; ++i) std::swap(parked[i], Locks().slots[i].parked);
    }
    for (NamedLock* lock : parked) {
        if (lock != nullptr) Destroy(lock);
    }
}

void CancelNamedLockWaits(NamedLock* lock) {
    if (lock == nullptr) return;
    lock->cancelled.store(true);
    // Under the slot's mutex, so that a waiter that has just found the flag clear is
    // already waiting when the wake-up comes. A waiter in the file's poll sees the
    // flag within one pause.
    std::lock_guard<std::mutex> guard(lock->slot->wait_mutex);
    lock->slot->freed.notify_all();
}

const LockFailure& LastLockFailure() { return t_platform.lock_failure; }

}  // namespace kanvel::platform
