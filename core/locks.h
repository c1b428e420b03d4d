// The library's machine-wide named locks: how long a call waits for one, and the record
// of a lock operation that failed.
#pragma once
#include "core/codes.h"

namespace kanvel {

inline constexpr int kLockTimeoutMs = 60000;

// The level-1 record of a named-lock operation that has just failed on this thread:
// the lock, its file and the system's error, as the platform layer handed them back.
// `function` is the routine that ends in `code` because of it.
void ReportLockFailure(const char* function, Rc code, const char* lock);

}  // namespace kanvel
