// Terminal identification and status: the Mivra command and its answer's status word,
// the type table, and the version text of the version answer.
#include "protocol/identification.h"

#include <cstdio>
#include <cstring>

#include "core/codes.h"
#include "log/log.h"
#include "protocol/records.h"

namespace kanvel {

size_t CopyVersionText(const CommandRecord& answer, char* buffer, int32_t length) {
    // The data area holds 1792 bytes: a larger length copies those, a negative one
    // nothing.
    size_t count = length <= 0 ? 0 : static_cast<size_t>(length);
    if (count > cmd::kData.width) count = cmd::kData.width;
    if (buffer == nullptr) return 0;
    if (count > 0) std::memcpy(buffer, answer.data() + cmd::kData.offset, count);
    return count;
}

const TypeEntry* FindTerminalType(uint8_t byte7, uint8_t byte8) {
    for (const TypeEntry& entry : kTypeTable) {
        if (entry.status_word[0] == byte7 && entry.status_word[1] == byte8) return &entry;
    }
    return nullptr;
}

int SendMivraCommand(int socket, const uint8_t code[2], TerminalType* type) {
    ControlRecord request;
    InitMivraRecord(request, code);
    ControlRecord answer;
    answer.fill(' ');
    if (!ExchangeControlRecord(socket, request, &answer)) return ToInt(Rc::ExchangeFailed);
    return DecodeMivraAnswer(answer, type);
}

int DecodeMivraAnswer(const ControlRecord& answer, TerminalType* type) {
    // Only the 12 answer bytes are data; the end marker closes them at 9..10.
    if (std::memcmp(answer.data() + ctl::kMivraEnd.offset, kAnswerEnd, 2) != 0) {
        return ToInt(Rc::ExchangeFailed);
    }
    const auto b7 = static_cast<uint8_t>(answer[ctl::kMivraCode.offset]);
    const auto b8 = static_cast<uint8_t>(answer[ctl::kMivraCode.offset + 1]);
    const TypeEntry* entry = FindTerminalType(b7, b8);
    if (entry == nullptr) {
        char message[64];
        std::snprintf(message, sizeof message, "Unbekannter Terminalstatus (%#2x %#2x)",
                      static_cast<unsigned>(b7), static_cast<unsigned>(b8));
        TcpcomWriteLog("kanvel", "SendMivraCommand", kLevelCall, ToInt(Rc::ExchangeFailed), 0,
                       message, "");
        return ToInt(Rc::ExchangeFailed);
    }
    if (type != nullptr) {
        std::memset(type, 0, sizeof *type);
        type->status_word[0] = b7;
        type->status_word[1] = b8;
        std::memcpy(type->model, entry->model, std::strlen(entry->model));
        std::memcpy(type->variant, entry->variant, std::strlen(entry->variant));
    }
    return 0;
}

}  // namespace kanvel
