// The control socket of a running simulator and the words it understands.
#include "sim/control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/config.h"
#include "sim/internal.h"

namespace kanvel::sim {
namespace {

using asio::local::stream_protocol;

constexpr size_t kMaxRequest = 4096;
constexpr auto kIdleLimit = std::chrono::seconds(10);  // a peer that sends nothing

std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The text behind the first `n` words, as it stands.
std::string AfterWords(const std::string& s, int n) {
    // Each round skips blanks and then one word, leaving `at` on the blank behind it. For "set T1
    // delay = 500" and n = 2 the result is " delay = 500". When the text ends with the n-th word,
    // or sooner, the result is empty.
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = s.find_first_not_of(" \t", at);
        if (at == std::string::npos) return {};
        at = s.find_first_of(" \t", at);
        if (at == std::string::npos) return {};
    }
    return s.substr(at);
}

// Member names match in either case, so "t1" finds "T1", whereas command words are compared
// exactly. The size test comes first and keeps b[i] within range.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The prefix and the newline are part of the protocol: Reply looks for the prefix to decide what
// to log, and ControlRequest to tell a refusal from an answer.
std::string Error(const std::string& what) { return "error: " + what + "\n"; }

struct Member {
    Terminal* terminal = nullptr;
    Adapter* adapter = nullptr;
};

// The first match wins and terminals come first, so a name used by both kinds reaches the
// terminal. Two null pointers mean that nothing was found.
Member Find(Simulator& sim, const std::string& name) {
    for (Terminal* t : sim.Terminals())
        if (SameName(t->Config().name, name)) return {t, nullptr};
    for (Adapter* a : sim.Adapters())
        if (SameName(a->Config().name, name)) return {nullptr, a};
    return {};
}

std::string Members(Simulator& sim) {
    std::string out;
    for (Terminal* t : sim.Terminals()) out += (out.empty() ? "" : ", ") + t->Config().name;
    for (Adapter* a : sim.Adapters()) out += (out.empty() ? "" : ", ") + a->Config().name;
    return out.empty() ? "none" : out;
}

std::string YesNo(bool b) { return b ? "yes" : "no"; }

std::string Delay(const Misbehaviour& m) {
    return " delay=" + std::to_string(m.delay_ms) + " jitter=" + std::to_string(m.jitter_ms);
}

// The fault comes last: its text holds blanks.
std::string List(Simulator& sim) {
    std::string out;
    for (Terminal* t : sim.Terminals()) {
        const Misbehaviour m = t->Faults();
        out += "terminal " + t->Config().name + " " + t->Address() + ":" +
               std::to_string(t->Port()) +
               (t->Config().call_number.empty() ? "" : " call=" + t->Config().call_number) +
               " open=" + std::to_string(t->OpenConnections()) +
               " accepted=" + std::to_string(t->AcceptedConnections()) +
               " received=" + std::to_string(t->ReceivedRecords().size()) + Delay(m) +
               " refusing=" + YesNo(m.refusing) + " full=" + YesNo(m.store_full) +
               " fault=" + FaultSpec(m.fault) + "\n";
    }
    for (Adapter* a : sim.Adapters()) {
        const Misbehaviour m = a->Faults();
        out += "adapter " + a->Config().name + " " + a->Address() + ":" +
               std::to_string(a->Port()) + " accepted=" + std::to_string(a->AcceptedConnections()) +
               " received=" + std::to_string(a->ReceivedRecords().size()) +
               " line=" + (m.line_free ? "free" : "busy") + Delay(m) +
               " refusing=" + YesNo(m.refusing) + " fault=" + FaultSpec(m.fault) + "\n";
    }
    return out;
}

// Lines carry the record's place in the whole list, not in the part shown: with 10 records and
// `last` 3, `from` is 7 and the lines are numbered 8, 9 and 10. A `last` of 0, or one not below
// the size, shows everything; the test also keeps the unsigned subtraction from wrapping.
std::string ReceivedLines(const std::vector<Received>& records, size_t last) {
    std::string out;
    const size_t from = last > 0 && last < records.size() ? records.size() - last : 0;
    for (size_t i = from; i < records.size(); ++i) {
        const auto& r = records[i];
        out += std::to_string(i + 1) + " #" + std::to_string(r.connection) + " " +
               detail::DescribeRequest(r.bytes) + (r.had_prefix ? "" : " (no prefix)") + "\n";
    }
    return out;
}

constexpr const char* kCommands =
    "list, set NAME KEY=VALUE, clear NAME [WHAT], received NAME [LAST]";

}  // namespace

