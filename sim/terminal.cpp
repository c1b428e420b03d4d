// How a simulated terminal answers: its handler programs for command records and its
// firmware for the Mivra form. All state sits behind the terminal's mutex, because
// tests read and change it from their own thread.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "sim/internal.h"

namespace fs = std::filesystem;

namespace kanvel::sim::detail {
namespace {

// Even a one-character program name comes to nine characters with this suffix, one more than
// kMaxDataName, so the directory scans can tell programs from data files by length alone.
constexpr const char* kProgramSuffix = ".program";  // longer than any data file name
constexpr const char* kSystemFile = "operating-system.bin";
constexpr size_t kMaxDataName = 8;

// Takes exactly two characters from st. The answer must already have its full length, since
// nothing is checked here.
void PutStatus(Bytes& answer, const char* st) {
    answer[kStatusOffset] = static_cast<uint8_t>(st[0]);
    answer[kStatusOffset + 1] = static_cast<uint8_t>(st[1]);
}

// Most answers start as a copy of the request, so an answer with data of its own has to clear the
// echoed block first.
void BlankData(Bytes& answer) {
    std::fill(answer.begin() + kDataOffset, answer.begin() + kDataOffset + kBlockSize, ' ');
}

// Rounds up to whole 256-byte units: 0 bytes take 0, 1 and 256 take 1, 257 take 2.
int Units(uintmax_t bytes) { return static_cast<int>((bytes + 255) / 256); }

// An empty file is a success with an empty `out`; false means that it could not be opened or that
// reading broke off.
bool ReadWhole(const std::string& path, Bytes& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Writes beside the target first, so a reader never sees half a file.
bool WriteWhole(const std::string& path, const Bytes& data) {
    // The suffix makes the name longer than eight characters, so a half-written file is neither
    // listed in the directory nor counted as used room.
    std::string tmp = path + ".partial-download";
    {
        // The inner block ends the stream's life before the rename, so that buffered bytes are
        // flushed and the file is closed by then.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
        if (!out) return false;
    }
    std::error_code ec;
    // On POSIX the rename replaces an existing target in one step. The error_code form turns a
    // failure into a false result instead of an exception.
    fs::rename(tmp, path, ec);
    return !ec;
}

// The bounds are inclusive and `at + 1` must lie inside the record. `value` is written only when
// both bytes are digits; "24" with hi 23 sets it to 24 and still returns false.
bool TwoDigits(const Bytes& r, size_t at, int lo, int hi, int& value) {
    if (r[at] < '0' || r[at] > '9' || r[at + 1] < '0' || r[at + 1] > '9') return false;
    value = (r[at] - '0') * 10 + (r[at + 1] - '0');
    return value >= lo && value <= hi;
}

}  // namespace

// ---- helpers shared with the network side ----------------------------------------

std::string FieldText(const Bytes& record, size_t offset, size_t width) {
    // A field that begins past the end reads as empty and one that runs over it is cut, so short
    // records need no check by the caller.
    if (offset >= record.size()) return {};
    width = std::min(width, record.size() - offset);
    return std::string(record.begin() + offset, record.begin() + offset + width);
}

// Strips blanks and NUL bytes from the end only; leading ones stay part of the text.
std::string Trim(const std::string& text) {
    size_t n = text.size();
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
    return text.substr(0, n);
}

// Writes just the characters of `text`, without padding, so old bytes after it remain. Whatever
// would pass the end of the record is dropped.
void PutText(Bytes& record, size_t offset, const std::string& text) {
    for (size_t i = 0; i < text.size() && offset + i < record.size(); ++i)
        record[offset + i] = static_cast<uint8_t>(text[i]);
}

// Both widths are needed because byte 11, the ninth character, can be a 'D' behind a padded file
// name: "ABC     D" gives "ABC     D" at width nine and "ABC" at width eight. The third key is the
// handler program, so a fault can be aimed at any of them.
std::vector<std::string> CommandKeys(const Bytes& request) {
    return {Trim(FieldText(request, 3, 9)), Trim(FieldText(request, 3, 8)),
            Trim(FieldText(request, 72, 8))};
}

// Decides whether the fault hits this request and uses up one of its answers. With skip 2 and
// count 1, the first two matching requests pass, the third gets the fault, and after that the
// fault is gone. The caller must hold the lock of the owner, because this changes state.
Fault FaultState::Take(const std::vector<std::string>& keys) {
    if (fault.kind == FaultKind::None || fault.count == 0) return {};
    if (!fault.command.empty()) {
        bool hit = false;
        for (const auto& k : keys) {
            if (k == fault.command) hit = true;
            // Page requests carry their address within the name, so a prefix is compared here
            // instead of the whole name.
            if (fault.command == "QMU" && k.rfind("QMU", 0) == 0) hit = true;
        }
        if (!hit) return {};
    }
    // Reached only by requests that matched, so others do not use up the skip count.
    if (fault.skip > 0) {
        --fault.skip;
        return {};
    }
    // Copied before the count goes down, because the last use resets the stored fault. A count of
    // -1 is never lowered and so never runs out.
    Fault taken = fault;
    if (fault.count > 0 && --fault.count == 0) fault = Fault{};
    return taken;
}

// Changes only the bytes of a finished answer. Kinds that concern timing, length or the connection
// fall through to the default and leave the record as it is.
void ApplyAnswerFault(Bytes& a, RecordKind kind, const Fault& f) {
    // Writes both bytes or neither, so a record too short for the field stays unchanged.
    auto put2 = [&](size_t at, uint8_t x, uint8_t y) {
        if (at + 1 < a.size()) {
            a[at] = x;
            a[at + 1] = y;
        }
    };
    // A status text shorter than two characters is filled up with blanks.
    const uint8_t s0 = f.status.size() > 0 ? static_cast<uint8_t>(f.status[0]) : ' ';
    const uint8_t s1 = f.status.size() > 1 ? static_cast<uint8_t>(f.status[1]) : ' ';
    switch (f.kind) {
    case FaultKind::WrongMarker:
        // The request's marker in place of the answer's: close, but wrong.
        if (kind == RecordKind::Command) put2(kCommandEnd, 0xCA, 0xCE);
        else put2(1, 0xCA, 0xCE);
        break;
    case FaultKind::NoEndMarker:
        if (kind == RecordKind::Command) put2(kCommandEnd, ' ', ' ');
        else if (kind == RecordKind::Mivra) put2(9, ' ', ' ');
        else put2(kAdapterEnd, ' ', ' ');
        break;
    case FaultKind::Status:
        if (kind == RecordKind::Command) put2(kStatusOffset, s0, s1);
        else if (kind == RecordKind::Mivra) put2(7, s0, s1);
        else put2(9, s0, s1);
        break;
    case FaultKind::EndlessFile:
        // Only command records have a data block; the fill expects the record to be long enough to
        // hold it whole.
        if (kind == RecordKind::Command) {
            put2(kStatusOffset, '0', '1');
            std::fill(a.begin() + kDataOffset, a.begin() + kDataOffset + kBlockSize, 'E');
        }
        break;
    case FaultKind::NoLineKey:
    case FaultKind::NoIdKey:
        if (kind == RecordKind::Adapter) {
            const char* drop = f.kind == FaultKind::NoLineKey ? "L=" : "I=";
            // Overwrites the '=' instead of removing the key, so that the record keeps its length
            // and the other key its place: "L=0 I=12" becomes "L?0 I=12".
            for (size_t i = kAdapterText; i + 1 < kAdapterEnd; ++i)
                if (a[i] == drop[0] && a[i + 1] == drop[1]) a[i + 1] = '?';
        }
        break;
    default: break;
    }
}

// Seeding from the name gives a member the same sequence of jitter values in each run with the
// same standard library, while differently named members usually differ.
AnswerDelay::AnswerDelay(const std::string& seed)
    : rng(static_cast<std::minstd_rand::result_type>(std::hash<std::string>{}(seed) | 1)) {}

// Negative values count as 0, which also keeps the bounds of the distribution in Take in order.
void AnswerDelay::Set(int delay_ms, int jitter_ms) {
    ms = std::max(0, delay_ms);
    jitter = std::max(0, jitter_ms);
}

// Each call with jitter draws anew and moves the generator on, so it must be called once per
// answer. With ms 10 and jitter 30 the draw lies between -20 and 40, and anything below 0 becomes
// 0.
int AnswerDelay::Take() {
    if (jitter == 0) return ms;
    std::uniform_int_distribution<int> spread(-jitter, jitter);
    return std::max(0, ms + spread(rng));
}

// A limit of 0 keeps everything. Otherwise the oldest records go until the list fits, which also
// shrinks it after the limit was lowered.
void Records::Add(Received r, size_t limit) {
    list_.push_back(std::move(r));
    while (limit > 0 && list_.size() > limit) list_.pop_front();
}

// ---- terminal ---------------------------------------------------------------------

TerminalImpl::TerminalImpl(const TerminalConfig& config, std::string store_dir, bool own_store)
    : config_(config), store_(std::move(store_dir)),
      own_store_(own_store), status_word_{config.status_word[0], config.status_word[1]},
      radio_(config.radio_status), clock_format_(config.clock_format),
      reader_table_(kBlockSize, ' '), delay_(config.name), store_full_(config.store_full) {
    // The directory shows the capacity in four digits, so a larger value would not fit its field.
    config_.capacity_units = std::clamp(config_.capacity_units, 0, 9999);
    fault_.fault = config.fault;
    delay_.Set(config.delay_ms, config.jitter_ms);
}

// Only a store that the terminal owns is deleted; a directory supplied from elsewhere keeps its
// files. The error_code form keeps a failed removal from throwing out of the destructor.
TerminalImpl::~TerminalImpl() {
    if (own_store_) {
        std::error_code ec;
        fs::remove_all(store_, ec);
    }
}

// Replaces the fault as a whole, including what was left of the previous count and skip.
void TerminalImpl::SetFault(const Fault& fault) {
    std::lock_guard g(mu_);
    fault_.fault = fault;
}
void TerminalImpl::ClearFault() {
    std::lock_guard g(mu_);
    fault_.fault = Fault{};
}
void TerminalImpl::SetStatusWord(uint8_t b7, uint8_t b8) {
    std::lock_guard g(mu_);
    status_word_[0] = b7;
    status_word_[1] = b8;
}
void TerminalImpl::SetRadioStatus(char status) {
    std::lock_guard g(mu_);
    radio_ = status;
}
void TerminalImpl::SetClockOffset(int64_t seconds) {
    std::lock_guard g(mu_);
    clock_offset_ = seconds;
}
int64_t TerminalImpl::ClockOffset() const {
    std::lock_guard g(mu_);
    return clock_offset_;
}
std::string TerminalImpl::LastClockSet() const {
    std::lock_guard g(mu_);
    return last_clock_set_;
}
bool TerminalImpl::ProgramRunning() const {
    std::lock_guard g(mu_);
    return program_running_;
}
void TerminalImpl::SetCapacity(int units) {
    std::lock_guard g(mu_);
    config_.capacity_units = std::clamp(units, 0, 9999);
}

void TerminalImpl::SetAnswerDelay(int ms, int jitter_ms) {
    std::lock_guard g(mu_);
    delay_.Set(ms, jitter_ms);
}
// Needs the lock although it looks like a read, because drawing the jitter changes the generator.
int TerminalImpl::TakeDelay() {
    std::lock_guard g(mu_);
    return delay_.Take();
}
// door_ is null for a terminal without an address of its own, and then there is nothing to refuse.
// The call is made without holding mu_.
bool TerminalImpl::RefuseConnections(int ms) {
    if (door_ == nullptr) return false;
    door_->Refuse(ms);
    return true;
}
void TerminalImpl::SetStoreFull(bool full) {
    std::lock_guard g(mu_);
    store_full_ = full;
}
// The door is asked after mu_ is released, so `refusing` may be slightly newer than the other
// values. line_free keeps its default, as it means nothing for a terminal.
Misbehaviour TerminalImpl::Faults() const {
    Misbehaviour m;
    {
        std::lock_guard g(mu_);
        m.fault = fault_.fault;
        m.delay_ms = delay_.ms;
        m.jitter_ms = delay_.jitter;
        m.store_full = store_full_;
    }
    m.refusing = door_ != nullptr && door_->Refusing();
    return m;
}

void TerminalImpl::SetReaderTable(const std::vector<uint8_t>& table) {
    std::lock_guard g(mu_);
    // Blanked first, so a shorter table leaves no rest of the previous one; a longer one is cut.
    // The table thus keeps exactly one block, which the QUPLRDRTB answer relies on.
    reader_table_.assign(kBlockSize, ' ');
    std::copy_n(table.begin(), std::min(table.size(), kBlockSize), reader_table_.begin());
}

void TerminalImpl::SetMemoryPage(const std::string& segment, const std::string& offset,
                                 const std::vector<uint8_t>& page) {
    // A page shorter than 256 bytes is filled up with zeros and a longer one is cut, so that the
    // hex output can index all 256 bytes.
    Bytes p(256, 0);
    std::copy_n(page.begin(), std::min<size_t>(page.size(), 256), p.begin());
    std::lock_guard g(mu_);
    // Four and two characters make up the six that a page request carries in its name. Since only
    // the joined text counts, "123" with "4" and "12" with "34" name the same page.
    pages_[segment.substr(0, 4) + offset.substr(0, 2)] = std::move(p);
}

void TerminalImpl::SetEvent(const std::string& number, const std::string& upload_name) {
    std::lock_guard g(mu_);
    // Uses the same two-character number and 30-character name as the command record, so events
    // set here and events set over the wire share one table.
    events_[number.substr(0, 2)] = EventSlot{Trim(upload_name.substr(0, 30)), true};
    // An event query carries no number, so it is answered with the event remembered here.
    last_event_ = number.substr(0, 2);
}

std::optional<std::pair<std::string, bool>> TerminalImpl::Event(const std::string& number) const {
    std::lock_guard g(mu_);
    auto it = events_.find(number);
    if (it == events_.end()) return std::nullopt;
    return std::make_pair(it->second.name, it->second.on);
}

std::vector<Received> TerminalImpl::ReceivedRecords() const {
    std::lock_guard g(mu_);
    return received_.All();
}
void TerminalImpl::ClearReceived() {
    std::lock_guard g(mu_);
    received_.Clear();
}
int TerminalImpl::OpenConnections() const {
    std::lock_guard g(mu_);
    return open_;
}
int TerminalImpl::AcceptedConnections() const {
    std::lock_guard g(mu_);
    return accepted_;
}
// Returns the number of the connection, counted from 1. open_ goes down again in ConnectionClosed,
// which must therefore be called once for each call here; accepted_ only grows.
int TerminalImpl::NewConnection() {
    std::lock_guard g(mu_);
    ++open_;
    return ++accepted_;
}
void TerminalImpl::ConnectionClosed() {
    std::lock_guard g(mu_);
    --open_;
}

void TerminalImpl::Record(const Bytes& request, bool had_prefix, int connection, size_t limit) {
    std::lock_guard g(mu_);
    received_.Add(Received{request, had_prefix, connection}, limit);
}

Fault TerminalImpl::TakeFault(const std::vector<std::string>& keys) {
    std::lock_guard g(mu_);
    return fault_.Take(keys);
}

std::string TerminalImpl::DataFilePath(const std::string& name) const {
    return store_ + "/" + name;
}
std::string TerminalImpl::ProgramPath(const std::string& name) const {
    return store_ + "/" + name + kProgramSuffix;
}
std::string TerminalImpl::SystemPath() const { return store_ + "/" + kSystemFile; }

// Keeps only the digits, so numbers written with separators compare equal: "12/34-5" gives
// "12345".
std::string TerminalImpl::CallDigits() const {
    std::string d;
    for (char c : config_.call_number)
        if (c >= '0' && c <= '9') d += c;
    return d;
}

// The name becomes part of a path below the store. A slash, "." or ".." could lead out of it, and
// an embedded NUL would cut the path short. An empty name would stand for the directory itself.
bool TerminalImpl::SafeName(const std::string& name) const {
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

// Data files are the regular files whose names fit the 8-character name field; the
// program and system files have longer names and never show up here.
int TerminalImpl::UsedUnits(const std::string& except) const {
    int used = 0;
    // If the store cannot be opened, the error_code form gives an empty range, and the result is 0
    // instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_, ec)) {
        std::string n = e.path().filename().string();
        // `except` leaves out a file about to be replaced, so that its old size does not count
        // against the new one.
        if (n.size() > kMaxDataName || n == except || !e.is_regular_file(ec)) continue;
        // Files are rounded up one by one: two files of one byte take two units, not one.
        used += Units(e.file_size(ec));
    }
    return used;
}

// A full store reports exactly what its files take, so no byte more fits.
int TerminalImpl::CapacityUnits() const {
    // Takes no lock, although store_full_ and config_ are guarded: the answering code already
    // holds mu_ when it gets here.
    return store_full_ ? std::min(9999, UsedUnits("")) : config_.capacity_units;
}

// Fills the data block with either the free units alone or the full listing, both with the number
// at the same place, 12 bytes into the block.
void TerminalImpl::DirectoryArea(Bytes& answer, bool format_only) {
    BlankData(answer);
    char digits[16];
    if (format_only) {
        // Files may take more than a capacity that was lowered later; with 100 units and 120 in
        // use the answer is "0000", not a negative number.
        std::snprintf(digits, sizeof digits, "%04d", std::max(0, CapacityUnits() - UsedUnits("")));
        PutText(answer, kDataOffset + 12, digits);
        return;
    }
    PutText(answer, kDataOffset, "DIR     ");
    std::snprintf(digits, sizeof digits, "%04d", CapacityUnits());
    PutText(answer, kDataOffset + 12, digits);
    std::vector<std::pair<std::string, uintmax_t>> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_, ec)) {
        std::string n = e.path().filename().string();
        // Must use the same test as UsedUnits, or the listing and the used room would disagree.
        if (n.size() > kMaxDataName || !e.is_regular_file(ec)) continue;
        files.emplace_back(n, e.file_size(ec));
    }
    // The iterator promises no order, so sorting by name makes the listing repeatable.
    std::sort(files.begin(), files.end());
    size_t at = kDataOffset + 16;
    for (const auto& [name, size] : files) {
        if (at + 16 > kDataOffset + kBlockSize) break;  // 111 entries fit
        // Eight characters of name, four of type and four of size make the 16 bytes of an entry.
        // "ABC" with 300 bytes becomes "ABC     D   0002".
        std::string entry = name;
        entry.resize(8, ' ');
        entry += "D   ";
        std::snprintf(digits, sizeof digits, "%04d", std::min(9999, Units(size)));
        entry += digits;
        PutText(answer, at, entry);
        at += 16;
    }
}

