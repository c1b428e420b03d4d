// Decoding records into trace lines, live from the transport and from the log.
#include "cli/trace.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "api/tools.h"

namespace kanvel::cli {

using namespace kanvel::tools;

namespace {

constexpr int kCommandSize = static_cast<int>(kCommandRecordSize);
constexpr int kControlSize = static_cast<int>(kControlRecordSize);
constexpr int kMivraLength = static_cast<int>(kMivraSize);
constexpr int kDataSize = static_cast<int>(kBlockSize);
constexpr unsigned char kDataEnd = static_cast<unsigned char>(kDataEndMark);
constexpr unsigned char kProgramEnd = static_cast<unsigned char>(kProgramEndMark);

constexpr std::string_view kCommands[] = {"QSTISDNID", "QSVERSION", "QPGMSTART", "QPGCANCEL",
                                          "QSETCLOCK", "QDIRINFOS", "QRDFORMAT", "QUPLRDRTB"};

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
    int end = kDataSize;
    while (end > 0 && data[end - 1] == ' ') --end;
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
    auto marker = [&](RecordField f, const char(&want)[2]) {
        return static_cast<size_t>(n) >= f.offset + f.width &&
               std::memcmp(d + f.offset, want, 2) == 0;
    };
    const int total = size_hint > 0 ? size_hint : n;
    if (n >= 2 && d[cmd::kTag.offset] == 0xD8) {
        r.kind = RecordKind::Command;
        r.size = kCommandSize;
    } else if (marker(ctl::kStartMarker, kRequestEnd) || marker(ctl::kStartMarker, kAnswerEnd)) {
        r.kind = total == kMivraLength ? RecordKind::Mivra : RecordKind::Adapter;
        r.size = r.kind == RecordKind::Mivra ? kMivraLength : kControlSize;
    } else {
        r.size = total;
        r.complete = n >= total;
        return r;
    }
    r.complete = n >= r.size;