// Turns one request line into one reply: "ok" and a newline with any text behind them, or an Error
// line. The command is checked first, then the name, the member and the arguments, so the message
// is about the first thing that is wrong.
std::string HandleControlRequest(Simulator& sim, const std::string& request) {
    const std::vector<std::string> w = Words(request);
    if (w.empty()) return Error("empty request; the commands are: " + std::string(kCommands));
    const std::string& command = w[0];
    if (command == "list" && w.size() == 1) return "ok\n" + List(sim);
    if (command != "set" && command != "clear" && command != "received")
        return Error(
            (command == "list" ? "list takes nothing more" : "unknown command " + command) +
            std::string("; the commands are: ") + kCommands);
    if (w.size() < 2) return Error(command + " needs the name of a terminal or adapter");
    const Member m = Find(sim, w[1]);
    if (m.terminal == nullptr && m.adapter == nullptr)
        return Error("no terminal or adapter " + w[1] + "; the members are: " + Members(sim));
    std::string error;

    if (command == "set") {
        // Everything after the name is one line of the member's section.
        const std::string line = AfterWords(request, 2);
        const size_t eq = line.find('=');
        if (eq == std::string::npos) return Error("set NAME KEY=VALUE: no = in \"" + line + "\"");
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        const bool ok = m.terminal ? ApplyToTerminal(*m.terminal, key, value, error)
                                   : ApplyToAdapter(*m.adapter, key, value, error);
        return ok ? "ok\n" : Error(error);
    }
    if (command == "clear") {
        if (w.size() > 3) return Error("clear NAME [WHAT]");
        const std::string what = w.size() == 3 ? w[2] : "";
        const bool ok = m.terminal ? ClearTerminal(*m.terminal, what, error)
                                   : ClearAdapter(*m.adapter, what, error);
        return ok ? "ok\n" : Error(error);
    }
    // received
    size_t last = 0;
    if (w.size() > 3) return Error("received NAME [LAST]");
    if (w.size() == 3) {
        char* end = nullptr;
        const long n = std::strtol(w[2].c_str(), &end, 10);
        // 0 must not get through, because ReceivedLines takes it to mean no limit. The test of
        // `*end` is enough to catch text that is not a number, since a word from Words is not
        // empty.
        if (*end != '\0' || n < 1) return Error("received NAME [LAST]: LAST is a count from 1");
        last = static_cast<size_t>(n);
    }
    return "ok\n" +
           ReceivedLines(m.terminal ? m.terminal->ReceivedRecords() : m.adapter->ReceivedRecords(),
                         last);
}

// ---- the server -------------------------------------------------------------------

struct ControlServer::Impl {
    // Held by reference, so the simulator must outlive the control. Requests use it on the
    // control's own thread, while Start and Stop run on the caller's.
    Simulator& sim;
    std::function<void(const std::string&)> log;
    asio::io_context io;
    std::optional<stream_protocol::acceptor> acceptor;
    std::thread thread;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;

    Impl(Simulator& s, std::function<void(const std::string&)> l) : sim(s), log(std::move(l)) {}
    void Log(const std::string& line) {
        if (log) log("control: " + line);
    }
    void Accept();
    void Serve(std::shared_ptr<stream_protocol::socket> peer);
};

namespace {

// One connection: the peer's uid first, then one request line, one reply.
struct Conversation : std::enable_shared_from_this<Conversation> {
    Conversation(ControlServer::Impl& server, stream_protocol::socket s)
        : server(server), socket(std::move(s)), idle(socket.get_executor()) {}

