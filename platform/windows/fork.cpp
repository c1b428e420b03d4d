// Windows has no fork: there is nothing to hand to a child.
#include "platform/platform.h"

namespace kanvel::platform {

void RegisterForkHandlers(const ForkHandlers*) {}

}  // namespace kanvel::platform
