// Inside the Windows side: what its file routines share.
#pragma once

namespace kanvel::platform {

// errno for a system error code of a file operation.
int ErrnoForFileError(unsigned long err);
// errno from GetLastError.
void SetErrnoFromSystem();
bool IsDirectory(const char* path);
// A C runtime descriptor (byte mode) that owns `handle`; -1 (and the handle closed)
// when the runtime has no descriptor left.
int DescriptorFor(void* handle, bool append, bool read_only);

}  // namespace kanvel::platform
