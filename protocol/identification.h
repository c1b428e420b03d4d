// Terminal identification and status: the type query and system initialisation sent to
// the terminal's firmware in the 12-byte control record, and the version query.
#pragma once
#include <cstddef>
#include <cstdint>

#include "protocol/records.h"

namespace kanvel {

// What the type query tells about a terminal.
struct TerminalType {
    uint8_t status_word[2];  // answer bytes 7..8 as received
    char model[5];           // 4 characters and a zero byte
    char variant[10];        // the variant text, zero bytes up to the full width
};

struct TypeEntry {
    uint8_t status_word[2];
    const char* model;
    const char* variant;
};

// Status words the library knows, in the order of answer bytes 7 and 8.
inline constexpr TypeEntry kTypeTable[] = {
    {{0xB5, 0xD8}, "4310", "4310-001"},
    {{0x3F, 0x3F}, "4310", "4310-001"},  // "??"
    {{0xB5, 0x62}, "4310", "4310-002"},
    {{0xA2, 0xD8}, "4650", "4650-006"},
};

// Looks a status word up in the type table; nullptr when unknown.
const TypeEntry* FindTerminalType(uint8_t byte7, uint8_t byte8);

// Sends a Mivra command and decodes the answer's status word. 0 with `type` filled, or
// 16 (exchange failed, answer end marker missing, status word unknown; the last with
// its own log record).
int SendMivraCommand(int socket, const uint8_t code[2], TerminalType* type);
// The decoding step of SendMivraCommand on an answer that arrived: 0 or 16.
int DecodeMivraAnswer(const ControlRecord& answer, TerminalType* type);
// Copies `length` bytes of the version text (the answer's data area, at most its 1792
// bytes, nothing for a length of 0 or less) into `buffer`; returns the count.
size_t CopyVersionText(const CommandRecord& answer, char* buffer, int32_t length);

}  // namespace kanvel
