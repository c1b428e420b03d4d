// The command record and the control record: templates, the exchange of one request
// for one answer, and the rule that turns an answer status into a return code.
#include "protocol/records.h"

#include <cstdio>
#include <cstring>

#include "core/codes.h"
#include "log/decimal.h"
#include "log/explain.h"
#include "log/log.h"
#include "platform/platform.h"
#include "transport/tcpcom.h"

namespace kanvel {

namespace {

constexpr char kBlank = ' ';

template <size_t N>
void PutBytes(std::array<char, N>& record, size_t offset, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) record[offset + i] = static_cast<char>(bytes[i]);
}

// Where the exchange finds what it tests in an answer of one record form.
struct AnswerShape {
    const char* routine;  // the exchange, for its log records
    int length;           // bytes sent and answered
    size_t marker_at;     // the marker that accepts an answer
    size_t end_at;        // the answer's end marker, the last bytes before the record's end
};

// What came of an answer cut short: its bytes, and the first byte of its end marker
// when that came too.
struct CutAnswer {
    int came = 0;
    char end_first = 0;
};

// Whether the bytes read after the request went out again, as many as the cut answer
// lacks, are its rest: with them that record ends in its end marker. (A peer that
// sent a short record and answers the new request whole gives the new answer's first
// bytes here, which the exchange keeps.) The cut must end before the marker's second
// byte.
bool RestOfCut(const CutAnswer& cut, const char* next, const AnswerShape& shape) {
    const int end = static_cast<int>(shape.end_at);
    const char first = cut.came > end ? cut.end_first : next[end - cut.came];
    return first == kAnswerEnd[0] && next[end + 1 - cut.came] == kAnswerEnd[1];
}

void DroppedRestRecord(const AnswerShape& shape, int rest) {
    char text[96];
    std::snprintf(text, sizeof text,
                  "Verworfener Rest einer abgeschnittenen Antwort: %d von %d Bytes", rest,
                  shape.length);
    TcpcomWriteLog("kanvel", shape.routine, kLevelError, 0, 0, text, "");
}

// The request's name for the explanation: the command name field (or, where it is
// blank, the handler program's name), the Mivra code, or the adapter command.
void RequestName(const char* request, int length, char (&name)[explain::kRequestSize]) {
    std::memset(name, 0, sizeof name);
    if (length == static_cast<int>(kCommandRecordSize)) {
        RecordField field = cmd::kCommandName;
        if (std::string_view(request + field.offset, field.width).find_first_not_of(' ') ==
            std::string_view::npos)
            field = cmd::kProgram;
        std::memcpy(name, request + field.offset, field.width);
    } else if (length == static_cast<int>(kMivraSize)) {
        std::memcpy(name, request + ctl::kMivraCode.offset, ctl::kMivraCode.width);
    } else {
        std::memcpy(name, request + ctl::kAdapterCommand.offset, ctl::kAdapterCommand.width);
    }
}

// Keeps why an exchange failed for the explanation of the call; always false.
bool ExchangeFailed(int socket, const char* request, const AnswerShape& shape,
                    explain::ExchangeFault fault, int received, std::chrono::milliseconds timeout) {
    explain::ExchangeFacts& e = explain::Current().exchange;
    e.fault = fault;
    e.kind = shape.length == static_cast<int>(kCommandRecordSize) ? explain::RecordKind::Command
             : shape.length == static_cast<int>(kMivraSize)       ? explain::RecordKind::Mivra
                                                                  : explain::RecordKind::Adapter;
    e.received = received;
    e.expected = shape.length;
    e.timeout_s = ShownSeconds(timeout);
    RequestName(request, shape.length, e.request);
    explain::Mark(explain::kExchange);
    explain::NotePeer(socket);
    return false;
}

// Prefix, request, answer: a second attempt only for a request that may be repeated,
// and only after an answer whose marker is wrong or that came in short. An answer cut
// short may still be on its way: TCP keeps the order, so its rest arrives ahead of the
// second answer, and the second attempt drops it first, within its one receive
// timeout. `scratch` holds `length` bytes; true when it holds a complete, accepted
// answer.
bool ExchangeRecord(int socket, const char* request, const AnswerShape& shape, char* scratch,
                    bool repeatable) {
    const std::chrono::milliseconds timeout = GetTimeoutMs();
    const int attempts = repeatable ? 2 : 1;
    const int length = shape.length;
    CutAnswer cut;
    int received = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A late answer to an earlier request must not be taken for this one's.
        const long discarded = TcpcomDiscardInput(socket);
        int sent = 0;
        const int prefix = static_cast<int>(sizeof kScreenClear);
        if (TcpcomWriteTwo(socket, kScreenClear, prefix, request, length, &sent) !=
                TransportCode::Ok ||
            sent != prefix + length) {
            return ExchangeFailed(socket, request, shape, explain::ExchangeFault::SendFailed, 0,
                                  timeout);
        }
        // What may still come of a cut answer. Bytes that were waiting before the
        // request went out again were that answer's, and are thrown away already.
        int rest = 0;
        const bool known_rest = cut.came > 0 && discarded > 0;
        if (known_rest) {
            rest =
                length - cut.came > discarded ? length - cut.came - static_cast<int>(discarded) : 0;
        } else if (cut.came > 0 && cut.came < static_cast<int>(shape.end_at) + 2) {
            rest = length - cut.came;  // its end marker will tell whether it is the rest
        }
        // The rest and the new answer share this attempt's one receive timeout.
        const int64_t deadline = rest > 0 ? platform::MonotonicMs() + timeout.count() : int64_t{0};
        received = 0;
        if (TcpcomRead(socket, scratch, rest > 0 ? rest : length, &received, timeout) !=
            TransportCode::Ok)
            return ExchangeFailed(socket, request, shape, explain::ExchangeFault::NoAnswer, 0,
                                  timeout);
        if (rest > 0) {
            if (received != rest)
                return ExchangeFailed(socket, request, shape, explain::ExchangeFault::CutShort,
                                      cut.came + received, timeout);
            int more = 0;
            if (known_rest || RestOfCut(cut, scratch, shape)) {
                DroppedRestRecord(shape, rest);
                received = 0;
            }
            if (TcpcomReadWithin(socket, scratch + received, length - received, &more,
                                 std::chrono::milliseconds(deadline - platform::MonotonicMs())) !=
                TransportCode::Ok)
                return ExchangeFailed(socket, request, shape, explain::ExchangeFault::NoAnswer,
                                      received, timeout);
            received += more;
        }
        // Bytes that did not arrive never match: a short answer is a wrong one.
        if (received == length && scratch[shape.marker_at] == kAnswerEnd[0] &&
            scratch[shape.marker_at + 1] == kAnswerEnd[1]) {
            return true;
        }
        cut = CutAnswer{};
        if (received > 0 && received < length) {
            cut.came = received;
            if (static_cast<size_t>(received) > shape.end_at) cut.end_first = scratch[shape.end_at];
        }
    }
    // How the last answer went wrong: nothing before the connection closed, too few
    // bytes, or a wrong marker.
    const explain::ExchangeFault fault = received == 0       ? explain::ExchangeFault::Closed
                                         : received < length ? explain::ExchangeFault::CutShort
                                                             : explain::ExchangeFault::WrongMarker;
    return ExchangeFailed(socket, request, shape, fault, received, timeout);
}

