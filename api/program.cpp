// Program control and events: start and cancel the terminal's application program,
// query an event and switch its upload on or off.
#include <cstring>
#include <string_view>

#include "core/frame.h"
#include "kanvel.h"
#include "protocol/records.h"

namespace kanvel {
namespace {

using cmd::kEventNumber;
using cmd::kEventOff;
using cmd::kUploadName;

// APSTR00B and APCNL00B: one command to the upload handler.
int ProgramCommand(ApIndex index, std::string_view command, std::string_view option,
                   const char* terminal, char* rc) {
    ApCall call(index, terminal, rc);
    if (!call.Admit()) return call.Code();

    CommandRecord request = CommandRequest(command, kHandlerUpload);
    PutField(request, cmd::kReturnCode, option);
    return call.Finish(RunCommand(call.Socket(), request));
}

// The event request: the caller's terminal field as passed (its first 10 bytes, or up
// to a zero byte) at 3..12, addressed to the command handler.
void InitEventRequest(CommandRecord& request, const char* terminal) {
    InitCommandRecord(request);
    PutField(request, cmd::kTerminalField, FieldUpToZero(terminal, cmd::kTerminalField.width));
    PutField(request, cmd::kProgram, kHandlerCommand);
}

}  // namespace
}  // namespace kanvel

using namespace kanvel;

extern "C" {

int APSTR00B(const char* terminal, char* rc) {
    return ProgramCommand(ApIndex::APSTR00B, "QPGMSTART", "", terminal, rc);
}

int APCNL00B(const char* terminal, char* rc) {
    return ProgramCommand(ApIndex::APCNL00B, "QPGCANCEL", "40", terminal, rc);
}

int APEVT00B(const char* terminal, char* event_number, char* upload_name, char* rc) {
    ApCall call(ApIndex::APEVT00B, terminal, rc);
    if (!call.Admit()) return call.Code();

    CommandRecord request;
    InitEventRequest(request, terminal);
    CommandRecord answer;
    const int code = RunCommand(call.Socket(), request, answer);
    // Only an answer of exactly "00" fills the outputs.
    if (code != 0 || !AnswerIsOk(answer)) return call.Finish(code);

    const char* number = answer.data() + kEventNumber.offset;
    const char* name = answer.data() + kUploadName.offset;
    if (event_number != nullptr) std::memcpy(event_number, number, kEventNumber.width);
    if (upload_name != nullptr) std::memcpy(upload_name, name, kUploadName.width);
    call.Text().Format("Terminal=%s EventNummer=%.*s UploadName=%.30s", call.Name(),
                       static_cast<int>(kEventNumber.width), number, name);
    return call.Finish(Rc::Ok);
}

int APEVT01B(const char* terminal, const char* event_number, const char* upload_name,
             const char* on_off, char* rc) {
    ApCall call(ApIndex::APEVT01B, terminal, rc);
    const std::string_view number_shown = FieldText(event_number, kEventNumber.width);
    const std::string_view name_shown = FieldText(upload_name, kUploadName.width);
    const char switch_char = on_off != nullptr ? *on_off : ' ';
    call.Text().Format("Terminal=%s EventNummer=%.*s UploadName=%.*s EventOnOff=%c", call.Name(),
                       static_cast<int>(number_shown.size()), number_shown.data(),
                       static_cast<int>(name_shown.size()), name_shown.data(), switch_char);
    if (!call.Admit()) return call.Code();

    CommandRecord request;
    InitEventRequest(request, terminal);
    PutField(request, kEventNumber, FieldUpToZero(event_number, kEventNumber.width));
    PutField(request, kUploadName, FieldUpToZero(upload_name, kUploadName.width));
    if (switch_char == '0') PutField(request, kEventOff, "01");
    return call.Finish(RunCommand(call.Socket(), request));
}

}  // extern "C"
