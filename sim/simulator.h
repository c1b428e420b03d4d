// A simulator of data-collection terminals and ISDN adapters, speaking the wire
// formats from the terminal's side. Used in-process by tests and benchmarks, and as
// the kanvel-sim program. Everything listens on loopback addresses only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kanvel::sim {

// A way to misbehave, applied to the answers of one terminal or adapter.
enum class FaultKind {
    None,
    WrongMarker,      // answer with a wrong end marker (start marker for control records)
    ShortAnswer,      // send only the first half of the answer, keep the connection
    LongAnswer,       // send the answer and 16 bytes more
    OneBytePieces,    // send the answer one byte at a time
    Stall,            // read the request, never answer
    CloseMidRecord,   // send half of the answer, then close the connection
    Status,           // answer normally but with `status` in the status field
    LateAnswer,       // answer after `delay_ms`
    NoAnswerClose,    // close the connection as soon as the request has arrived
    NoEndMarker,      // blanks in place of the answer end marker (command record 1917..1918,
                      // Mivra form 9..10, adapter form 524..525)
    NoLineKey,        // adapter "ST" answer without "L="
    NoIdKey,          // adapter "ST" answer without "I="
    Reset,            // read the request, then reset the connection (RST) without answering
    DuplicateAnswer,  // send the answer twice in one write
    EndlessFile,      // answer status "01" with a full data block (no end mark) every
                      // time: an upload that never ends
    CutAnswer,        // send the first `cut_bytes` of the answer, the rest after `delay_ms`
                      // (never when negative); later requests wait behind it
    CloseAfter,       // send the answer whole, then close the connection
};

struct Fault {
    FaultKind kind = FaultKind::None;
    int count = -1;       // answers it applies to; -1 for every answer
    std::string status;   // two characters, for FaultKind::Status
    int delay_ms = 0;     // for FaultKind::LateAnswer and FaultKind::CutAnswer
    int cut_bytes = 0;    // for FaultKind::CutAnswer: the bytes sent at once
    std::string command;  // only requests with this command name / file name /
                          // handler program name / adapter command ("ST"...) /
                          // "MIVRA" (both Mivra codes); "QMU" matches every page
                          // request; empty for all
    int skip = 0;         // matching answers given normally before it applies
};

// One received request, as it came off the wire (the screen-clear prefix removed).
struct Received {
    std::vector<uint8_t> bytes;
    bool had_prefix = false;
    int connection = 0;  // connection number, counted per terminal from 1
};

struct TerminalConfig {
    std::string name = "T1";  // the name terminal.ini gives it
    std::string address = "127.0.0.1";
    uint16_t port = 0;          // 0: the simulator's common port
    std::string store_dir;      // its file store; empty: a fresh temporary dir
    int capacity_units = 9999;  // capacity in 256-byte units (at most 9999)
    uint8_t status_word[2] = {0xB5, 0xD8};
    std::string version_text = "MIVRA 4310 V3.10";
    char clock_format = '1';
    char radio_status = 'W';
    // ISDN: the call number an adapter dials to reach this terminal ("" for none).
    std::string call_number;
    std::string terminal_id;  // TERMINALID in terminal.ini ("" : not written)
    std::string overhang;     // UEBERHANG in terminal.ini ("" : not written)
    Fault fault;              // the fault it starts with (none by default)
    int delay_ms = 0;         // every answer this much later...
    int jitter_ms = 0;        // ...give or take up to this much, drawn per answer
    int refuse_ms = 0;        // connections refused for this long from the start (-1: until
                              // told otherwise)
    bool store_full = false;  // the store reports no room left
};

struct AdapterConfig {
    std::string name = "A1";
    std::string address = "127.0.0.1";
    uint16_t port = 0;
    bool line_free = true;
    std::string call_number;  // its own call number (NUMMER in terminal.ini)
    Fault fault;              // the fault it starts with (none by default)
    int delay_ms = 0;         // as for a terminal
    int jitter_ms = 0;
    int refuse_ms = 0;
};

// What a member does besides answering faithfully, as `list` of the control shows it.
struct Misbehaviour {
    Fault fault;       // what is left of the answer fault
    int delay_ms = 0;  // the answer delay and its jitter
    int jitter_ms = 0;
    bool refusing = false;    // connections are refused now
    bool store_full = false;  // terminals only
    bool line_free = true;    // adapters only
};

