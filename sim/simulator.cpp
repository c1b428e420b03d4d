// The simulator's network side: one io_context on one thread, an acceptor per
// terminal and adapter, and one session per connection that cuts the byte stream
// into records, has the terminal or adapter answer them and delivers the answer,
// misbehaving when a fault says so.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "sim/internal.h"

namespace kanvel::sim {
using namespace detail;
using asio::ip::tcp;

namespace {

// Raises the soft limit for open descriptors to the hard limit, since each listener and each
// connection takes one. The hard limit stays as it is, so no privilege is needed; a failure is
// ignored and the old limit then applies.
void RaiseFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool Loopback(const asio::ip::address& a) { return a.is_v4() && a.to_v4().to_bytes()[0] == 127; }

std::string Upper(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char above 127 may have.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

class Session;

// State shared by the callers' threads and the io thread. `mu` guards the member and listener
// lists and `log_mu` the sink; where both are held, `mu` is taken first, as AddListener logs under
// it. Sessions and the accept loop run on the io thread and need no lock of their own.
struct Simulator::Impl {
    // A member's listening socket. Refusing connections stops it listening while it
    // stays bound, so that the kernel refuses them and nobody else takes the port.
    struct Listener final : Door {
        Listener(Impl& sim, std::string address, uint16_t port,
                 std::unique_ptr<tcp::acceptor> acceptor, TerminalImpl* terminal,
                 AdapterImpl* adapter)
            : sim(sim), address(std::move(address)), port(port), acceptor(std::move(acceptor)),
              terminal(terminal), adapter(adapter), refuse_timer(*sim.io) {}

        // Callable from other threads; hands the work to Apply on the io thread.
        void Refuse(int ms) override;
        bool Refusing() const override { return refusing; }
        // 0 ends a refusal, a positive value refuses for that many milliseconds, a negative one
        // until Apply(0).
        void Apply(int ms);  // io thread
        void Open();         // io thread, or before the first accept is armed
        std::string Name() const {
            return terminal ? terminal->Config().name : adapter->Config().name;
        }

        Impl& sim;
        std::string address;
        uint16_t port;
        std::unique_ptr<tcp::acceptor> acceptor;
        TerminalImpl* terminal = nullptr;
        AdapterImpl* adapter = nullptr;
        asio::steady_timer refuse_timer;
        // Atomic because Refusing() may be asked on a thread other than the io thread, which
        // changes it.
        std::atomic<bool> refusing{false};
        bool listening = false;  // io thread
        // Kept apart from `listening`: after a cancel the accept counts as pending until its
        // handler has run, and a second one must not be started meanwhile.
        bool armed = false;      // an accept is pending
    };

    // Members first: the io_context and what hangs on it go before them.
    std::vector<std::unique_ptr<TerminalImpl>> terminals;
    std::vector<std::unique_ptr<AdapterImpl>> adapters;
    // Held by pointer so that the destructor can destroy it, and the handlers in it, at a moment
    // of its choosing.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    // Keeps run() from returning while nothing is pending; Stop releases it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::unique_ptr<Listener>> listeners;
    // Handed over to the first member added on that address and port; null from then on.
    std::unique_ptr<tcp::acceptor> reserved;  // holds the common port on 127.0.0.1
    // Weak pointers, so that being listed here does not keep a session alive. Session::Start
    // enters it and Session::Close takes it out.
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // io thread only
    std::thread thread;
    uint16_t common_port = 0;
    mutable std::mutex mu;  // members and listeners
    std::mutex log_mu;
    std::function<void(const std::string&)> sink;
    // Atomic because it is set by callers while the io thread loads it for each request.
    std::atomic<size_t> record_limit{10000};
    std::atomic<bool> stopped{false};

    // The sink runs with `log_mu` held, which keeps lines from different threads apart. It must
    // therefore not log or set a sink itself, as the mutex is not recursive.
    void Log(const std::string& line) {
        std::lock_guard g(log_mu);
        if (sink) sink(line);
    }
    // Lets Handle skip building its log lines when there is no sink to take them.
    bool Logging() {
        std::lock_guard g(log_mu);
        return static_cast<bool>(sink);
    }
    std::unique_ptr<tcp::acceptor> Listen(const std::string& address, uint16_t port);
    Listener& AddListener(const std::string& address, uint16_t port, TerminalImpl* terminal,
                          AdapterImpl* adapter, int refuse_ms);
    void Accept(Listener& l);
    // Finds the terminal an adapter dials. A terminal without call digits is not matched, even by
    // an empty number, and of two with the same digits the one added first wins. The pointer
    // outlives the lock because terminals are not removed before the simulator goes.
    TerminalImpl* TerminalByCall(const std::string& digits) {
        std::lock_guard g(mu);
        for (auto& t : terminals)
            if (!t->CallDigits().empty() && t->CallDigits() == digits) return t.get();
        return nullptr;
    }
};

// One connection. Lives on the io thread only; owned by the handlers in flight.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Exactly one of `terminal` and `adapter` is set and decides whom the connection talks to. The
    // label joins the member's name and its connection number, for example T1#3.
    Session(Simulator::Impl& sim, tcp::socket socket, TerminalImpl* terminal, AdapterImpl* adapter)
        : sim_(sim), socket_(std::move(socket)), timer_(socket_.get_executor()),
          terminal_(terminal), adapter_(adapter) {
        connection_ = terminal_ ? terminal_->NewConnection() : adapter_->NewConnection();
        label_ = (terminal_ ? terminal_->Config().name : adapter_->Config().name) + "#" +
                 std::to_string(connection_);
    }

    // Separate from the constructor because weak_from_this and shared_from_this work only once a
    // shared_ptr owns the session. After Start, the read handler's copy of that pointer keeps the
    // session alive.
    void Start() {
        asio::error_code ec;
        // Without this the kernel could gather small writes into one segment, and an answer sent
        // in pieces would arrive whole.
        socket_.set_option(tcp::no_delay(true), ec);
        sim_.sessions[this] = weak_from_this();
        sim_.Log(label_ + " connected");
        Read();
    }

    // May be called repeatedly; only the first call acts. Closing the socket and cancelling the
    // timer make the pending handlers complete, they see closed_ and return, and the session is
    // destroyed when the last of them lets go of it.
    void Close() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ec;
        socket_.close(ec);
        timer_.cancel();
        DropHandThrough();
        if (terminal_) terminal_->ConnectionClosed();
        sim_.sessions.erase(this);
        sim_.Log(label_ + " closed");
    }