    void Start() {
        ucred peer{};
        socklen_t len = sizeof peer;
        // The kernel supplies the peer's user, so nothing the peer sends can alter it. A failed
        // query is treated like a foreign user, and the refusal goes out before a byte is read.
        if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
            peer.uid != geteuid()) {
            server.Log("refused uid " + std::to_string(peer.uid));
            Reply(Error("refused: only user " + std::to_string(geteuid()) +
                        ", who started the simulator, may control it"));
            return;
        }
        // The handlers hold `self`, which keeps the conversation alive once Accept has let go of
        // it. This works only for an object owned by a shared_ptr, which is why Accept uses
        // make_shared.
        auto self = shared_from_this();
        // Set once for the whole request line and not renewed by partial data. When it runs out,
        // closing the socket ends the pending read with an error and the conversation goes away.
        // Cancelling the timer gives the wait an error instead, and the close is skipped.
        idle.expires_after(kIdleLimit);
        idle.async_wait([self](asio::error_code ec) {
            if (!ec) self->socket.close();
        });
        asio::async_read_until(socket, asio::dynamic_buffer(in, kMaxRequest), '\n',
                               [self](asio::error_code ec, size_t n) {
                                   self->idle.cancel();
                                   if (ec == asio::error::not_found) {
                                       self->Reply(Error("request too long"));
                                       return;
                                   }
                                   if (ec) return;  // gone, or idle too long
                                   // `n` counts up to and including the newline: for "list" and a
                                   // newline it is 5, and the line is the first 4 bytes. Anything
                                   // behind the newline is ignored.
                                   std::string line = self->in.substr(0, n - 1);
                                   self->Reply(HandleControlRequest(self->server.sim, line));
                               });
    }

    void Reply(std::string text) {
        // The text moves into a member because asio::buffer only points at it; a local string
        // would be gone before the write finishes.
        out = std::move(text);
        if (out.rfind("error: ", 0) == 0) server.Log(out.substr(0, out.size() - 1));
        auto self = shared_from_this();
        // Closing marks the end of the reply, as the client reads until the stream ends. Errors
        // are passed over because the peer may have left already.
        asio::async_write(socket, asio::buffer(out), [self](asio::error_code, size_t) {
            asio::error_code ec;
            self->socket.shutdown(stream_protocol::socket::shutdown_both, ec);
            self->socket.close(ec);
        });
    }

    ControlServer::Impl& server;
    stream_protocol::socket socket;
    asio::steady_timer idle;
    std::string in, out;
};

bool Fail(std::string& error, const std::string& what, int err = 0) {
    error = what + (err ? std::string(": ") + std::strerror(err) : "");
    return false;
}

// Whether a control still answers at `path` (a simulator that ended leaves its
// socket behind, and nothing listens on it any more).
bool Answers(const std::string& path) {
    // The caller must have checked that the path fits sun_path, as the copy does not; the zeroed
    // struct supplies the terminator. A running control sees this probe as a peer that leaves
    // without a request, and sends no reply.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return up;
}

}  // namespace

void ControlServer::Impl::Accept() {
    // Each completion serves one peer and queues the next accept, also after an error. Once Stop
    // has closed the acceptor the handler returns early, which ends the chain.
    acceptor->async_accept([this](asio::error_code ec, stream_protocol::socket s) {
        if (!acceptor->is_open()) return;
        if (!ec) std::make_shared<Conversation>(*this, std::move(s))->Start();
        Accept();
    });
}

