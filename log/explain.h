// Why the last call of a thread failed: the facts that the places where it failed saw
// (a lock and its file, terminal.ini, a connect attempt, an exchange, an adapter's
// answer, a host file, the clock), kept per thread in fixed memory and written only
// where something fails. The exported calls compose the explanation from them
// (api/explain.cpp). Nothing here writes a log record, changes a code or touches the
// wire: every call runs as it would without it.
//
// A call begins with its facts empty (Begin) and leaves them for its thread when it
// ends with a code other than 0; a call that ends with 0 clears them (Ended). Only
// failures write more than these two.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kanvel::explain {

inline constexpr size_t kPathSize = 384;    // terminal.ini's path; host paths are shorter
inline constexpr size_t kNameSize = 16;     // a terminal or adapter name, a dotted address
inline constexpr size_t kHostSize = 64;     // the host a connect was given
inline constexpr size_t kRequestSize = 10;  // a command name field and a zero byte

// The groups of facts; a call's facts hold those whose bit is set.
enum Group : uint32_t {
    kLock = 1u << 0,
    kIni = 1u << 1,       // terminal.ini: its path, and why it did not load
    kAddress = 1u << 2,   // why a terminal has no address
    kConnect = 1u << 3,   // the connect attempt that failed
    kPeer = 1u << 4,      // the other end of the connection a failure happened on
    kExchange = 1u << 5,  // an exchange that failed
    kLink = 1u << 6,      // the other end closed or reset the connection
    kStatus = 1u << 7,    // the status of an answer, with the request it answered
    kAdapter = 1u << 8,   // the ISDN adapter tried last, and what it answered
    kHostFile = 1u << 9,
    kSpace = 1u << 10,   // the free-space check of a download
    kClock = 1u << 11,   // why the host clock was not set
    kNumber = 1u << 12,  // a number missing in an answer
};

enum class LockStep : uint8_t { Create, Acquire, Release };
struct LockFacts {
    LockStep step = LockStep::Create;
    bool timed_out = false;
    int timeout_ms = 0;
    int err = 0;
    char name[kNameSize] = {};
    char path[kPathSize] = {};  // the object behind the lock (its file here)
};

struct IniFacts {
    char path[kPathSize] = {};  // empty: the path could not be built
    int termini_length = 0;     // TERMINI's length when it was too long for the path
    int open_err = 0;           // the load: the file did not open
    bool read_failed = false;   // the load: it opened but could not be read
};

enum class AddressFault : uint8_t { NotListed, IpNotAddress, NotResolved, NoPort };
struct AddressFacts {
    AddressFault fault = AddressFault::NotListed;
    char ip[kNameSize] = {};  // the IP= field that is no address
};

struct ConnectFacts {
    int code = 0;  // the transport's code
    int err = 0;   // the system's error of the last attempt
    int timeout_s = 0;
    int port = 0;
    char host[kHostSize] = {};
};

struct PeerFacts {
    char host[kNameSize] = {};
    int port = 0;
};

enum class ExchangeFault : uint8_t {
    SendFailed,
    NoAnswer,     // nothing within the receive timeout
    Closed,       // the connection closed (or was reset) before any byte of an answer
    CutShort,     // `received` bytes of `expected`
    WrongMarker,  // the marker that accepts an answer is wrong
    NoEndMarker,  // a Mivra answer accepted by its start marker lacks its end marker
};
enum class RecordKind : uint8_t { Command, Mivra, Adapter };
struct ExchangeFacts {
    ExchangeFault fault = ExchangeFault::NoAnswer;
    RecordKind kind = RecordKind::Command;
    int received = 0;
    int expected = 0;
    int timeout_s = 0;
    // The command name field as sent (or, where it is blank, the handler program's
    // name), the Mivra command code, or the adapter command.
    char request[kRequestSize] = {};
};

struct LinkFacts {
    bool reset = false;  // reset rather than closed
};

struct StatusFacts {
    int status = 0;                   // as a code; -1: no number
    char raw[3] = {};                 // the two status bytes
    bool word = false;                // a Mivra status word that names no type
    uint8_t word_bytes[2] = {};       //
    char request[kRequestSize] = {};  // the request it answered
};