// The Mivra form ends at byte 10 and goes out, and comes back, as 12 bytes.
bool IsMivraForm(const ControlRecord& request) {
    return request[ctl::kMivraEnd.offset] == kRequestEnd[0] &&
           request[ctl::kMivraEnd.offset + 1] == kRequestEnd[1];
}

bool KeyMatches(const RepeatableRequest& entry, std::string_view field) {
    return entry.prefix ? field.substr(0, entry.key.size()) == entry.key : field == entry.key;
}

bool Listed(RecordForm form, std::string_view field) {
    for (const RepeatableRequest& entry : kRepeatableRequests) {
        if (entry.form == form && KeyMatches(entry, field)) return true;
    }
    return false;
}

}  // namespace

bool MayRepeat(const CommandRecord& request) {
    // Every query goes to the upload handler with a blank request option; a delete or
    // a closing request with "42" is never one, whatever its file is called.
    return GetField(request, cmd::kProgram) == kHandlerUpload &&
           GetField(request, cmd::kReturnCode) == "  " &&
           Listed(RecordForm::Command, GetField(request, cmd::kCommandName));
}

bool MayRepeat(const ControlRecord& request) {
    if (IsMivraForm(request)) return Listed(RecordForm::Mivra, GetField(request, ctl::kMivraCode));
    return Listed(RecordForm::Adapter, GetField(request, ctl::kAdapterCommand));
}

void InitCommandRecord(CommandRecord& record) {
    record.fill(kBlank);
    record[cmd::kTag.offset] = static_cast<char>(0xD8);
    PutField(record, cmd::kNumber, "000000");
    record[cmd::kEndMarker.offset] = kRequestEnd[0];
    record[cmd::kEndMarker.offset + 1] = kRequestEnd[1];
}

CommandRecord CommandRequest(std::string_view command, std::string_view handler) {
    CommandRecord request;
    InitCommandRecord(request);
    PutField(request, cmd::kCommandName, command);
    PutField(request, cmd::kProgram, handler);
    return request;
}

