// The transfer progress hook: one per process, called after every block.
#include "files/progress.h"

#include <mutex>

#include "files/state.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

FilesState::Progress& Progress() { return GetFilesState().progress; }

// A fork waits until no thread holds the mutex: the child finds it free.
void PrepareFork() { Progress().mutex.lock(); }
void AfterFork() { Progress().mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Leaf, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

}  // namespace

void SetTransferProgress(TransferProgress hook, void* context) {
    FilesState::Progress& p = Progress();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.hook = hook;
    p.context = context;
}

void ReportTransferProgress(long done, long total) {
    TransferProgress hook;
    void* context;
    {
        // Hook and context are taken together, so a hook never meets another's context.
        FilesState::Progress& p = Progress();
        std::lock_guard<std::mutex> lock(p.mutex);
        hook = p.hook;
        context = p.context;
    }
    if (hook != nullptr) hook(done, total, context);
}

}  // namespace kanvel
