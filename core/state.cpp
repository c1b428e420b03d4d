// The state of the frame, the terminal directory and the connection table.
#include "core/state.h"

#include "platform/platform.h"

namespace kanvel {

CoreState& GetCoreState() { return platform::ProcessState<CoreState>(); }

}  // namespace kanvel
