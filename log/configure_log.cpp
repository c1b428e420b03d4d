// The log is configured from the environment on first use.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "log/decimal.h"
#include "log/log.h"
#include "log/state.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

LogState::Settings& Settings() { return GetLogState().settings; }

// A fork waits until no thread holds the mutex: the child finds it free.
void PrepareFork() { Settings().mutex.lock(); }
void AfterFork() { Settings().mutex.unlock(); }
const platform::ForkHandlers kForkHandlers{platform::ForkStage::LogSettings, PrepareFork, AfterFork,
                                           AfterFork};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

}  // namespace

int LogLevelFromEnv(const char* value) {
    if (value == nullptr) return 1;
    switch (ReadDecimal(value)) {
    case 0: return 100;
    case 1: return 1000;
    case 2: return 9999;
    default: return 1;
    }
}

int ConfigureLog() {
    LogState::Settings& s = Settings();
    if (s.configured.load()) return 1;
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.configured.load()) return 1;
    std::memset(s.path, 0, sizeof s.path);
    int level = LogLevelFromEnv(platform::GetEnv("DEBUG_LEVEL"));
    const char* file = platform::GetEnv("DEBUG_FILE");
    std::snprintf(s.path, sizeof s.path, "%.260s", file != nullptr ? file : "kanvel.log");
    const char* size_text = platform::GetEnv("DEBUG_SIZE");
    long size = size_text != nullptr ? ReadDecimal(size_text) : 0;
    if (size <= 0) size = kLogSizeDefaultKb;  // a negative limit would rotate at every record
    if (TcpcomInitLog(s.path, level, static_cast<int>(size)) != 0) s.configured.store(true);
    return s.configured.load() ? 1 : 0;
}

bool LogConfigured() { return Settings().configured.load(); }

std::string ConfiguredLogPath() {
    std::lock_guard<std::mutex> guard(Settings().mutex);
    return Settings().path;
}

void DumpData(const void* data, int length, const char* marker) {
    ConfigureLog();
    // Below the dump level every line would be filtered out: nothing to prepare.
    if (CurrentLogLevel() < kLevelDump) return;
    char source[31] = {};
    {
        std::lock_guard<std::mutex> guard(Settings().mutex);
        std::snprintf(source, sizeof source, "%.30s", Settings().path);
    }
    TcpcomDumpHex(source, data, length, marker);
}

}  // namespace kanvel
