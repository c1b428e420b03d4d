// Decoding records into trace lines, live from the transport and from the log.
#include "cli/trace.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "api/tools.h"

namespace kanvel::cli {

using namespace kanvel::tools;

namespace {

// The record sizes and end marks are unsigned or plain char constants at their source; these typed
// copies let them be compared with the int lengths and unsigned bytes used here.
constexpr int kCommandSize = static_cast<int>(kCommandRecordSize);
constexpr int kControlSize = static_cast<int>(kControlRecordSize);
constexpr int kMivraLength = static_cast<int>(kMivraSize);
constexpr int kDataSize = static_cast<int>(kBlockSize);
constexpr unsigned char kDataEnd = static_cast<unsigned char>(kDataEndMark);
constexpr unsigned char kProgramEnd = static_cast<unsigned char>(kProgramEndMark);

constexpr std::string_view kCommands[] = {"QSTISDNID", "QSVERSION", "QPGMSTART", "QPGCANCEL",
                                          "QSETCLOCK", "QDIRINFOS", "QRDFORMAT", "QUPLRDRTB"};

// A field that is not wholly inside the n known bytes comes back empty instead of cut, so callers
// can test for empty and need no bounds check of their own.
std::string Field(const unsigned char* d, int n, RecordField f) {
    if (f.offset + f.width > static_cast<size_t>(n)) return {};
    return std::string(reinterpret_cast<const char*>(d) + f.offset, f.width);
}

std::string TrimRight(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return s;
}

std::string Hex2(unsigned char a, unsigned char b) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X", a, b);
    return text;
}

// Compares the untrimmed nine-character name, so call it before TrimRight. Any name that begins
// with QMU counts as a command, whatever follows.
bool IsKnownCommand(const std::string& name9) {
    if (name9.rfind("QMU", 0) == 0) return true;
    for (auto c : kCommands)
        if (name9 == c) return true;
    return false;
}

bool IsDownloadHandler(const std::string& h) {
    return h == kHandlerData || h == kHandlerProgram || h == kHandlerSystem;
}

// Data bytes of a download block: up to the last end mark that only blanks follow,
// or the whole area when there is none (a full block).
int DownloadDataLength(const unsigned char* data, unsigned char mark) {
    // Blanks after the mark are filler. With "ABC", the mark and then blanks, end stops at 4,
    // data[3] is the mark and the length is 3.
    int end = kDataSize;
    while (end > 0 && data[end - 1] == ' ') --end;
    // The mark counts only as the last non-blank byte, because the same value may occur inside the
    // data. Without it the trailing blanks are data too, so the full size is returned and not the
    // trimmed end.
    if (end > 0 && data[end - 1] == mark) return end - 1;
    return kDataSize;
}

std::string Number(long n) { return std::to_string(n); }

}  // namespace

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    return out;
}

// Works from the first n bytes alone. The kind is settled first, since it fixes the expected size,
// and then the fields are filled as far as the bytes reach. A request of exactly four bytes equal
// to the screen clear is the prefix and carries no fields.
RecordView DecodeRecord(const unsigned char* d, int n, bool answer, int size_hint) {
    RecordView r;
    r.answer = answer;
    r.length = n;
    if (!answer && n == 4 && std::memcmp(d, kScreenClear, 4) == 0) {
        r.kind = RecordKind::Prefix;
        r.size = 4;
        r.complete = true;
        return r;
    }
    // Checks the bounds before comparing, so a record too short to hold the marker gives false.
    // The markers are two characters without a terminator, hence memcmp.
    auto marker = [&](RecordField f, const char(&want)[2]) {
        return static_cast<size_t>(n) >= f.offset + f.width &&
               std::memcmp(d + f.offset, want, 2) == 0;
    };
    // The full length is needed as well as the known one: for an answer it is the number of bytes
    // asked for, so a Mivra answer that arrived cut short still gets its proper kind below.
    const int total = size_hint > 0 ? size_hint : n;
    // One tag byte is enough to recognise a command, which lets a request of which the log holds
    // just four bytes be classed here.
    if (n >= 2 && d[cmd::kTag.offset] == 0xD8) {
        r.kind = RecordKind::Command;
        r.size = kCommandSize;
    } else if (marker(ctl::kStartMarker, kRequestEnd) || marker(ctl::kStartMarker, kAnswerEnd)) {
        // Mivra and adapter records share the marker position, so the length decides between them.
        // Either marker is accepted in either direction; an answer bearing the request's marker is
        // still decoded and is reported through marker_ok afterwards.
        r.kind = total == kMivraLength ? RecordKind::Mivra : RecordKind::Adapter;
        r.size = r.kind == RecordKind::Mivra ? kMivraLength : kControlSize;
    } else {
        r.size = total;
        r.complete = n >= total;
        return r;
    }
    r.complete = n >= r.size;

    if (r.kind == RecordKind::Command) {
        // Returning here leaves handler, status and data_length at their defaults. marker_ok stays
        // true as well, so an answer this short is shown as cut short and not also as having a
        // wrong marker.
        if (static_cast<size_t>(n) < cmd::kCommandName.offset + cmd::kCommandName.width) {
            // Only the first bytes are known: the beginning of the name field.
            const size_t known = static_cast<size_t>(n) > cmd::kCommandName.offset
                                     ? static_cast<size_t>(n) - cmd::kCommandName.offset
                                     : 0;
            r.command = TrimRight(Field(d, n, {cmd::kCommandName.offset, known})) + "...";
            return r;
        }
        // Kept with its blanks, because IsKnownCommand compares all nine characters.
        std::string name9 = Field(d, n, cmd::kCommandName);
        r.handler = TrimRight(Field(d, n, cmd::kProgram));
        std::string rc = Field(d, n, cmd::kReturnCode);
        // The same two bytes hold the status in an answer and the option in a request. A blank
        // option is left empty so that Describe prints nothing for it, while a status is kept as
        // it came.
        if (answer) r.status = rc;
        else if (TrimRight(rc) != "") r.option = rc;
        // The order of these tests matters: the handler decides before the name does, and a known
        // command name comes before the system handler. Later code relies on an empty command to
        // tell file transfers from commands.
        if (r.handler == kHandlerCommand) {
            r.command = "(event)";
            r.text = TrimRight(Field(d, n, cmd::kTerminalField));
        } else if (IsKnownCommand(name9)) {
            r.command = TrimRight(name9);
        } else if (r.handler == kHandlerSystem || TrimRight(name9).empty()) {
            r.file = "(system)";
        } else {
            r.file = TrimRight(Field(d, n, cmd::kFileName));
            r.file_kind = static_cast<char>(d[cmd::kFileKind.offset]);
        }
        // The length can be worked out only when the whole data area is known. Otherwise it stays
        // -1 and Describe leaves it out.
        if (static_cast<size_t>(n) >= cmd::kData.offset + cmd::kData.width) {
            const unsigned char* data = d + cmd::kData.offset;
            // Downloads carry their data in the request and uploads in the answer, so the
            // direction is tested along with the handler. Data files end with one mark, programs
            // and system files with another.
            if (!answer && r.handler == kHandlerData) {
                r.data_length = DownloadDataLength(data, kDataEnd);
            } else if (!answer && IsDownloadHandler(r.handler)) {
                r.data_length = DownloadDataLength(data, kProgramEnd);
            } else if (answer && r.command.empty() && r.file_kind == 'D' &&
                       r.handler == kHandlerUpload) {
                // An upload block: the first 0xA6 ends the data of the last one.
                const void* mark = std::memchr(data, kDataEnd, kBlockSize);
                // The search runs forward, so bytes after the mark do not matter. A block without
                // a mark is full, and its trailing blanks are counted as data.
                r.data_length =
                    mark != nullptr
                        ? static_cast<int>(static_cast<const unsigned char*>(mark) - data)
                        : kDataSize;
            } else {
                // Other records have no end mark, so the length is what remains after the trailing
                // blanks; an area of blanks alone gives 0.
                int end = kDataSize;
                while (end > 0 && data[end - 1] == ' ') --end;
                r.data_length = end;
            }
        }
        if (answer) r.marker_ok = marker(cmd::kEndMarker, kAnswerEnd);
    } else if (r.kind == RecordKind::Mivra) {
        const size_t code = ctl::kMivraCode.offset;
        if (static_cast<size_t>(n) >= code + 2) {
            // Two bytes become four hex digits: 0xBD 0xF7 reads "BDF7", the form Describe compares
            // with.
            if (answer) r.status = Hex2(d[code], d[code + 1]);
            else r.command = Hex2(d[code], d[code + 1]);
        }
        if (answer) r.marker_ok = marker(ctl::kStartMarker, kAnswerEnd);
    } else {
        // One field again serves both directions: the command in a request, the status in an
        // answer. Describe therefore has to take the command of an answer from the stored request.
        if (answer) r.status = Field(d, n, ctl::kAdapterCommand);
        else r.command = Field(d, n, ctl::kAdapterCommand);
        r.text = TrimRight(Field(d, n, ctl::kArgument));
        if (answer) r.marker_ok = marker(ctl::kStartMarker, kAnswerEnd);
    }
    return r;
}

