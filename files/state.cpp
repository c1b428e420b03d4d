// The state of the file transfers.
#include "files/state.h"

#include "platform/platform.h"

namespace kanvel {

FilesState& GetFilesState() { return platform::ProcessState<FilesState>(); }

thread_local FilesThreadState t_files;

}  // namespace kanvel