void InitMivraRecord(ControlRecord& record, const uint8_t code[2]) {
    static constexpr uint8_t kHeader[4] = {0x66, 0xD8, 0x64, 0xD8};
    record.fill(kBlank);
    record[ctl::kStartMarker.offset] = kRequestEnd[0];
    record[ctl::kStartMarker.offset + 1] = kRequestEnd[1];
    PutBytes(record, ctl::kMivraHeader.offset, kHeader, sizeof kHeader);
    PutBytes(record, ctl::kMivraCode.offset, code, 2);
    record[ctl::kMivraEnd.offset] = kRequestEnd[0];
    record[ctl::kMivraEnd.offset + 1] = kRequestEnd[1];
}

void InitAdapterRecord(ControlRecord& record) {
    static constexpr uint8_t kHeader[6] = {0x69, 0x68, 0x67, 0x68, 0xD8, 0xDD};
    record.fill(kBlank);
    record[ctl::kStartMarker.offset] = kRequestEnd[0];
    record[ctl::kStartMarker.offset + 1] = kRequestEnd[1];
    PutBytes(record, ctl::kAdapterHeader.offset, kHeader, sizeof kHeader);
    record[ctl::kSeparator.offset] = ':';
    record[ctl::kAdapterEnd.offset] = kRequestEnd[0];
    record[ctl::kAdapterEnd.offset + 1] = kRequestEnd[1];
}

bool ExchangeCommandRecord(int socket, const CommandRecord& request, CommandRecord* answer) {
    static constexpr AnswerShape kShape{"ExchangeCommandRecord",
                                        static_cast<int>(kCommandRecordSize),
                                        cmd::kEndMarker.offset, cmd::kEndMarker.offset};
    CommandRecord scratch;
    if (!ExchangeRecord(socket, request.data(), kShape, scratch.data(), MayRepeat(request))) {
        return false;
    }
    if (answer != nullptr) *answer = scratch;
    return true;
}

bool ExchangeControlRecord(int socket, const ControlRecord& request, ControlRecord* answer) {
    // Accepted by the start marker; the end marker tells where a record ends.
    static constexpr AnswerShape kMivra{"ExchangeControlRecord", static_cast<int>(kMivraSize),
                                        ctl::kStartMarker.offset, ctl::kMivraEnd.offset};
    static constexpr AnswerShape kAdapter{"ExchangeControlRecord",
                                          static_cast<int>(kControlRecordSize),
                                          ctl::kStartMarker.offset, ctl::kAdapterEnd.offset};
    const AnswerShape& shape = IsMivraForm(request) ? kMivra : kAdapter;
    const size_t length = static_cast<size_t>(shape.length);
    ControlRecord scratch;
    if (!ExchangeRecord(socket, request.data(), shape, scratch.data(), MayRepeat(request))) {
        return false;
    }
    if (answer != nullptr) std::memcpy(answer->data(), scratch.data(), length);
    return true;
}

int AnswerReturnCode(const char status[2]) {
    if (status[0] == '0' && status[1] == '0') return 0;
    // Read as "%2d" reads exactly these two bytes: blanks, a sign, digits.
    size_t at = 0;
    return static_cast<int>(ScanNumber(std::string_view(status, 2), at).value_or(-1));
}

bool AnswerIsOk(const CommandRecord& answer) {
    return answer[cmd::kReturnCode.offset] == '0' && answer[cmd::kReturnCode.offset + 1] == '0';
}

int AnswerCode(const CommandRecord& answer) {
    return AnswerReturnCode(answer.data() + cmd::kReturnCode.offset);
}

int RunCommand(int socket, const CommandRecord& request, CommandRecord& answer) {
    if (!ExchangeCommandRecord(socket, request, &answer)) return ToInt(Rc::ExchangeFailed);
    const int code = AnswerCode(answer);
    // 1 asks for the next block of a transfer: no failure.
    if (code != 0 && code != 1) NoteAnswerStatus(request, answer);
    return code;
}

void NoteAnswerStatus(const CommandRecord& request, const CommandRecord& answer) {
    explain::StatusFacts& facts = explain::Current().status;
    facts.status = AnswerCode(answer);
    std::memcpy(facts.raw, answer.data() + cmd::kReturnCode.offset, 2);
    facts.raw[2] = 0;
    facts.word = false;
    RequestName(request.data(), static_cast<int>(request.size()), facts.request);
    explain::Mark(explain::kStatus);
}

int RunCommand(int socket, const CommandRecord& request) {
    CommandRecord answer;
    return RunCommand(socket, request, answer);
}

}  // namespace kanvel