    if (r.kind == RecordKind::Command) {
        if (static_cast<size_t>(n) < cmd::kCommandName.offset + cmd::kCommandName.width) {
            // Only the first bytes are known: the beginning of the name field.
            const size_t known = static_cast<size_t>(n) > cmd::kCommandName.offset
                                     ? static_cast<size_t>(n) - cmd::kCommandName.offset
                                     : 0;
            r.command = TrimRight(Field(d, n, {cmd::kCommandName.offset, known})) + "...";
            return r;
        }
        std::string name9 = Field(d, n, cmd::kCommandName);
        r.handler = TrimRight(Field(d, n, cmd::kProgram));
        std::string rc = Field(d, n, cmd::kReturnCode);
        if (answer) r.status = rc;
        else if (TrimRight(rc) != "") r.option = rc;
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
        if (static_cast<size_t>(n) >= cmd::kData.offset + cmd::kData.width) {
            const unsigned char* data = d + cmd::kData.offset;
            if (!answer && r.handler == kHandlerData) {
                r.data_length = DownloadDataLength(data, kDataEnd);
            } else if (!answer && IsDownloadHandler(r.handler)) {
                r.data_length = DownloadDataLength(data, kProgramEnd);
            } else if (answer && r.command.empty() && r.file_kind == 'D' &&
                       r.handler == kHandlerUpload) {
                // An upload block: the first 0xA6 ends the data of the last one.
                const void* mark = std::memchr(data, kDataEnd, kBlockSize);
                r.data_length =
                    mark != nullptr
                        ? static_cast<int>(static_cast<const unsigned char*>(mark) - data)
                        : kDataSize;
            } else {
                int end = kDataSize;
                while (end > 0 && data[end - 1] == ' ') --end;
                r.data_length = end;
            }
        }
        if (answer) r.marker_ok = marker(cmd::kEndMarker, kAnswerEnd);
    } else if (r.kind == RecordKind::Mivra) {
        const size_t code = ctl::kMivraCode.offset;
        if (static_cast<size_t>(n) >= code + 2) {
            if (answer) r.status = Hex2(d[code], d[code + 1]);
            else r.command = Hex2(d[code], d[code + 1]);
        }
        if (answer) r.marker_ok = marker(ctl::kStartMarker, kAnswerEnd);
    } else {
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
        char line[96];
        int pos = std::snprintf(line, sizeof line, "      %04X  ", offset);
        std::string chars;
        for (int i = 0; i < 16; ++i) {
            if (i == 8) line[pos++] = ' ';
            if (offset + i < length) {
                unsigned char c = data[offset + i];
                pos +=
                    std::snprintf(line + pos, sizeof line - static_cast<size_t>(pos), "%02X ", c);
                chars += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
            } else {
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
        if (!c.transfer.empty() && c.block > 0 && !c.closing) s += " block=" + Number(c.block);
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

void Tracer::Connect(const std::string& host, int port, int socket, int code, int error) {
    std::string s = "[" + (socket >= 0 ? Number(socket) : std::string("-")) + "] connect " + host +
                    " port=" + Number(port);
    if (code != 0) {
        s += " failed code=" + Number(code);
        if (error != 0) s += " error=\"" + ErrorText(error) + "\"";
    }
    if (socket >= 0) connections_[socket] = Connection{};
    Line(s);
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

// Which transfer a request belongs to, and its block number.
static void Classify(const RecordView& r, bool option_known, std::string& transfer, int& block,
                     std::string& last_status, bool& closing) {
    closing = false;
    if (r.kind != RecordKind::Command) {
        transfer.clear();
        block = 0;
        return;
    }
    if (IsDownloadHandler(r.handler)) {
        std::string key = "download " + r.file + " " + r.handler;
        if (transfer == key && last_status == "01") {
            ++block;
        } else {
            transfer = key;
            block = 1;
        }
    } else if (r.handler == kHandlerUpload && r.command.empty() && r.file_kind == 'D') {
        std::string key = "upload " + r.file;
        if (transfer == key && last_status == "01") {
            ++block;
        } else if (transfer == key && last_status == "00") {
            closing = true;
        } else if (option_known && r.option == "42") {
            transfer.clear();  // a delete
            block = 0;
        } else {
            transfer = key;
            block = 1;
        }
    } else {
        transfer.clear();
        block = 0;
    }
    last_status.clear();
}

void Tracer::Sent(int socket, const unsigned char* data, int known, int length, int code) {
    Connection& c = connections_[socket];
    RecordView r = DecodeRecord(data, known, false, length);
    if (r.kind == RecordKind::Prefix) {
        c.prefix = true;
        if (code != 0) Line("[" + Number(socket) + "] send prefix failed code=" + Number(code));
        return;
    }
    const bool in_part = known < length;
    if (!in_part) Classify(r, true, c.transfer, c.block, c.last_status, c.closing);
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
    if (!c.prefix) s += " no-prefix";
    if (code != 0) s += " failed code=" + Number(code);
    c.prefix = false;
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
    const bool request_in_part = c.request_in_part && c.request.kind == RecordKind::Command;
    if (request_in_part) Classify(r, false, c.transfer, c.block, c.last_status, c.closing);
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

namespace {

struct LogRecord {
    std::string stamp, source, function, message;
    int level = 0, code = 0;
};

// A record is eight fields joined by ';'; the message may itself hold ';' (a dump
// line shows the bytes as characters), so it runs up to the last ';' of the line.
bool ParseLogLine(const std::string& line, LogRecord& r) {
    size_t pos = 0;
    std::string fields[6];
    for (auto& f : fields) {
        size_t end = line.find(';', pos);
        if (end == std::string::npos) return false;
        f = line.substr(pos, end - pos);
        pos = end + 1;
    }
    size_t last = line.rfind(';');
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
    if (message.size() < 12 || message[7] != '>') return false;
    for (size_t i = 0; i < 7; ++i)
        if (message[i] < '0' || message[i] > '9') return false;
    offset = std::atoi(message.substr(0, 7).c_str());
    // A record is at most 1920 bytes; an offset far beyond is no dump of one.
    if (offset > 65536) return false;
    bytes.clear();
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

int32_t LittleInt(const std::vector<unsigned char>& b) {
    if (b.size() < 4) return 0;
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                                static_cast<uint32_t>(b[2]) << 16 |
                                static_cast<uint32_t>(b[3]) << 24);
}

std::string TimeOf(const std::string& stamp) {
    if (stamp.size() < 14) return stamp;
    return stamp.substr(8, 2) + ":" + stamp.substr(10, 2) + ":" + stamp.substr(12, 2);
}

// One transport routine between its entry record and the next one.
struct Pending {
    std::string routine;
    std::string stamp;
    std::vector<std::vector<unsigned char>> arguments;
    std::vector<unsigned char> received;
    std::string early_end;   // the reason of a receive that ended early
    bool timed_out = false;  // the first wait ran out
    bool any_select = false;
};

class LogDecoder {
public:
    explicit LogDecoder(Tracer& tracer) : tracer_(tracer) {}

    void Record(const LogRecord& r) {
        if (r.level == 1100 && r.source == "tcpcom") {
            Flush();
            if (r.function != "SocketSetNodelay") ConnectSeen(-1);
            pending_.routine = r.function;
            pending_.stamp = r.stamp;
            return;
        }
        if (r.level == 1600) {
            Dump(r);
            return;
        }
        if (r.level == 100 && r.source == "kanvel") {
            Flush();
            ConnectSeen(-1);
            tracer_.SetStamp(TimeOf(r.stamp));
            std::string params = r.message;
            if (params.rfind("Terminal=", 0) != 0) params = "\"" + params + "\"";
            tracer_.Call(r.function, r.code, params);
            return;
        }
        if (r.level == 1) {
            Flush();
            tracer_.SetStamp(TimeOf(r.stamp));
            tracer_.Line("error " + r.function + ": " + r.message);
        }
    }

    void Flush() {
        if (pending_.routine.empty()) return;
        tracer_.SetStamp(TimeOf(pending_.stamp));
        const auto& a = pending_.arguments;
        const std::string& routine = pending_.routine;
        if (routine == "SocketWrite" && a.size() >= 3) {
            int socket = LittleInt(a[0]);
            int length = LittleInt(a[2]);
            int known = length < 4 ? length : 4;
            tracer_.Sent(socket, a[1].data(), known > static_cast<int>(a[1].size()) ? 0 : known,
                         length, 0);
        } else if (routine == "SocketRead" && a.size() >= 3) {
            int socket = LittleInt(a[0]);
            int requested = LittleInt(a[1]);
            std::string note;
            if (!pending_.early_end.empty()) note = "(" + pending_.early_end + ")";
            int code = pending_.received.empty() ? (pending_.timed_out ? 15 : -1) : 0;
            tracer_.Received(socket, pending_.received.data(),
                             static_cast<int>(pending_.received.size()), requested, code, note);
        } else if (routine == "SocketClose" && !a.empty()) {
            tracer_.Closed(LittleInt(a[0]));
        } else if (routine == "SocketSetNodelay" && !a.empty() && connect_pending_) {
            // The socket of a new connection appears first in its TCP_NODELAY dump;
            // whether the connection came about, the connect's call record tells.
            ConnectSeen(LittleInt(a[0]));
        } else if (routine == "SocketClientOpen") {
            connect_pending_ = true;
            // The API layer's dumps name the whole address; without them only the
            // first four characters of the host text are logged.
            connect_address_ = address_;
            connect_port_ = port_;
            if (connect_address_.empty() && !a.empty())
                connect_address_ = Printable(std::string(a[0].begin(), a[0].end())) + "...";
            if (connect_port_ == 0 && a.size() >= 2) connect_port_ = LittleInt(a[1]);
            address_.clear();
            port_ = 0;
        }
        pending_ = Pending{};
    }

    void End() {
        Flush();
        ConnectSeen(-1);
    }

    // Prints a connect seen in the log, with its socket when one was created.
    void ConnectSeen(int socket) {
        if (!connect_pending_) return;
        tracer_.Connect(connect_address_.empty() ? "?" : connect_address_, connect_port_, socket, 0,
                        0);
        connect_pending_ = false;
    }

private:
    void Dump(const LogRecord& r) {
        int offset = 0;
        std::vector<unsigned char> bytes;
        if (!ParseDumpLine(r.message, offset, bytes)) return;
        if (r.function == "*** CONNECT: IP ***" && bytes.size() >= 4) {
            char text[20];
            std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
            address_ = text;
            port_ = 0;
            return;
        }
        if (r.function == "*** CONNECT: PORT ***" && bytes.size() >= 2) {
            port_ = bytes[0] | bytes[1] << 8;
            return;
        }
        if (r.source != "tcpcom" || pending_.routine.empty()) return;
        if (r.function == pending_.routine) {
            pending_.arguments.push_back(bytes);
        } else if (r.function == "SelectOneFds") {
            // "RetCode = 0": the wait ran out. Only the first wait decides "nothing in time".
            std::string text(bytes.begin(), bytes.end());
            if (offset == 0 && !pending_.any_select) {
                pending_.any_select = true;
                pending_.timed_out = text.rfind("RetCode = 0,", 0) == 0;
            }
        } else if (r.function.rfind("RecvWithTimeout(...) (4)", 0) == 0) {
            size_t end = static_cast<size_t>(offset) + bytes.size();
            if (pending_.received.size() < end) pending_.received.resize(end, 0);
            std::memcpy(pending_.received.data() + offset, bytes.data(), bytes.size());
        } else if (r.function.rfind("RecvWithTimeout(...) (", 0) == 0 && offset == 0) {
            char which = r.function.size() > 22 ? r.function[22] : '?';
            pending_.early_end = which == '1'   ? "a receive failed"
                                 : which == '2' ? "the deadline passed or the peer closed"
                                                : "no further data in time";
        }
    }

    Tracer& tracer_;
    Pending pending_;
    std::string address_;  // from the API layer's dumps before a connect
    int port_ = 0;
    std::string connect_address_;  // of the connect seen last
    int connect_port_ = 0;
    bool connect_pending_ = false;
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
