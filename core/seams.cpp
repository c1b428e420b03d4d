// The test seams of the frame, the terminal directory and the connection table
// (core/seams.h).
#include "core/seams.h"

#include <cstring>
#include <mutex>

#include "core/state.h"
#include "core/terminal_directory.h"
#include "platform/platform.h"

namespace kanvel {

// Call it only while no other thread is in the library: the lock handle is closed without waiting
// for `lock_users` to reach zero.
void ResetCoreForTest() {
    CoreState& s = GetCoreState();
    s.frame.first_call.store(true);
    s.frame.purged.store(false);
    {
        std::lock_guard<std::mutex> guard(s.table.mutex);
        std::memset(s.table.entries, 0, sizeof s.table.entries);
        // Goes with the memset under one mutex hold, since entries from `written` on must be all
        // zero bytes.
        s.table.written = 0;
        if (s.table.lock != nullptr) platform::CloseNamedLock(s.table.lock);
        s.table.lock = nullptr;
        s.table.lock_closed = false;
        s.table.lock_users = 0;
    }
    // Wakes threads waiting for a hold, whose entries have just been wiped.
    s.table.entry_released.notify_all();
    ClearTerminalDirectory();
}

void SetHoldWaitHookForTest(HoldWaitHook hook) { GetCoreState().table.hold_wait_hook.store(hook); }

}  // namespace kanvel
