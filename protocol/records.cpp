// The command record and the control record: templates, the exchange of one request
// for one answer, and the rule that turns an answer status into a return code.
#include "protocol/records.h"

#include <cstring>

#include "core/codes.h"
#include "log/decimal.h"
#include "platform/platform.h"
#include "transport/tcpcom.h"

namespace kanvel {

namespace {

constexpr char kBlank = ' ';

template <size_t N>
void PutBytes(std::array<char, N>& record, size_t offset, const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) record[offset + i] = static_cast<char>(bytes[i]);
}

// Prefix, request, answer: a second attempt only for a request that may be repeated,
// and only after an answer whose marker at `marker_at` is wrong or that came in short.
// `scratch` holds `length` bytes; true when it holds a complete, accepted answer.
bool ExchangeRecord(int socket, const char* request, int length, char* scratch, size_t marker_at,
                    bool repeatable) {
    const int timeout = GetTimeoutSeconds();
    const int attempts = repeatable ? 2 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // A late answer to an earlier request must not be taken for this one's.
        TcpcomDiscardInput(socket);
        int sent = 0;
        const int prefix = static_cast<int>(sizeof kScreenClear);
        if (TcpcomWriteTwo(socket, kScreenClear, prefix, request, length, &sent) !=
                TransportCode::Ok ||
            sent != prefix + length) {
            return false;
        }
        int received = 0;
        if (TcpcomRead(socket, scratch, length, &received, timeout) != TransportCode::Ok)
            return false;
        // Bytes that did not arrive never match: a short answer is a wrong one.
        if (received == length && scratch[marker_at] == kAnswerEnd[0] &&
            scratch[marker_at + 1] == kAnswerEnd[1]) {
            return true;
        }
    }
    return false;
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
    CommandRecord scratch;
    if (!ExchangeRecord(socket, request.data(), static_cast<int>(kCommandRecordSize),
                        scratch.data(), cmd::kEndMarker.offset, MayRepeat(request))) {
        return false;
    }
    if (answer != nullptr) *answer = scratch;
    return true;
}

bool ExchangeControlRecord(int socket, const ControlRecord& request, ControlRecord* answer) {
    const size_t length = IsMivraForm(request) ? kMivraSize : kControlRecordSize;
    ControlRecord scratch;
    if (!ExchangeRecord(socket, request.data(), static_cast<int>(length), scratch.data(),
                        ctl::kStartMarker.offset, MayRepeat(request))) {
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
    return AnswerCode(answer);
}

int RunCommand(int socket, const CommandRecord& request) {
    CommandRecord answer;
    return RunCommand(socket, request, answer);
}

}  // namespace kanvel