Bytes TerminalImpl::AnswerMivra(const Bytes& request) {
    Bytes a(kMivraSize, ' ');
    a[1] = 0xCE;
    a[2] = 0xCA;
    // Echoes bytes 3 to 6 of the request, which must therefore be at least seven bytes long.
    std::copy(request.begin() + 3, request.begin() + 7, a.begin() + 3);
    {
        std::lock_guard g(mu_);
        a[7] = status_word_[0];
        a[8] = status_word_[1];
    }
    a[9] = 0xCE;
    a[10] = 0xCA;
    return a;
}

// Starts from a copy of the request, so fields that no branch touches go back as they came. `t`
// carries a download or upload from one call to the next and must be the same object throughout a
// transfer. `note` is text about what happened; some branches leave it as it was.
Bytes TerminalImpl::AnswerCommand(const Bytes& req, Transfer& t, std::string& note) {
    Bytes a = req;
    a[kCommandEnd] = 0xCE;
    a[kCommandEnd + 1] = 0xCA;
    const std::string cmd = Trim(FieldText(req, 3, 9));
    const std::string handler = Trim(FieldText(req, 72, 8));
    // Held to the end, file access included. Download, UploadOrDelete and DirectoryArea rely on it
    // and take no lock themselves.
    std::lock_guard g(mu_);

    // Blocks carry no number: any other request in between ends a transfer, so a
    // download that starts again after a failure starts from its first block.
    const bool download = handler == "HBXDNL50" || handler == "HBXDNL00" || handler == "HBXDNL20";
    // The 'D' in byte 11 marks a data file name, but two other commands can have one there:
    // QSTISDNID ends in it, and a page request may have it as the last hex digit of its address.
    // Both are excluded, or they would keep an upload alive.
    const bool upload =
        handler == "HBXUPL00" && req[11] == 'D' && cmd != "QSTISDNID" && cmd.rfind("QMU", 0) != 0;
    if (!download) t.ResetDown();
    if (!upload) t.ResetUp();
    if (download) return Download(req, t, handler, note);

    if (handler == "HBXCMD00") {
        // A set request has its number in bytes 81 and 82 and its name in 83 to 112. If all of
        // this is blank, the request asks for the current event.
        bool query = std::all_of(req.begin() + kDataOffset, req.begin() + 113,
                                 [](uint8_t c) { return c == ' '; });
        if (query) {
            BlankData(a);
            auto it = events_.find(last_event_);
            if (it != events_.end()) {
                PutText(a, kDataOffset, last_event_);
                PutText(a, 83, it->second.name.substr(0, 30));
                // The off switch lies inside the name field: byte 109 is character 26 of the name
                // that starts at 83. It has to be written after the name, which would otherwise
                // cover it.
                if (!it->second.on) PutText(a, 109, "01");
            }
            note = "event query";
        } else {
            std::string number = FieldText(req, 81, 2);
            bool off = FieldText(req, 109, 2) == "01";
            std::string name = FieldText(req, 83, 30);
            // Takes the "01" of the switch out again, so it is not stored as part of the upload
            // name.
            if (off) name.replace(26, 2, "  ");
            events_[number] = EventSlot{Trim(name), !off};
            last_event_ = number;
            note = "event " + number + (off ? " off" : " on");
        }
        PutStatus(a, status::kOk);
        return a;
    }

    // From here on the handler is HBXUPL00, and the command name alone decides.
    if (handler != "HBXUPL00") {
        note = "unknown handler";
        PutStatus(a, status::kUnknownCommand);
        return a;
    }

    if (cmd == "QSVERSION") {
        BlankData(a);
        // The cut at 128 characters keeps a long version text from running into the clock at byte
        // 209.
        PutText(a, kDataOffset, config_.version_text.substr(0, 128));
        time_t now = time(nullptr) + static_cast<time_t>(clock_offset_);
        tm lt{};
        localtime_r(&now, &lt);
        char clock[16];
        // The clock is reported as year, month, day, hour, minute, second, whereas QSETCLOCK sends
        // the time first and then day, month, year.
        std::strftime(clock, sizeof clock, "%y%m%d%H%M%S", &lt);
        PutText(a, 209, clock);
        a[222] = static_cast<uint8_t>(clock_format_);
        a[224] = static_cast<uint8_t>(radio_);
        PutStatus(a, status::kOk);
        note = std::string("clock ") + clock;
        return a;
    }
    if (cmd == "QSETCLOCK") {
        int hh, mi, ss, dd, mo, yy;
        // The chain stops at the first bad field, so some of the six variables may stay unset;
        // they are used only when all checks passed.
        bool ok = req[82] == ':' && TwoDigits(req, 83, 0, 23, hh) &&
                  TwoDigits(req, 85, 0, 59, mi) && TwoDigits(req, 87, 0, 59, ss) &&
                  TwoDigits(req, 89, 1, 31, dd) && TwoDigits(req, 91, 1, 12, mo) &&
                  TwoDigits(req, 93, 0, 99, yy);
        if (!ok) {
            note = "clock refused";
            PutStatus(a, status::kBadClock);
            return a;
        }
        tm set{};
        set.tm_hour = hh;
        set.tm_min = mi;
        set.tm_sec = ss;
        set.tm_mday = dd;
        set.tm_mon = mo - 1;
        // Two-digit years from 80 belong to the 1900s and lower ones to the 2000s. tm_year counts
        // from 1900, so 85 stays 85 and 05 becomes 105.
        set.tm_year = (yy < 80 ? 100 : 0) + yy;
        // Lets mktime work out whether daylight saving time applies on that date.
        set.tm_isdst = -1;
        // Keeps the distance from the host's clock instead of the time itself, so the terminal's
        // clock goes on running: set ten minutes ahead, it stores 600.
        clock_offset_ = static_cast<int64_t>(mktime(&set)) - static_cast<int64_t>(time(nullptr));
        clock_format_ = static_cast<char>(req[81]);
        last_clock_set_ = FieldText(req, 83, 12) + static_cast<char>(req[81]);
        note = "clock set " + last_clock_set_;
        PutStatus(a, status::kOk);
        return a;
    }
    if (cmd == "QDIRINFOS" || cmd == "QRDFORMAT") {
        DirectoryArea(a, cmd == "QRDFORMAT");
        PutStatus(a, status::kOk);
        return a;
    }
    if (cmd == "QUPLRDRTB") {
        std::copy(reader_table_.begin(), reader_table_.end(), a.begin() + kDataOffset);
        PutStatus(a, status::kOk);
        return a;
    }
    if (cmd.rfind("QMU", 0) == 0) {
        // The name does not say where the segment ends, so pages are kept by the
        // joined text of segment and offset.
        std::string key = FieldText(req, 6, 6);
        // A NUL ends a shorter address early; blanks are not removed and count as part of the key.
        key = key.substr(0, key.find('\0'));
        BlankData(a);
        Bytes page(256);
        auto it = pages_.find(key);
        if (it != pages_.end()) page = it->second;
        else
            for (int i = 0; i < 256; ++i) page[i] = static_cast<uint8_t>(i);
        static const char* hex = "0123456789ABCDEF";
        for (int i = 0; i < 256; ++i) {
            // Each byte becomes two hex characters, high half first: 0xB5 is sent as "B5", and the
            // page fills 512 bytes of the block.
            a[kDataOffset + 2 * i] = static_cast<uint8_t>(hex[page[i] >> 4]);
            a[kDataOffset + 2 * i + 1] = static_cast<uint8_t>(hex[page[i] & 15]);
        }
        note = "page " + key;
        PutStatus(a, status::kOk);
        return a;
    }
    if (cmd == "QPGMSTART" || cmd == "QPGCANCEL") {
        // Only a flag changes; no stored program is looked up or run.
        program_running_ = cmd == "QPGMSTART";
        PutStatus(a, status::kOk);
        return a;
    }
    if (cmd == "QSTISDNID") {
        note = "announced " + Trim(FieldText(req, 81, 32)) + " id " +
               Trim(FieldText(req, 113, 32)) + " adapter " + Trim(FieldText(req, 145, 32));
        PutStatus(a, status::kOk);
        return a;
    }
    // Comes after the fixed commands, since here the name field holds a file name and not a
    // command.
    if (upload) return UploadOrDelete(req, t, note);

    note = "unknown command";
    PutStatus(a, status::kUnknownCommand);
    return a;
}