class Terminal {
public:
    virtual ~Terminal() = default;
    virtual const TerminalConfig& Config() const = 0;
    virtual std::string Address() const = 0;
    virtual uint16_t Port() const = 0;
    virtual std::string StoreDir() const = 0;
    virtual void SetFault(const Fault& fault) = 0;
    virtual void ClearFault() = 0;
    virtual void SetStatusWord(uint8_t b7, uint8_t b8) = 0;
    virtual void SetRadioStatus(char status) = 0;
    // The terminal's clock as seconds from the host's clock (0 = the same time).
    virtual void SetClockOffset(int64_t seconds) = 0;
    // The clock as the terminal last had it set: "HHMMSSDDMMYY" followed by the format
    // character (13 characters), or "" when it was never set.
    virtual std::string LastClockSet() const = 0;
    virtual bool ProgramRunning() const = 0;
    virtual void SetReaderTable(const std::vector<uint8_t>& table) = 0;  // up to 1792
    virtual void SetMemoryPage(const std::string& segment, const std::string& offset,
                               const std::vector<uint8_t>& page) = 0;  // 256 bytes
    // Event upload switch of an event number: upload name and on/off.
    virtual void SetEvent(const std::string& number, const std::string& upload_name) = 0;
    virtual std::optional<std::pair<std::string, bool>> Event(const std::string& number) const = 0;
    virtual std::vector<Received> ReceivedRecords() const = 0;
    virtual void ClearReceived() = 0;
    virtual int OpenConnections() const = 0;
    virtual int AcceptedConnections() const = 0;

    // Paths in the store: a data file, a program, the operating-system image.
    virtual std::string DataFilePath(const std::string& name) const = 0;
    virtual std::string ProgramPath(const std::string& name) const = 0;
    virtual std::string SystemPath() const = 0;
    virtual void SetCapacity(int units) = 0;
    // Seconds the clock stands ahead of the host's (changed by QSETCLOCK too).
    virtual int64_t ClockOffset() const = 0;

    // Every answer `ms` later, give or take up to `jitter_ms` (drawn per answer, never
    // below 0); a timer, so other connections are answered meanwhile.
    virtual void SetAnswerDelay(int ms, int jitter_ms = 0) = 0;
    // Connections to its address are refused (as by a terminal still booting) for
    // `ms`, until told otherwise when -1, no longer when 0. Takes effect before it
    // returns. A terminal reached only by dialling has no address of its own: false.
    virtual bool RefuseConnections(int ms) = 0;
    // The store reports no room: the directory's capacity is what its files take.
    virtual void SetStoreFull(bool full) = 0;
    virtual Misbehaviour Faults() const = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual const AdapterConfig& Config() const = 0;
    virtual std::string Address() const = 0;
    virtual uint16_t Port() const = 0;
    virtual void SetLineFree(bool free) = 0;
    virtual void SetFault(const Fault& fault) = 0;
    virtual void ClearFault() = 0;
    virtual std::vector<Received> ReceivedRecords() const = 0;
    virtual int AcceptedConnections() const = 0;
    virtual int HangUps() const = 0;
    virtual std::string LastId() const = 0;    // the value of the last "ID" (after N=)
    virtual std::string LastDial() const = 0;  // the digits of the last "DN"
    virtual bool HandingThrough() const = 0;   // some connection carries a terminal now
    virtual void SetAnswerDelay(int ms, int jitter_ms = 0) = 0;  // as for a terminal
    virtual bool RefuseConnections(int ms) = 0;                  // as for a terminal
    virtual Misbehaviour Faults() const = 0;
};

class Simulator {
public:
    // `common_port` 0 picks a free port shared by all members that do not set one.
    explicit Simulator(uint16_t common_port = 0);
    ~Simulator();  // stops and joins
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    uint16_t CommonPort() const;
    Terminal& AddTerminal(const TerminalConfig& config);
    Adapter& AddAdapter(const AdapterConfig& config);
    Terminal* FindTerminal(const std::string& name);
    Adapter* FindAdapter(const std::string& name);
    std::vector<Terminal*> Terminals();  // in the order they were added
    std::vector<Adapter*> Adapters();
    // Writes a terminal.ini that lists every terminal and adapter added so far
    // (adapters with KLASSE=ADPT, terminals with a call number with KLASSE=ISDN).
    std::string TerminalIni() const;
    void Stop();

    // Log lines of what the simulator does (also printed by kanvel-sim).
    void SetLogSink(std::function<void(const std::string&)> sink);
    // Received records kept per terminal or adapter (the oldest are dropped); 10000.
    void SetRecordLimit(size_t records);
    // Every late answer (FaultKind::LateAnswer) still waiting for its delay goes out
    // now, ahead of the requests behind it; returns once they are on their way. So a
    // test orders a late answer after the moment the caller gave up on it by that
    // moment, not by a delay that must outlast it.
    void SendLateAnswersNow();

    struct Impl;  // opaque; public only so that the implementation's helpers can name it

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kanvel::sim