// ---- Tracer -----------------------------------------------------------------------

void Tracer::Line(const std::string& text) {
    // Every line, whatever it took from a record or a log, is shown printable.
    std::string line = Printable(stamp_.empty() ? text : stamp_ + " " + text);
    std::fprintf(out_, "%s\n", line.c_str());
}

void Tracer::Hex(const unsigned char* data, int length) {
    if (!hex_) return;
    for (int offset = 0; offset < length; offset += 16) {
        // A row needs 12 characters for the offset, 48 for sixteen bytes and one for the middle
        // gap, 61 in all, plus the terminator.
        char line[96];
        int pos = std::snprintf(line, sizeof line, "      %04X  ", offset);
        std::string chars;
        for (int i = 0; i < 16; ++i) {
            // This overwrites the terminator of the previous snprintf; the one that follows in the
            // same pass writes a new one.
            if (i == 8) line[pos++] = ' ';
            if (offset + i < length) {
                unsigned char c = data[offset + i];
                pos +=
                    std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "%02X ", c);
                chars += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            } else {
                // Missing bytes of the last row take three blanks each, which keeps the character
                // column aligned.
                pos += std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "   ");
            }
        }
        std::fprintf(out_, "%s |%s|\n", line, chars.c_str());
    }
}

std::string Tracer::Describe(const RecordView& r, Connection& c, bool request_in_part) {
    std::string s;
    switch (r.kind) {
    case RecordKind::Command: s = "command"; break;
    case RecordKind::Mivra: s = "mivra"; break;
    case RecordKind::Adapter: s = "adapter"; break;
    default: s = "unknown"; break;
    }
    if (r.kind == RecordKind::Command) {
        if (!r.command.empty()) s += " " + r.command;
        if (r.command == "(event)") s += " terminal-field=\"" + Printable(r.text) + "\"";
        if (!r.file.empty()) {
            s += " file=" + Printable(r.file);
            if (r.file_kind != 0 && r.file_kind != ' ') s += std::string(" kind=") + r.file_kind;
        }
        if (!r.handler.empty()) s += " handler=" + Printable(r.handler);
        if (!c.transfer.empty() && c.block > 0 && !c.closing) {
            if (!c.continuing) s += " block=" + Number(c.block);
            else if (c.block == 1) s += " block=?";
            else s += " block=?+" + Number(c.block - 1);
        }
        if (c.closing) s += " closing";
        if (!r.option.empty()) s += " option=" + Printable(r.option);
        if (r.answer) s += " status=" + Printable(r.status);
        const bool uploading = c.transfer.rfind("upload", 0) == 0 && !c.closing;
        const bool show_data =
            r.answer ? !r.command.empty() || uploading : IsDownloadHandler(r.handler);
        if (show_data && r.data_length >= 0) s += " data=" + Number(r.data_length);
    } else if (r.kind == RecordKind::Mivra) {
        if (!r.answer && !r.command.empty()) {
            s += " code=" + r.command;
            if (r.command == "BDF7") s += " (type and status query)";
            else if (r.command == "F7F7") s += " (system initialisation)";
        }
        if (r.answer && !r.status.empty()) s += " status-word=" + r.status;
    } else if (r.kind == RecordKind::Adapter) {
        const std::string& command = r.answer ? c.request.command : r.command;
        if (!command.empty() && (!r.answer || c.request.kind == RecordKind::Adapter))
            s += " " + Printable(command);
        if (r.answer) s += " status=" + Printable(r.status);
        if (!r.text.empty()) s += " text=\"" + Printable(r.text) + "\"";
    }
    if (request_in_part) s += " bytes=" + Number(r.length) + " (first bytes logged)";
    else if (r.answer && !r.complete)
        s += " bytes=" + Number(r.length) + "/" + Number(r.size) + " cut-short";
    else s += " bytes=" + Number(r.length);
    if (r.answer && !r.marker_ok) s += " wrong-marker";
    return s;
}

void Tracer::Connect(const std::string& host, int port, int socket, int code, int error,
                     bool fresh) {
    std::string s = "[" + (socket >= 0 ? Number(socket) : std::string("-")) + "] connect " + host +
                    " port=" + (port >= 0 ? Number(port) : std::string("?"));
    if (code != 0) {
        s += " failed code=" + Number(code);
        if (error != 0) s += " error=\"" + ErrorText(error) + "\"";
    }
    if (socket >= 0 && fresh) {
        connections_[socket] = Connection{};
        connections_[socket].start_seen = true;
        connections_[socket].sends_known = true;
    }
    Line(s);
}