// Takes one block of a download. The bytes gather in t.down_data, and the disk is touched only
// when the block with the end mark arrives, so an abandoned download leaves no file. The caller
// holds mu_.
Bytes TerminalImpl::Download(const Bytes& req, Transfer& t, const std::string& handler,
                             std::string& note) {
    Bytes a = req;
    a[kCommandEnd] = 0xCE;
    a[kCommandEnd + 1] = 0xCA;
    BlankData(a);
    const bool data_file = handler == "HBXDNL50";
    const bool system = handler == "HBXDNL20";
    // The system image has one fixed path, so the name field is ignored and the name check is
    // skipped for it.
    const std::string name = system ? std::string() : Trim(FieldText(req, 3, 8));
    const std::string option = FieldText(req, kStatusOffset, 2);

    // A short block ends in the mark and blanks; the last such mark counts, because
    // the data itself may hold mark bytes.
    const uint8_t mark = data_file ? kDataMark : kOtherMark;
    // A block with "AB", the mark and blanks gives length 2 and ends the file. Without a mark the
    // whole block counts as data, trailing blanks included, so a file that fills its last block
    // needs one more that holds just the mark.
    size_t len = kBlockSize;
    bool last = false;
    {
        size_t i = kBlockSize;
        while (i > 0 && req[kDataOffset + i - 1] == ' ') --i;
        if (i > 0 && req[kDataOffset + i - 1] == mark) {
            len = i - 1;
            last = true;
        }
    }

    // Option "42" starts afresh even within a running download of the same name, so it belongs on
    // the first block only; on a later one it would drop what was collected.
    bool fresh = !t.down || t.down_handler != handler || t.down_name != name || option == "42";
    if (fresh) {
        t = Transfer{};
        if (!system && !SafeName(name)) {
            note = "bad name";
            PutStatus(a, status::kBadName);
            return a;
        }
        bool replace = option == "42";
        // Only data files need the replace option; an existing program or system image is
        // overwritten without it. After a refusal no download is open, so the next block is
        // checked as a first one again.
        if (data_file && !replace && fs::exists(DataFilePath(name))) {
            note = "file exists, no replace: " + name;
            PutStatus(a, status::kFileExists);
            return a;
        }
        t.down = true;
        t.down_handler = handler;
        t.down_name = name;
        t.down_replace = replace;
    }
    t.down_data.insert(t.down_data.end(), req.begin() + kDataOffset,
                       req.begin() + kDataOffset + len);
    // Checked on every block against the size reached so far. With capacity 10 and 8 units in
    // other files, 600 bytes need 3 units, and 11 is too many. Programs and the system image take
    // no room here.
    if (data_file && UsedUnits(name) + Units(t.down_data.size()) > CapacityUnits()) {
        note = "store full: " + name;
        // Drops the collected bytes, so a block sent after this one begins a new download.
        t = Transfer{};
        PutStatus(a, status::kStoreFull);
        return a;
    }
    if (!last) {
        note = "block of " + (name.empty() ? std::string("system") : name);
        PutStatus(a, status::kMore);
        return a;
    }
    std::string path = data_file ? DataFilePath(name) : system ? SystemPath() : ProgramPath(name);
    bool ok = WriteWhole(path, t.down_data);
    note = (ok ? "stored " : "store failed ") + path + " (" + std::to_string(t.down_data.size()) +
           " bytes)";
    t = Transfer{};
    PutStatus(a, ok ? status::kOk : status::kStoreError);
    return a;
}

