// The log's test seam (log/seams.cpp), built only into the internal static library
// that the tests link, never into the shared library.
#pragma once

namespace kanvel {

// The log as at load: off, not configured from the environment yet, the transport
// trace off.
void ResetLogForTest();

}  // namespace kanvel
