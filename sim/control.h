// The control of a running simulator: a Unix-domain socket in a directory that only
// the user who started the simulator can enter, taking one request line per
// connection, and only from that user (the peer's uid is checked as well).
//
//   list                      every terminal and adapter and how it misbehaves
//   set NAME KEY=VALUE        one line of NAME's section, e.g. "set T1 fault=no-answer"
//   clear NAME [WHAT]         back to faithful answers (fault, delay, refuse, full, line)
//   received NAME [LAST]      the requests NAME received, one per line (the LAST newest)
//
// A reply is "ok" and the lines that belong to it, or one line "error: ...".
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "sim/simulator.h"

namespace kanvel::sim {

class ControlServer {
public:
    // `log` receives a line for each refused peer and failed request (may be empty).
    explicit ControlServer(Simulator& sim, std::function<void(const std::string&)> log = {});
    ~ControlServer();  // stops and removes its socket
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens on `path`. Its directory is made with mode 0700 when missing; one that
    // exists must belong to this user and be closed to everyone else. A socket left by
    // a simulator that ended is replaced, one that still answers is not.
    bool Start(const std::string& path, std::string& error);
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The reply to one request, without the transport: "ok\n..." or "error: ...\n".
std::string HandleControlRequest(Simulator& sim, const std::string& request);

// Sends one request to the control at `path` and waits for the reply, at most
// `timeout_ms`. Ok with the reply's lines in `reply`; Error with the simulator's
// error in `error`; Unreached with why it could not be asked.
enum class ControlResult { Ok, Error, Unreached };
ControlResult ControlRequest(const std::string& path, const std::string& request,
                             std::string& reply, std::string& error, int timeout_ms = 10000);

}  // namespace kanvel::sim