// Serves uploads, and deletes when the status field of the request holds "42". The first request
// opens the file, each later one fetches the next block, and one more after the last block closes
// the upload. The caller holds mu_.
Bytes TerminalImpl::UploadOrDelete(const Bytes& req, Transfer& t, std::string& note) {
    Bytes a = req;
    a[kCommandEnd] = 0xCE;
    a[kCommandEnd + 1] = 0xCA;
    const std::string name = Trim(FieldText(req, 3, 8));
    const bool option42 = FieldText(req, kStatusOffset, 2) == "42";
    const Bytes area(req.begin() + kDataOffset, req.begin() + kDataOffset + kBlockSize);

    auto remove_file = [&]() {
        std::error_code ec;
        // The name is checked before a path is built from it. The result is false for a missing
        // file too.
        return SafeName(name) && fs::remove(DataFilePath(name), ec);
    };

    // A request for the file being uploaded continues that upload (or closes it after
    // the last block), whatever block it carries back: the terminal counts requests, so
    // a request sent twice moves the upload on by one block. Only a blank data area
    // that is not the last block sent (the first request of an upload) starts afresh.
    const bool blank = std::all_of(area.begin(), area.end(), [](uint8_t c) { return c == ' '; });
    // The comparison with the last area sent matters for files that contain a block of blanks: the
    // request that carries it back looks blank but must continue the upload.
    if (t.up && t.up_name == name && (area == t.up_last_area || !blank)) {
        // After the last block this closes the upload, and "42" then also deletes the file. Before
        // the last block, "42" cancels the upload and deletes the file as well.
        if (t.up_last_sent || option42) {
            if (option42) remove_file();
            note = std::string(t.up_last_sent ? "upload closed: " : "upload cancelled: ") + name +
                   (option42 ? " (deleted)" : "");
            t = Transfer{};
            PutStatus(a, status::kOk);
            return a;
        }
    } else {
        if (t.up && t.up_name == name) t = Transfer{};
        if (option42) {
            bool ok = remove_file();
            note = (ok ? "deleted " : "delete of unknown file ") + name;
            PutStatus(a, ok ? status::kOk : status::kFileUnknown);
            return a;
        }
        Bytes data;
        // Reads into a local buffer, so a failure here does not disturb the transfer state.
        if (!SafeName(name) || !fs::is_regular_file(DataFilePath(name)) ||
            !ReadWhole(DataFilePath(name), data)) {
            note = "upload of unknown file " + name;
            PutStatus(a, status::kFileUnknown);
            return a;
        }
        t = Transfer{};
        t.up = true;
        t.up_name = name;
        // The whole file is held in memory from now on, so a change or removal on disk does not
        // affect the blocks still to come.
        t.up_data = std::move(data);
    }
    BlankData(a);
    size_t remaining = t.up_data.size() - t.up_offset;
    auto from = t.up_data.begin() + static_cast<ptrdiff_t>(t.up_offset);
    // A remainder of exactly one block goes out as a full block, so the last one has room for its
    // mark. With blocks of 1792 bytes, a file of 4000 goes out as 1792, 1792 and 416; one of 1792
    // is followed by a block with only the mark.
    if (remaining >= kBlockSize) {
        std::copy(from, from + kBlockSize, a.begin() + kDataOffset);
        t.up_offset += kBlockSize;
        // Remembered as sent, so the next request can be recognised when it carries the same area
        // back.
        t.up_last_area.assign(a.begin() + kDataOffset, a.begin() + kDataOffset + kBlockSize);
        note = "upload block of " + name;
        PutStatus(a, status::kMore);
    } else {
        std::copy(from, t.up_data.end(), a.begin() + kDataOffset);
        a[kDataOffset + remaining] = kDataMark;
        t.up_offset = t.up_data.size();
        t.up_last_sent = true;
        t.up_last_area.assign(a.begin() + kDataOffset, a.begin() + kDataOffset + kBlockSize);
        note = "upload last block of " + name;
        PutStatus(a, status::kOk);
    }
    return a;
}

