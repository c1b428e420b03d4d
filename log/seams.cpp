// The log's test seam (log/seams.h).
#include "log/seams.h"

#include <cstring>
#include <mutex>

#include "log/log.h"
#include "log/state.h"

namespace kanvel {

void ResetLogForTest() {
    LogState& s = GetLogState();
    {
        std::lock_guard<std::recursive_mutex> guard(s.writer.mutex);
        s.writer.level.store(-1);
        s.writer.path[0] = 0;
        s.writer.size_kb = kLogSizeDefaultKb;
    }
    {
        std::lock_guard<std::mutex> guard(s.settings.mutex);
        s.settings.configured.store(false);
        std::memset(s.settings.path, 0, sizeof s.settings.path);
    }
    s.trace.store(false);
    t_explain = explain::Facts{};  // the calling thread's
}

}  // namespace kanvel
