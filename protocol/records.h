// The two fixed records everything travels in, and their exchange.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kanvel {

struct RecordField {
    size_t offset;
    size_t width;
};

// ---- Command record, 1920 bytes ---------------------------------------------
inline constexpr size_t kCommandRecordSize = 1920;
inline constexpr size_t kBlockSize = 1792;
namespace cmd {
inline constexpr RecordField kTag{1, 1};          // 0xD8
inline constexpr RecordField kCommandName{3, 9};  // "QDIRINFOS", or name + kind letter
inline constexpr RecordField kFileName{3, 8};
inline constexpr RecordField kFileKind{11, 1};
inline constexpr RecordField kTerminalField{3, 10};  // event operations
inline constexpr RecordField kNumber{14, 6};         // "000000"
inline constexpr RecordField kReturnCode{49, 2};     // status / request option
inline constexpr RecordField kProgram{72, 8};        // handler program name
inline constexpr RecordField kData{81, kBlockSize};
inline constexpr RecordField kEndMarker{1917, 2};

// The clock answer (to "QSVERSION").
inline constexpr RecordField kClockDateTime{209, 12};  // YYMMDDHHMMSS
inline constexpr RecordField kClockFormat{222, 1};
inline constexpr RecordField kClockRadio{224, 1};  // the radio clock's status
// The event request and its answer.
inline constexpr RecordField kEventNumber{81, 2};
inline constexpr RecordField kUploadName{83, 30};
inline constexpr RecordField kEventOff{109, 2};  // "01" over the upload name when switched off
// The announcement of a dialled terminal ("QSTISDNID").
inline constexpr RecordField kAnnouncedName{81, 32};
inline constexpr RecordField kAnnouncedIdentification{113, 32};
inline constexpr RecordField kAnnouncedAdapterNumber{145, 32};
}  // namespace cmd

using CommandRecord = std::array<char, kCommandRecordSize>;

// ---- Control record, 526 bytes (Mivra form sends 12) -------------------------
inline constexpr size_t kControlRecordSize = 526;
inline constexpr size_t kMivraSize = 12;
namespace ctl {
inline constexpr RecordField kStartMarker{1, 2};
inline constexpr RecordField kMivraHeader{3, 4};  // 0x66 0xD8 0x64 0xD8
inline constexpr RecordField kMivraCode{7, 2};    // request code / answer status word
inline constexpr RecordField kMivraEnd{9, 2};
inline constexpr RecordField kAdapterHeader{3, 6};   // 0x69 0x68 0x67 0x68 0xD8 0xDD
inline constexpr RecordField kAdapterCommand{9, 2};  // "ST" "ID" "DN" "CL"; answer status
inline constexpr RecordField kSeparator{11, 1};      // ':'
inline constexpr RecordField kArgument{12, 512};
inline constexpr RecordField kAdapterEnd{524, 2};
}  // namespace ctl

using ControlRecord = std::array<char, kControlRecordSize>;

// Markers.
inline constexpr char kRequestEnd[2] = {static_cast<char>(0xCA), static_cast<char>(0xCE)};
inline constexpr char kAnswerEnd[2] = {static_cast<char>(0xCE), static_cast<char>(0xCA)};
inline constexpr char kScreenClear[4] = {0x1B, 0x5B, 0x32, 0x4A};

// Mivra command codes.
inline constexpr uint8_t kMivraTypeQuery[2] = {0xBD, 0xF7};
inline constexpr uint8_t kMivraSystemInit[2] = {0xF7, 0xF7};

// Handler programs.
inline constexpr std::string_view kHandlerUpload = "HBXUPL00";
inline constexpr std::string_view kHandlerCommand = "HBXCMD00";
inline constexpr std::string_view kHandlerProgram = "HBXDNL00";
inline constexpr std::string_view kHandlerSystem = "HBXDNL20";
inline constexpr std::string_view kHandlerData = "HBXDNL50";

void InitCommandRecord(CommandRecord& record);
// A command record with `command` in the command name field, addressed to the handler
// program `handler`.
CommandRecord CommandRequest(std::string_view command, std::string_view handler);
void InitMivraRecord(ControlRecord& record, const uint8_t code[2]);
void InitAdapterRecord(ControlRecord& record);

// Copies `text` left-aligned into a field, never past its width; the rest keeps what
// the record holds there.
template <size_t N>
void PutField(std::array<char, N>& record, RecordField field, std::string_view text) {
    size_t n = text.size() < field.width ? text.size() : field.width;
    for (size_t i = 0; i < n; ++i) record[field.offset + i] = text[i];
}
template <size_t N>
std::string_view GetField(const std::array<char, N>& record, RecordField field) {
    return std::string_view(record.data() + field.offset, field.width);
}

// The requests that may go out a second time after an answer with a wrong marker or
// one cut short. They only ask, so the terminal answers a second copy as it answered
// the first. Every other request changes something on the terminal (a block stored,
// a file deleted, a clock set, a program started, a number dialled), which it has
// done already when its answer goes wrong: such a request goes out once.
enum class RecordForm { Command, Mivra, Adapter };
struct RepeatableRequest {
    RecordForm form;
    std::string_view key;  // command name, Mivra command code, adapter command
    bool prefix;           // `key` begins the command name (the page request)
};
inline constexpr RepeatableRequest kRepeatableRequests[] = {
    {RecordForm::Command, "QSVERSION", false},
    {RecordForm::Command, "QDIRINFOS", false},
    {RecordForm::Command, "QUPLRDRTB", false},
    {RecordForm::Command, "QMU", true},
    {RecordForm::Command, "QSTISDNID", false},
    {RecordForm::Mivra, "\xBD\xF7", false},  // type and status query
    {RecordForm::Adapter, "ST", false},
    {RecordForm::Adapter, "ID", false},
};
// Whether the request is one of kRepeatableRequests.
bool MayRepeat(const CommandRecord& request);
bool MayRepeat(const ControlRecord& request);

// Prefix, request, answer within the receive timeout; a second attempt only after a
// wrong marker or a short answer, and only for a request that MayRepeat. False leaves
// `answer` as it was.
bool ExchangeCommandRecord(int socket, const CommandRecord& request, CommandRecord* answer);
bool ExchangeControlRecord(int socket, const ControlRecord& request, ControlRecord* answer);

// The code for a two-byte answer status: "00" is 0; otherwise read as "%2d" reads,
// a negative number too; -1 when the field yields no number. A code below 0 is
// recorded as 1, with the internal-error record naming it.
int AnswerReturnCode(const char status[2]);
// True only for an answer status of exactly "00" (other statuses may read as 0 too).
bool AnswerIsOk(const CommandRecord& answer);
// AnswerReturnCode of the answer's status field.
int AnswerCode(const CommandRecord& answer);

// One exchange of a command record: 16 when it fails (`answer` left as it was), else
// the code of the answer's status.
int RunCommand(int socket, const CommandRecord& request, CommandRecord& answer);
int RunCommand(int socket, const CommandRecord& request);
// Keeps the status of `answer`, with the request it answered, for the explanation of
// a call that fails with it (RunCommand does).
void NoteAnswerStatus(const CommandRecord& request, const CommandRecord& answer);

}  // namespace kanvel
