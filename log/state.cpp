// The log's state.
#include "log/state.h"

#include "platform/platform.h"

namespace kanvel {

LogState& GetLogState() { return platform::ProcessState<LogState>(); }

thread_local explain::Facts t_explain;

}  // namespace kanvel
