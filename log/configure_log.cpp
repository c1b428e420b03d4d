// The log is configured from the environment on first use.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "log/decimal.h"
#include "log/log.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

std::mutex g_config_mutex;
std::atomic<bool> g_configured{false};
char g_configured_path[261] = {};

// A fork waits until no thread holds the mutex: the child finds it free.
void PrepareFork() { g_config_mutex.lock(); }
void AfterFork() { g_config_mutex.unlock(); }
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
    if (g_configured.load()) return 1;
    std::lock_guard<std::mutex> guard(g_config_mutex);
    if (g_configured.load()) return 1;
    std::memset(g_configured_path, 0, sizeof g_configured_path);
    int level = LogLevelFromEnv(platform::GetEnv("DEBUG_LEVEL"));
    const char* file = platform::GetEnv("DEBUG_FILE");
    std::snprintf(g_configured_path, sizeof g_configured_path, "%.260s",
                  file != nullptr ? file : "kanvel.log");
    const char* size_text = platform::GetEnv("DEBUG_SIZE");
    long size = size_text != nullptr ? ReadDecimal(size_text) : 0;
    if (size <= 0) size = kLogSizeDefaultKb;  // a negative limit would rotate at every record
    if (TcpcomInitLog(g_configured_path, level, static_cast<int>(size)) != 0)
        g_configured.store(true);
    return g_configured.load() ? 1 : 0;
}

bool LogConfigured() { return g_configured.load(); }

std::string ConfiguredLogPath() {
    std::lock_guard<std::mutex> guard(g_config_mutex);
    return g_configured_path;
}

void ResetConfigureLogForTest() {
    std::lock_guard<std::mutex> guard(g_config_mutex);
    g_configured.store(false);
    std::memset(g_configured_path, 0, sizeof g_configured_path);
}

void DumpData(const void* data, int length, const char* marker) {
    ConfigureLog();
    // Below the dump level every line would be filtered out: nothing to prepare.
    if (CurrentLogLevel() < kLevelDump) return;
    char source[31] = {};
    {
        std::lock_guard<std::mutex> guard(g_config_mutex);
        std::snprintf(source, sizeof source, "%.30s", g_configured_path);
    }
    TcpcomDumpHex(source, data, length, marker);
}

}  // namespace kanvel
