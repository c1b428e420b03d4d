// The log writer's messages: printed on standard output, or handed to a hook.
#include "log/log_message.h"

#include <cstdarg>
#include <cstdio>

#include "log/state.h"
#include "platform/hook_slot.h"

namespace kanvel {

namespace {

platform::HookSlot<LogMessageHook>& Hook() { return GetLogState().message_hook; }
const platform::HookSlotForkRegistration<Hook> g_fork_registration;

}  // namespace

void SetLogMessageHook(LogMessageHook hook, void* context) { Hook().Set(hook, context); }

void PrintLogMessage(LogMessage kind, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!Hook().Hooked()) {
        std::vprintf(format, args);
        va_end(args);
        return;
    }
    // Two paths and two error texts fit with room to spare.
    char text[1600];
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    void* context = nullptr;
    const LogMessageHook hook = Hook().Take(context);
    if (hook != nullptr) hook(kind, text, context);
    else std::fputs(text, stdout);  // switched off meanwhile: printed after all
}

}  // namespace kanvel
