// Log configuration, the API layer's dumps and the log report.
#pragma once
#include <string>

namespace kanvel {

// Configures the log from DEBUG_LEVEL, DEBUG_FILE and DEBUG_SIZE on first use.
// 1 when configured, 0 when not (tried again next time).
int ConfigureLog();
bool LogConfigured();
// The path chosen from DEBUG_FILE or the default "kanvel.log".
std::string ConfiguredLogPath();
// Maps DEBUG_LEVEL text (nullptr = unset) to a log level.
int LogLevelFromEnv(const char* value);
void ResetConfigureLogForTest();

// The API layer's dump: configures the log, then dumps with the configured log path
// as the source.
void DumpData(const void* data, int length, const char* marker);

}  // namespace kanvel
