// Interrupts on Windows: a console control handler that only sets a flag for Ctrl-C
// and Ctrl-Break. The system runs it on a thread of its own.
#include <atomic>

#include "platform/platform.h"
#include "platform/windows/win.h"

namespace kanvel::platform {

namespace {

std::atomic<int> g_interrupted{0};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    g_interrupted.store(1);
    return TRUE;
}

}  // namespace

bool CatchInterrupts() { return ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0; }

bool Interrupted() { return g_interrupted.load() != 0; }

void HoldInterrupts(bool) {}

}  // namespace kanvel::platform
