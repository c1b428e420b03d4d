// The command's standard output and its console checks.
#include "cli/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kanvel::cli {

namespace {

int g_out_fd = 1;
std::FILE* g_out = stdout;

}  // namespace

std::FILE* Out() { return g_out; }
int OutFd() { return g_out_fd; }

void KeepStandardOutput() {
    std::fflush(stdout);
    int own = fcntl(1, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;  // no standard output to keep
    std::FILE* stream = fdopen(own, "w");
    if (stream == nullptr) {
        close(own);
        return;
    }
    int r;
    do r = dup2(2, 1);
    while (r < 0 && errno == EINTR);
    if (r != 1) {
        std::fclose(stream);
        return;
    }
    g_out_fd = own;
    g_out = stream;
}

bool StderrIsTerminal() { return isatty(2) != 0; }

}  // namespace kanvel::cli
