// Inside the log: everything it keeps for the life of the process, in one object,
// made on first use.
#pragma once
#include <atomic>
#include <cstddef>
#include <mutex>

#include "log/explain.h"
#include "log/log.h"
#include "log/log_message.h"

namespace kanvel {

// The longest log path the writer takes.
inline constexpr size_t kLogPathMax = 259;

struct LogState {
    // The writer's settings (log_writer.cpp), changed and used under `mutex`, which a
    // record holds from its open to its close; `level` is read without it too (-1:
    // the log is off).
    struct Writer {
        std::recursive_mutex mutex;
        std::atomic<int> level{-1};
        char path[kLogPathMax + 1] = {};
        int size_kb = kLogSizeDefaultKb;
    } writer;

    // The configuration from the environment (configure_log.cpp): `path` under `mutex`.
    struct Settings {
        std::mutex mutex;
        std::atomic<bool> configured{false};
        char path[261] = {};
    } settings;

    // The transport trace switch (dump.cpp).
    std::atomic<bool> trace{false};

    // The hook that takes the writer's messages (log_message.cpp): hook and context
    // under `mutex`, `hooked` read without it.
    struct MessageHook {
        std::atomic<bool> hooked{false};
        std::mutex mutex;
        LogMessageHook hook = nullptr;
        void* context = nullptr;
    } message_hook;
};
LogState& GetLogState();

// The calling thread's facts behind the explanation of its last failed call
// (explain.cpp); zero at the start of every thread: nothing to explain yet.
extern thread_local explain::Facts t_explain;

}  // namespace kanvel
