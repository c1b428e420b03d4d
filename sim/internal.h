// Inside the simulator: the record layouts as the terminal side sees them, the state
// of one terminal or adapter, and how each request is answered. The networking lives
// in simulator.cpp; everything here is plain state behind a mutex.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/simulator.h"

namespace kanvel::sim::detail {

using Bytes = std::vector<uint8_t>;

// Record layouts, kept apart from the library's own tables on purpose: the simulator
// is an independent peer, so a layout slip in the library shows up as a test failure.
inline constexpr size_t kCommandSize = 1920;
inline constexpr size_t kBlockSize = 1792;
inline constexpr size_t kDataOffset = 81;
inline constexpr size_t kStatusOffset = 49;
inline constexpr size_t kCommandEnd = 1917;
inline constexpr size_t kMivraSize = 12;
inline constexpr size_t kControlSize = 526;
inline constexpr size_t kAdapterText = 12;
inline constexpr size_t kAdapterEnd = 524;
inline constexpr uint8_t kPrefix[4] = {0x1B, 0x5B, 0x32, 0x4A};
inline constexpr uint8_t kDataMark = 0xA6;  // end of data in data-file transfers
inline constexpr uint8_t kOtherMark = '.';  // end of data in program / system downloads

// Statuses the simulated terminals and adapters choose where the wire leaves it open.
namespace status {
inline constexpr const char* kOk = "00";
inline constexpr const char* kMore = "01";
inline constexpr const char* kFileUnknown = "51";
inline constexpr const char* kFileExists = "52";
inline constexpr const char* kStoreFull = "53";
inline constexpr const char* kBadClock = "55";
inline constexpr const char* kBadName = "56";
inline constexpr const char* kStoreError = "57";
inline constexpr const char* kUnknownCommand = "90";
inline constexpr const char* kNumberUnknown = "71";
inline constexpr const char* kLineBusy = "72";
inline constexpr const char* kUnknownAdapterCommand = "79";
}  // namespace status

enum class RecordKind { Command, Mivra, Adapter };

// What the front of a connection's input holds: a whole request (`length` bytes, the
// record of `record` bytes from `offset`, after the prefix when `had_prefix`), bytes
// that begin no record (`length` of them, up to the next prefix), or not enough yet.
struct Cut {
    enum class What { NeedMore, Skip, Record } what = What::NeedMore;
    size_t length = 0;
    size_t offset = 0;
    size_t record = 0;
    RecordKind kind = RecordKind::Command;
    bool had_prefix = false;
};
Cut CutRecord(const Bytes& in);

// The faults of one terminal or adapter; `Take` hands out the fault for one answer.
struct FaultState {
    Fault fault;
    Fault Take(const std::vector<std::string>& keys);
};

// The delay of every answer of one member: `ms` give or take up to `jitter` ms, drawn
// from a generator seeded by the member's name, so that a run can be repeated.
struct AnswerDelay {
    int ms = 0;
    int jitter = 0;
    std::minstd_rand rng;
    explicit AnswerDelay(const std::string& seed);
    void Set(int delay_ms, int jitter_ms);
    int Take();
};

// A member's listening socket as the member sees it: refusing connections for a time.
class Door {
public:
    virtual ~Door() = default;
    virtual void Refuse(int ms) = 0;  // -1 until told otherwise, 0 no longer
    virtual bool Refusing() const = 0;
};

// What a connection remembers between the records of one transfer.
struct Transfer {
    bool down = false;  // a download is in progress
    std::string down_handler, down_name;
    bool down_replace = false;
    Bytes down_data;

    bool up = false;  // an upload is in progress
    bool up_last_sent = false;
    std::string up_name;
    Bytes up_data;
    size_t up_offset = 0;
    Bytes up_last_area;  // data area of the last block sent, which the next request echoes

    void ResetDown() {
        down = false;
        down_handler.clear();
        down_name.clear();
        down_replace = false;
        down_data.clear();
    }
    void ResetUp() {
        up = false;
        up_last_sent = false;
        up_name.clear();
        up_data.clear();
        up_offset = 0;
        up_last_area.clear();
    }
};

// Names a command record answers to, for fault matching and the log.
std::vector<std::string> CommandKeys(const Bytes& request);
std::string Trim(const std::string& text);  // trailing blanks and zero bytes removed
std::string FieldText(const Bytes& record, size_t offset, size_t width);
void PutText(Bytes& record, size_t offset, const std::string& text);
void ApplyAnswerFault(Bytes& answer, RecordKind kind, const Fault& fault);
// One line about a request as it was received: its names, or the Mivra or adapter code.
std::string DescribeRequest(const Bytes& request);

class Records {
public:
    void Add(Received r, size_t limit);
    std::vector<Received> All() const { return {list_.begin(), list_.end()}; }
    void Clear() { list_.clear(); }

private:
    std::deque<Received> list_;
};

class TerminalImpl final : public Terminal {
public:
    TerminalImpl(const TerminalConfig& config, std::string store_dir, bool own_store);
    ~TerminalImpl() override;

