// The log writer's messages: printed on standard output, or handed to a hook.
#include "log/log_message.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"

namespace kanvel {

namespace {

std::atomic<bool> g_hooked{false};
std::mutex g_hook_mutex;
LogMessageHook g_hook = nullptr;
void* g_context = nullptr;

// A fork waits until no thread holds the mutex: the child finds it free.
void PrepareFork() { g_hook_mutex.lock(); }
void AfterFork() { g_hook_mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Leaf, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

}  // namespace

void SetLogMessageHook(LogMessageHook hook, void* context) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hook = hook;
    g_context = context;
    g_hooked.store(hook != nullptr, std::memory_order_release);
}

void PrintLogMessage(LogMessage kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!g_hooked.load(std::memory_order_acquire)) {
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
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_hook;
        context = g_context;
    }
    if (hook != nullptr) hook(kind, text, context);
    else std::fputs(text, stdout);  // switched off meanwhile: printed after all
}

}  // namespace kanvel