enum class AdapterStep : uint8_t { Address, Port, Connect, Dial, HangUp };
enum class AdapterOutcome : uint8_t {
    None,
    ExchangeFailed,  // the exchange facts say how
    Status,          // a status other than "00"
    KeyMissing,      // the line status answer lacks `key`
    LineBusy,        // the character behind "L=" is `line_state`
    NoEndMarker,     // the identification answer lacks its end marker
    NotConfirmed,    // the terminal did not confirm the announcement
    TerminalNotListed,
    AdapterNotListed,
};
struct AdapterFacts {
    AdapterStep step = AdapterStep::Dial;
    AdapterOutcome outcome = AdapterOutcome::None;
    char command[kRequestSize] = {};  // "ST", "ID", "DN", "CL", "QSTISDNID"
    int status = 0;
    char key[3] = {};
    char line_state = 0;
    int tried = 0;  // adapters of the directory tried so far
    char name[kNameSize] = {};
};

enum class FileUse : uint8_t { Read, Create, Write, Place };
enum class FileFault : uint8_t { Error, Empty, Short };
struct HostFileFacts {
    FileUse use = FileUse::Read;
    FileFault fault = FileFault::Error;
    int err = 0;
    long done = 0;  // Short: bytes written of `wanted`
    long wanted = 0;
    char path[kPathSize] = {};
};

struct SpaceFacts {
    long size = 0;
    long long free_bytes = 0;
    char path[kPathSize] = {};
};

enum class ClockFault : uint8_t { RadioNotSynchronised, TooFar, SetRefused };
struct ClockFacts {
    ClockFault fault = ClockFault::RadioNotSynchronised;
    char radio = 0;
    int64_t difference_s = 0;
    int32_t max_diff_min = 0;
    int err = 0;
};

enum class NumberField : uint8_t { Capacity, FileSize, Clock };
struct NumberFacts {
    NumberField field = NumberField::Capacity;
    char text[16] = {};  // what stood there; for FileSize the file's name
};

// How the terminal answered the closing request of an upload. The upload's code does
// not show it (the host file is whole either way); the file transfers keep the last
// one of each thread (LastUploadClosing), also after a call that ends with 0, until
// the next upload begins.
enum class ClosingAnswer {
    None,         // no closing request went out (or its sending failed: code 16)
    Confirmed,    // a whole answer whose status reads as 0
    Status,       // a whole answer with another status (`status`, -1: no number)
    Closed,       // the connection closed or was reset before any byte of an answer
    NoAnswer,     // nothing within the receive timeout
    CutShort,     // `received` bytes of an answer, then nothing more
    WrongMarker,  // a whole answer without the answer end marker
};
struct UploadClosing {
    ClosingAnswer answer = ClosingAnswer::None;
    bool delete_asked = false;  // the closing request carried "42"
    int status = 0;
    int received = 0;
    int timeout_s = 0;
    char terminal[kNameSize] = {};
    char file[kRequestSize] = {};
};

// One thread's facts.
struct Facts {
    int code = 0;   // the code the last call ended with (0: nothing to explain)
    int call = -1;  // its API function index
    char terminal[kNameSize] = {};
    uint32_t present = 0;  // Group bits
    LockFacts lock;
    IniFacts ini;
    AddressFacts address;
    ConnectFacts connect;
    PeerFacts peer;
    ExchangeFacts exchange;
    LinkFacts link;
    StatusFacts status;
    AdapterFacts adapter;
    HostFileFacts host_file;
    SpaceFacts space;
    ClockFacts clock;
    NumberFacts number;

    bool Has(Group g) const { return (present & g) != 0; }
};

// The calling thread's facts, to read or to fill; a site that fills a group marks it
// with Mark.
Facts& Current();
inline void Mark(Group g) { Current().present |= g; }

// A call begins: its facts start empty.
void Begin();
// A call on `terminal` fails: the facts name it (kept only now, so that a call that
// succeeds never copies it).
void NoteTerminal(const char* terminal);
// A call ends with `code` (as recorded): 0 clears the facts, any other code stays with
// them and with the call's API function index.
void Ended(int call, int code);

// The other end of `socket` as the peer of the failure, when the system can say.
void NotePeer(int socket);

// Copies at most size-1 characters of `text` (up to a zero byte) into `out`, which
// always ends in a zero byte.
void CopyText(char* out, size_t size, const char* text);
template <size_t N>
void CopyText(char (&out)[N], const char* text) {
    CopyText(out, N, text);
}
// The bytes of `text` (a field: a zero byte among them ends it), cut to fit.
template <size_t N>
void CopyText(char (&out)[N], std::string_view text) {
    size_t n = 0;
    while (n + 1 < N && n < text.size() && text[n] != 0) {
        out[n] = text[n];
        ++n;
    }
    out[n] = 0;
}

}  // namespace kanvel::explain
