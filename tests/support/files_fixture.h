// Fixtures of the file transfer and file command tests: a scripted terminal for
// answers the simulator does not give, a limit on the size of files written, and test
// data helpers. The connected simulated terminal is in connected_terminal.h.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kanvel.h"
#include "protocol/records.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/support.h"

namespace kanvel::test {

inline constexpr size_t kRec = 1920;
inline constexpr size_t kData = 81;
inline constexpr size_t kBlock = 1792;

// File data of `size` bytes holding every byte value; `without_mark` replaces the
// end-of-data mark 0xA6, which an upload cannot carry inside a file.
inline std::string Pattern(size_t size, bool without_mark) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; ++i) {
        unsigned char c = static_cast<unsigned char>((i * 7 + i / 256) % 256);
        if (without_mark && c == 0xA6) c = 0xA7;
        s[i] = static_cast<char>(c);
    }
    return s;
}

// An answer record with a status and a data area.
inline std::string Answer(const std::string& status, const std::string& data = "") {
    std::string a(kRec, ' ');
    a.replace(49, 2, status);
    a.replace(kData, data.size() < kBlock ? data.size() : kBlock, data.substr(0, kBlock));
    a[1917] = static_cast<char>(0xCE);
    a[1918] = static_cast<char>(0xCA);
    return a;
}

// Limits the size of files this process writes, so that a write comes up short.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit r = old_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    sighandler_t old_handler_;
};

// A terminal that answers each command record with the next answer of a script:
// for answers the simulator never gives. The answer function sees the request's
// number (from 0) and bytes and returns the answer; an empty answer closes, and so
// does the 101st request.
class ScriptedTerminal {
public:
    using Script = std::function<std::string(size_t index, const std::string& request)>;

    explicit ScriptedTerminal(Script script, const char* timeout_s = "2")
        : dir_("0"), script_(std::move(script)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        listen(listen_fd_, 4);
        if (pipe(wake_) != 0) ADD_FAILURE() << "pipe";
        WriteFile(dir_.File("terminal.ini"), "[T1]\r\nIP=127.0.0.1\r\n");
        SetEnv("KANVEL_PORT", std::to_string(ntohs(a.sin_port)));
        SetEnv("KANVEL_TIMEOUT", timeout_s);
        thread_ = std::thread([this] { Serve(); });
    }
    ~ScriptedTerminal() {
        stop_ = true;
        char wake = 'w';
        if (write(wake_[1], &wake, 1) != 1) ADD_FAILURE() << "wake";  // ends a wait at once
        thread_.join();
        if (conn_fd_ >= 0) close(conn_fd_);
        close(listen_fd_);
        close(wake_[0]);
        close(wake_[1]);
        UnsetEnv("KANVEL_PORT");
    }

    bool Connect() {
        char rc[2] = {'?', '?'};
        APALC00B("T1        ", "  ", rc);
        return Rc(rc) == "00";
    }
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> g(mu_);
        return requests_;
    }
    const TestDir& Dir() const { return dir_; }

private:
    // Waits for `fd` to become readable; false once the terminal is stopped.
    bool WaitIn(int fd) {
        while (!stop_) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int r = poll(p, 2, 1000);
            if (r < 0 || (p[1].revents & POLLIN) != 0) return false;
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return true;
        }
        return false;
    }
    bool ReadExact(char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (!WaitIn(conn_fd_)) return false;
            ssize_t r = recv(conn_fd_, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    void Serve() {
        if (!WaitIn(listen_fd_)) return;
        conn_fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn_fd_ < 0) return;
        for (size_t index = 0;; ++index) {
            char prefix[4];
            std::string request(kRec, ' ');
            if (!ReadExact(prefix, 4) || !ReadExact(request.data(), kRec)) return;
            {
                std::lock_guard<std::mutex> g(mu_);
                requests_.push_back(request);
            }
            // A dialogue that never ends is cut off: the library then sees a closed
            // connection instead of the test hanging.
            std::string answer = index < kMaxRequests ? script_(index, request) : std::string();
            if (answer.empty()) {
                shutdown(conn_fd_, SHUT_RDWR);
                return;
            }
            if (send(conn_fd_, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
        }
    }

    static constexpr size_t kMaxRequests = 100;
    TestDir dir_;
    Script script_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int wake_[2] = {-1, -1};  // written once the terminal is to stop
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> requests_;
};

// A directory answer: capacity and entries (name, size field), as four-character
// size fields exactly as given.
inline std::string DirectoryData(const std::string& capacity,
                                 const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string d(kBlock, ' ');
    d.replace(0, 8, "DIR     ");
    d.replace(12, 4, capacity);
    size_t at = 16;
    for (const auto& [name, size] : entries) {
        d.replace(at, name.size(), name);
        d.replace(at + 12, size.size(), size);
        at += 16;
    }
    return d;
}

}  // namespace kanvel::test
