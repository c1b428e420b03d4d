// The record of a failed operation on a named lock.
#include "core/locks.h"

#include <cstdio>

#include "log/explain.h"
#include "log/log.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

// Keeps the failure for the explanation of the call.
void NoteLockFailure(const platform::LockFailure& f, const char* lock) {
    explain::LockFacts& facts = explain::Current().lock;
    facts.step = f.op == platform::LockOp::Create    ? explain::LockStep::Create
                 : f.op == platform::LockOp::Acquire ? explain::LockStep::Acquire
                                                     : explain::LockStep::Release;
    facts.timed_out = f.timed_out;
    facts.timeout_ms = kLockTimeoutMs;
    facts.err = f.err;
    explain::CopyText(facts.name, lock);
    explain::CopyText(facts.path, f.path.c_str());
    explain::Mark(explain::kLock);
}

}  // namespace

void ReportLockFailure(const char* function, Rc code, const char* lock) {
    const platform::LockFailure& f = platform::LastLockFailure();
    // Kept first: writing the record may take a lock of its own, whose use replaces
    // this thread's last lock failure.
    NoteLockFailure(f, lock);
    char what[64];
    switch (f.op) {
    case platform::LockOp::Create:
        std::snprintf(what, sizeof what, "konnte nicht geoeffnet werden");
        break;
    case platform::LockOp::Acquire:
        if (f.timed_out)
            std::snprintf(what, sizeof what, "nicht innerhalb von %d ms erhalten", kLockTimeoutMs);
        else std::snprintf(what, sizeof what, "konnte nicht belegt werden");
        break;
    case platform::LockOp::Release:
        std::snprintf(what, sizeof what, "konnte nicht freigegeben werden");
        break;
    }
    // The path comes last: a long lock directory is cut there, not the lock's name.
    char message[512];
    if (f.path.empty()) std::snprintf(message, sizeof message, "Sperre %s %s", lock, what);
    else
        std::snprintf(message, sizeof message, "Sperre %s %s (Sperrdatei %s)", lock, what,
                      f.path.c_str());
    TcpcomWriteLog("kanvel", function, kLevelError, ToInt(code), f.err, message,
                   f.err != 0 ? platform::ErrorText(f.err).c_str() : "");
}

}  // namespace kanvel