void Tracer::Note(int socket, const std::string& text) { Line("[" + Number(socket) + "] " + text); }

void Tracer::Unknown(int socket, const std::string& text) {
    Connection& c = connections_[socket];
    c.transfer.clear();
    c.block = 0;
    c.last_status.clear();
    c.closing = false;
    c.continuing = false;
    c.start_seen = false;
    c.sends_known = false;
    // The request before the next answer may not be known: the answer tells.
    c.request = RecordView{};
    c.request_in_part = true;
    Note(socket, text);
}

void Tracer::Closed(int socket) {
    connections_.erase(socket);
    Line("[" + Number(socket) + "] close");
}

void Tracer::Call(const std::string& function, int code, const std::string& parameters) {
    char rc[16];
    std::snprintf(rc, sizeof rc, "%02d", code);
    Line("call " + function + " rc=" + rc + (parameters.empty() ? "" : " " + parameters));
}

// Which transfer a request belongs to, and its block number. A transfer that begins
// before what is known of the connection is continuing: its first block seen is "?".
void Tracer::Classify(const RecordView& r, bool option_known, Connection& c) {
    c.closing = false;
    const bool known_before = c.start_seen;
    c.start_seen = true;
    auto begin = [&](std::string key) {
        c.transfer = std::move(key);
        c.block = 1;
        c.continuing = !known_before;
    };
    auto none = [&] {
        c.transfer.clear();
        c.block = 0;
        c.continuing = false;
    };
    if (r.kind != RecordKind::Command) {
        none();
        return;
    }
    if (IsDownloadHandler(r.handler)) {
        std::string key = "download " + r.file + " " + r.handler;
        if (c.transfer == key && c.last_status == "01") ++c.block;
        else begin(key);
    } else if (r.handler == kHandlerUpload && r.command.empty() && r.file_kind == 'D') {
        std::string key = "upload " + r.file;
        if (c.transfer == key && c.last_status == "01") {
            ++c.block;
        } else if (c.transfer == key && c.last_status == "00") {
            c.closing = true;
        } else if (option_known && r.option == "42") {
            none();  // a delete
        } else {
            begin(key);
        }
    } else {
        none();
    }
    c.last_status.clear();
}

void Tracer::Sent(int socket, const unsigned char* data, int known, int length, int code) {
    Connection& c = connections_[socket];
    RecordView r = DecodeRecord(data, known, false, length);
    if (r.kind == RecordKind::Prefix) {
        c.prefix = true;
        c.sends_known = true;
        if (code != 0) Line("[" + Number(socket) + "] send prefix failed code=" + Number(code));
        return;
    }
    const bool in_part = known < length;
    if (!in_part) Classify(r, true, c);
    r.length = length;
    c.request = r;
    c.request_in_part = in_part;
    // A request seen only in part is classified by its answer; until then its block
    // is the one the last answer asked for.
    Connection view = c;
    if (in_part) {
        view.closing = false;
        if (!c.transfer.empty() && c.last_status == "01") ++view.block;
        else if (c.transfer.rfind("upload", 0) == 0 && c.last_status == "00") view.closing = true;
        else view.transfer.clear();
    }
    std::string s = "[" + Number(socket) + "] send " + Describe(r, view, in_part);
    // Whether a prefix went before the first record seen of a connection whose start
    // is not known, the log cannot tell.
    if (!c.prefix && c.sends_known) s += " no-prefix";
    if (code != 0) s += " failed code=" + Number(code);
    c.prefix = false;
    c.sends_known = true;
    Line(s);
    Hex(data, known);
}

void Tracer::Received(int socket, const unsigned char* data, int length, int requested, int code,
                      const std::string& note) {
    Connection& c = connections_[socket];
    std::string head = "[" + Number(socket) + "] recv ";
    if (length <= 0) {
        std::string s = head + "nothing";
        if (code == 15) s += " code=15 (no answer within the timeout)";
        else if (code == 0) s += " (the connection was closed)";
        if (!note.empty()) s += " " + note;
        Line(s);
        return;
    }
    RecordView r = DecodeRecord(data, length, true, requested);
    // A request known only by its first bytes is classified by its answer, which
    // repeats the request's name fields.
    const bool request_in_part = c.request_in_part && (c.request.kind == RecordKind::Command ||
                                                       c.request.kind == RecordKind::Unknown);
    if (request_in_part) Classify(r, false, c);
    std::string s = head + Describe(r, c, false);
    if (!note.empty()) s += " " + note;
    Line(s);
    Hex(data, length);
    if (!c.transfer.empty()) {
        c.last_status = r.status;
        if (c.closing) c.transfer.clear();
    }
}

// ---- The live hook -------------------------------------------------------------

namespace {

SessionFacts* g_facts = nullptr;
Tracer* g_tracer = nullptr;
// The terminals of a set run on threads of their own, each with its own facts; the
// trace of them all is one.
thread_local SessionFacts* t_facts = nullptr;
thread_local std::atomic<bool>* t_connected = nullptr;
std::mutex g_tracer_mutex;

void OnTransport(const TransportTrace& t, void*) {
    const auto* bytes = static_cast<const unsigned char*>(t.data);
    SessionFacts* const facts = t_facts != nullptr ? t_facts : g_facts;
    std::unique_lock<std::mutex> tracing(g_tracer_mutex, std::defer_lock);
    if (g_tracer != nullptr) tracing.lock();
    switch (t.event) {
    case TransportEvent::Connect:
        if (t_connected != nullptr && t.code == 0) t_connected->store(true);
        if (g_tracer != nullptr)
            g_tracer->Connect(t.host != nullptr ? t.host : "", t.port, t.socket, t.code, t.error);
        break;
    case TransportEvent::Write:
        if (facts != nullptr) {
            RecordView r = DecodeRecord(bytes, t.requested, false);
            if (r.kind != RecordKind::Prefix) facts->last_request = r;
        }
        if (g_tracer != nullptr) g_tracer->Sent(t.socket, bytes, t.requested, t.requested, t.code);
        break;
    case TransportEvent::Read:
        if (facts != nullptr && facts->last_request.command == "QDIRINFOS" &&
            t.length == kCommandSize)
            facts->directory_answer.assign(bytes, bytes + t.length);
        if (g_tracer != nullptr) g_tracer->Received(t.socket, bytes, t.length, t.requested, t.code);
        break;
    }
}

}  // namespace

void WatchTransport(SessionFacts* facts, Tracer* tracer) {
    // The pointers are set before the hook is installed, and stopping removes the hook before
    // clearing them, so an event finds them in place.
    g_facts = facts;
    g_tracer = tracer;
    SetTransportHook(OnTransport, nullptr);
}

void WatchThisThread(SessionFacts* facts, std::atomic<bool>* connected) {
    t_facts = facts;
    t_connected = connected;
}