    // A late answer still waiting for its delay goes out now.
    void SendLateNow() {
        if (!late_pending_ || closed_) return;
        // Cleared before Write: a timer that has already expired can no longer be cancelled, and
        // its handler would otherwise send the answer a second time.
        late_pending_ = false;
        timer_.cancel();
        Write();
    }

private:
    // Reading goes on while an answer is under way, so requests pile up in in_ and a peer that
    // hangs up is noticed even when busy_ never clears. The next read starts only after buf_ has
    // been copied, so there is one at a time.
    void Read() {
        auto self = shared_from_this();
        socket_.async_read_some(asio::buffer(buf_), [this, self](asio::error_code ec, size_t n) {
            if (closed_) return;
            if (ec) {
                Close();
                return;
            }
            in_.insert(in_.end(), buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(n));
            Process();
            if (!closed_) Read();
        });
    }

    // Cuts complete records off the front of the input, one at a time; the next one
    // waits until the answer to this one is out.
    void Process() {
        while (!busy_ && !closed_ && !in_.empty()) {
            const Cut cut = CutRecord(in_);
            // An incomplete record stays in in_ until the next read adds to it.
            if (cut.what == Cut::What::NeedMore) return;
            if (cut.what == Cut::What::Skip) {
                sim_.Log(label_ + " skipped " + std::to_string(cut.length) +
                         " bytes that start no record");
            } else {
                // Both positions count from the front of the input: with offset 2 and length 12
                // the request is the 10 bytes from 2 to 11, and 12 bytes are removed.
                Bytes request(in_.begin() + static_cast<ptrdiff_t>(cut.offset),
                              in_.begin() + static_cast<ptrdiff_t>(cut.length));
                // Removed before Handle, which can lead back into Process at once, as an empty
                // answer sent in pieces does; the nested call must find the next record at the
                // front.
                in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(cut.length));
                Handle(request, cut.kind, cut.had_prefix);
                continue;
            }
            in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(cut.length));
        }
    }

    // Lets the adapter, the connection's own terminal or the dialled one answer a request, then
    // takes the fault and the delay set for that member. ApplyAnswerFault gets the answer first;
    // faults in the way it is sent are left to Deliver.
    void Handle(const Bytes& request, RecordKind kind, bool had_prefix) {
        const size_t limit = sim_.record_limit.load();
        std::string what, note;
        Bytes answer;
        Fault fault;
        int delay_ms = 0;
        std::string who = label_;

        if (kind == RecordKind::Adapter && adapter_) {
            adapter_->Record(request, had_prefix, connection_, limit);
            bool hang_up = false;
            TerminalImpl* reached = nullptr;
            // The callback looks up the dialled digits and remembers the terminal, so that the
            // call is set up only after Answer has returned.
            answer = adapter_->Answer(
                request, what,
                [&](const std::string& digits) {
                    reached = sim_.TerminalByCall(digits);
                    return reached != nullptr;
                },
                hang_up);
            // Taken after Answer, because the key for the fault is what Answer reported in `what`.
            fault = adapter_->TakeFault({what});
            delay_ms = adapter_->TakeDelay();
            // The call is set up or dropped before the answer goes out, even if that is delayed.
            // If both apply, the hang-up comes last and wins.
            if (reached) StartHandThrough(reached);
            if (hang_up) DropHandThrough();
            note = "status " + FieldText(answer, 9, 2);
        } else {
            // A direct connection uses its own terminal. On an adapter connection handed_ is the
            // terminal dialled, or null without a call.
            TerminalImpl* t = terminal_ ? terminal_ : handed_;
            int conn = terminal_ ? connection_ : handed_connection_;
            if (t == nullptr || kind == RecordKind::Adapter) {
                // An adapter without a call in progress has no terminal to pass the
                // record to; a terminal does not know the adapter commands. Neither answers.
                if (adapter_) adapter_->Record(request, had_prefix, connection_, limit);
                else terminal_->Record(request, had_prefix, connection_, limit);
                sim_.Log(label_ + " <- " + DescribeRequest(request) + ": not answered");
                return;
            }
            // Names both ends of a call, for example A1#2>T1#5.
            if (handed_) who = label_ + ">" + t->Config().name + "#" + std::to_string(conn);
            t->Record(request, had_prefix, conn, limit);
            if (kind == RecordKind::Mivra) {
                answer = t->AnswerMivra(request);
                fault = t->TakeFault({"MIVRA"});
                note = "status word";
            } else {
                // transfer_ carries over from one command to the next on this connection;
                // StartHandThrough and DropHandThrough reset it.
                answer = t->AnswerCommand(request, transfer_, note);
                fault = t->TakeFault(CommandKeys(request));
                note = "status " + FieldText(answer, kStatusOffset, 2) +
                       (note.empty() ? "" : " " + note);
            }
            delay_ms = t->TakeDelay();
        }
        ApplyAnswerFault(answer, kind, fault);
        // The size logged is that before Deliver alters the answer: with ShortAnswer a 200-byte
        // answer is logged as 200 bytes, though 100 are sent.
        if (sim_.Logging()) {
            sim_.Log(who + " <- " + DescribeRequest(request) + (had_prefix ? "" : " (no prefix)"));
            sim_.Log(who + " -> " + note + " (" + std::to_string(answer.size()) + " bytes)" +
                     (fault.kind != FaultKind::None
                          ? " fault " + std::to_string(static_cast<int>(fault.kind))
                          : "") +
                     (delay_ms > 0 ? " after " + std::to_string(delay_ms) + " ms" : ""));
        }
        if (delay_ms <= 0) {
            Deliver(std::move(answer), fault);
            return;
        }
        // A timer, not a pause: the loop serves every other connection meanwhile, and
        // this one's later requests wait behind the answer.
        busy_ = true;
        delayed_ = std::move(answer);
        delayed_fault_ = fault;
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::milliseconds(delay_ms));
        timer_.async_wait([this, self](asio::error_code ec) {
            if (ec || closed_) return;
            // Cleared first because Deliver decides anew: it sets busy_ again when it starts a
            // write or a wait. After a stall nothing is pending, so the requests that queued up
            // are taken up here.
            busy_ = false;
            Deliver(std::move(delayed_), delayed_fault_);
            if (!busy_ && !closed_) Process();
        });
    }

    // Only reached on adapter connections. An earlier call is dropped first, so that each
    // NewConnection on a terminal gets its ConnectionClosed and the adapter's count stays right.
    // The new call begins with a fresh transfer.
    void StartHandThrough(TerminalImpl* t) {
        DropHandThrough();
        handed_ = t;
        handed_connection_ = t->NewConnection();
        transfer_ = Transfer{};
        adapter_->CountHandThrough(1);
        sim_.Log(label_ + " now carries " + t->Config().name + "#" +
                 std::to_string(handed_connection_));
    }

    // Does nothing without a call, so Close and StartHandThrough need not ask first.
    void DropHandThrough() {
        if (!handed_) return;
        handed_->ConnectionClosed();
        adapter_->CountHandThrough(-1);
        handed_ = nullptr;
        transfer_ = Transfer{};
    }

    // Turns the fault into a way of sending. Cases that break have only changed out_ or set flags
    // and go on to Write; cases that return send nothing or arrange the sending themselves. The
    // answer moves into a member because an asynchronous write refers to its buffer without
    // copying it.
    void Deliver(Bytes answer, const Fault& fault) {
        // Keeps the session alive until the end of this method, even if Close is called in it.
        auto self = shared_from_this();
        out_ = std::move(answer);
        switch (fault.kind) {
        case FaultKind::Stall: return;  // the answer is dropped; later requests are answered again
        case FaultKind::NoAnswerClose: Close(); return;
        case FaultKind::Reset: {
            // A zero linger time makes the close send RST instead of FIN.
            asio::error_code ec;
            socket_.set_option(asio::socket_base::linger(true, 0), ec);
            Close();
            return;
        }
        case FaultKind::DuplicateAnswer: {
            // A vector must not insert a range of itself, as growing would invalidate the
            // iterators; hence the copy.
            Bytes copy = out_;
            out_.insert(out_.end(), copy.begin(), copy.end());
            break;
        }
        // Rounds down, so 101 bytes become 50, and the connection stays open, unlike with
        // CloseMidRecord.
        case FaultKind::ShortAnswer: out_.resize(out_.size() / 2); break;
        case FaultKind::CloseMidRecord:
            out_.resize(out_.size() / 2);
            close_after_ = true;
            break;
        case FaultKind::LongAnswer: out_.insert(out_.end(), 16, ' '); break;
        case FaultKind::CloseAfter: close_after_ = true; break;
        case FaultKind::OneBytePieces:
            busy_ = true;
            WritePiece(0);
            return;
        // With cut_bytes 30, a 100-byte answer is split into 30 bytes sent now and 70 kept in
        // rest_ for SendRestLater. A negative cut_bytes counts as 0, so that the whole answer
        // waits for the delay.
        case FaultKind::CutAnswer: {
            const size_t at = static_cast<size_t>(std::max(0, fault.cut_bytes));
            if (at >= out_.size()) break;  // nothing to cut: the answer goes whole
            rest_.assign(out_.begin() + static_cast<ptrdiff_t>(at), out_.end());
            out_.resize(at);
            rest_delay_ms_ = fault.delay_ms;
            rest_pending_ = true;
            break;
        }
        // late_pending_ marks the answer as one that SendLateNow may bring forward; the ordinary
        // delay in Handle does not set it and runs its full time. Later requests wait, as busy_ is
        // set.
        case FaultKind::LateAnswer:
            busy_ = true;
            late_pending_ = true;
            timer_.expires_after(std::chrono::milliseconds(std::max(0, fault.delay_ms)));
            timer_.async_wait([this, self](asio::error_code ec) {
                // Sent already when told to go out before its time.
                if (ec || closed_ || !late_pending_) return;
                late_pending_ = false;
                Write();
            });
            return;
        default: break;
        }
        Write();
    }

    // Sends all of out_, then closes, waits to send the rest of a cut answer, or goes on with the
    // next request. out_ must not change until the handler has run, and busy_ sees to that by
    // holding Process back.
    void Write() {
        busy_ = true;
        auto self = shared_from_this();
        asio::async_write(socket_, asio::buffer(out_), [this, self](asio::error_code ec, size_t) {
            if (closed_) return;
            // After CloseAfter or CloseMidRecord the close waits for this point, so that the bytes
            // meant to arrive have been handed to the socket.
            if (ec || close_after_) {
                Close();
                return;
            }
            if (rest_pending_) {
                SendRestLater();
                return;
            }
            busy_ = false;
            Process();
        });
    }

    // The rest of a cut answer, after its delay; until then the connection stays busy,
    // and for good when the rest never follows.
    void SendRestLater() {
        // Cleared first, so that the write of the rest ends like any other and does not come back
        // here.
        rest_pending_ = false;
        // Returns with busy_ still set: input is still read but no longer answered, until the peer
        // closes.
        if (rest_delay_ms_ < 0) return;
        auto self = shared_from_this();
        timer_.expires_after(std::chrono::milliseconds(rest_delay_ms_));
        timer_.async_wait([this, self](asio::error_code ec) {
            if (ec || closed_) return;
            out_ = std::move(rest_);
            rest_.clear();
            Write();
        });
    }

    // One byte per write, with a short pause now and then so that the peer really
    // sees the answer arrive in pieces.
    void WritePiece(size_t at) {
        auto self = shared_from_this();
        // The end of the answer, or an empty answer at the first call.
        if (at >= out_.size()) {
            busy_ = false;
            Process();
            return;
        }
        asio::async_write(socket_, asio::buffer(&out_[at], 1),
                          [this, self, at](asio::error_code ec, size_t) {
                              if (closed_) return;
                              if (ec) {
                                  Close();
                                  return;
                              }
                              // Bytes follow each other directly except after every 64th: a
                              // 200-byte answer pauses after bytes 64, 128 and 192, 1 ms each
                              // time.
                              if ((at + 1) % 64 != 0) {
                                  WritePiece(at + 1);
                                  return;
                              }
                              timer_.expires_after(std::chrono::milliseconds(1));
                              timer_.async_wait([this, self, at](asio::error_code e) {
                                  if (e || closed_) return;
                                  WritePiece(at + 1);
                              });
                          });
    }

    Simulator::Impl& sim_;
    tcp::socket socket_;
    // Serves the answer delay, the late answer, the rest of a cut answer and the pauses between
    // pieces. These come one after the other while busy_ is set, which matters because setting a
    // new expiry cancels a wait still pending.
    asio::steady_timer timer_;
    TerminalImpl* terminal_;
    AdapterImpl* adapter_;
    // Set only on an adapter connection, while a call is up.
    TerminalImpl* handed_ = nullptr;
    int connection_ = 0;
    int handed_connection_ = 0;
    std::string label_;
    Transfer transfer_;
    // Received bytes not yet cut into records.
    Bytes in_;
    Bytes out_;
    std::array<uint8_t, 16384> buf_{};
    // An answer is being delayed or sent, so Process takes no further record.
    bool busy_ = false;
    bool closed_ = false;
    bool close_after_ = false;
    Bytes delayed_;  // an answer waiting for its delay
    Fault delayed_fault_;
    Bytes rest_;  // of a cut answer
    int rest_delay_ms_ = 0;
    bool rest_pending_ = false;  // rest_ follows once the first part is out
    bool late_pending_ = false;  // out_ is a late answer waiting for its delay
};

