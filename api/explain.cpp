// The explanation of a thread's last failure: what failed and why, composed from the
// facts that the failing places kept (log/explain.h), and the calls that hand it out
// (in a C form and in a COBOL form) together with any code's name and meaning.
#include "api/explain.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/codes.h"
#include "files/files.h"
#include "kanvel.h"
#include "log/explain.h"
#include "platform/platform.h"

namespace kanvel {
namespace {

using namespace explain;

// Text built in a fixed buffer, cut where the buffer is full.
class Text {
public:
    // The size must be at least 1, because the terminating zero is written at once. A composition
    // that adds nothing therefore leaves a valid empty string.
    Text(char* out, size_t size) : out_(out), size_(size) { out_[0] = 0; }
    // The format attribute counts the implicit object as argument 1, so the format is argument 2
    // and its values start at 3.
    Text& Add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        // With room left for the terminating zero alone, later pieces are dropped, so callers can
        // keep adding without checking.
        if (used_ + 1 >= size_) return *this;
        va_list args;
        va_start(args, fmt);
        int n = std::vsnprintf(out_ + used_, size_ - used_, fmt, args);
        va_end(args);
        // vsnprintf returns the length it wanted, not what it wrote, so the sum is capped. With
        // size 10 and 6 used, adding six characters writes three and a zero; used_ becomes 9
        // instead of 12, and the next Add returns at once.
        if (n > 0) used_ = std::min(size_ - 1, used_ + static_cast<size_t>(n));
        return *this;
    }
    // Compose asks this at its end to decide whether the general meaning of the code has to stand
    // in.
    bool Empty() const { return used_ == 0; }

private:
    // Borrowed from the caller, which must keep the buffer alive as long as this object.
    char* out_;
    size_t size_;
    size_t used_ = 0;
};

// What a terminal, an adapter or terminal.ini put there, shown safely: every byte that
// is no printable ASCII character becomes '.'.
struct Shown {
    explicit Shown(std::string_view text) {
        size_t n = 0;
        // Stops at a zero byte or after 63 characters, whichever comes first, so a fixed-width
        // field without a terminator can be passed as long as its view has the right length.
        for (; n < text.size() && n + 1 < sizeof text_ && text[n] != 0; ++n)
            text_[n] = text[n] >= 0x20 && text[n] < 0x7F ? text[n] : '.';
        text_[n] = 0;
    }
    // Points into the object itself. Callers use it on a temporary, which is good until the end of
    // the full expression; keep a copy for longer use, as CommandRequestName does.
    const char* c_str() const { return text_; }
    char text_[64] = {};
};

// 1992282 -> "1,992,282".
struct Thousands {
    explicit Thousands(long long n) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%lld", n < 0 ? -n : n);
        size_t len = std::strlen(digits), at = 0;
        if (n < 0) text_[at++] = '-';
        for (size_t i = 0; i < len; ++i) {
            // A comma goes in front of a digit when the digits still to come, this one included,
            // are a multiple of three. For the seven digits of 1992282 that is at i = 1 (6 left)
            // and i = 4 (3 left).
            if (i > 0 && (len - i) % 3 == 0) text_[at++] = ',';
            text_[at++] = digits[i];
        }
        text_[at] = 0;
    }
    const char* c_str() const { return text_; }
    // The longest 64-bit number has 19 digits; with 6 commas, a sign and the zero it needs 27
    // bytes.
    char text_[48] = {};
};

std::string Error(int err) { return platform::ErrorText(err); }

