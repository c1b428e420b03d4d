// The command's standard output and its console checks.
#include "cli/console.h"

#include <ctime>

#include "api/tools.h"

namespace kanvel::cli {

using namespace kanvel::tools;

namespace {

int g_out_fd = 1;
std::FILE* g_out = stdout;
thread_local std::FILE* t_out = nullptr;
thread_local std::FILE* t_err = nullptr;

}  // namespace

std::FILE* Out() { return t_out != nullptr ? t_out : g_out; }
int OutFd() { return g_out_fd; }
std::FILE* Err() { return t_err != nullptr ? t_err : stderr; }

void SetThreadStreams(std::FILE* out, std::FILE* err) {
    t_out = out;
    t_err = err;
}

void KeepStandardOutput() {
    std::fflush(stdout);
    int own = DuplicateFd(1);
    if (own < 0) return;  // no standard output to keep
    std::FILE* stream = WriteStreamOfFd(own);
    if (stream == nullptr) {
        CloseFd(own);
        return;
    }
    if (!DuplicateFdOnto(2, 1)) {
        std::fclose(stream);
        return;
    }
    g_out_fd = own;
    g_out = stream;
}

bool StderrIsTerminal() { return IsTerminal(2); }

namespace {

std::string g_waiting_terminal;

// The time a wait ends, as the user's clock shows it: with the date when that is
// not today.
std::string Until(long long left_ms) {
    const std::time_t now = std::time(nullptr);
    const std::time_t until = now + static_cast<std::time_t>((left_ms + 999) / 1000);
    // The command runs on one thread: std::localtime's own buffer is enough.
    const std::tm today = *std::localtime(&now);
    const std::tm then = *std::localtime(&until);
    char text[32];
    const bool same_day = today.tm_yday == then.tm_yday && today.tm_year == then.tm_year;
    std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &then);
    return text;
}

void ShowConnectWait(const ConnectWait& wait, void*) {
    if (wait.attempt != 1) return;  // once for each connect
    const std::string host = wait.host != nullptr ? wait.host : "?";
    // A terminal given by its address is named once.
    const std::string who = g_waiting_terminal == host ? host : g_waiting_terminal + " at " + host;
    std::fprintf(stderr,
                 "kanvel: %s port %d does not accept the connection (%s); trying again until %s "
                 "(timeout %d s)\n",
                 who.c_str(), wait.port, ErrorText(wait.error).c_str(), Until(wait.left_ms).c_str(),
                 wait.timeout_s);
}

constexpr int kMessageKinds = 4;
bool g_message_shown[kMessageKinds] = {};
long g_messages_not_shown = 0;

void ShowLogMessage(LogMessage kind, const char* text, void*) {
    const int index = static_cast<int>(kind);
    if (index >= 0 && index < kMessageKinds && g_message_shown[index]) {
        ++g_messages_not_shown;
        return;
    }
    if (index >= 0 && index < kMessageKinds) g_message_shown[index] = true;
    std::fputs(text, stderr);
}

}  // namespace

void ShowConnectWaits(const std::string& terminal) {
    if (!StderrIsTerminal()) return;
    g_waiting_terminal = terminal;
    SetConnectWaitHook(ShowConnectWait, nullptr);
}

void StopShowingConnectWaits() { SetConnectWaitHook(nullptr, nullptr); }

void ShowLogMessagesOnce() { SetLogMessageHook(ShowLogMessage, nullptr); }

void EndLogMessages() {
    SetLogMessageHook(nullptr, nullptr);
    if (g_messages_not_shown > 0)
        std::fprintf(stderr, "kanvel: the log's message above came %ld more time%s, not shown\n",
                     g_messages_not_shown, g_messages_not_shown == 1 ? "" : "s");
}

}  // namespace kanvel::cli