void StopWatchingTransport() {
    SetTransportHook(nullptr, nullptr);
    g_facts = nullptr;
    g_tracer = nullptr;
}

// ---- From the log -------------------------------------------------------------------
//
// The log names no process, and the records of several writers mix in it. What one
// writer writes together stays together: a transport routine's entry record with its
// argument dumps, and the lines of one dump. What a read waited for and received
// follows in records of their own, with others' records between. So the decoder
// keeps every call still open and gives a record to a call only when no other open
// call could have written it; where several could, it says so instead of choosing.
// Lines come out in the order of the calls' entry records, held back (a bounded
// number of them) while an earlier call has not ended.

namespace {

struct LogRecord {
    std::string stamp, source, function, message;
    int level = 0, code = 0;
};

// A record is eight fields joined by ';'; the message may itself hold ';' (a dump
// line shows the bytes as characters), so it runs up to the last ';' of the line.
bool ParseLogLine(const std::string& line, LogRecord& r) {
    // After the loop pos stands at the start of the message. In "a;b;c;4;5;f;m;x;y" the last ';'
    // comes before y, so the message is "m;x".
    size_t pos = 0;
    std::string fields[6];
    for (auto& f : fields) {
        size_t end = line.find(';', pos);
        if (end == std::string::npos) return false;
        f = line.substr(pos, end - pos);
        pos = end + 1;
    }
    size_t last = line.rfind(';');
    // With just six separators the last one lies before pos, and the line is rejected because the
    // message has no end.
    if (last == std::string::npos || last < pos) return false;
    r.stamp = fields[0];
    r.source = fields[1];
    r.function = fields[2];
    r.level = std::atoi(fields[3].c_str());
    r.code = std::atoi(fields[4].c_str());
    r.message = line.substr(pos, last - pos);
    return true;
}

// The bytes and offset of a dump line ("0000016>   45 72 ...  |Errno|").
bool ParseDumpLine(const std::string& message, int& offset, std::vector<unsigned char>& bytes) {
    // Seven digits, '>' and three blanks come before the hex column at position 11. The minimum of
    // 12 characters also keeps the substr below in range.
    if (message.size() < 12 || message[7] != '>') return false;
    for (size_t i = 0; i < 7; ++i)
        if (message[i] < '0' || message[i] > '9') return false;
    offset = std::atoi(message.substr(0, 7).c_str());
    // A record is at most 1920 bytes; an offset far beyond is no dump of one.
    if (offset > 65536) return false;
    bytes.clear();
    // Sixteen bytes at three characters each, plus the gap in the middle, make 49. The character
    // column after it is left out, since its text could pass for hex digits.
    std::string hex = message.substr(11, 49);
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        unsigned value = 0;
        if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return false;
        bytes.push_back(static_cast<unsigned char>(value));
        i += 2;
    }
    return true;
}

// Joins the bytes lowest first: 80 07 00 00 gives 0x780, which is 1920. The shifts are done
// unsigned so that a high top byte does not overflow, and fewer than four bytes give 0.
int32_t LittleInt(const std::vector<unsigned char>& b) {
    if (b.size() < 4) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 |
                                static_cast<uint32_t>(b[3]) << 24);
}

std::string TimeOf(const std::string& stamp) {
    // The time is at positions 8 to 13, so 094512 there becomes 09:45:12. A shorter stamp is
    // passed on unchanged.
    if (stamp.size() < 14) return stamp;
    return stamp.substr(8, 2) + ":" + stamp.substr(10, 2) + ":" + stamp.substr(12, 2);
}

enum class Routine { Open, Nodelay, Write, Read, Close, Other };

Routine RoutineOf(const std::string& name) {
    if (name == "SocketClientOpen") return Routine::Open;
    if (name == "SocketSetNodelay") return Routine::Nodelay;
    if (name == "SocketWrite") return Routine::Write;
    if (name == "SocketRead") return Routine::Read;
    if (name == "SocketClose") return Routine::Close;
    return Routine::Other;
}

// The argument dumps a routine writes with its entry record while tracing.
size_t ArgumentCount(const std::string& name) {
    if (name == "SocketClientOpen" || name == "SocketRead" || name == "SocketWrite") return 3;
    if (name == "SocketSetNodelay") return 2;
    if (name == "SocketClose" || name == "SocketServiceName") return 1;
    return 0;
}

struct ReadGroup;

// One transport routine call seen in the log.
struct Call {
    Routine routine = Routine::Other;
    std::string name, stamp;
    std::vector<std::vector<unsigned char>> args;
    int socket = -1;      // from its arguments; -1 not known
    bool shown = true;    // false: its socket's records cannot be told apart
    bool ended = false;   // nothing more of it can follow
    bool forced = false;  // printed before it ended
    // A connect (SocketClientOpen): its address; its line stands at its
    // SocketSetNodelay, which names the socket.
    std::string address;  // "?" when not known
    int port = -1;
    bool shared = false;  // its socket number was held by another session
    // A read: what it asked for, its waits and what it received.
    int requested = 0;          // 0: not known
    int waits = 0;              // waits (SelectOneFds records) surely its own
    bool maybe_waited = false;  // a wait that may have been its own
    bool timed_out = false;     // its first wait ran out
    bool got_data = false;
    bool ended_by_next_call = false;  // ended because its session went on
    std::vector<unsigned char> received;
    std::string early_end;
    // Why what it received cannot be told; None: it can.
    enum class Unsure { None, Alike, Unowned, WentOn } unsure = Unsure::None;
    std::set<int> alike;  // the sockets of the reads it cannot be told from
    std::shared_ptr<ReadGroup> group;
};
using CallPtr = std::shared_ptr<Call>;

// Reads of which some took the answers in `answers`, one each, and which took which
// the log does not say.
struct ReadGroup {
    std::vector<std::weak_ptr<Call>> members;
    std::vector<std::vector<unsigned char>> answers;
};

// A line waiting for its turn to be printed.
struct Item {
    enum class Kind { Call, Record, Error, Note, Gap, Text };
    Kind kind = Kind::Text;
    std::string stamp;
    CallPtr call;          // Kind::Call
    std::string function;  // Kind::Record, Kind::Error
    int code = 0;
    std::string text;  // the parameters, the error, the note
    int socket = -1;   // Kind::Note, Kind::Gap
};

// A call of one session on a socket, for the order one session keeps.
enum class Step { None, Prefix, Record, Read };

// What the decoder knows of a socket number.
struct SocketState {
    Step last = Step::None;       // the last call seen on it
    int sessions = 0;             // sessions on it not seen closing
    bool began_before = false;    // one of them began before the first record read
    bool doubt = false;           // its records cannot be told apart
    bool doubt_for_good = false;  // how many sessions hold it cannot be known
};

// A dump whose lines are being collected: the lines of one dump stand together.
struct DumpLines {
    bool active = false;
    std::string source, function, stamp;
    std::vector<unsigned char> bytes;
    int next_offset = 0;
};