    const TerminalConfig& Config() const override { return config_; }
    std::string Address() const override { return config_.address; }
    uint16_t Port() const override { return port_; }
    std::string StoreDir() const override { return store_; }
    void SetFault(const Fault& fault) override;
    void ClearFault() override;
    void SetStatusWord(uint8_t b7, uint8_t b8) override;
    void SetRadioStatus(char status) override;
    void SetClockOffset(int64_t seconds) override;
    std::string LastClockSet() const override;
    bool ProgramRunning() const override;
    void SetReaderTable(const std::vector<uint8_t>& table) override;
    void SetMemoryPage(const std::string& segment, const std::string& offset,
                       const std::vector<uint8_t>& page) override;
    void SetEvent(const std::string& number, const std::string& upload_name) override;
    std::optional<std::pair<std::string, bool>> Event(const std::string& number) const override;
    std::vector<Received> ReceivedRecords() const override;
    void ClearReceived() override;
    int OpenConnections() const override;
    int AcceptedConnections() const override;
    std::string DataFilePath(const std::string& name) const override;
    std::string ProgramPath(const std::string& name) const override;
    std::string SystemPath() const override;
    void SetCapacity(int units) override;
    int64_t ClockOffset() const override;
    void SetAnswerDelay(int ms, int jitter_ms) override;
    bool RefuseConnections(int ms) override;
    void SetStoreFull(bool full) override;
    Misbehaviour Faults() const override;

    // Called from the network side.
    void SetPort(uint16_t port) { port_ = port; }
    void SetDoor(Door* door) { door_ = door; }
    int TakeDelay();
    int NewConnection();  // counts it and gives its number
    void ConnectionClosed();
    void Record(const Bytes& request, bool had_prefix, int connection, size_t limit);
    Fault TakeFault(const std::vector<std::string>& keys);
    Bytes AnswerCommand(const Bytes& request, Transfer& transfer, std::string& note);
    Bytes AnswerMivra(const Bytes& request);
    std::string CallDigits() const;

private:
    struct EventSlot {
        std::string name;
        bool on = true;
    };
    Bytes Download(const Bytes& req, Transfer& t, const std::string& handler, std::string& note);
    Bytes UploadOrDelete(const Bytes& req, Transfer& t, std::string& note);
    void DirectoryArea(Bytes& answer, bool format_only);
    int UsedUnits(const std::string& except) const;
    int CapacityUnits() const;  // what the directory reports
    bool SafeName(const std::string& name) const;

    TerminalConfig config_;
    std::string store_;
    bool own_store_;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    FaultState fault_;
    uint8_t status_word_[2];
    char radio_;
    char clock_format_;
    int64_t clock_offset_ = 0;
    std::string last_clock_set_;
    bool program_running_ = false;
    Bytes reader_table_;
    std::map<std::string, Bytes> pages_;  // by segment and offset as the name joins them
    std::map<std::string, EventSlot> events_;
    std::string last_event_;
    Records received_;
    int open_ = 0;
    int accepted_ = 0;
    AnswerDelay delay_;
    bool store_full_ = false;
    Door* door_ = nullptr;  // set once when it listens; none when reached by dialling only
};

class AdapterImpl final : public Adapter {
public:
    explicit AdapterImpl(const AdapterConfig& config)
        : config_(config), line_free_(config.line_free), delay_(config.name) {
        fault_.fault = config.fault;
        delay_.Set(config.delay_ms, config.jitter_ms);
    }

    const AdapterConfig& Config() const override { return config_; }
    std::string Address() const override { return config_.address; }
    uint16_t Port() const override { return port_; }
    void SetLineFree(bool free) override;
    void SetFault(const Fault& fault) override;
    void ClearFault() override;
    std::vector<Received> ReceivedRecords() const override;
    int AcceptedConnections() const override;
    int HangUps() const override;
    std::string LastId() const override;
    std::string LastDial() const override;
    bool HandingThrough() const override;
    void SetAnswerDelay(int ms, int jitter_ms) override;
    bool RefuseConnections(int ms) override;
    Misbehaviour Faults() const override;

    void SetPort(uint16_t port) { port_ = port; }
    void SetDoor(Door* door) { door_ = door; }
    int TakeDelay();
    int NewConnection();
    void Record(const Bytes& request, bool had_prefix, int connection, size_t limit);
    Fault TakeFault(const std::vector<std::string>& keys);
    // Answers an adapter-form record. For "DN", `reach` is asked whether a terminal
    // has the dialled digits (and takes the connection over when it has); "CL" sets
    // `hang_up`.
    Bytes Answer(const Bytes& request, std::string& command,
                 const std::function<bool(const std::string&)>& reach, bool& hang_up);
    void CountHandThrough(int delta);

private:
    AdapterConfig config_;
    uint16_t port_ = 0;
    mutable std::mutex mu_;
    FaultState fault_;
    bool line_free_;
    std::string last_id_, last_dial_;
    Records received_;
    int accepted_ = 0;
    int hang_ups_ = 0;
    int handing_ = 0;
    AnswerDelay delay_;
    Door* door_ = nullptr;
};

Bytes AdapterAnswer(const Bytes& request, const char* status, const std::string& text);

}  // namespace kanvel::sim::detail
