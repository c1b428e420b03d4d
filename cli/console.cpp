// The command's standard output and its console checks.
#include "cli/console.h"

#include "api/tools.h"

namespace kanvel::cli {

using namespace kanvel::tools;

namespace {

int g_out_fd = 1;
std::FILE* g_out = stdout;

}  // namespace

std::FILE* Out() { return g_out; }
int OutFd() { return g_out_fd; }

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

}  // namespace kanvel::cli