const std::vector<unsigned char> kScreenClearBytes(kScreenClear, kScreenClear + 4);

std::string SocketList(const std::set<int>& sockets) {
    std::string s;
    for (int n : sockets) s += (s.empty() ? "" : " ") + Number(n);
    return s;
}

// Lines are printed this many behind the record read last, so that what a later
// record shows (another writer in the log) still changes them; and a call that has
// not ended by then is printed with what is known of it.
constexpr size_t kHeldItems = 4096;
// Reads kept open at most.
constexpr size_t kOpenCalls = 1024;

class LogDecoder {
public:
    explicit LogDecoder(Tracer& tracer) : tracer_(tracer) {}

    void Record(const LogRecord& r) {
        int offset = 0;
        std::vector<unsigned char> bytes;
        if (r.level == 1600 && ParseDumpLine(r.message, offset, bytes)) {
            DumpLine(r, offset, bytes);
            return;
        }
        FinishDump();
        EndArguments();
        // Records of the library, not lines that only look like one.
        if (r.level == 1100 || r.level == 100 || r.level == 1 || r.function == "TcpcomInitLog")
            NextRecord(r.level == 1100 && r.function == "SocketSetNodelay" ? Next::Nodelay
                                                                           : Next::Other,
                       r.stamp);
        if (r.level == 1100 && r.source == "tcpcom") {
            current_ = std::make_shared<Call>();
            current_->name = r.function;
            current_->routine = RoutineOf(r.function);
            current_->stamp = r.stamp;
            if (ArgumentCount(r.function) == 0) EndArguments();
        } else if (r.level == 100 && r.source == "kanvel") {
            std::string params = r.message;
            if (params.rfind("Terminal=", 0) != 0) params = "\"" + params + "\"";
            QueueRecord(Item::Kind::Record, r.stamp, r.function, r.code, params);
        } else if (r.level == 1) {
            if (r.function == "SocketClientOpen") ConnectFailed(r.message);
            QueueRecord(Item::Kind::Error, r.stamp, r.function, r.code, r.message);
        }
    }

    void End() {
        FinishDump();
        EndArguments();
        // Nothing more follows: every call has ended with what the files hold of it.
        for (auto& c : open_) c->ended = true;
        open_.clear();
        while (!held_.empty()) PrintFront();
    }

private:
    // ---- Collecting dumps and arguments ----

    void DumpLine(const LogRecord& r, int offset, const std::vector<unsigned char>& bytes) {
        if (offset == 0) {
            FinishDump();
            dump_ = DumpLines{true,    r.source, r.function,
                              r.stamp, bytes,    static_cast<int>(bytes.size())};
            return;
        }
        if (dump_.active && r.function == dump_.function && r.source == dump_.source &&
            offset == dump_.next_offset) {
            dump_.bytes.insert(dump_.bytes.end(), bytes.begin(), bytes.end());
            dump_.next_offset += static_cast<int>(bytes.size());
            return;
        }
        // A line that continues no dump: the dump it belongs to was split by other
        // records, as writers that wrote each line alone left them.
        FinishDump();
        if (!split_noted_) {
            split_noted_ = true;
            QueueRecord(Item::Kind::Text, r.stamp, "", 0,
                        "note: dumps in this log are split by other records (each line written "
                        "alone): records of several processes may be mixed below");
        }
    }

