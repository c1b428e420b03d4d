// ISDN adapter dialling: line status, identification, dial and hang-up over the
// adapter form of the control record, and the announcement of the dialled terminal.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/terminal_directory.h"
#include "protocol/records.h"

namespace kanvel {

// A run of digits taken from a directory field, zero-terminated.
using DigitText = std::array<char, 32>;

// The leading decimal digits of `field`, at most `limit` of them; the first other
// character (blank, zero byte, '(', '-', ...) ends the run. Returns the count.
int ExtractDigits(const char* field, size_t limit, DigitText& out);

// VORWAHL, NUMMER and DURCHWAHL digits joined (at most 30 digits).
void DeriveCallNumber(const TerminalEntry& entry, DigitText& out);
// Digits of the first of TERMINALID, DURCHWAHL, NUMMER, VORWAHL (its first five)
// that has any; empty when none has.
void DeriveIdentification(const TerminalEntry& entry, DigitText& out);

// Position just behind the first occurrence of the two-character `key` in the
// 526-byte answer (searching from byte 0), or nullopt. The search never looks past
// the answer, so a key in the last two bytes gives 526.
std::optional<size_t> FindAnswerKey(const ControlRecord& answer, std::string_view key);

// "ST": 0 with the line state, 65 when the exchange fails or "L="/"I=" is missing,
// or the adapter's own status.
int QueryISDNLine(int socket, bool* line_free);
// The answer to "ST" as QueryISDNLine reads it: 0 with the line state, 65 without
// "L=" or "I=", or the adapter's own status (-1 when it holds no number).
int DecodeLineStatus(const ControlRecord& answer, bool* line_free);
// "ID" with "N=" and the adapter identification: 0, 62, 16 (no end marker) or the
// adapter's status.
int SetISDNAdapterId(int socket, const char* identification);
// "DN" with "N=<number> T=<three characters of UEBERHANG, "090" when empty>":
// 0, 63 or the adapter's status. `ueberhang` is the 3-byte directory field.
int DialISDNNumber(int socket, const char* number, const char* ueberhang);
// "QSTISDNID" to the dialled terminal; true only for an answer status of "00".
bool AnnounceISDNTerminal(int socket, const char* name, const char* identification,
                          const char* adapter_number);

// The whole dial over an open adapter connection: 0 when the terminal is reached;
// 65 or 68 when this adapter cannot serve; 62, 63, 67, 69 or the adapter's status
// otherwise.
int DialISDNTerminal(const char* terminal, const char* adapter, int socket);
// "CL": 0, 64 or the adapter's status.
int HangUpISDNAdapter(int socket);

}  // namespace kanvel
