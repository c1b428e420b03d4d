// Inside the platform layer: everything it keeps for the life of the process, in one
// object, made on first use (at the latest when the library is loaded, by the first
// fork registration). The system side's own part stands in its branch below.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/platform.h"
#include "platform/system_side.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace kanvel::platform {

inline constexpr int kMaxLockNames = 16;
inline constexpr int kLockNameSize = 32;
inline constexpr int kNoLockFailure = -1;

// A failure injected for the operations on one lock name: the error to report, or
// kNoLockFailure. Read on every lock operation without a lock: a name is written
// once, before `named` is set, and never changed.
struct LockInjection {
    std::atomic<bool> named{false};
    char name[kLockNameSize] = {};
    std::atomic<int> fail[3] = {kNoLockFailure, kNoLockFailure, kNoLockFailure};
};

#if defined(_WIN32)
namespace native {
// The performance counter's ticks per second; 0 when it has none (time_env.cpp).
int64_t CounterFrequency();
}  // namespace native
#else
// One name of a named lock in this process.
struct NameSlot {
    char name[kLockNameSize] = {};
    // Which thread of this process holds the name: a flag rather than a mutex, so that
    // closing a held handle (KanvelPurge) may give it up from any thread.
    std::atomic<bool> taken{false};
    // The thread that holds the flag, so that it is refused at once when it asks again.
    std::atomic<std::thread::id> holder{};
    // Threads of this process waiting for the flag sleep on `freed` until it drops.
    std::atomic<int> waiters{0};
    std::mutex wait_mutex;
    std::condition_variable freed;
    // Set once the name is written: a slot is never renamed, so a lookup may read
    // the names of the slots published so far without the slots' mutex.
    std::atomic<bool> named{false};
    // A closed handle of this name, kept open for the next use (under the slots' mutex).
    NamedLock* parked = nullptr;
};

// The last answer of the services database, kept while its file stays as it was.
struct ServiceCache {
    std::mutex mutex;
    bool valid = false;
    char service[32] = {};
    struct stat file {};
    std::optional<uint16_t> port;
};
#endif

struct PlatformState {
    // What tests replace and switch (seams.h): the pause, so that they count pauses;
    // the host clock's setter, so that they never set the machine's clock; what runs
    // inside SharedOpen; named new host files only; every path walked by name.
    struct Seams {
        std::atomic<Sleeper> sleeper{&native::SystemSleep};
        std::atomic<HostClockSetter> clock_setter{&native::SystemSetHostClock};
        std::atomic<OpenedHook> opened_hook{nullptr};
        std::atomic<bool> named_host_files_only{false};
        std::atomic<bool> walk_every_path{false};
    } seams;

    // Lock failures that tests injected, by name; written under `mutex`.
    struct LockInjections {
        std::mutex mutex;
        LockInjection names[kMaxLockNames];
    } injections;

    // Makes the names of new host files differ from call to call.
    std::atomic<uint64_t> temp_names{0};

#if defined(_WIN32)
    // Read once: the counter's frequency is fixed at boot.
    const int64_t counter_frequency = native::CounterFrequency();
#else
    // The groups of fork handlers, written once each when the library is loaded and
    // read at every fork (fork.cpp).
    struct Fork {
        static constexpr int kMaxGroups = 16;
        std::atomic<bool> installed{false};
        std::atomic<const ForkHandlers*> groups[kMaxGroups] = {};
        std::atomic<int> registered{0};
    } fork;

    // Named locks (named_lock.cpp). `slots` and `parked` change under `mutex`;
    // `parking_closed` is set by CloseParkedNamedLocks (no handle is kept from then
    // on, under `mutex`); `fork_generation` counts the forks this process descends
    // from: a handle opened under an older count was inherited, and its descriptor
    // shares the parent's flock.
    struct NamedLocks {
        std::mutex mutex;
        NameSlot slots[kMaxLockNames];
        bool parking_closed = false;
        std::atomic<unsigned> fork_generation{0};
    } named_locks;

    // Cleared once the system is found without openat2 (path_walk.cpp).
    std::atomic<bool> openat2{true};

    // Sockets (sockets.cpp): the receive timeout of each of the transport's sockets,
    // by descriptor number, and the last answer of the services database.
    struct Sockets {
        static constexpr int kReceiveTimeoutSlots = 16384;
        std::atomic<int> receive_timeouts[kReceiveTimeoutSlots] = {};
        ServiceCache services;
    } sockets;
#endif
};
PlatformState& GetPlatformState();

// What the layer keeps per thread.
struct PlatformThreadState {
    // Why this thread's last failed lock operation failed (LastLockFailure).
    LockFailure lock_failure;
#if defined(_WIN32)
    // The error of this thread's last failed socket call (LastSocketError). Winsock's
    // own error is the thread's GetLastError, which any later system call (a log
    // record's file calls) may overwrite; this one only the next failed socket call
    // changes.
    int socket_error = 0;
    // The named-lock handles this thread holds, linked through their next_held; a held
    // handle is never destroyed (named_lock.cpp).
    NamedLock* held = nullptr;
#endif
};
extern thread_local PlatformThreadState t_platform;

// The failure a test injected for `op` on the lock `name`, or kNoLockFailure.
int InjectedLockFailure(std::string_view name, LockOp op);

}  // namespace kanvel::platform
