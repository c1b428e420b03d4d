// The library's test seams, in one place. Each resets a part of the library to its
// state at load, injects a fault a real system rarely shows, or replaces a system
// action (a pause, setting the host clock), so that a test can reach every path,
// count pauses instead of timing them and never change the machine's clock. Tests
// only: nothing here is exported from the shared library.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/platform.h"

namespace kanvel {

// ---- Back to the state at load ------------------------------------------------

// The first-call flag set, the library not purged.
void ResetFrameForTest();
// The connection table empty, its lock handle closed.
void ResetConnectionTableForTest();
// The log not configured from the environment yet.
void ResetConfigureLogForTest();
// The log off.
void ResetLogForTest();
// The transport trace off.
void ResetTraceForTest();
// The timeout not read from KANVEL_TIMEOUT yet, and no test timeout set.
void ResetTimeoutForTest();

// ---- Faults and hooks ----------------------------------------------------------

// Makes the receive and connection timeout `ms` milliseconds until reset (0 clears
// it), in place of KANVEL_TIMEOUT's whole seconds, so that a test of what happens
// after the timeout waits a fraction of a second. The records show it in whole
// seconds, rounded up.
void SetTimeoutMsForTest(int64_t ms);

// Runs between reading KANVEL_TIMEOUT and fixing the value.
using TimeoutReadHook = void (*)();
void SetTimeoutReadHookForTest(TimeoutReadHook hook);

// Runs each time a call begins to wait for a connection that another call holds,
// with the connection table's own mutex held: it must not call the library.
using HoldWaitHook = void (*)();
void SetHoldWaitHookForTest(HoldWaitHook hook);

// Makes the start-up of the sockets layer fail until cleared, so that the
// SocketsStartFailed paths (which have no cause on POSIX) can be tested.
void InjectSocketStartupFailure(bool fail);

namespace platform {

// Every pause of the library (send and connect retries, lock and open polls) goes
// through the sleeper. Returns the old one; nullptr puts the system's sleep back.
Sleeper ReplaceSleeper(Sleeper sleeper);

// Replaces what sets the host clock; returns the old one (nullptr: the system's).
HostClockSetter ReplaceHostClockSetter(HostClockSetter setter);

// Makes the given operation on the given lock name fail until cleared, with `err` as
// the system's error that LastLockFailure reports.
void InjectLockFailure(std::string_view name, LockOp op, bool fail, int err = 0);
void ClearLockFailures();
// Handles closed are kept open for their next use again, as at load (after a
// KanvelPurge, which stops that).
void ResetNamedLocksForTest();

// Uses named new host files even where unnamed ones work.
void UseNamedHostFilesOnly(bool named_only);

// Walks every path name by name, also where one system call could open a path
// without any link (POSIX; nothing to change on Windows).
void WalkEveryPath(bool walk);

// Runs `hook` inside every SharedOpen between the open and the sharing lock (so
// another writer's rotation or a deletion can come right there); returns the old
// one, nullptr: none.
OpenedHook ReplaceOpenedHook(OpenedHook hook);

}  // namespace platform

}  // namespace kanvel
