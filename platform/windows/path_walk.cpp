// Windows resolves its own paths, links and junctions included: nothing is walked by
// name, and the switch that walks every path by name (platform/seams.h) changes
// nothing on this side.
#include "platform/platform.h"

namespace kanvel::platform {}  // namespace kanvel::platform
