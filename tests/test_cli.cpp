// The kanvel command, run as a child process against an in-process simulator: exit
// status, help, the explanation of codes, printed values, the report and the
// progress bar.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/codes.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

const std::string kCommand = std::string(KANVEL_BINARY_DIR) + "/kanvel";

struct Result {
    int status = -1;  // exit status, or -1 when killed or timed out
    std::string out, err;
};

// Runs the command with a 30-second bound; stdout and stderr are captured, stderr
// through a pseudo-terminal when `tty` is set.
Result RunKanvel(const std::vector<std::string>& args, bool tty = false) {
    Result r;
    int out_pipe[2], err_pipe[2];
    if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return r;
    int master = -1, slave = -1;
    if (tty) {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return r;
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0) return r;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(tty ? slave : err_pipe[1], 2);
        std::vector<char*> argv{const_cast<char*>(kCommand.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kCommand.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (tty) ::close(slave);
    int err_fd = tty ? master : err_pipe[0];

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 2, 100) <= 0) continue;
        char buf[4096];
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
            long n = ::read(out_pipe[0], buf, sizeof buf);
            if (n > 0) r.out.append(buf, static_cast<size_t>(n)); else out_open = false;
        }
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            long n = ::read(err_fd, buf, sizeof buf);
            if (n > 0) r.err.append(buf, static_cast<size_t>(n)); else err_open = false;
        }
    }
    int status = 0;
    if (out_open || err_open) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else {
        // Both streams are closed, so the child is ending; wait at most a few seconds.
        int waited = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0 && waited < 500) {
            ::usleep(10000);
            ++waited;
        }
        if (waited >= 500) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (tty) ::close(master);
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

