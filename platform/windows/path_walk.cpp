// Windows resolves its own paths, links and junctions included: nothing is walked by
// name.
#include "platform/platform.h"

namespace kanvel::platform {

void WalkEveryPath(bool) {}

}  // namespace kanvel::platform
