// The transport's test seams (transport/seams.cpp), built only into the internal
// static library that the tests link, never into the shared library.
#pragma once
#include <cstdint>

#include "transport/state.h"

namespace kanvel {

// The transport as at load, as far as tests change it: the timeout not read from
// KANVEL_TIMEOUT yet, no test timeout set, no start-up failure injected. A read hook
// set below stays: the test that set it clears it.
void ResetTransportForTest();

// Makes the receive and connection timeout `ms` milliseconds until reset (0 clears
// it), in place of KANVEL_TIMEOUT's whole seconds, so that a test of what happens
// after the timeout waits a fraction of a second. The records show it in whole
// seconds, rounded up.
void SetTimeoutMsForTest(int64_t ms);

// Runs `hook` between reading KANVEL_TIMEOUT and fixing the value; nullptr: nothing.
void SetTimeoutReadHookForTest(TimeoutReadHook hook);

// Makes the start-up of the sockets layer fail until cleared, so that the
// SocketsStartFailed paths (which have no cause on Linux) can be tested.
void InjectSocketStartupFailure(bool fail);

}  // namespace kanvel