// Binds only; Listener::Open starts listening. Throws for an address that is no IPv4 loopback
// address and when the port cannot be bound.
std::unique_ptr<tcp::acceptor> Simulator::Impl::Listen(const std::string& address, uint16_t port) {
    asio::error_code ec;
    auto addr = asio::ip::make_address(address, ec);
    if (ec || !Loopback(addr))
        throw std::runtime_error("simulator: not a loopback address: " + address);
    auto acc = std::make_unique<tcp::acceptor>(*io);
    tcp::endpoint ep(addr, port);
    acc->open(ep.protocol(), ec);
    // Allows binding while old connections on the port are still in TIME_WAIT. On Linux it also
    // lets the constructor bind the probed port a second time while the probe holds it, since
    // neither socket listens.
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (ec)
        throw std::runtime_error("simulator: cannot bind " + address + ":" + std::to_string(port) +
                                 ": " + ec.message());
    return acc;
}

// Bound, and listening unless it starts refusing. Called with `mu` held.
Simulator::Impl::Listener& Simulator::Impl::AddListener(const std::string& address, uint16_t port,
                                                        TerminalImpl* terminal,
                                                        AdapterImpl* adapter, int refuse_ms) {
    std::unique_ptr<tcp::acceptor> acc;
    if (reserved && address == "127.0.0.1" && port == common_port) acc = std::move(reserved);
    else acc = Listen(address, port);
    listeners.push_back(
        std::make_unique<Listener>(*this, address, port, std::move(acc), terminal, adapter));
    // The reference stays good while the list grows, because the list holds pointers. The member's
    // door and the handlers rely on that.
    Listener& l = *listeners.back();
    if (terminal) terminal->SetDoor(&l);
    if (adapter) adapter->SetDoor(&l);
    if (refuse_ms == 0) {
        l.Open();
        return l;
    }
    // Nothing runs on the new listener yet, so its refusal is set up right here.
    l.refusing = true;
    Log(l.Name() + " refuses connections" +
        (refuse_ms > 0 ? " for " + std::to_string(refuse_ms) + " ms" : ""));
    if (refuse_ms > 0) {
        l.refuse_timer.expires_after(std::chrono::milliseconds(refuse_ms));
        // A negative refuse_ms sets no timer, so the refusal then lasts until the door is told to
        // open.
        l.refuse_timer.async_wait([&l](asio::error_code ec) {
            if (!ec) l.Apply(0);
        });
    }
    return l;
}

