// The log writer's messages: printed on standard output, or handed to a hook.
#include "log/log_message.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log/state.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

LogState::MessageHook& Hook() { return GetLogState().message_hook; }

// A fork waits until no thread holds the mutex: the child finds it free.
void PrepareFork() { Hook().mutex.lock(); }
void AfterFork() { Hook().mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Leaf, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

}  // namespace

void SetLogMessageHook(LogMessageHook hook, void* context) {
    LogState::MessageHook& h = Hook();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.hook = hook;
    h.context = context;
    h.hooked.store(hook != nullptr, std::memory_order_release);
}

void PrintLogMessage(LogMessage kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogState::MessageHook& h = Hook();
    if (!h.hooked.load(std::memory_order_acquire)) {
        std::vprintf(format, args);
        va_end(args);
        return;
    }
    // Two paths and two error texts fit with room to spare.
    char text[1600];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LogMessageHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> lock(h.mutex);
        hook = h.hook;
        context = h.context;
    }
    if (hook != nullptr) hook(kind, text, context);
    else std::fputs(text, stdout);  // switched off meanwhile: printed after all
}

}  // namespace kanvel
