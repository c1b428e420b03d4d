// The platform layer's test seams (platform/common/seams.cpp), built only into the
// internal static library that the tests link, never into the shared library. They
// replace a system action (a pause, setting the host clock), inject a lock failure a
// real system rarely shows, switch a path a real system rarely takes, or reset the
// layer, so that a test can reach every path, count pauses instead of timing them
// and never change the machine's clock.
#pragma once
#include <string_view>

#include "platform/platform.h"

namespace kanvel::platform {

// What the tests change of the layer back as at load: no lock failure injected,
// closed lock handles kept open for their next use again (after a KanvelPurge, which
// stops that), both switches below off. The system actions replaced below stay: the
// test that replaced one puts it back.
void ResetPlatformForTest();

// Every pause of the library (send and connect retries, lock and open polls) goes
// through the sleeper. Returns the old one; nullptr puts the system's sleep back.
Sleeper ReplaceSleeper(Sleeper sleeper);

// Replaces what sets the host clock; returns the old one (nullptr: the system's).
HostClockSetter ReplaceHostClockSetter(HostClockSetter setter);

// Runs `hook` inside every SharedOpen between the open and the sharing lock (so
// another writer's rotation or a deletion can come right there); returns the old
// one, nullptr: none.
OpenedHook ReplaceOpenedHook(OpenedHook hook);

// Makes the given operation on the given lock name fail until cleared, with `err` as
// the system's error that LastLockFailure reports.
void InjectLockFailure(std::string_view name, LockOp op, bool fail, int err = 0);
void ClearLockFailures();

// Uses named new host files even where unnamed ones work (nothing to change on
// Windows, where every new file is named).
void UseNamedHostFilesOnly(bool named_only);

// Walks every path name by name, also where one system call could open a path
// without any link (Linux; nothing to change on Windows).
void WalkEveryPath(bool walk);

}  // namespace kanvel::platform