void Simulator::Impl::Listener::Open() {
    asio::error_code ec;
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        sim.Log(Name() + ": cannot listen again: " + ec.message());
        return;
    }
    listening = true;
    // When a refusal ends before the cancelled accept's handler has run, `armed` is still set;
    // that handler then sees `listening` and arms the next accept itself.
    if (!armed) sim.Accept(*this);
}

void Simulator::Impl::Listener::Apply(int ms) {
    // A new order replaces the one before: the time left of an earlier refusal no longer counts.
    refuse_timer.cancel();
    if (ms == 0) {
        if (!refusing) return;
        if (!listening) Open();
        refusing = false;
        sim.Log(Name() + " accepts connections again");
        return;
    }
    refusing = true;
    // Already refusing means not listening, so a repeated refusal only renews the timer below.
    if (listening) {
        // The pending accept is cancelled; shutting the listening socket down makes
        // the kernel refuse connections, queued ones too, while it stays bound.
        asio::error_code ec;
        acceptor->cancel(ec);
        ::shutdown(acceptor->native_handle(), SHUT_RD);
        listening = false;
    }
    sim.Log(Name() + " refuses connections" + (ms > 0 ? " for " + std::to_string(ms) + " ms" : ""));
    if (ms > 0) {
        refuse_timer.expires_after(std::chrono::milliseconds(ms));
        refuse_timer.async_wait([this](asio::error_code ec) {
            if (!ec) Apply(0);
        });
    }
}