// ---- adapter ----------------------------------------------------------------------

Bytes AdapterAnswer(const Bytes& request, const char* st, const std::string& text) {
    Bytes a(kControlSize, ' ');
    a[1] = 0xCE;
    a[2] = 0xCA;
    // Echoes bytes 3 to 8 of the request, which must be at least nine bytes long. The status then
    // takes bytes 9 and 10, where the request had its command.
    std::copy(request.begin() + 3, request.begin() + 9, a.begin() + 3);
    a[9] = static_cast<uint8_t>(st[0]);
    a[10] = static_cast<uint8_t>(st[1]);
    a[11] = ':';
    // Cut so that a long text cannot reach the end marker; a shorter one is followed by the blanks
    // from above.
    PutText(a, kAdapterText, text.substr(0, kAdapterEnd - kAdapterText));
    a[kAdapterEnd] = 0xCE;
    a[kAdapterEnd + 1] = 0xCA;
    return a;
}

void AdapterImpl::SetLineFree(bool free) {
    std::lock_guard g(mu_);
    line_free_ = free;
}
void AdapterImpl::SetFault(const Fault& fault) {
    std::lock_guard g(mu_);
    fault_.fault = fault;
}
void AdapterImpl::ClearFault() {
    std::lock_guard g(mu_);
    fault_.fault = Fault{};
}
std::vector<Received> AdapterImpl::ReceivedRecords() const {
    std::lock_guard g(mu_);
    return received_.All();
}
int AdapterImpl::AcceptedConnections() const {
    std::lock_guard g(mu_);
    return accepted_;
}
int AdapterImpl::HangUps() const {
    std::lock_guard g(mu_);
    return hang_ups_;
}
std::string AdapterImpl::LastId() const {
    std::lock_guard g(mu_);
    return last_id_;
}
std::string AdapterImpl::LastDial() const {
    std::lock_guard g(mu_);
    return last_dial_;
}
bool AdapterImpl::HandingThrough() const {
    std::lock_guard g(mu_);
    // A count instead of a flag, because several connections can carry a terminal at once and one
    // of them ending must not hide the others.
    return handing_ > 0;
}
int AdapterImpl::NewConnection() {
    std::lock_guard g(mu_);
    return ++accepted_;
}
// Calls must balance, a positive delta when a connection starts to carry a terminal and the
// matching negative one when it stops.
void AdapterImpl::CountHandThrough(int delta) {
    std::lock_guard g(mu_);
    handing_ += delta;
}

