// Opening the host files the library writes (an upload, an output file, a report).
#pragma once

#include "platform/platform.h"

namespace kanvel {

// Begins a host file written whole (platform::BeginHostFile). When it must be written
// in place because nothing can be created beside it, a level-1 record of `function`
// says so: a failure then cannot keep the old content.
bool OpenHostFile(const char* function, const char* path, platform::HostFile& file);

}  // namespace kanvel