bool IsAbsolute(const char* path) {
    // Accepts both kinds of slash and a drive letter with its colon; the 0x20 bit folds capitals
    // to small letters. An empty path fails the letter test, so path[1] is not read beyond its
    // terminator.
    return path[0] == '/' || path[0] == '\\' ||
           (((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':');
}

// terminal.ini as the connect looked for it.
std::string Ini(const Facts& f) {
    // Without a recorded path the bare file name is shown, and since that is relative, the remark
    // on the current directory follows it.
    const char* path = f.ini.path[0] != 0 ? f.ini.path : "terminal.ini";
    std::string text = path;
    if (!IsAbsolute(path)) text += " (in the current directory)";
    return text;
}

std::string Where(const char* host, int port) {
    // An empty host gives an empty string, so callers can append the result without testing for it
    // first.
    if (host[0] == 0) return {};
    return std::string(" at ") + host + " port " + std::to_string(port);
}

// The terminal, and where its connection led when that is known.
std::string Who(const Facts& f) {
    return std::string(f.terminal) + (f.Has(kPeer) ? Where(f.peer.host, f.peer.port) : "");
}

std::string AdapterWho(const Facts& f) {
    std::string who = "the adapter";
    // The name can be empty: APDLC00B notes a failed hang-up without one, and the text then says
    // just "the adapter".
    if (f.adapter.name[0] != 0) who += std::string(" ") + f.adapter.name;
    // The peer of an established connection is preferred; the address of a connect attempt serves
    // when no peer was recorded.
    if (f.Has(kPeer)) who += Where(f.peer.host, f.peer.port);
    else if (f.Has(kConnect)) who += Where(f.connect.host, f.connect.port);
    return who;
}

// The requests the library sends under a command name; anything else in the command
// name field is a file or program name with its kind letter (or the event operations'
// terminal field).
bool IsCommandName(std::string_view field) {
    static constexpr std::string_view kCommands[] = {"QSTISDNID", "QSVERSION", "QPGMSTART",
                                                     "QPGCANCEL", "QSETCLOCK", "QDIRINFOS",
                                                     "QRDFORMAT", "QUPLRDRTB"};
    for (std::string_view c : kCommands)
        if (field == c) return true;
    // A field shorter than three characters is compared whole, since substr from position 0
    // accepts it.
    return field.substr(0, 3) == "QMU";
}

// A command record's request as the explanation names it.
std::string CommandRequestName(const char (&request)[kRequestSize]) {
    // The field may fill its width without a terminating zero, so its length is bounded by the
    // array.
    std::string_view field(request, strnlen(request, sizeof request));
    // The test for command names must come first: "QSTISDNID" has nine characters and ends in 'D',
    // and would otherwise lose its last letter. A file field such as "ORDERS  D" loses the 'D'
    // here and its padding in the loop below, leaving "ORDERS".
    if (!IsCommandName(field) && field.size() == 9 && (field[8] == 'D' || field[8] == 'P'))
        field = field.substr(0, 8);
    while (!field.empty() && field.back() == ' ') field.remove_suffix(1);
    // The return type makes a std::string copy before the temporary Shown is gone.
    return Shown(field).c_str();
}

const char* AdapterRequest(const char* command) {
    const std::string_view c = command;
    if (c == "ST") return "line status request (ST)";
    if (c == "ID") return "identification (ID)";
    if (c == "DN") return "dial request (DN)";
    if (c == "CL") return "hang-up request (CL)";
    return "request";
}

// How an exchange went wrong, as a phrase: "no answer within 25 s".
std::string FaultPhrase(const Facts& f) {
    // Gives the cause without naming the partner, because AdapterText puts it after a colon behind
    // a text that has already named the adapter. ExchangeText words the same faults as full
    // sentences about the terminal; a new fault needs a case in both.
    const ExchangeFacts& e = f.exchange;
    // The link facts count only when marked; without them a closed connection is not called a
    // reset.
    const bool reset = f.Has(kLink) && f.link.reset;
    switch (e.fault) {
    case ExchangeFault::SendFailed:
        if (f.Has(kLink)) return reset ? "the connection was reset" : "the connection was closed";
        return "sending failed";
    case ExchangeFault::NoAnswer: return "no answer within " + std::to_string(e.timeout_s) + " s";
    case ExchangeFault::Closed:
        return reset ? "the connection was reset instead of an answer"
                     : "the connection was closed instead of an answer";
    case ExchangeFault::CutShort:
        return "the answer was cut short (" + std::to_string(e.received) + " of " +
               std::to_string(e.expected) + " bytes)";
    case ExchangeFault::WrongMarker:
        return e.kind == RecordKind::Command ? "the answer had a wrong end marker"
                                             : "the answer had a wrong start marker";
    // Leaves the switch for the return at the end, which also gives the function a value on its
    // last path.
    case ExchangeFault::NoEndMarker: break;
    }
    return "the answer had no end marker";
}

// A failed exchange with the terminal, as a sentence.
void ExchangeText(const Facts& f, Text& t) {
    const std::string who = Who(f);
    const ExchangeFacts& e = f.exchange;
    switch (e.fault) {
    case ExchangeFault::SendFailed:
        t.Add("sending to %s failed", who.c_str());
        // The first half already carries the address, so the terminal is named here without it.
        // Without link facts the sentence ends at "failed".
        if (f.Has(kLink))
            t.Add(": %s %s the connection", f.terminal, f.link.reset ? "reset" : "closed");
        return;
    case ExchangeFault::NoAnswer:
        t.Add("no answer from %s within %d s", who.c_str(), e.timeout_s);
        return;
    case ExchangeFault::Closed:
        t.Add("%s %s the connection instead of answering", who.c_str(),
              f.Has(kLink) && f.link.reset ? "reset" : "closed");
        return;
    case ExchangeFault::CutShort:
        t.Add("the answer of %s was cut short (%d of %d bytes)", who.c_str(), e.received,
              e.expected);
        return;
    case ExchangeFault::WrongMarker:
        t.Add("the answer of %s had a wrong %s marker", who.c_str(),
              e.kind == RecordKind::Command ? "end" : "start");
        return;
    case ExchangeFault::NoEndMarker:
        t.Add("the answer of %s had no end marker", who.c_str());
        return;
    }
}

void LockText(const Facts& f, Text& t) {
    // Worded without a capital or a full stop, because it serves both as the whole explanation and
    // as the clause after a colon in AddressText and in Compose.
    const LockFacts& l = f.lock;
    t.Add("the lock %s", l.name);
    if (l.path[0] != 0) t.Add(" (file %s)", l.path);
    switch (l.step) {
    case LockStep::Create: t.Add(" could not be created"); break;
    case LockStep::Acquire:
        // A timeout is complete as it stands and returns, so no system error is appended to it.
        if (l.timed_out) {
            t.Add(" was not acquired within %d ms", l.timeout_ms);
            return;
        }
        t.Add(" could not be acquired");
        break;
    case LockStep::Release: t.Add(" could not be released"); break;
    }
    // Zero means that no system error was recorded; the sentence then ends with the step.
    if (l.err != 0) t.Add(": %s", Error(l.err).c_str());
}

void AddressText(const Facts& f, Text& t) {
    const std::string ini = Ini(f);
    switch (f.address.fault) {
    case AddressFault::NotListed: t.Add("%s is not in %s", f.terminal, ini.c_str()); return;
    case AddressFault::IpNotAddress:
        t.Add("the IP= of %s in %s is not a dotted IPv4 address (\"%s\")", f.terminal, ini.c_str(),
              Shown(f.address.ip).c_str());
        return;
    case AddressFault::NotResolved:
        t.Add("%s does not resolve as a host name or address, and ", f.terminal);
        // ResolveDirectAddress asks for a host name only after finding no terminal.ini, so both
        // halves belong in the text. A recorded path means the file was looked for and is absent;
        // an empty one means the path itself could not be built.
        if (f.ini.path[0] != 0) {
            t.Add("there is no %s", ini.c_str());
        } else {
            t.Add("the path of terminal.ini could not be built");
            // The reason for the missing path, where one is known: the length of TERMINI goes
            // before a lock failure, and with neither the sentence stops here.
            if (f.ini.termini_length > 0)
                t.Add(" (TERMINI has %d characters)", f.ini.termini_length);
            else if (f.Has(kLock)) {
                t.Add(": ");
                LockText(f, t);
            }
        }
        return;
    case AddressFault::NoPort:
        t.Add("no port: KANVEL_PORT is not a port and the services database has no \"telnet\"");
        return;
    }
}

// A connect attempt that failed; `who` names what it was to reach.
void ConnectText(const Facts& f, const std::string& who, Text& t) {
    const ConnectFacts& c = f.connect;
    const std::string where = who + Where(c.host, c.port);
    // The labels are Rc values, though the connect reports transport codes; the static_assert in
    // ConnectAndRegister keeps the two sets of numbers equal. Cases that break get the system
    // error appended below, while those that return are finished.
    switch (c.code) {
    case ToInt(Rc::ConnectTimeout):
        t.Add("no connection to %s within %d s", where.c_str(), c.timeout_s);
        if (c.err != 0) t.Add(" (last error: %s)", Error(c.err).c_str());
        return;
    case ToInt(Rc::NoAddress): t.Add("no socket could be created for %s", where.c_str()); break;
    // Names the host alone, since "at host port n" would suggest an address that was never found.
    case ToInt(Rc::HostNotResolved): t.Add("%s does not resolve", c.host); return;
    case ToInt(Rc::NodelayOrOutputCreateFailed):
        t.Add("setting TCP_NODELAY on the connection to %s failed", where.c_str());
        break;
    case ToInt(Rc::SocketsStartFailed):
        t.Add("the sockets layer did not start for the connection to %s", where.c_str());
        break;
    default: t.Add("the connection to %s failed (code %d)", where.c_str(), c.code); break;
    }
    if (c.err != 0) t.Add(": %s", Error(c.err).c_str());
}

void AdapterText(const Facts& f, Text& t) {
    const AdapterFacts& a = f.adapter;
    const std::string who = AdapterWho(f);
    // Works in two stages. Address, port and connect failures happen before the adapter is spoken
    // to and are told by the step alone; dialling and hanging up go on to the outcome of the
    // exchange.
    switch (a.step) {
    case AdapterStep::Address:
        // The address facts are those of this adapter: ConnectThroughAdapter notes them
        // immediately before the adapter's own.
        t.Add("the IP= of the adapter %s in %s is not a dotted IPv4 address (\"%s\")", a.name,
              Ini(f).c_str(), Shown(f.address.ip).c_str());
        return;
    case AdapterStep::Port:
        t.Add(
            "no port for the adapter %s: KANVEL_PORT is not a port and the services database "
            "has no \"telnet\"",
            a.name);
        return;
    case AdapterStep::Connect:
        // Passes the plain name instead of who, because ConnectText appends the host and port
        // itself and they would otherwise appear twice.
        if (f.Has(kConnect)) ConnectText(f, std::string("the adapter ") + a.name, t);
        else t.Add("no connection to the adapter %s", a.name);
        return;
    case AdapterStep::Dial:
    case AdapterStep::HangUp: break;
    }
    switch (a.outcome) {
    case AdapterOutcome::None: t.Add("%s failed", who.c_str()); return;
    case AdapterOutcome::ExchangeFailed:
        t.Add("the %s to %s failed", AdapterRequest(a.command), who.c_str());
        if (f.Has(kExchange)) t.Add(": %s", FaultPhrase(f).c_str());
        return;
    case AdapterOutcome::Status:
        // A negative status stands for an answer that held no number. Others are shown with at
        // least two digits, so 5 reads "05".
        if (a.status < 0)
            t.Add("%s answered its %s with a status that is no number", who.c_str(),
                  AdapterRequest(a.command));
        else
            t.Add("%s answered its %s with status %02d", who.c_str(), AdapterRequest(a.command),
                  a.status);
        return;
    case AdapterOutcome::KeyMissing:
        t.Add("%s answered its %s without \"%s\"", who.c_str(), AdapterRequest(a.command), a.key);
        return;
    case AdapterOutcome::LineBusy: {
        // Makes a one-character string of the line state so that Shown can mask it; a state of
        // zero gives an empty "L=".
        const char state[2] = {a.line_state, 0};
        t.Add("the line of %s is busy (L=%s)", who.c_str(),
              a.line_state != 0 ? Shown(state).c_str() : "");
        return;
    }
    case AdapterOutcome::NoEndMarker:
        t.Add("%s answered its %s without its end marker", who.c_str(), AdapterRequest(a.command));
        return;
    case AdapterOutcome::NotConfirmed:
        t.Add("%s did not confirm its announcement (QSTISDNID) through %s", f.terminal,
              who.c_str());
        // A status the terminal did send says more than a failed exchange, so it is shown first.
        // With neither, the sentence ends at the adapter.
        if (f.Has(kStatus)) t.Add(": status \"%s\"", Shown(f.status.raw).c_str());
        else if (f.Has(kExchange)) t.Add(": %s", FaultPhrase(f).c_str());
        return;
    case AdapterOutcome::TerminalNotListed:
        t.Add("%s is not in %s", f.terminal, Ini(f).c_str());
        return;
    case AdapterOutcome::AdapterNotListed:
        t.Add("the adapter %s is not in %s", a.name, Ini(f).c_str());
        return;
    }
}

// The directory a path names its file in ("" when it names none).
std::string DirectoryOf(const char* path) {
    std::string_view p = path;
    // Takes the last slash of either kind, so mixed paths work too: "out/a.txt" gives "out", and
    // "a.txt" gives an empty string.
    size_t slash = p.find_last_of("/\\");
    if (slash == std::string_view::npos) return {};
    // A file directly under the root keeps its slash: "/a.txt" gives "/", because an empty result
    // would mean that no directory was named.
    return std::string(p.substr(0, slash == 0 ? 1 : slash));
}

void HostFileText(const Facts& f, Text& t) {
    const HostFileFacts& h = f.host_file;
    const char* path = h.path;
    switch (h.use) {
    case FileUse::Read:
        // An empty file is a finding of its own and not a system error, so it is tested before err
        // is looked at. EISDIR and EINVAL get plain words in place of the system's text.
        if (h.fault == FileFault::Empty) t.Add("host file %s is empty (0 bytes)", path);
        else if (h.err == EISDIR) t.Add("host file %s is a directory", path);
        else if (h.err == EINVAL) t.Add("host file %s is not a regular file", path);
        else t.Add("host file %s: %s", path, Error(h.err).c_str());
        return;
    case FileUse::Create: {
        const std::string dir = DirectoryOf(path);
        if (h.err == EISDIR) t.Add("host file %s is a directory", path);
        else if ((h.err == ENOENT || h.err == ENOTDIR) && !dir.empty())
            t.Add("host file %s: the directory %s: %s", path, dir.c_str(), Error(h.err).c_str());
        else t.Add("host file %s cannot be created: %s", path, Error(h.err).c_str());
        return;
    }
    case FileUse::Write:
        if (h.fault == FileFault::Short) {
            t.Add("host file %s: only %s of %s bytes were written", path, Thousands(h.done).c_str(),
                  Thousands(h.wanted).c_str());
            // A short write can come without a system error, and then the byte counts stand alone.
            if (h.err != 0) t.Add(" (%s)", Error(h.err).c_str());
        } else {
            t.Add("host file %s could not be written: %s", path, Error(h.err).c_str());
        }
        return;
    case FileUse::Place:
        t.Add("host file %s could not be put in place: %s", path, Error(h.err).c_str());
        return;
    }
}

void ClockText(const Facts& f, Text& t) {
    const ClockFacts& c = f.clock;
    switch (c.fault) {
    case ClockFault::RadioNotSynchronised:
        // The status is printed with %c only when it is printable. A zero, which APSYNHST keeps
        // when the clock answer was not read, would end the text in the middle.
        if (c.radio >= 0x20 && c.radio < 0x7F)
            t.Add("the radio clock of %s is not synchronised (status '%c')", f.terminal, c.radio);
        else t.Add("the radio clock of %s is not synchronised (status not readable)", f.terminal);
        return;
    case ClockFault::TooFar:
        // The division drops the remaining seconds, so 659 s reads as 10 minutes. The difference
        // comes from APSYNHST as an absolute value, so the text does not say which clock is ahead.
        t.Add("the clock of %s differs from the host's by %s minutes, more than the %d allowed",
              f.terminal, Thousands(c.difference_s / 60).c_str(), c.max_diff_min);
        return;
    case ClockFault::SetRefused:
        t.Add("the system refused to set the host clock: %s",
              platform::SystemErrorText(c.err).c_str());
        return;
    }
}

void NumberText(const Facts& f, Text& t) {
    const NumberFacts& n = f.number;
    switch (n.field) {
    case NumberField::Capacity:
        t.Add("the directory answer of %s holds no capacity (\"%s\")", f.terminal,
              Shown(n.text).c_str());
        return;
    case NumberField::FileSize:
        t.Add("the size of %s in the directory of %s is no number", Shown(n.text).c_str(),
              f.terminal);
        return;
    case NumberField::Clock:
        // APSYNHST notes this text in two cases: the digits do not parse, or they parse but give
        // no epoch time.
        t.Add("the clock of %s reads \"%s\", which is no date and time", f.terminal,
              Shown(n.text).c_str());
        return;
    }
}

// A status the terminal reported with its answer.
void StatusText(const Facts& f, Text& t) {
    t.Add("status reported by the terminal %s", f.terminal);
    // The request is named only if the recorded status is the very one being explained. A status
    // word, or a number other than the code, belongs to some other answer and would name the wrong
    // request.
    if (f.Has(kStatus) && !f.status.word && f.status.status == f.code)
        t.Add(" in answer to %s", CommandRequestName(f.status.request).c_str());
}

void Compose(const Facts& f, Text& t) {
    const int code = f.code;
    // Each code looks for the facts that can belong to it and may find none, because not every
    // failing place records them. A case that adds nothing falls to the general meaning at the
    // end, so a missing fact costs detail but never leaves a failure with a known meaning
    // unexplained.
    switch (code) {
    // Returns past the fallback, so success has an empty explanation.
    case ToInt(Rc::Ok): return;
    case ToInt(Rc::InternalError):
        // Several failures share this code, and the facts tell them apart. Adapter and status
        // facts count here only with a negative status, the mark of an answer that was no number.
        if (f.Has(kLock)) LockText(f, t);
        else if (f.Has(kAdapter) && f.adapter.outcome == AdapterOutcome::Status &&
                 f.adapter.status < 0)
            AdapterText(f, t);
        else if (f.Has(kStatus) && !f.status.word && f.status.status < 0)
            t.Add("%s answered %s with a status that is no number (\"%s\")", f.terminal,
                  CommandRequestName(f.status.request).c_str(), Shown(f.status.raw).c_str());
        break;
    case ToInt(Rc::SocketsStartFailed):
    case ToInt(Rc::ConnectTimeout):
        if (f.Has(kConnect)) ConnectText(f, f.terminal, t);
        break;
    case ToInt(Rc::HostNotResolved):
    case ToInt(Rc::NoAddress):
        // The code stands for two failures: a connect that got no socket or did not resolve, and a
        // terminal without a usable address. Connect facts exist only once an attempt was made, so
        // they are asked first.
        if (f.Has(kConnect)) ConnectText(f, f.terminal, t);
        else if (f.Has(kAddress)) AddressText(f, t);
        break;
    case ToInt(Rc::NodelayOrOutputCreateFailed):
        // One number serves two unrelated failures, creating an output file and setting
        // TCP_NODELAY; the facts present decide which is told.
        if (f.Has(kHostFile)) HostFileText(f, t);
        else if (f.Has(kConnect)) ConnectText(f, f.terminal, t);
        break;
    case ToInt(Rc::CloseOrCreateFailed):
        // Shared in the same way: with host file facts it is a file that could not be created,
        // otherwise the closing of the connection in APDLC00B.
        if (f.Has(kHostFile)) HostFileText(f, t);
        else t.Add("closing the connection to %s failed", f.terminal);
        break;
    case ToInt(Rc::HostFileEmpty):
    case ToInt(Rc::HostFileOpenFailed):
    case ToInt(Rc::HostWriteShort):
    case ToInt(Rc::OutputWriteShort):
        if (f.Has(kHostFile)) HostFileText(f, t);
        break;
    case ToInt(Rc::NoSpaceOnTerminal):
        if (f.Has(kSpace))
            t.Add("%s (%s bytes) does not fit: %s has %s bytes free", f.space.path,
                  Thousands(f.space.size).c_str(), f.terminal,
                  Thousands(f.space.free_bytes).c_str());
        break;
    case ToInt(Rc::ExchangeFailed):
        // The adapter's missing end marker is asked before the general exchange facts, since
        // ExchangeText would blame the terminal for it.
        if (f.Has(kAdapter) && f.adapter.outcome == AdapterOutcome::NoEndMarker) AdapterText(f, t);
        else if (f.Has(kExchange)) ExchangeText(f, t);
        else if (f.Has(kStatus) && f.status.word)
            t.Add("%s answered the status word %02X%02X, which names no known type", Who(f).c_str(),
                  f.status.word_bytes[0], f.status.word_bytes[1]);
        break;
    case ToInt(Rc::InitLockCreateFailed):
    case ToInt(Rc::FirstCallLockFailed):
    case ToInt(Rc::TableLockRegister):
    case ToInt(Rc::TableUnlockRegister):
    case ToInt(Rc::TableLockRelease):
    case ToInt(Rc::TableUnlockRelease):
        if (f.Has(kLock)) LockText(f, t);
        break;
    case ToInt(Rc::TerminalStateMismatch):
        // The code says that the connection state did not suit the call, so its meaning depends on
        // the call: connecting requires that there is no connection yet, the others that there is
        // one. An empty name is told first, as neither sentence would make sense with it.
        if (f.terminal[0] == 0) t.Add("no terminal name was given");
        else if (f.call == ToInt(ApIndex::APALC00B))
            t.Add("%s is connected already in this process", f.terminal);
        else t.Add("%s has no connection in this process", f.terminal);
        break;
    case ToInt(Rc::NumberMissing):
        if (f.Has(kNumber)) NumberText(f, t);
        break;
    case ToInt(Rc::DirectoryLoadFailed):
        t.Add("%s exists but could not be loaded", Ini(f).c_str());
        // The most specific cause wins: a lock that failed, then a read that failed after the file
        // was opened, then the error of opening it.
        if (f.Has(kLock)) {
            t.Add(": ");
            LockText(f, t);
        } else if (f.ini.read_failed) {
            t.Add(": reading it failed: %s", Error(f.ini.open_err).c_str());
        } else if (f.ini.open_err != 0) {
            t.Add(": %s", Error(f.ini.open_err).c_str());
        }
        break;
    case ToInt(Rc::HostClockNotSynchronised):
        if (f.Has(kClock)) ClockText(f, t);
        break;
    case ToInt(Rc::NoAdapterConnected):
        t.Add("no ISDN adapter listed in %s connected %s", Ini(f).c_str(), f.terminal);
        // ConnectThroughAdapter counts from 1 and notes each adapter that fails, so no facts or a
        // count of 0 means that the walk met no entry of class ADPT.
        if (!f.Has(kAdapter) || f.adapter.tried == 0) {
            t.Add(" (it lists no adapter, class ADPT)");
        } else {
            // Each failing adapter overwrites the facts of the one before, so just the last can be
            // described. One adapter gives ": " and its reason, three give "; of the 3 tried, the
            // last: ".
            if (f.adapter.tried == 1) t.Add(": ");
            else t.Add("; of the %d tried, the last: ", f.adapter.tried);
            AdapterText(f, t);
        }
        break;
    case ToInt(Rc::AdapterIdFailed):
    case ToInt(Rc::AdapterDialFailed):
    case ToInt(Rc::AdapterHangUpFailed):
    case ToInt(Rc::AdapterLineStatusFailed):
    case ToInt(Rc::DialNameUnknown):
    case ToInt(Rc::AdapterLineBusy):
    case ToInt(Rc::TerminalNotConfirmed):
        if (f.Has(kAdapter)) AdapterText(f, t);
        break;
    default:
        // A code with a meaning of its own is left to the fallback below. One without is a status
        // passed through, and is put down to the adapter only if the adapter reported exactly this
        // number.
        if (!RcMeaning(code).empty()) break;
        // A status passed through: the adapter's, or the terminal's own.
        if (f.Has(kAdapter) && f.adapter.outcome == AdapterOutcome::Status &&
            f.adapter.status == code)
            AdapterText(f, t);
        else StatusText(f, t);
        break;
    }
    if (t.Empty()) {
        const std::string_view meaning = RcMeaning(code);
        t.Add("%.*s", static_cast<int>(meaning.size()), meaning.data());
    }
}

}  // namespace

int ExplainLastFailure(char* out, size_t size) {
    // The facts are read through a const reference and not cleared, so asking twice gives the same
    // answer.
    const Facts& f = explain::Current();
    if (out != nullptr && size > 0) {
        // Composed at full length first and cut to the caller's size by the copy, so a small
        // buffer shortens the text but does not change what is chosen.
        char text[kExplanationSize];
        Text t(text, sizeof text);
        Compose(f, t);
        CopyText(out, size, text);
    }
    // Returned even without a buffer, so a caller can ask for the code alone.
    return f.code;
}

void UploadClosingWarning(char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    const explain::UploadClosing& c = LastUploadClosing();
    // Empties the caller's buffer before the switch, so a confirmed closing, or none at all,
    // returns with an empty warning.
    Text t(out, size);
    char reason[96];
    switch (c.answer) {
    case ClosingAnswer::None:
    case ClosingAnswer::Confirmed: return;
    case ClosingAnswer::Status:
        // As with the other statuses, a negative value stands for an answer that held no number.
        if (c.status >= 0) std::snprintf(reason, sizeof reason, "status %d", c.status);
        else std::snprintf(reason, sizeof reason, "a status that is no number");
        break;
    case ClosingAnswer::Closed:
        std::snprintf(reason, sizeof reason, "the connection closed");
        break;
    case ClosingAnswer::NoAnswer:
        std::snprintf(reason, sizeof reason, "no answer within %d s", c.timeout_s);
        break;
    case ClosingAnswer::CutShort:
        std::snprintf(reason, sizeof reason, "the answer was cut short, %s of %s bytes",
                      Thousands(c.received).c_str(), Thousands(1920).c_str());
        break;
    case ClosingAnswer::WrongMarker:
        std::snprintf(reason, sizeof reason, "the answer had a wrong end marker");
        break;
    }
    t.Add("%s did not confirm the closing request (%s)", c.terminal, reason);
    // The file is mentioned only when its deletion was part of the unconfirmed request, since only
    // then is it in doubt whether it is gone.
    if (c.delete_asked) t.Add(": %s may still be on the terminal", c.file);
}

}  // namespace kanvel