ControlServer::ControlServer(Simulator& sim, std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>(sim, std::move(log))) {}

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& path, std::string& error) {
    if (impl_->acceptor) return Fail(error, "the control runs already");
    // An earlier Stop leaves the context stopped, and run() would then return at once.
    impl_->io.restart();
    sockaddr_un sa{};
    if (path.empty() || path.size() >= sizeof sa.sun_path)
        return Fail(error, "control socket path empty or longer than " +
                               std::to_string(sizeof sa.sun_path - 1) + " bytes");
    // "ctl" gives ".", "/ctl" gives "/" and "/a/b/ctl" gives "/a/b". mkdir below makes only the
    // last level, so the parents must exist.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : path.substr(0, slash);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Fail(error, "cannot make the control directory " + dir, errno);
    // The directory keeps everyone else away from the socket.
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory is refused too. The mask 077
    // covers every right of group and others: 0750 & 077 is 050, which is refused.
    if (lstat(dir.c_str(), &st) != 0) return Fail(error, "cannot look at " + dir, errno);
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return Fail(error, "the control directory " + dir +
                               " must be a directory of your own that no one else may enter "
                               "(mode 0700)");
    // bind fails on a name that exists, so a leftover socket has to be removed, but only after the
    // checks that it is a socket and that nothing answers on it.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Fail(error, path + " exists and is no socket");
        if (Answers(path)) return Fail(error, path + " is the control of a running simulator");
        unlink(path.c_str());
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(error, "cannot make the control socket", errno);
    // The mode of the socket file is the socket's own: only the owner may connect.
    fchmod(fd, 0600);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 16) != 0) {
        int err = errno;
        close(fd);
        return Fail(error, "cannot listen on " + path, err);
    }
    chmod(path.c_str(), 0600);
    if (lstat(path.c_str(), &st) == 0) {
        impl_->dev = st.st_dev;
        impl_->ino = st.st_ino;
    }
    impl_->path = path;
    asio::error_code ec;
    // The acceptor owns `fd` only once assign has succeeded; until then it must be closed by hand.
    // Its presence also marks the control as running for Start and Stop, hence the reset on
    // failure.
    impl_->acceptor.emplace(impl_->io);
    impl_->acceptor->assign(stream_protocol(), fd, ec);
    if (ec) {
        close(fd);
        impl_->acceptor.reset();
        return Fail(error, "cannot use the control socket: " + ec.message());
    }
    // The first accept is queued before the thread starts, because run() returns as soon as it has
    // no work.
    impl_->Accept();
    impl_->thread = std::thread([io = &impl_->io] { io->run(); });
    return true;
}

// Does nothing when the control is not running, so the destructor may follow an explicit call. It
// joins the control's thread and so must not be called from there, for example out of the log
// function.
void ControlServer::Stop() {
    if (!impl_->acceptor) return;
    // Closing on the control's thread keeps two threads from using the acceptor at once. stop()
    // then lets run() return even while conversations are pending.
    asio::post(impl_->io, [impl = impl_.get()] {
        asio::error_code ec;
        impl->acceptor->close(ec);
        impl->io.stop();
    });
    if (impl_->thread.joinable()) impl_->thread.join();
    // Only the socket this control made: another may have taken the name since.
    struct stat st {};
    if (lstat(impl_->path.c_str(), &st) == 0 && st.st_dev == impl_->dev && st.st_ino == impl_->ino)
        unlink(impl_->path.c_str());
    impl_->acceptor.reset();
}

// ---- the client -------------------------------------------------------------------

ControlResult ControlRequest(const std::string& path, const std::string& request,
                             std::string& reply, std::string& error, int timeout_ms) {
    auto unreached = [&](const std::string& what, int err = 0) {
        Fail(error, what, err);
        return ControlResult::Unreached;
    };
    reply.clear();
    sockaddr_un sa{};
    if (path.empty() || path.size() >= sizeof sa.sun_path)
        return unreached("control socket path empty or too long");
    // The server reads a single line per connection, so text behind a newline would be dropped
    // without notice.
    if (request.find('\n') != std::string::npos) return unreached("one line only");
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unreached("cannot make a socket", errno);
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        close(fd);
        return unreached("cannot reach the simulator's control at " + path, err);
    }
    const std::string line = request + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL makes a write to a closed peer an error rather than a SIGPIPE, which by
        // default ends the process. send may take only part of the data, hence the loop.
        ssize_t n = send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // a refusal closes early; its reply is still to be read
        sent += static_cast<size_t>(n);
    }
    std::string text;
    // One deadline covers the whole reply: `left` shrinks with each round, so a reply that arrives
    // in small pieces cannot stretch the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            close(fd);
            return unreached("no reply from the simulator's control within " +
                             std::to_string(timeout_ms) + " ms");
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    // Ok and Error both mean that the simulator answered. A stream that ends with neither prefix,
    // an empty one included, counts as Unreached.
    if (text.rfind("ok\n", 0) == 0) {
        reply = text.substr(3);
        return ControlResult::Ok;
    }
    if (text.rfind("error: ", 0) == 0) {
        error = text.substr(7);
        while (!error.empty() && error.back() == '\n') error.pop_back();
        return ControlResult::Error;
    }
    return unreached("no reply from the simulator's control");
}

}  // namespace kanvel::sim
