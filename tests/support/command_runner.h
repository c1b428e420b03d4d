// The command kanvel as a child process of a test: its stdout and stderr read while it
// runs (stderr through a pseudo-terminal when asked), the run bounded to 30 seconds,
// the child reaped at the end. POSIX only.
#pragma once
#include <sys/types.h>

#include <string>
#include <thread>
#include <vector>

namespace kanvel::test {

struct CommandResult {
    int status = -1;  // exit status, or -1 when killed, timed out or never started
    std::string out, err;
};

// How the command runs.
struct CommandRun {
    bool tty = false;  // stderr through a pseudo-terminal
    // Not 0: the command's test build (tests/support/command_timeout.cpp), whose timeout
    // is this many ms, which the messages show in whole seconds ("1 s" for 200).
    int timeout_ms = 0;
    bool first_line = false;         // killed once stderr holds a whole line
    std::vector<std::string> env{};  // NAME=value, added before the test's own environment
    // This many more descriptors open when it starts (3, 4, ... on /dev/null), so that
    // the ones it opens itself, its socket too, get other numbers.
    int extra_descriptors = 0;
};

// The command started with `args`, holding stdin, stdout and stderr and none other of
// the test's descriptors; a thread of its own reads its output until it ends.
class CommandChild {
public:
    explicit CommandChild(const std::vector<std::string>& args, const CommandRun& how = {});
    ~CommandChild();  // waits for the end, as Wait() does
    CommandChild(const CommandChild&) = delete;
    CommandChild& operator=(const CommandChild&) = delete;

    // Sends `signal` to the child, and to no other process even once it is reaped: 0 when
    // sent, -1 when not (as kill() returns).
    int Signal(int signal) const;
    // Waits until the child has ended and is reaped (killed when its run passes 30 s).
    const CommandResult& Wait();

private:
    void Read(bool first_line);

    pid_t pid_ = -1;
    int pidfd_ = -1;  // the child itself, never a later process that takes its id
    int out_fd_ = -1, err_fd_ = -1;
    std::thread reader_;
    CommandResult result_;
};

// Runs the command to its end.
CommandResult RunKanvel(const std::vector<std::string>& args, const CommandRun& how = {});

}  // namespace kanvel::test