TEST(Cli, HelpOnEveryLevel) {
    TestDir dir;
    struct HelpCase {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const HelpCase cases[] = {
        {{"--help"}, {"download", "upload", "clock", "lib-version", "exports", "log", "status"}},
        {{"download", "--help"}, {"--replace", "terminal-file"}},
        {{"upload", "--help"}, {"--delete"}},
        {{"clock", "--help"}, {"set", "get", "sync"}},
        {{"clock", "set", "--help"}, {"--format", "*SYSVAL"}},
        {{"log", "--help"}, {"--terminal", "--from", "--to", "--function", "--ok", "--errors", "--output"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Result r = RunKanvel(c.args);
        EXPECT_EQ(r.status, 0);
        for (const auto& word : c.mentions) EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST(Cli, UsageErrorsExitAbove99) {
    TestDir dir;
    const std::vector<std::string> cases[] = {
        {}, {"no-such-call"}, {"download", "T1"}, {"clock"}, {"log", "--ok", "--errors"},
        {"version", "T1", "--length", "5000"},
    };
    for (const auto& args : cases) {
        Result r = RunKanvel(args);
        EXPECT_GE(r.status, 100) << (args.empty() ? "(none)" : args[0]);
        EXPECT_FALSE(r.err.empty());
    }
}

TEST(Cli, LibraryVersionAndExports) {
    TestDir dir;
    Result v = RunKanvel({"lib-version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, " KANVEL - (V2.02, May 22 2001)\n");

    Result e = RunKanvel({"exports"});
    EXPECT_EQ(e.status, 0);
    std::string want;
    for (const auto& x : kExports) {
        char line[64];
        std::snprintf(line, sizeof line, "%2d  %.*s\n", x.ordinal, static_cast<int>(x.name.size()),
                      x.name.data());
        want += line;
    }
    EXPECT_EQ(e.out, want);
}

TEST(Cli, SessionPrintsValuesAndExitsWithTheReturnCode) {
    SimWorld w("0");
    WriteFile(w.dir.File("ARTIKEL.DAT"), std::string(4096, 'a'));

    Result r = RunKanvel({"download", "T1", "ARTIKEL.DAT", "ARTIKEL", "--replace"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar without a terminal

    r = RunKanvel({"query-file", "T1", "ARTIKEL"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "exists: yes\nsize: 4096 bytes\n");

    r = RunKanvel({"query-file", "T1", "NOSUCH"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "exists: no\n");

    r = RunKanvel({"type", "T1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "type: 4310-001\n");

    r = RunKanvel({"status", "T1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "status: 0xb5 0xd8\n");

    r = RunKanvel({"clock", "set", "T1", "072543220501"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(w.t1->LastClockSet(), "0725432205011");

    r = RunKanvel({"clock", "get", "T1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("format: 1\nradio clock: W (synchronised)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("time: 20", 0), 0u) << r.out;

    r = RunKanvel({"start", "T1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(w.t1->ProgramRunning());

    r = RunKanvel({"upload", "T1", "back.dat", "ARTIKEL", "--delete"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(w.dir.File("back.dat")), std::string(4096, 'a'));
    EXPECT_FALSE(Exists(w.t1->StoreDir() + "/ARTIKEL"));

    r = RunKanvel({"dir", "T1", "dir.out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(w.dir.File("dir.out")).size(), 1792u);
}

TEST(Cli, NonZeroCodesAreExplainedInOneLine) {
    SimWorld w("0");
    struct CodeCase {
        const char* status;
        int exit;
        const char* line;
    };
    const CodeCase cases[] = {
        {"16", 16, "kanvel: 16 ExchangeFailed: the exchange with the terminal failed\n"},
        {"47", 47, "kanvel: 47: status reported by the terminal\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        sim::Fault fault;
        fault.kind = sim::FaultKind::Status;
        fault.status = c.status;
        fault.command = "QPGMSTART";
        w.t1->SetFault(fault);
        Result r = RunKanvel({"start", "T1"});
        EXPECT_EQ(r.status, c.exit);
        EXPECT_EQ(r.err, c.line);
        w.t1->ClearFault();
    }
    // Nothing listens on the port: the library's own code, explained from its table.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(probe);
    std::string old_port = std::getenv("KANVEL_PORT");
    SetEnv("KANVEL_PORT", std::to_string(ntohs(addr.sin_port)));
    SetEnv("KANVEL_TIMEOUT", "1");
    Result r = RunKanvel({"start", "T1"});
    SetEnv("KANVEL_PORT", old_port);
    UnsetEnv("KANVEL_TIMEOUT");
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.err, "kanvel: 07 ConnectTimeout: no connection within the timeout\n");
}

TEST(Cli, LogReportToStdoutAndToAFile) {
    SimWorld w("0");
    ASSERT_EQ(RunKanvel({"start", "T1"}).status, 0);
    w.t1->SetFault({sim::FaultKind::Status, -1, "47", 0, ""});
    RunKanvel({"cancel", "T1"});
    w.t1->ClearFault();

    Result all = RunKanvel({"log"});
    EXPECT_EQ(all.status, 0) << all.err;
    auto rows = [](const std::string& text) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            if (end == std::string::npos) break;
            out.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return out;
    };
    auto lines = rows(all.out);
    ASSERT_EQ(lines.size(), 7u) << all.out;  // header and two times three call records
    EXPECT_EQ(lines[0], "Terminal   Datum      Uhrzeit  Befehl     Status Parameter");
    EXPECT_EQ(lines[2].substr(31, 8), "APSTR00B");

    Result errors = RunKanvel({"log", "--errors"});
    lines = rows(errors.out);
    ASSERT_EQ(lines.size(), 2u) << errors.out;
    EXPECT_EQ(lines[1].substr(31, 8), "APCNL00B");
    EXPECT_EQ(lines[1].substr(44, 2), "47");

    Result fn = RunKanvel({"log", "--function", "apalc00b", "--terminal", "t1", "--ok"});
    EXPECT_EQ(rows(fn.out).size(), 3u);

    Result file = RunKanvel({"log", "-o", "report.txt", "--function", "APSTR00B"});
    EXPECT_EQ(file.status, 0);
    EXPECT_EQ(file.out, "");
    EXPECT_EQ(rows(ReadFile(w.dir.File("report.txt"))).size(), 2u);

    std::string before = ReadFile(w.dir.LogPath());
    Result self = RunKanvel({"log", "-o", w.dir.LogPath()});
    EXPECT_EQ(self.status, 1);
    EXPECT_FALSE(self.err.empty());
    EXPECT_EQ(ReadFile(w.dir.LogPath()).substr(0, before.size()), before);
}

TEST(Cli, ProgressBarOnlyOnATerminal) {
    SimWorld w("0");
    WriteFile(w.dir.File("BIG.DAT"), std::string(20 * 1792, 'b'));
    Result r = RunKanvel({"download", "T1", "BIG.DAT", "BIG"}, /*tty=*/true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\r["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("100% 35840/35840 bytes"), std::string::npos) << r.err;

    r = RunKanvel({"upload", "T1", "big.back", "BIG"}, /*tty=*/true);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("35840 bytes"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kanvel::test
