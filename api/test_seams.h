// The library's test seams, in one place. Each resets a part of the library to its
// state at load, injects a fault a real system rarely shows, or replaces a system
// action (a pause, setting the host clock), so that a test can reach every path,
// count pauses instead of timing them and never change the machine's clock. Tests
// only: nothing here is exported from the shared library.
#pragma once
#include "log/seams.h"
#include "platform/platform.h"
#include "platform/seams.h"
#include "transport/seams.h"

namespace kanvel {

// ---- Back to the state at load ------------------------------------------------

// The first-call flag set, the library not purged.
void ResetFrameForTest();
// The connection table empty, its lock handle closed.
void ResetConnectionTableForTest();

// ---- Faults and hooks ----------------------------------------------------------

// Runs each time a call begins to wait for a connection that another call holds,
// with the connection table's own mutex held: it must not call the library.
using HoldWaitHook = void (*)();
void SetHoldWaitHookForTest(HoldWaitHook hook);

}  // namespace kanvel