using namespace kanvel;

extern "C" {

int KanvelQueryLastError(char* text, int size) {
    // A size of zero or less becomes a null buffer of size 0. Converted directly, a negative int
    // would turn into a huge size_t.
    return ExplainLastFailure(size > 0 ? text : nullptr, size > 0 ? static_cast<size_t>(size) : 0);
}

int KanvelFillLastError(char* rc, char* text) {
    char explanation[kExplanationSize];
    const int code = ExplainLastFailure(explanation, sizeof explanation);
    // The code stays within 0..99: the frame records no other.
    if (rc != nullptr) {
        // Two digits without a terminating zero, as in the rc field of the calls: 7 gives "07" and
        // 65 gives "65". The caller's field needs just these two bytes.
        rc[0] = static_cast<char>('0' + code / 10 % 10);
        rc[1] = static_cast<char>('0' + code % 10);
    }
    if (text != nullptr) {
        // The text field is exactly kErrorFieldWidth bytes, padded with blanks and without a
        // terminating zero. A longer explanation is cut at the width; then n equals the width and
        // the memset writes nothing.
        const size_t n = strnlen(explanation, kErrorFieldWidth);
        std::memcpy(text, explanation, n);
        std::memset(text + n, ' ', kErrorFieldWidth - n);
    }
    return code;
}

int KanvelDescribeCode(int code, char* name, int name_size, char* meaning, int meaning_size) {
    // Stays null for a number outside the table. Such a code is described as the terminal's
    // status, with an empty name and a result of 0, so the caller can tell it from a code of the
    // library.
    const RcInfo* found = nullptr;
    for (const RcInfo& rc : kReturnCodes)
        if (rc.number == code) found = &rc;
    const std::string_view found_name = found != nullptr ? found->name : std::string_view();
    const std::string_view found_meaning =
        found != nullptr ? found->meaning : std::string_view("a status reported by the terminal");
    // Name and meaning are filled independently, so either may be left out with a null pointer or
    // a size of zero. The std::string supplies the terminating zero that a string_view does not
    // promise, and lives until the copy is done.
    if (name != nullptr && name_size > 0)
        explain::CopyText(name, static_cast<size_t>(name_size), std::string(found_name).c_str());
    if (meaning != nullptr && meaning_size > 0)
        explain::CopyText(meaning, static_cast<size_t>(meaning_size),
                          std::string(found_meaning).c_str());
    return found != nullptr ? 1 : 0;
}

}  // extern "C"