    void FinishDump() {
        if (!dump_.active) return;
        DumpLines d = std::move(dump_);
        dump_ = DumpLines{};
        if (current_ && d.source == "tcpcom" && d.function == current_->name) {
            current_->args.push_back(std::move(d.bytes));
            if (current_->args.size() >= ArgumentCount(current_->name)) EndArguments();
            return;
        }
        EndArguments();
        const bool wait = d.source == "tcpcom" && d.function == "SelectOneFds";
        NextRecord(wait ? Next::Wait : Next::Other, d.stamp);
        if (d.function == "*** CONNECT: IP ***" && d.bytes.size() >= 4) {
            char text[20];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", d.bytes[0], d.bytes[1], d.bytes[2],
                          d.bytes[3]);
            Remember(addresses_, text);
            return;
        }
        if (d.function == "*** CONNECT: PORT ***" && d.bytes.size() >= 2) {
            Remember(ports_, Number(d.bytes[0] | d.bytes[1] << 8));
            return;
        }
        if (d.source != "tcpcom") return;
        if (wait) {
            Waited(std::string(d.bytes.begin(), d.bytes.end()), d.stamp);
        } else if (d.function.rfind("RecvWithTimeout(...) (4)", 0) == 0) {
            Answer(std::move(d.bytes), d.stamp);
        } else if (d.function.rfind("RecvWithTimeout(...) (", 0) == 0) {
            char which = d.function.size() > 22 ? d.function[22] : '?';
            early_.push_back({which == '1'   ? "a receive failed"
                              : which == '2' ? "the deadline passed or the peer closed"
                                             : "no further data in time",
                              std::move(d.bytes)});
            if (early_.size() > 32) early_.erase(early_.begin());
        }
    }

    // Addresses and ports the API layer dumped before a connect, not yet taken by one.
    static void Remember(std::vector<std::string>& list, std::string value) {
        list.push_back(std::move(value));
        if (list.size() > 64) list.erase(list.begin());
    }

    // The value a connect takes from `list`: one when every value waiting is the
    // same (whichever connect it was dumped for, it is this one's too), else none.
    static std::string Take(std::vector<std::string>& list) {
        if (list.empty()) return "";
        for (const auto& v : list)
            if (v != list.front()) {
                list.clear();
                return "";
            }
        std::string value = list.front();
        list.erase(list.begin());
        return value;
    }

    // The call whose entry came last has all its arguments.
    void EndArguments() {
        if (!current_) return;
        CallPtr c = std::move(current_);
        current_.reset();
        Started(c);
    }

    enum class Next { Wait, Nodelay, Other };

    // A read writes its first wait right after its entry and arguments: any other
    // record between them is another writer's. A connect's SocketSetNodelay follows
    // right after it too, unless it failed before it had a socket; as long as one
    // writer is seen, another record there means that.
    void NextRecord(Next next, const std::string& stamp) {
        if (expect_wait_) {
            expect_wait_.reset();
            if (next != Next::Wait) SeveralWriters(stamp);
        }
        if (expect_nodelay_) {
            CallPtr open = std::move(expect_nodelay_);
            expect_nodelay_.reset();
            if (next != Next::Nodelay && !several_)
                opens_.erase(std::remove(opens_.begin(), opens_.end(), open), opens_.end());
        }
    }

    // ---- Calls ----

    void Started(const CallPtr& c) {
        const auto& a = c->args;
        if (c->routine != Routine::Open && !a.empty() && a[0].size() == 4)
            c->socket = LittleInt(a[0]);
        switch (c->routine) {
        case Routine::Open: {
            c->address = Take(addresses_);
            std::string port = Take(ports_);
            if (a.size() >= 2 && a[1].size() == 4) c->port = LittleInt(a[1]);
            else if (!port.empty()) c->port = std::atoi(port.c_str());
            if (!a.empty()) {
                // The host text's first four characters must fit the address dumped.
                std::string host(a[0].begin(), a[0].end());
                host = host.substr(0, host.find('\0'));
                if (!c->address.empty() && c->address.compare(0, host.size(), host) != 0)
                    c->address.clear();
                if (c->address.empty() && !host.empty()) c->address = Printable(host) + "...";
            }
            if (c->address.empty()) c->address = "?";
            // Its line stands where its socket appears, in its SocketSetNodelay.
            opens_.push_back(c);
            if (opens_.size() > 64) opens_.pop_front();
            expect_nodelay_ = c;
            break;
        }
        case Routine::Nodelay:
            if (c->socket >= 0) Paired(c);
            break;
        case Routine::Write:
            if (c->socket >= 0) Activity(c);
            c->shown = c->socket >= 0 && a.size() >= 3 && !sockets_[c->socket].doubt;
            c->ended = true;
            QueueCall(c);
            break;
        case Routine::Read:
            if (c->socket >= 0) Activity(c);
            if (a.size() >= 2 && a[1].size() == 4) c->requested = LittleInt(a[1]);
            c->shown = c->socket >= 0 && a.size() >= 3 && !sockets_[c->socket].doubt;
            if (a.size() >= 3) expect_wait_ = c;
            reads_started_ = true;
            Keep(c);
            QueueCall(c);
            break;
        case Routine::Close:
            if (c->socket < 0) break;
            Activity(c);
            c->ended = true;
            QueueCall(c);
            Closed(c->socket, c->stamp);
            break;
        case Routine::Other: break;
        }
    }

    void Keep(const CallPtr& c) {
        open_.push_back(c);
        if (open_.size() > kOpenCalls) {
            open_.front()->ended = true;
            open_.pop_front();
        }
    }

    // A call on `socket`: the session on it was seen before, or it began before the
    // records read. While one writer alone writes the log and one session holds the
    // socket, its next call means that a read on it that has waited is over, with
    // nothing received when no answer was dumped.
    void Activity(const CallPtr& c) {
        untouched_.erase(c->socket);
        SocketState& s = sockets_[c->socket];
        if (s.sessions == 0) {
            s.sessions = 1;
            s.began_before = true;
            if (several_) {
                Doubt(c->socket, c->stamp, true);
            } else {
                QueueNote(Item::Kind::Note, c->stamp, c->socket,
                          "the session began before the first record read: its connect and what "
                          "came before are not in the log");
            }
        }
        // One session sends the prefix, then its record, then reads the answer; a
        // failed send ends the exchange. Two records or two prefixes in a row, or a
        // read right after a prefix, are two sessions on one number.
        Step step = Step::None;
        if (c->routine == Routine::Read) step = Step::Read;
        if (c->routine == Routine::Write)
            step = c->args.size() >= 3 && c->args[1] == kScreenClearBytes ? Step::Prefix
                                                                          : Step::Record;
        const bool two = (step == Step::Record && s.last == Step::Record) ||
                         (step == Step::Prefix && s.last == Step::Prefix) ||
                         (step == Step::Read && s.last == Step::Prefix);
        s.last = step;
        if (two) {
            SeveralWriters(c->stamp);
            Doubt(c->socket, c->stamp, true);
        }
        if (s.doubt || several_) return;
        for (const auto& r : open_)
            if (r != c && r->routine == Routine::Read && r->socket == c->socket && r->waits > 0) {
                r->ended = true;
                r->ended_by_next_call = true;
            }
        Prune();
    }

    void Closed(int socket, const std::string& stamp) {
        SocketState& s = sockets_[socket];
        s.last = Step::None;
        if (s.sessions > 0) --s.sessions;
        if (s.sessions == 0 && !s.doubt_for_good) {
            // No session is left on it: every read on it is over.
            for (const auto& r : open_)
                if (r->routine == Routine::Read && r->socket == socket) r->ended = true;
            Prune();
            s.began_before = false;
        }
        if (s.doubt && !s.doubt_for_good && s.sessions <= 1) {
            s.doubt = false;
            if (s.sessions == 1)
                QueueNote(Item::Kind::Gap, stamp, socket,
                          "one session is left on this socket: its records follow, its earlier "
                          "ones were not shown");
        }
    }

    // The records of `socket` cannot be told apart from here on (and those still held
    // are not shown either). `for_good`: nothing can end that.
    void Doubt(int socket, const std::string& stamp, bool for_good) {
        SocketState& s = sockets_[socket];
        s.doubt_for_good = s.doubt_for_good || for_good;
        if (s.doubt) return;
        s.doubt = true;
        std::string text =
            for_good ? "records of several processes are in this log, and a session on this "
                       "socket number began before the first record read: the log names no "
                       "process, so the records of this socket are not shown"
                     : "another session on this socket number was not seen closing (two "
                       "processes at once, or one that ended without closing): the log names no "
                       "process, so the records of this socket are not shown until only one of "
                       "them is left";
        // A session that began before may have shared the socket all along: the note
        // stands where the first line it keeps back would have stood, in place of the
        // note that the session began before.
        auto at = held_.end();
        if (for_good) {
            held_.erase(std::remove_if(held_.begin(), held_.end(),
                                       [&](const Item& i) {
                                           return i.kind == Item::Kind::Note && i.socket == socket;
                                       }),
                        held_.end());
            at = FirstHeld(socket);
            for (auto it = at; it != held_.end(); ++it)
                if (it->call && it->call->socket == socket) it->call->shown = false;
        }
        Item note;
        note.kind = Item::Kind::Gap;
        note.stamp = at != held_.end() ? at->stamp : stamp;
        note.socket = socket;
        note.text = std::move(text);
        held_.insert(at, std::move(note));
    }

    // A record proves that more than one writer writes the log: sessions that began
    // before the records read may be several on one socket number, and a session's
    // next call no longer shows that its read is over.
    void SeveralWriters(const std::string& stamp) {
        if (several_) return;
        several_ = true;
        std::vector<int> doubtful;
        auto at = held_.end();
        for (auto& [socket, s] : sockets_)
            if (s.began_before && s.sessions > 0) {
                doubtful.push_back(socket);
                auto first = FirstHeld(socket);
                if (first != held_.end() && (at == held_.end() || first - at < 0)) at = first;
            }
        Item note;
        note.kind = Item::Kind::Text;
        note.stamp = at != held_.end() ? at->stamp : stamp;
        note.text =
            "note: records of several processes are mixed in this log, which names no process: "
            "where a line could be either's, it says so";
        held_.insert(at, std::move(note));
        for (int socket : doubtful) Doubt(socket, stamp, true);
        // Reads taken as over because their session went on may still be waiting.
        for (const auto& item : held_) {
            const CallPtr& c = item.call;
            if (c && c->ended_by_next_call && !c->got_data) {
                c->ended = false;
                c->ended_by_next_call = false;
                if (c->unsure == Call::Unsure::None) c->unsure = Call::Unsure::WentOn;
                open_.push_back(c);
            }
        }
    }

    // The first line held of `socket` (a note about it or one of its calls).
    std::deque<Item>::iterator FirstHeld(int socket) {
        return std::find_if(held_.begin(), held_.end(), [&](const Item& i) {
            return (i.call && i.call->socket == socket && i.call->routine != Routine::Open) ||
                   ((i.kind == Item::Kind::Note || i.kind == Item::Kind::Gap) &&
                    i.socket == socket);
        });
    }

    // A SocketSetNodelay: the socket of a connect, whose line stands here. Which of
    // the connects waiting it belongs to matters only when they differ.
    void Paired(const CallPtr& n) {
        auto open = std::make_shared<Call>();
        open->routine = Routine::Open;
        open->stamp = n->stamp;
        open->address = "?";
        if (!opens_.empty()) {
            const CallPtr& first = opens_.front();
            bool alike = true;
            for (const auto& c : opens_)
                alike = alike && c->address == first->address && c->port == first->port;
            if (alike) {
                open->address = first->address;
                open->port = first->port;
                opens_.pop_front();
            } else {
                opens_.clear();  // which was whose is not known: none says its address
            }
        }
        open->socket = n->socket;
        open->ended = true;
        SocketState& s = sockets_[n->socket];
        open->shared = s.sessions > 0;
        QueueCall(open);
        if (s.sessions > 0) Doubt(n->socket, n->stamp, false);
        ++s.sessions;
        untouched_[n->socket] = {open->address, open->port};
    }

    // A level-1 record of a connect that timed out, naming host and port: the
    // connect to them that has a socket and no traffic yet did not come about.
    void ConnectFailed(const std::string& message) {
        char host[80] = {};
        unsigned port = 0;
        if (std::sscanf(message.c_str(), "Keine Verbindung zu %79s Port %u", host, &port) != 2)
            return;
        std::vector<int> candidates;
        for (const auto& [socket, address] : untouched_)
            if (address.first == host && address.second == static_cast<int>(port))
                candidates.push_back(socket);
        if (candidates.size() != 1) return;
        const int socket = candidates.front();
        untouched_.erase(socket);
        SocketState& s = sockets_[socket];
        if (s.sessions > 0) --s.sessions;
        if (s.doubt && !s.doubt_for_good && s.sessions <= 1) s.doubt = false;
    }

    // ---- What reads waited for and received ----

    std::vector<CallPtr> OpenReads() {
        std::vector<CallPtr> reads;
        for (const auto& c : open_)
            if (c->routine == Routine::Read && !c->ended) reads.push_back(c);
        return reads;
    }

    void Waited(const std::string& text, const std::string& stamp) {
        int code = 0;
        if (std::sscanf(text.c_str(), "RetCode = %d", &code) != 1) return;
        std::vector<CallPtr> reads = OpenReads();
        if (reads.size() == 1) {
            Call& r = *reads.front();
            // The first wait running out: nothing arrived in time.
            if (code == 0 && r.waits == 0 && !r.maybe_waited) {
                r.timed_out = true;
                r.ended = true;
                Prune();
            }
            ++r.waits;
        } else if (reads.size() > 1) {
            SeveralWriters(stamp);      // two reads under way at once
            if (code == 0) Mix(reads);  // one of them gave up, or waited for more
            for (const auto& r : reads) r->maybe_waited = true;
        }
    }

    // The open reads that could have received an answer of `length` bytes.
    std::vector<CallPtr> Takers(int length) {
        std::vector<CallPtr> reads;
        for (const auto& r : OpenReads())
            if ((r->requested == 0 || r->requested >= length) && (r->waits > 0 || r->maybe_waited))
                reads.push_back(r);
        return reads;
    }

    void Answer(std::vector<unsigned char> bytes, const std::string& stamp) {
        const int length = static_cast<int>(bytes.size());
        std::vector<CallPtr> reads = Takers(length);
        if (reads.empty() && reads_started_) {
            // One writer's answers follow its reads: an answer no read seen could have
            // received is another writer's, and a read taken as over may still wait.
            SeveralWriters(stamp);
            reads = Takers(length);
            if (reads.empty()) {
                // A read not in the records read (begun before them) had it: any answer
                // given to a read alone may have been that read's.
                Unowned(length);
                return;
            }
        }
        if (reads.empty()) return;  // its read is not in the records read
        std::string early = TakeEarlyEnd(bytes);
        if (reads.size() == 1) {
            Receive(reads.front(), std::move(bytes), early);
            return;
        }
        // Any of them may have received it.
        SeveralWriters(stamp);
        Mix(reads);
        auto group = std::make_shared<ReadGroup>();
        for (const auto& r : reads) {
            if (r->group && r->group != group) {
                std::shared_ptr<ReadGroup> old = r->group;
                for (auto& m : old->members)
                    if (auto member = m.lock()) {
                        if (std::find(reads.begin(), reads.end(), member) == reads.end())
                            group->members.push_back(member);
                        member->group = group;
                    }
                for (auto& a : old->answers) group->answers.push_back(std::move(a));
                old->answers.clear();
            }
            r->group = group;
            group->members.push_back(r);
        }
        group->answers.push_back(std::move(bytes));
        Settle(group);
    }

    void Unowned(int length) {
        for (const auto& item : held_) {
            const CallPtr& c = item.call;
            if (!c || c->routine != Routine::Read || !c->got_data) continue;
            if (c->unsure != Call::Unsure::None) continue;
            if (c->requested != 0 && c->requested < length) continue;
            c->unsure = Call::Unsure::Unowned;
        }
    }

    void Receive(const CallPtr& r, std::vector<unsigned char> bytes, const std::string& early) {
        r->received = std::move(bytes);
        r->got_data = true;
        r->early_end = early;
        r->ended = true;
        r->unsure = Call::Unsure::None;
        if (std::shared_ptr<ReadGroup> group = std::move(r->group)) {
            // None of the group's answers was this read's.
            auto& m = group->members;
            m.erase(std::remove_if(m.begin(), m.end(),
                                   [&](const std::weak_ptr<Call>& w) {
                                       auto member = w.lock();
                                       return !member || member == r;
                                   }),
                    m.end());
            Settle(group);
        }
        Prune();
    }

    // As many answers as members: each has its own. One of each: it is known whose.
    void Settle(const std::shared_ptr<ReadGroup>& group) {
        if (group->members.size() != group->answers.size()) return;
        for (auto& m : group->members)
            if (auto member = m.lock()) member->ended = true;
        if (group->members.size() == 1) {
            if (auto member = group->members.front().lock()) {
                member->group.reset();
                std::vector<unsigned char> answer = std::move(group->answers.front());
                group->members.clear();
                group->answers.clear();
                Receive(member, std::move(answer), "");
                return;
            }
        }
        Prune();
    }

    void Mix(const std::vector<CallPtr>& reads) {
        std::set<int> sockets;
        for (const auto& r : reads) sockets.insert(r->socket);
        for (const auto& r : reads) {
            r->unsure = Call::Unsure::Alike;
            r->alike.insert(sockets.begin(), sockets.end());
        }
    }

    // An early end is dumped with the same bytes right before the final dump.
    std::string TakeEarlyEnd(const std::vector<unsigned char>& bytes) {
        std::string found;
        size_t at = early_.size();
        for (size_t i = 0; i < early_.size(); ++i) {
            if (early_[i].second != bytes) continue;
            if (at == early_.size()) {
                at = i;
                found = early_[i].first;
            } else if (early_[i].first != found) {
                found = "ended early";  // two such ends, of different reasons
            }
        }
        if (at < early_.size()) early_.erase(early_.begin() + static_cast<long>(at));
        return found;
    }

    void Prune() {
        open_.erase(std::remove_if(open_.begin(), open_.end(),
                                   [](const CallPtr& c) { return c->ended; }),
                    open_.end());
    }

    // ---- Printing in order ----

    void QueueCall(const CallPtr& c) {
        Item item;
        item.kind = Item::Kind::Call;
        item.stamp = c->stamp;
        item.call = c;
        Queue(std::move(item));
    }
    void QueueRecord(Item::Kind kind, const std::string& stamp, const std::string& function,
                     int code, const std::string& text) {
        Item item;
        item.kind = kind;
        item.stamp = stamp;
        item.function = function;
        item.code = code;
        item.text = text;
        Queue(std::move(item));
    }
    void QueueNote(Item::Kind kind, const std::string& stamp, int socket, const std::string& text) {
        Item item;
        item.kind = kind;
        item.stamp = stamp;
        item.socket = socket;
        item.text = text;
        Queue(std::move(item));
    }

    void Queue(Item item) {
        held_.push_back(std::move(item));
        while (held_.size() > kHeldItems) PrintFront();
    }

    void PrintFront() {
        Item item = std::move(held_.front());
        held_.pop_front();
        if (item.call && !item.call->ended) item.call->forced = true;
        Print(item);
    }

    void Print(const Item& item) {
        tracer_.SetStamp(TimeOf(item.stamp));
        switch (item.kind) {
        case Item::Kind::Record: tracer_.Call(item.function, item.code, item.text); return;
        case Item::Kind::Error: tracer_.Line("error " + item.function + ": " + item.text); return;
        case Item::Kind::Note: tracer_.Note(item.socket, item.text); return;
        case Item::Kind::Gap: tracer_.Unknown(item.socket, item.text); return;
        case Item::Kind::Text: tracer_.Line(item.text); return;
        case Item::Kind::Call: PrintCall(*item.call); return;
        }
    }

    void PrintCall(Call& c) {
        const auto& a = c.args;
        switch (c.routine) {
        case Routine::Open:
            // Whether the connection came about, its call record tells.
            tracer_.Connect(c.address, c.port, c.socket, 0, 0, !c.shared);
            return;
        case Routine::Write: {
            if (!c.shown) return;
            const int length = LittleInt(a[2]);
            const int known = length < 4 ? length : 4;
            tracer_.Sent(c.socket, a[1].data(), known > static_cast<int>(a[1].size()) ? 0 : known,
                         length, 0);
            return;
        }
        case Routine::Read: {
            if (!c.shown) return;
            if (c.forced) {
                tracer_.Unknown(c.socket, "recv ? (its end is not among the " +
                                              Number(static_cast<long>(kHeldItems)) +
                                              " lines that follow)");
                return;
            }
            if (c.unsure != Call::Unsure::None) {
                tracer_.Unknown(c.socket, "recv ? (" + Unsure(c) + ")");
                return;
            }
            std::string note;
            if (!c.early_end.empty()) note = "(" + c.early_end + ")";
            const int code = c.got_data ? 0 : (c.timed_out ? 15 : -1);
            tracer_.Received(c.socket, c.received.data(), static_cast<int>(c.received.size()),
                             LittleInt(a[1]), code, note);
            return;
        }
        case Routine::Close: tracer_.Closed(c.socket); return;
        default: return;
        }
    }

    static std::string Unsure(const Call& c) {
        switch (c.unsure) {
        case Call::Unsure::Alike:
            return (c.alike.size() > 1 ? "reads on sockets " + SocketList(c.alike)
                                       : std::string("two reads on this socket")) +
                   " were under way at once, and the log names no process: which answer was "
                   "whose cannot be told";
        case Call::Unsure::Unowned:
            return "a read not in the records read was under way too: this answer may have "
                   "been its";
        case Call::Unsure::WentOn:
            return "its session went on before an answer was seen, and other processes write "
                   "this log too: whether it received anything cannot be told";
        case Call::Unsure::None: break;
        }
        return "";
    }

    Tracer& tracer_;
    CallPtr current_;            // the call whose argument dumps may still follow
    CallPtr expect_wait_;        // the read whose first wait the next record should be
    CallPtr expect_nodelay_;     // the connect whose SocketSetNodelay the next record should be
    std::deque<CallPtr> opens_;  // connects waiting for their SocketSetNodelay
    DumpLines dump_;
    std::deque<CallPtr> open_;
    std::deque<Item> held_;
    std::map<int, SocketState> sockets_;
    // Connected sockets with no traffic yet, with their address and port.
    std::map<int, std::pair<std::string, int>> untouched_;
    std::vector<std::string> addresses_, ports_;
    std::vector<std::pair<std::string, std::vector<unsigned char>>> early_;
    bool several_ = false;        // more than one writer seen
    bool reads_started_ = false;  // a read's entry has been read
    bool split_noted_ = false;
};

}  // namespace

bool TraceLog(const std::vector<std::string>& paths, Tracer& tracer, std::string& error) {
    LogDecoder decoder(tracer);
    char line[LogReader::kLineSize];
    for (const auto& path : paths) {
        Descriptor fd = OpenToRead(path, error);
        if (!fd) return false;
        auto reader = std::make_unique<LogReader>(fd.Get());
        bool cut = false;
        while (reader->ReadLine(line, &cut)) {
            // A line longer than any record the log holds is no record.
            if (cut) continue;
            LogRecord r;
            if (ParseLogLine(line, r)) decoder.Record(r);
        }
        if (reader->Failed()) {
            error = path + ": " + ErrorText(reader->Error());
            return false;
        }
    }
    decoder.End();
    return true;
}

}  // namespace kanvel::cli
