// Inside the file transfers: everything they keep for the life of the process, in
// one object, made on first use, and what they keep per thread.
#pragma once
#include "files/files.h"
#include "files/progress.h"
#include "platform/hook_slot.h"

namespace kanvel {

struct FilesState {
    // The progress hook (progress.cpp).
    platform::HookSlot<TransferProgress> progress;
};
FilesState& GetFilesState();

struct FilesThreadState {
    // The closing answer of this thread's last upload (LastUploadClosing).
    UploadClosing upload_closing;
};
extern thread_local FilesThreadState t_files;

}  // namespace kanvel
