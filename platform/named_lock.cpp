// Named locks shared by every process of the machine: one lock file per name in
// KANVEL_LOCK_DIR (default /tmp), held with flock. A process-local flag per name
// makes the threads of one process wait for each other before they touch the file.
// flock locks belong to the open file, so a holder that dies releases the lock.
#include <fcntl.h>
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

struct NameSlot {
    char name[32] = {};
    // Which thread of this process holds the name: a flag rather than a mutex, so that
    // closing a held handle (KanvelPurge) may give it up from any thread.
    std::atomic<bool> taken{false};
    bool fail[3] = {false, false, false};
};

std::mutex g_slots_mutex;
NameSlot g_slots[kMaxNames];

NameSlot* SlotFor(std::string_view name) {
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

bool Injected(NameSlot* slot, LockOp op) {
    std::lock_guard<std::mutex> guard(g_slots_mutex);
    return slot->fail[static_cast<int>(op)];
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

}  // namespace

// One handle may be shared by the threads of a process (the connection-table lock
// stays open for the whole process): the process-local flag decides which thread
// holds it, and `held` is only changed by that thread.
struct NamedLock {
    int fd = -1;
    NameSlot* slot = nullptr;
    std::atomic<bool> held{false};
};

NamedLock* CreateNamedLock(const char* name) {
    if (!SafeName(name)) return nullptr;
    NameSlot* slot = SlotFor(name);
    if (slot == nullptr || Injected(slot, LockOp::Create)) return nullptr;
    const char* dir = GetEnv("KANVEL_LOCK_DIR");
    std::string path = (dir != nullptr && *dir != 0) ? dir : "/tmp";
    if (path.back() != '/') path += '/';
    path += name;
    path += ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return nullptr;
    auto* lock = new (std::nothrow) NamedLock;
    if (lock == nullptr) {
        close(fd);
        return nullptr;
    }
    lock->fd = fd;
    lock->slot = slot;
    return lock;
}

bool AcquireNamedLock(NamedLock* lock, int timeout_ms) {
    if (lock == nullptr) return false;
    if (Injected(lock->slot, LockOp::Acquire)) return false;
    int64_t deadline = MonotonicMs() + (timeout_ms > 0 ? timeout_ms : 0);
    for (int round = 0; lock->slot->taken.exchange(true, std::memory_order_acquire); ++round) {
        if (MonotonicMs() >= deadline) return false;
        // Another thread of this process holds it: short waits first, then 1 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(round < 20 ? 50 : 1000));
    }
    for (;;) {
        if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) {
            lock->held = true;
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (MonotonicMs() >= deadline) break;
        SleepMs(kPollMs);
    }
    lock->slot->taken.store(false, std::memory_order_release);
    return false;
}

bool ReleaseNamedLock(NamedLock* lock) {
    if (lock == nullptr || !lock->held) return false;
    flock(lock->fd, LOCK_UN);
    lock->held = false;
    lock->slot->taken.store(false, std::memory_order_release);
    // An injected failure is reported after the lock is given back, so that a test of
    // the failure path never leaves a lock held for the rest of the process.
    return !Injected(lock->slot, LockOp::Release);
}

bool CloseNamedLock(NamedLock* lock) {
    if (lock == nullptr) return false;
    if (lock->held) {
        // Closing a held lock gives it up, as closing an owned mutex handle would
        // leave it abandoned for the next waiter.
        flock(lock->fd, LOCK_UN);
        lock->held = false;
        lock->slot->taken.store(false, std::memory_order_release);
    }
    close(lock->fd);
    delete lock;
    return true;
}

void InjectLockFailure(std::string_view name, LockOp op, bool fail) {
    NameSlot* slot = SlotFor(name);
    if (slot == nullptr) return;
    std::lock_guard<std::mutex> guard(g_slots_mutex);
    slot->fail[static_cast<int>(op)] = fail;
}

void ClearLockFailures() {
    std::lock_guard<std::mutex> guard(g_slots_mutex);
    for (auto& slot : g_slots) slot.fail[0] = slot.fail[1] = slot.fail[2] = false;
}

}  // namespace kanvel::platform
