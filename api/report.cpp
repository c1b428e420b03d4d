// The log report as an exported call: KanvelDisplayLog writes the call records of the
// log into a host file, which appears complete or not at all.
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "files/host_file.h"
#include "kanvel.h"
#include "log/log.h"
#include "log/report.h"
#include "platform/platform.h"

namespace kanvel {
namespace {

// True when `output` names the file `log` (same device and inode when both exist,
// else the same canonical path), so that the report never empties its own log.
bool SameFile(const std::string& log, const std::string& output) {
    namespace fs = std::filesystem;
    std::error_code ec;
    bool same = fs::equivalent(log, output, ec);
    if (!ec) return same;
    ec.clear();
    fs::path a = fs::weakly_canonical(log, ec);
    if (ec) return false;
    fs::path b = fs::weakly_canonical(output, ec);
    if (ec) return false;
    return a == b;
}

}  // namespace
}  // namespace kanvel

extern "C" int KanvelDisplayLog(const char* terminal, const char* output, const char* from,
                                const char* to, const char* function, int, int,
                                const char* outcome) {
    using namespace kanvel;
    std::string log_path;
    // The log is closed before any record of the report's own goes into it.
    platform::UniqueFd log_fd(OpenLogForReport(log_path));
    if (!log_fd) return 1;
    const std::string out_path = output != nullptr ? output : "";
    if (!out_path.empty() && SameFile(log_path, out_path)) {
        log_fd.Reset();
        ErrorRecord("Fehler beim Oeffnen von %s (Ausgabedatei ist die Logdatei)", out_path, EINVAL);
        return 1;
    }
    // The report replaces its output file only once it is complete.
    platform::HostFile out;
    if (!OpenHostFile("KanvelDisplayLog", out_path.c_str(), out)) {
        int err = platform::LastErrno();
        log_fd.Reset();
        ErrorRecord("Fehler beim Oeffnen von %s", out_path, err);
        return 1;
    }
    // Written in place, the old report goes before the rows are written over it.
    if (!platform::DropOldContent(out)) {
        int err = platform::LastErrno();
        log_fd.Reset();
        ErrorRecord("Fehler beim Schreiben in %s", out_path, err);
        return 1;
    }
    int result = WriteLogReport(log_fd.Get(), log_path, {terminal, from, to, function, outcome},
                                out.fd, out_path);
    log_fd.Reset();
    if (result != 0) return result;  // the new file is dropped, the old one stays
    if (platform::CommitHostFile(out, false) != platform::HostFileCommit::Done) {
        ErrorRecord("Fehler beim Schreiben in %s", out_path, platform::LastErrno());
        return 1;
    }
    return 0;
}
