// The transport's state.
#include "transport/state.h"

#include "platform/platform.h"

namespace kanvel {

TransportState& GetTransportState() { return platform::ProcessState<TransportState>(); }

thread_local TransportThreadState t_transport;

}  // namespace kanvel
