// Named locks as named mutexes "KANVEL1".."KANVEL4".
//
// Namespace: the plain name, which Windows shares between all processes of one
// session. "Global\" would reach every session, but creating a global object needs
// the "create global objects" privilege, which an ordinary user's program lacks: every
// call would then fail. What the locks guard (the first call of a process, its
// connection table, the reading of terminal.ini) never spans sessions.
//
// A mutex that another account created may refuse us access; the lock then cannot be
// opened, with the same codes as a lock file that cannot be opened. The mutex is
// opened with no more rights than waiting and releasing need.
//
// A mutex belongs to the thread that acquired it: only that thread can release it,
// and it stays acquired for it if it asks again. The handle therefore notes its
// holder, each thread the handles it holds, and a second acquisition by the holder,
// through the same handle or another of the name, is refused (a lock is never taken
// twice); threads may share one handle (the connection-table lock lives as long
// as the process). Closing a handle that another thread holds (KanvelPurge while a
// call is running) marks it closed: new acquisitions fail, and the holder's release
// closes it. Before closing a shared handle, its waits can be cancelled: a thread that
// has to wait waits for the mutex and for the handle's wake-up event together (made
// when a thread first has to wait), which the cancel sets. An abandoned mutex (its
// holder ended without releasing it) counts as acquired, as a lock file whose holder
// died does.
//
// LockFailure::err carries errno values, as on Linux, so the log shows one kind of
// text on both systems.
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/platform.h"
#include "platform/state.h"
#include "platform/system_side.h"
#include "platform/windows/win.h"

namespace kanvel::platform {

namespace {

constexpr int kNameSize = kLockNameSize;
constexpr int kNoFailure = kNoLockFailure;

int Injected(std::string_view name, LockOp op) { return InjectedLockFailure(name, op); }

bool Fail(LockOp op, std::string_view name, int err, bool timed_out = false) {
    LockFailure& failure = t_platform.lock_failure;
    failure.op = op;
    failure.name.assign(name);
    failure.path.assign(name);  // the object that stands for the lock: the mutex's name
    failure.err = err;
    failure.timed_out = timed_out;
    return false;
}

int ErrnoFor(DWORD err) {
    switch (err) {
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EINVAL;  // among others another kind of object with that name
    }
}

// Only letters, digits, '_' and '-': a "\" would name another namespace.
bool SafeName(const char* name) {
    return native::IsSafeLockName(name) && std::strlen(name) < kNameSize;
}

}  // namespace

struct NamedLock {
    HANDLE mutex = nullptr;
    char name[kNameSize] = {};
    std::mutex state;        // guards the fields below
    DWORD holder = 0;        // the thread that holds the mutex, 0 when none of ours does
    int waiting = 0;         // threads inside AcquireNamedLock
    bool closed = false;     // CloseNamedLock came while the handle was in use
    bool cancelled = false;  // CancelNamedLockWaits came: waits give up
    HANDLE wake = nullptr;   // manual-reset event that ends the waits; made on first need
    // The next handle that its holder holds (t_platform.held), changed only by the holder.
    NamedLock* next_held = nullptr;
};

namespace {

bool HoldsName(const char* name) {
    for (const NamedLock* held = t_platform.held; held != nullptr; held = held->next_held) {
        if (std::strcmp(held->name, name) == 0) return true;
    }
    return false;
}

// Takes a handle out of this thread's list, when the thread gives it up.
void Forget(const NamedLock* lock) {
    for (NamedLock** link = &t_platform.held; *link != nullptr; link = &(*link)->next_held) {
        if (*link == lock) {
            *link = lock->next_held;
            return;
        }
    }
}

// Under `state`: the handle may go once nobody holds or waits on it.
bool Unused(const NamedLock* lock) {
    return lock->closed && lock->holder == 0 && lock->waiting == 0;
}

void Destroy(NamedLock* lock) {
    ::CloseHandle(lock->mutex);
    if (lock->wake != nullptr) ::CloseHandle(lock->wake);
    delete lock;
}

// Waits for the mutex up to `timeout_ms` after a first look found it held, ending
// early when the handle's waits are cancelled (`cancelled` is then set). The wait's
// result as WaitForSingleObject gives it.
DWORD WaitHeld(NamedLock* lock, DWORD timeout_ms, bool* cancelled) {
    HANDLE wake = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock->state);
        if (lock->cancelled) {
            *cancelled = true;
            return WAIT_TIMEOUT;
        }
        if (lock->wake == nullptr) lock->wake = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
        wake = lock->wake;
    }
    // Without an event the wait cannot be cut short, but it still ends in time.
    if (wake == nullptr) return ::WaitForSingleObject(lock->mutex, timeout_ms);
    HANDLE both[2] = {lock->mutex, wake};
    DWORD r = ::WaitForMultipleObjects(2, both, FALSE, timeout_ms);
    if (r == WAIT_OBJECT_0 + 1) {
        *cancelled = true;
        return WAIT_TIMEOUT;
    }
    return r;  // WAIT_OBJECT_0 and WAIT_ABANDONED_0 stand for the mutex
}

}  // namespace

