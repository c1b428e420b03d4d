// The transfer progress hook: one per process, called after every block.
#include "files/progress.h"

#include "files/state.h"
#include "platform/hook_slot.h"

namespace kanvel {

namespace {

platform::HookSlot<TransferProgress>& Progress() { return GetFilesState().progress; }
const platform::HookSlotForkRegistration<Progress> g_fork_registration;

}  // namespace

void SetTransferProgress(TransferProgress hook, void* context) { Progress().Set(hook, context); }

void ReportTransferProgress(long done, long total) {
    void* context = nullptr;
    if (TransferProgress hook = Progress().Take(context)) hook(done, total, context);
}

}  // namespace kanvel
