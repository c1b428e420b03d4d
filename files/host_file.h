// Opening the host files the library writes (an upload, an output file, a report).
#pragma once

#include "log/explain.h"
#include "platform/platform.h"

namespace kanvel {

// Begins a host file written whole (platform::BeginHostFile). When it must be written
// in place because nothing can be created beside it, a level-1 record of `function`
// says so: a failure then cannot keep the old content.
bool OpenHostFile(const char* function, const char* path, platform::HostFile& file);

// Keeps what went wrong with a host file for the explanation of the call: the path,
// what was done with it, and the system's error (or, for a short write, the bytes
// written of those wanted).
void NoteHostFile(const char* path, explain::FileUse use, explain::FileFault fault, int err,
                  long done = 0, long wanted = 0);

}  // namespace kanvel