NamedLock* CreateNamedLock(const char* name) {
    if (!SafeName(name)) {
        Fail(LockOp::Create, name != nullptr ? name : "", EINVAL);
        return nullptr;
    }
    if (int err = Injected(name, LockOp::Create); err != kNoFailure) {
        Fail(LockOp::Create, name, err);
        return nullptr;
    }
    HANDLE mutex = ::CreateMutexExA(nullptr, name, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE);
    if (mutex == nullptr) {
        Fail(LockOp::Create, name, ErrnoFor(::GetLastError()));
        return nullptr;
    }
    auto* lock = new (std::nothrow) NamedLock;
    if (lock == nullptr) {
        ::CloseHandle(mutex);
        Fail(LockOp::Create, name, ENOMEM);
        return nullptr;
    }
    lock->mutex = mutex;
    std::memcpy(lock->name, name, std::strlen(name) + 1);
    return lock;
}

bool AcquireNamedLock(NamedLock* lock, int timeout_ms) {
    if (lock == nullptr) return Fail(LockOp::Acquire, "", EBADF);
    const std::string name = lock->name;
    if (int err = Injected(name, LockOp::Acquire); err != kNoFailure)
        return Fail(LockOp::Acquire, name, err);
    const DWORD self = ::GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> guard(lock->state);
        if (lock->closed) return Fail(LockOp::Acquire, name, EBADF);
        if (lock->cancelled) return Fail(LockOp::Acquire, name, ECANCELED);
        // A second acquisition would succeed at once and need two releases.
        if (lock->holder == self || HoldsName(lock->name))
            return Fail(LockOp::Acquire, name, EDEADLK);
        ++lock->waiting;
    }
    // A mutex that is free is taken with one call; only a held one is waited for.
    DWORD r = ::WaitForSingleObject(lock->mutex, 0);
    bool cancelled = false;
    if (r == WAIT_TIMEOUT && timeout_ms > 0)
        r = WaitHeld(lock, static_cast<DWORD>(timeout_ms), &cancelled);
    DWORD wait_err = ::GetLastError();
    bool got = (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED);
    bool destroy = false;
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(lock->state);
        --lock->waiting;
        closed = lock->closed;
        if (got && closed) {
            ::ReleaseMutex(lock->mutex);
            got = false;
        } else if (got) {
            lock->holder = self;
            lock->next_held = t_platform.held;
            t_platform.held = lock;
        }
        destroy = Unused(lock);
    }
    if (destroy) Destroy(lock);
    if (got) return true;
    if (closed) return Fail(LockOp::Acquire, name, EBADF);
    if (cancelled) return Fail(LockOp::Acquire, name, ECANCELED);
    if (r == WAIT_TIMEOUT) return Fail(LockOp::Acquire, name, ETIMEDOUT, true);
    return Fail(LockOp::Acquire, name, ErrnoFor(wait_err));
}

bool ReleaseNamedLock(NamedLock* lock) {
    if (lock == nullptr) return Fail(LockOp::Release, "", EBADF);
    const std::string name = lock->name;
    bool released = false;
    bool destroy = false;
    {
        std::lock_guard<std::mutex> guard(lock->state);
        if (lock->holder != ::GetCurrentThreadId()) return Fail(LockOp::Release, name, EPERM);
        lock->holder = 0;
        Forget(lock);
        released = ::ReleaseMutex(lock->mutex) != 0;
        destroy = Unused(lock);
    }
    if (destroy) Destroy(lock);
    if (!released) return Fail(LockOp::Release, name, EPERM);
    // An injected failure is reported after the lock is given back, so that a test of
    // the failure path never leaves a lock held for the rest of the process.
    if (int injected = Injected(name, LockOp::Release); injected != kNoFailure)
        return Fail(LockOp::Release, name, injected);
    return true;
}

bool CloseNamedLock(NamedLock* lock) {
    if (lock == nullptr) return false;
    bool destroy = false;
    {
        std::lock_guard<std::mutex> guard(lock->state);
        // Closing a handle this thread holds gives the lock up, as on Linux.
        if (lock->holder == ::GetCurrentThreadId()) {
            ::ReleaseMutex(lock->mutex);
            lock->holder = 0;
            Forget(lock);
        }
        lock->closed = true;
        destroy = Unused(lock);
    }
    if (destroy) Destroy(lock);
    return true;
}

// Mutex handles are closed by CloseNamedLock itself: none is kept for a later use.
void CloseParkedNamedLocks() {}

void CancelNamedLockWaits(NamedLock* lock) {
    if (lock == nullptr) return;
    std::lock_guard<std::mutex> guard(lock->state);
    lock->cancelled = true;
    if (lock->wake != nullptr) ::SetEvent(lock->wake);
}

const LockFailure& LastLockFailure() { return t_platform.lock_failure; }

}  // namespace kanvel::platform