void AdapterImpl::SetAnswerDelay(int ms, int jitter_ms) {
    std::lock_guard g(mu_);
    delay_.Set(ms, jitter_ms);
}
int AdapterImpl::TakeDelay() {
    std::lock_guard g(mu_);
    return delay_.Take();
}
bool AdapterImpl::RefuseConnections(int ms) {
    if (door_ == nullptr) return false;
    door_->Refuse(ms);
    return true;
}
// As for a terminal, the door is asked without mu_. store_full keeps its default, since an adapter
// has no store.
Misbehaviour AdapterImpl::Faults() const {
    Misbehaviour m;
    {
        std::lock_guard g(mu_);
        m.fault = fault_.fault;
        m.delay_ms = delay_.ms;
        m.jitter_ms = delay_.jitter;
        m.line_free = line_free_;
    }
    m.refusing = door_ != nullptr && door_->Refusing();
    return m;
}

void AdapterImpl::Record(const Bytes& request, bool had_prefix, int connection, size_t limit) {
    std::lock_guard g(mu_);
    received_.Add(Received{request, had_prefix, connection}, limit);
}

Fault AdapterImpl::TakeFault(const std::vector<std::string>& keys) {
    std::lock_guard g(mu_);
    return fault_.Take(keys);
}

// `command` is set for the caller in all cases, but `hang_up` is written only for "CL", so the
// caller must set it to false beforehand. `reach` tells whether a dialled number leads anywhere.
Bytes AdapterImpl::Answer(const Bytes& req, std::string& command,
                          const std::function<bool(const std::string&)>& reach, bool& hang_up) {
    command = FieldText(req, 9, 2);
    std::string arg = FieldText(req, kAdapterText, kAdapterEnd - kAdapterText);
    // Gives the text after the first occurrence of a two-character key, up to a blank, a NUL or
    // the end of the field: "N=123 X" gives "123". A missing key and an empty value look the same.
    auto value = [&](const char* key) {
        size_t p = arg.find(key);
        if (p == std::string::npos) return std::string();
        size_t b = p + 2, e = b;
        while (e < arg.size() && arg[e] != ' ' && arg[e] != '\0') ++e;
        return arg.substr(b, e - b);
    };
    if (command == "ST") {
        std::lock_guard g(mu_);
        // Prefers the number announced by the last "ID", then the configured one, then "0", so
        // that "I=" has a value. An "ID" without "N=" clears the first and brings back the
        // fallback.
        std::string id = !last_id_.empty()              ? last_id_
                         : !config_.call_number.empty() ? config_.call_number
                                                        : "0";
        return AdapterAnswer(req, status::kOk,
                             std::string("L=") + (line_free_ ? "0" : "1") + " I=" + id);
    }
    if (command == "ID") {
        std::lock_guard g(mu_);
        last_id_ = value("N=");
        return AdapterAnswer(req, status::kOk, "N=" + last_id_);
    }
    if (command == "DN") {
        std::string digits = value("N=");
        bool free;
        {
            // The mutex covers only the state and is free again before `reach` runs, so code
            // outside this class is not called with it held. The digits are remembered even when
            // the dial fails.
            std::lock_guard g(mu_);
            last_dial_ = digits;
            free = line_free_;
        }
        // A busy line is reported before the number is looked at, so `reach` is not called then.
        if (!free) return AdapterAnswer(req, status::kLineBusy, "L=1");
        if (digits.empty() || !reach(digits))
            return AdapterAnswer(req, status::kNumberUnknown, "N=" + digits);
        return AdapterAnswer(req, status::kOk, "N=" + digits);
    }
    if (command == "CL") {
        std::lock_guard g(mu_);
        ++hang_ups_;
        // Only asks the caller to end the connection; the answer below still has to be sent.
        hang_up = true;
        return AdapterAnswer(req, status::kOk, "");
    }
    return AdapterAnswer(req, status::kUnknownAdapterCommand, "");
}

}  // namespace kanvel::sim::detail
