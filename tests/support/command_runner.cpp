/*
 * Forks the command with its output on pipes or a pseudo-terminal, and collects that output on a
 * reader thread. The constructor prepares everything before the fork, then hands the read ends to
 * Read, which alone polls them, kills and reaps the child and fills in the result. Wait joins that
 * thread, so the result may be read only through it, while Signal may be used as Read runs.
 */
#include "tests/support/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

extern char** environ;

namespace kanvel::test {
namespace {

const std::string kCommand = KANVEL_COMMAND;
const std::string kCommandForTests = KANVEL_COMMAND_FOR_TESTS;

void CloseIfOpen(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

CommandChild::CommandChild(const std::vector<std::string>& args, const CommandRun& how) {
    const std::string& command = how.timeout_ms != 0 ? kCommandForTests : kCommand;
    std::vector<std::string> arguments{command};
    arguments.insert(arguments.end(), args.begin(), args.end());
    // These pointers lead into the strings of `arguments`, which must not grow or change from here
    // until execve.
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The run's own variables come first, so a lookup that takes the first match, as getenv
    // commonly does, finds them before an inherited duplicate.
    std::vector<std::string> environment(how.env);
    if (how.timeout_ms != 0)
        environment.push_back("KANVEL_TEST_TIMEOUT_MS=" + std::to_string(how.timeout_ms));
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Runs on other threads may fork meanwhile: no child but this one keeps these
    // descriptors, and the terminal's name is read into a buffer of this run's own.
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    int master = -1, slave = -1;
    bool ready = ::pipe2(out_pipe, O_CLOEXEC) == 0 && ::pipe2(err_pipe, O_CLOEXEC) == 0;
    if (ready && how.tty) {
        char name[64];
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ready = master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0 &&
                ::ptsname_r(master, name, sizeof name) == 0 &&
                (slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC)) >= 0;
    }
    // If a descriptor could not be made, pid_ stays -1: nothing is forked, no reader starts and
    // the status remains -1.
    if (ready) pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(how.tty ? slave : err_pipe[1], 2);
        // None of the test's own descriptors: the command's own get the same numbers
        // every run, and no socket of the test's stays open in it.
        ::close_range(3, ~0U, 0);
        // open takes the lowest free number, so a count of 2 occupies 3 and 4.
        for (int i = 0; i < how.extra_descriptors; ++i)
            if (::open("/dev/null", O_RDWR) < 0) ::_exit(126);
        ::execve(command.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent must drop its copies of the write ends, or the reader would never see the end of
    // the output.
    CloseIfOpen(out_pipe[1]);
    CloseIfOpen(err_pipe[1]);
    CloseIfOpen(slave);
    out_fd_ = out_pipe[0];
    err_fd_ = how.tty ? master : err_pipe[0];
    CloseIfOpen(how.tty ? err_pipe[0] : master);
    if (pid_ > 0) {
        // Opened before the reader starts: only the reader reaps, so the id still belongs to this
        // child.
        pidfd_ = ::pidfd_open(pid_, 0);
        // first_line is copied because `how` may be a temporary that is gone while the thread
        // runs.
        reader_ = std::thread([this, first_line = how.first_line] { Read(first_line); });
    } else {
        CloseIfOpen(out_fd_);
        CloseIfOpen(err_fd_);
    }
}

CommandChild::~CommandChild() {
    // The reader still uses pidfd_, so it has to finish before the close.
    Wait();
    CloseIfOpen(pidfd_);
}

int CommandChild::Signal(int signal) const {
    // An id of -1 given to kill would reach every process the test may signal.
    if (pid_ <= 0) return -1;
    if (pidfd_ >= 0) return ::pidfd_send_signal(pidfd_, signal, nullptr, 0);
    return ::kill(pid_, signal);
}

const CommandResult& CommandChild::Wait() {
    if (reader_.joinable()) reader_.join();
    return result_;
}

void CommandChild::Read(bool first_line) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        // The 100 ms limit lets the loop recheck the deadline while the child is silent.
        if (::poll(fds, 2, 100) <= 0) continue;
        char buf[4096];
        if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
            const long n = ::read(out_fd_, buf, sizeof buf);
            if (n > 0) result_.out.append(buf, static_cast<size_t>(n));
            else out_open = false;
        }
        // A read error counts as the end too: a pseudo-terminal's master reports EIO once the
        // other side is closed.
        if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const long n = ::read(err_fd_, buf, sizeof buf);
            if (n > 0) result_.err.append(buf, static_cast<size_t>(n));
            else err_open = false;
        }
        // Leaving with a stream still open skips the wait below and goes straight to the kill.
        if (first_line && result_.err.find('\n') != std::string::npos) break;
    }
    int status = 0;
    bool reaped = false;
    if (!out_open && !err_open) {
        // Both streams are closed, so the child is ending: up to 500 waits of 10 ms
        // for its end (each over as soon as it has ended).
        for (int waited = 0; waited < 500; ++waited) {
            reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (reaped) break;
            if (pidfd_ >= 0) {
                pollfd ended{pidfd_, POLLIN, 0};
                ::poll(&ended, 1, 10);
            } else {
                ::usleep(10000);
            }
        }
    }
    // A child that had already exited keeps its own exit code, as SIGKILL no longer affects it.
    if (!reaped) {
        Signal(SIGKILL);
        reaped = ::waitpid(pid_, &status, 0) == pid_;
    }
    ::close(out_fd_);
    ::close(err_fd_);
    // Death by a signal leaves -1; a failed execve shows as 127.
    if (reaped && WIFEXITED(status)) result_.status = WEXITSTATUS(status);
}

CommandResult RunKanvel(const std::vector<std::string>& args, const CommandRun& how) {
    CommandChild child(args, how);
    return child.Wait();
}

}  // namespace kanvel::test
