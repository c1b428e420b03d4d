// The transfer progress hook: one per process, called after every block.
#include "files/progress.h"

#include <mutex>

#include "platform/platform.h"

namespace kanvel {

namespace {

std::mutex g_hook_mutex;
TransferProgress g_hook = nullptr;
void* g_context = nullptr;

// A fork waits until no thread holds the mutex: the child finds it free.
void PrepareFork() { g_hook_mutex.lock(); }
void AfterFork() { g_hook_mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::Leaf, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

}  // namespace

void SetTransferProgress(TransferProgress hook, void* context) {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    g_hook = hook;
    g_context = context;
}

void ReportTransferProgress(long done, long total) {
    TransferProgress hook;
    void* context;
    {
        // Hook and context are taken together, so a hook never meets another's context.
        std::lock_guard<std::mutex> lock(g_hook_mutex);
        hook = g_hook;
        context = g_context;
    }
    if (hook != nullptr) hook(done, total, context);
}

}  // namespace kanvel
