// The test seams of the frame, the terminal directory and the connection table
// (core/seams.cpp), built only into the internal static library that the tests link,
// never into the shared library.
#pragma once
#include "core/state.h"

namespace kanvel {

// The frame, the directory and the table as at load: the first-call flag set, the
// library not purged, the directory and the table empty, the table's lock handle
// closed. A hold-wait hook set below stays: the test that set it clears it.
void ResetCoreForTest();

// Runs `hook` each time a call begins to wait for a connection that another call
// holds, with the connection table's own mutex held: it must not call the library.
void SetHoldWaitHookForTest(HoldWaitHook hook);

}  // namespace kanvel