// Runs on the io thread; a caller on another thread waits until it took effect, so
// that a connection attempt right after it sees the refusal.
void Simulator::Impl::Listener::Refuse(int ms) {
    if (sim.stopped) return;
    // Posting and waiting on the io thread itself would wait for a handler that cannot run until
    // this one returns.
    if (sim.io->get_executor().running_in_this_thread()) {
        Apply(ms);
        return;
    }
    // Shared with the handler, because the caller may give up waiting on a stop while the handler
    // still holds the promise.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> applied = done->get_future();
    asio::post(*sim.io, [this, ms, done] {
        Apply(ms);
        done->set_value();
    });
    // Waits in steps of 50 ms because a stop can end the loop before the posted handler runs, and
    // the promise would then never be fulfilled.
    while (applied.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (sim.stopped) return;
}

void Simulator::Impl::Accept(Listener& l) {
    l.armed = true;
    // Each handler arms the next accept, so a listener has at most one pending. An error other
    // than a cancel is logged and accepting goes on.
    l.acceptor->async_accept([this, &l](asio::error_code ec, tcp::socket socket) {
        l.armed = false;
        // Stop has closed the acceptor, so nothing is to be armed again.
        if (!l.acceptor->is_open()) return;
        if (!ec)
            std::make_shared<Session>(*this, std::move(socket), l.terminal, l.adapter)->Start();
        else if (ec != asio::error::operation_aborted)
            Log(std::string("accept failed: ") + ec.message());
        // A refusal cancels the accept; one that ended before this ran arms it again.
        if (l.listening && !l.armed) Accept(l);
    });
}

// With 0 the system picks a free port, which stays reserved until a member takes it. A given port
// is not bound before the first member on it is added.
Simulator::Simulator(uint16_t common_port) : impl_(std::make_unique<Impl>()) {
    RaiseFileLimit();
    if (common_port == 0) {
        // Bound again by its number: a socket bound to port 0 would lose the port
        // when a refusal stops it listening.
        auto probe = impl_->Listen("127.0.0.1", 0);
        common_port = probe->local_endpoint().port();
        impl_->reserved = impl_->Listen("127.0.0.1", common_port);
    }
    impl_->common_port = common_port;
    // Before the thread starts, since run() would return at once with nothing to do.
    impl_->work.emplace(asio::make_work_guard(*impl_->io));
    impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
}

// The order matters: Stop joins the thread, so nothing runs any more; the acceptors and timers go
// while their io_context still exists; the io_context takes the remaining sessions with it while
// the terminals and adapters they point to are still there.
Simulator::~Simulator() {
    Stop();
    impl_->listeners.clear();
    impl_->reserved.reset();
    impl_->io.reset();  // destroys the sessions still held by pending handlers
}

uint16_t Simulator::CommonPort() const { return impl_->common_port; }

// Acts once; a later call returns at once. It must not be called on the io thread, for example
// from the log sink, because it joins that thread.
void Simulator::Stop() {
    {
        std::lock_guard g(impl_->mu);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    // Close everything on the io thread, then end the loop: pending timers (late
    // answers) must not hold the join up.
    asio::post(*impl_->io, [impl = impl_.get()] {
        {
            std::lock_guard g(impl->mu);
            for (auto& l : impl->listeners) {
                asio::error_code ec;
                l->refuse_timer.cancel();
                l->acceptor->close(ec);
            }
        }
        // A copy, because Close erases the session from the map being walked.
        auto sessions = impl->sessions;
        for (auto& [p, w] : sessions)
            if (auto s = w.lock()) s->Close();
        // Makes run() return without waiting for handlers still queued; they are destroyed with
        // the io_context.
        impl->io->stop();
    });
    impl_->work.reset();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Port 0 stands for the common port. The reference returned stays valid as long as the simulator,
// which owns the terminal.
Terminal& Simulator::AddTerminal(const TerminalConfig& config) {
    TerminalConfig c = config;
    uint16_t port = c.port ? c.port : impl_->common_port;
    std::string store = c.store_dir;
    bool own = false;
    // Without a store directory the terminal gets a fresh one of its own, and `own` tells it so.
    if (store.empty()) {
        // An array and not a literal, because mkdtemp writes the final name over the X's.
        char tmpl[] = "/tmp/kanvel-sim-store-XXXXXX";
        char* made = mkdtemp(tmpl);
        if (made == nullptr) throw std::runtime_error("simulator: cannot create a store directory");
        store = made;
        own = true;
    } else {
        std::error_code ec;
        std::filesystem::create_directories(store, ec);
    }
    auto t = std::make_unique<TerminalImpl>(c, store, own);
    t->SetPort(port);
    TerminalImpl* raw = t.get();

    // Held from the check to the entry, so that two threads cannot both find the same address
    // free.
    std::lock_guard g(impl_->mu);
    bool taken = std::any_of(impl_->listeners.begin(), impl_->listeners.end(), [&](const auto& l) {
        return l->address == c.address && l->port == port;
    });
    if (taken && !c.call_number.empty()) {
        // Reached through an adapter anyway; its address only names it in terminal.ini.
        impl_->Log(c.name + " shares " + c.address + ":" + std::to_string(port) +
                   ", reachable by dialling only" +
                   (c.refuse_ms != 0 ? "; nothing of its own to refuse connections on" : ""));
        impl_->terminals.push_back(std::move(t));
        return *raw;
    }
    if (taken)
        throw std::runtime_error("simulator: " + c.address + ":" + std::to_string(port) +
                                 " is in use");
    impl_->Log("terminal " + c.name + " on " + c.address + ":" + std::to_string(port) + ", store " +
               store);
    impl_->terminals.push_back(std::move(t));
    impl_->AddListener(c.address, port, raw, nullptr, c.refuse_ms);
    return *raw;
}

// Unlike a terminal with a call number, an adapter cannot share an address and port in use. Where
// both are to have the same ones, the adapter must be added first; the terminal then finds them
// taken and is reached by dialling.
Adapter& Simulator::AddAdapter(const AdapterConfig& config) {
    uint16_t port = config.port ? config.port : impl_->common_port;
    auto a = std::make_unique<AdapterImpl>(config);
    a->SetPort(port);
    AdapterImpl* raw = a.get();
    std::lock_guard g(impl_->mu);
    for (const auto& l : impl_->listeners)
        if (l->address == config.address && l->port == port)
            throw std::runtime_error("simulator: " + config.address + ":" + std::to_string(port) +
                                     " is in use");
    impl_->Log("adapter " + config.name + " on " + config.address + ":" + std::to_string(port));
    impl_->adapters.push_back(std::move(a));
    impl_->AddListener(config.address, port, nullptr, raw, config.refuse_ms);
    return *raw;
}

// Compares the name exactly, case included; null when there is none. With equal names the one
// added first is found.
Terminal* Simulator::FindTerminal(const std::string& name) {
    std::lock_guard g(impl_->mu);
    for (auto& t : impl_->terminals)
        if (t->Config().name == name) return t.get();
    return nullptr;
}

Adapter* Simulator::FindAdapter(const std::string& name) {
    std::lock_guard g(impl_->mu);
    for (auto& a : impl_->adapters)
        if (a->Config().name == name) return a.get();
    return nullptr;
}

// A snapshot: terminals added later are missing from it, but its pointers stay valid as long as
// the simulator.
std::vector<Terminal*> Simulator::Terminals() {
    std::lock_guard g(impl_->mu);
    std::vector<Terminal*> out;
    for (auto& t : impl_->terminals) out.push_back(t.get());
    return out;
}

std::vector<Adapter*> Simulator::Adapters() {
    std::lock_guard g(impl_->mu);
    std::vector<Adapter*> out;
    for (auto& a : impl_->adapters) out.push_back(a.get());
    return out;
}

// Waits for a line being written, so the old sink is no longer in use once this returns. An empty
// function turns logging off.
void Simulator::SetLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard g(impl_->log_mu);
    impl_->sink = std::move(sink);
}

// Applies from the next request handled.
void Simulator::SetRecordLimit(size_t records) { impl_->record_limit = records; }

// Returns once the io thread has started sending the late answers, not when they have arrived.
// Unlike Refuse it always posts and waits, so it must be called from another thread.
void Simulator::SendLateAnswersNow() {
    if (impl_->stopped) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> sent = done->get_future();
    asio::post(*impl_->io, [impl = impl_.get(), done] {
        auto sessions = impl->sessions;
        for (auto& [p, w] : sessions)
            if (auto s = w.lock()) s->SendLateNow();
        done->set_value();
    });
    // Looks at `stopped` every 50 ms, as the posted handler may never run after a stop.
    while (sent.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
        if (impl_->stopped) return;
}

// terminal.ini: one section per member. The library finds an entry by the beginning
// of its name, so a name that begins another one must come first (T1 before T10).
std::string Simulator::TerminalIni() const {
    struct Section {
        std::string name;
        std::string body;
    };
    std::vector<Section> sections;
    // Keeps the digits only: "0 12/34-5" becomes 012345.
    auto digits = [](const std::string& s) {
        std::string d;
        for (char c : s)
            if (c >= '0' && c <= '9') d += c;
        return d;
    };
    // Up to 15 digits fit into NUMMER alone. A longer number is split into 10, up to 15 and up to
    // 5 digits: 18 digits give VORWAHL with 10 and NUMMER with 8, and 28 give 10, 15 and a
    // DURCHWAHL of 3. Digits after the 30th are left out.
    auto number = [&](const std::string& call) {
        std::string d = digits(call), out;
        if (d.size() <= 15) return "NUMMER=" + d + "\r\n";
        out = "VORWAHL=" + d.substr(0, 10) + "\r\nNUMMER=" + d.substr(10, 15) + "\r\n";
        if (d.size() > 25) out += "DURCHWAHL=" + d.substr(25, 5) + "\r\n";
        return out;
    };
    std::lock_guard g(impl_->mu);
    for (const auto& t : impl_->terminals) {
        const auto& c = t->Config();
        std::string b = "IP=" + c.address + "\r\n";
        // Asks for digits, not for text, so a call number without digits gives an entry with no
        // ISDN lines.
        if (!digits(c.call_number).empty()) {
            b += "KLASSE=ISDN\r\n" + number(c.call_number);
            if (!c.terminal_id.empty()) b += "TERMINALID=" + c.terminal_id + "\r\n";
            if (!c.overhang.empty()) b += "UEBERHANG=" + c.overhang + "\r\n";
        }
        sections.push_back({c.name, b});
    }
    for (const auto& a : impl_->adapters) {
        const auto& c = a->Config();
        std::string b = "IP=" + c.address + "\r\nKLASSE=ADPT\r\n";
        if (!digits(c.call_number).empty()) b += number(c.call_number);
        sections.push_back({c.name, b});
    }
    std::vector<Section> ordered;
    // Puts each section before the first one placed whose name begins with its name, or at the
    // end. From T10, T2, T1 comes T1, T10, T2: T1 goes before T10, while T2 has nothing to
    // precede. Case is ignored, and of two equal names the later one comes first.
    for (auto& s : sections) {
        auto at = std::find_if(ordered.begin(), ordered.end(), [&](const Section& o) {
            return Upper(o.name).rfind(Upper(s.name), 0) == 0;
        });
        ordered.insert(at, s);
    }
    std::string out = "; written by the terminal simulator\r\n";
    for (const auto& s : ordered) out += "[" + s.name + "]\r\n" + s.body;
    return out;
}

}  // namespace kanvel::sim
