// Terminal identification and status: the Mivra command and its answer's status word,
// the type table, and the version text of the version answer.
#include "protocol/identification.h"

#include <cstdio>
#include <cstring>

#include "core/codes.h"
#include "log/explain.h"
#include "log/log.h"
#include "protocol/records.h"

namespace kanvel {

// Copies raw bytes and appends no zero byte, so a caller that wants a string has to go by the
// returned count.
size_t CopyVersionText(const CommandRecord& answer, char* buffer, int32_t length) {
    // The data area holds 1792 bytes: a larger length copies those, a negative one
    // nothing.
    size_t count = length <= 0 ? 0 : static_cast<size_t>(length);
    if (count > cmd::kData.width) count = cmd::kData.width;
    if (buffer == nullptr) return 0;
    if (count > 0) std::memcpy(buffer, answer.data() + cmd::kData.offset, count);
    return count;
}

// The result points into the constant table, so it stays valid and is never freed. Both bytes must
// match: 0xB5 alone fits two variants, 0xD8 behind it gives 4310-001 and 0x62 gives 4310-002.
const TypeEntry* FindTerminalType(uint8_t byte7, uint8_t byte8) {
    for (const TypeEntry& entry : kTypeTable) {
        if (entry.status_word[0] == byte7 && entry.status_word[1] == byte8) return &entry;
    }
    return nullptr;
}

namespace {

// Why a Mivra answer was refused, for the explanation of the call: its end marker,
// or a status word that names no type.
void NoteMivraAnswer(int socket, const uint8_t code[2], const ControlRecord& answer) {
    explain::Facts& f = explain::Current();
    if (std::memcmp(answer.data() + ctl::kMivraEnd.offset, kAnswerEnd, 2) != 0) {
        f.exchange.fault = explain::ExchangeFault::NoEndMarker;
        f.exchange.kind = explain::RecordKind::Mivra;
        f.exchange.received = static_cast<int>(kMivraSize);
        f.exchange.expected = static_cast<int>(kMivraSize);
        std::memset(f.exchange.request, 0, sizeof f.exchange.request);
        std::memcpy(f.exchange.request, code, 2);
        explain::Mark(explain::kExchange);
    } else {
        f.status.word = true;
        f.status.word_bytes[0] = static_cast<uint8_t>(answer[ctl::kMivraCode.offset]);
        f.status.word_bytes[1] = static_cast<uint8_t>(answer[ctl::kMivraCode.offset + 1]);
        std::memset(f.status.request, 0, sizeof f.status.request);
        std::memcpy(f.status.request, code, 2);
        explain::Mark(explain::kStatus);
    }
    explain::NotePeer(socket);
}

}  // namespace

int SendMivraCommand(int socket, const uint8_t code[2], TerminalType* type) {
    ControlRecord request;
    InitMivraRecord(request, code);
    ControlRecord answer;
    answer.fill(' ');
    if (!ExchangeControlRecord(socket, request, &answer)) return ToInt(Rc::ExchangeFailed);
    const int result = DecodeMivraAnswer(answer, type);
    if (result != 0) NoteMivraAnswer(socket, code, answer);
    return result;
}

int DecodeMivraAnswer(const ControlRecord& answer, TerminalType* type) {
    // Only the 12 answer bytes are data; the end marker closes them at 9..10.
    if (std::memcmp(answer.data() + ctl::kMivraEnd.offset, kAnswerEnd, 2) != 0) {
        return ToInt(Rc::ExchangeFailed);
    }
    // Unsigned bytes keep the log text right: where char is signed, 0xB5 would widen to 0xffffffb5
    // in the message below.
    const auto b7 = static_cast<uint8_t>(answer[ctl::kMivraCode.offset]);
    const auto b8 = static_cast<uint8_t>(answer[ctl::kMivraCode.offset + 1]);
    const TypeEntry* entry = FindTerminalType(b7, b8);
    if (entry == nullptr) {
        char message[64];
        std::snprintf(message, sizeof message, "Unbekannter Terminalstatus (%#2x %#2x)",
                      static_cast<unsigned>(b7), static_cast<unsigned>(b8));
        // The caller gets the same code as for a failed exchange or a missing end marker; this
        // record is what tells an unknown status word apart.
        TcpcomWriteLog("kanvel", "SendMivraCommand", kLevelCall, ToInt(Rc::ExchangeFailed), 0,
                       message, "");
        return ToInt(Rc::ExchangeFailed);
    }
    if (type != nullptr) {
        // The copies below leave out the terminators, so these zero bytes end and pad the texts:
        // "4310-001" fills 8 of 10 bytes. A new table entry must keep to 4 characters for the
        // model and 9 for the variant.
        std::memset(type, 0, sizeof *type);
        type->status_word[0] = b7;
        type->status_word[1] = b8;
        std::memcpy(type->model, entry->model, std::strlen(entry->model));
        std::memcpy(type->variant, entry->variant, std::strlen(entry->variant));
    }
    return 0;
}

}  // namespace kanvel
