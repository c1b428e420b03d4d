// Inside the log: everything it keeps for the life of the process, in one object,
// made on first use.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>

#include "log/explain.h"
#include "log/log.h"
#include "log/log_message.h"
#include "platform/hook_slot.h"
#include "platform/platform.h"

namespace kanvel {

// The longest log path the writer takes.
inline constexpr size_t kLogPathMax = 259;
// A group's records collect in a buffer of this size, written in one turn when the
// group ends; a larger group writes it within the turn, taken when it first fills.
inline constexpr size_t kLogGroupBufferSize = 32768;

// One turn of the log: its lock, the log opened for exclusive use (rotated first when
// full) and the size the file had under the lock before the turn's first line. The
// members close in reverse order: the file, then the turn, then the lock's handle.
struct LogTurn {
    platform::UniqueNamedLock lock;
    platform::NamedLockGuard held;
    platform::UniqueFd fd;
    const char* path = nullptr;
    long start = 0;  // where a failed write is cut back to
    bool start_known = false;
    bool failed = false;  // a write failed: the rest of the turn is dropped

    // Ends the turn: the file closes, then the turn is given back.
    void End() {
        fd.Reset();
        held = platform::NamedLockGuard();
        lock.reset();
        path = nullptr;
        start = 0;
        start_known = false;
        failed = false;
    }
};

// The records of the group open in this process (log_writer.cpp), kept under the
// writer's mutex, which the group holds from its start to its end.
struct LogGroupState {
    int depth = 0;
    size_t used = 0;
    bool turn_open = false;  // the buffer filled: the turn was taken for the rest
    bool lost = false;       // the turn could not be had: the group's records are lost
    LogTurn turn;
    char buffer[kLogGroupBufferSize];
};

struct LogState {
    // The writer's settings and its open group (log_writer.cpp), changed and used
    // under `mutex`, which a record holds from its open to its close and a group from
    // its start to its end; `level` is read without it too (-1: the log is off).
    struct Writer {
        std::recursive_mutex mutex;
        std::atomic<int> level{-1};
        char path[kLogPathMax + 1] = {};
        int size_kb = kLogSizeDefaultKb;
        LogGroupState group;
    } writer;

    // The configuration from the environment (configure_log.cpp): `path` under `mutex`.
    struct Settings {
        std::mutex mutex;
        std::atomic<bool> configured{false};
        char path[261] = {};
    } settings;

    // The transport trace switch (dump.cpp).
    std::atomic<bool> trace{false};

    // The hook that takes the writer's messages (log_message.cpp).
    platform::HookSlot<LogMessageHook> message_hook;
};
LogState& GetLogState();

// The calling thread's facts behind the explanation of its last failed call
// (explain.cpp); zero at the start of every thread: nothing to explain yet.
extern thread_local explain::Facts t_explain;

}  // namespace kanvel
