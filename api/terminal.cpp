// Terminal identification and status: type query, status word, system initialisation
// and the version text.
#include "api/terminal.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/frame.h"
#include "kanvel.h"
#include "protocol/identification.h"
#include "protocol/records.h"

namespace kanvel {

namespace {

// The type query of APTYP00B and APTYP01B: `width` bytes of the model or variant.
int TypeQuery(ApIndex index, const char* terminal, char* out, size_t width, char* rc) {
    ApCall call(index, terminal, rc);
    if (!call.Admit()) return call.Code();

    TerminalType type;
    int code = SendMivraCommand(call.Socket(), kMivraTypeQuery, &type);
    if (code != 0) return call.Finish(code);

    const char* field = width == sizeof type.model ? type.model : type.variant;
    if (out != nullptr) std::memcpy(out, field, width);
    call.Text().Format("Terminal=%s Typ=%.*s", call.Name(), static_cast<int>(width), field);
    return call.Finish(Rc::Ok);
}

}  // namespace

int APTYP01B(const char* terminal, char* type, char* rc) {
    return TypeQuery(ApIndex::APTYP01B, terminal, type, sizeof(TerminalType::variant), rc);
}

}  // namespace kanvel

using namespace kanvel;

extern "C" {

int APTYP00B(const char* terminal, char* type, char* rc) {
    return TypeQuery(ApIndex::APTYP00B, terminal, type, sizeof(TerminalType::model), rc);
}

int APRST00B(const char* terminal, char* status, char* rc) {
    ApCall call(ApIndex::APRST00B, terminal, rc);
    if (!call.Admit()) return call.Code();

    TerminalType type;
    int code = SendMivraCommand(call.Socket(), kMivraTypeQuery, &type);
    if (code != 0) return call.Finish(code);

    if (status != nullptr) std::memcpy(status, type.status_word, 2);
    call.Text().Format("Terminal=%s Status=%#2x %#2x", call.Name(),
                       static_cast<unsigned>(type.status_word[0]),
                       static_cast<unsigned>(type.status_word[1]));
    return call.Finish(Rc::Ok);
}

int APSYSINI(const char* terminal, char* rc) {
    ApCall call(ApIndex::APSYSINI, terminal, rc);
    if (!call.Admit()) return call.Code();
    // Success means the terminal answered with a known status word.
    return call.Finish(SendMivraCommand(call.Socket(), kMivraSystemInit, nullptr));
}

int APDMTVER(const char* terminal, char* buffer, int32_t length, char* rc) {
    ApCall call(ApIndex::APDMTVER, terminal, rc);
    if (!call.Admit()) return call.Code();

    CommandRecord answer;
    if (!ExchangeCommandRecord(call.Socket(), CommandRequest("QSVERSION", kHandlerUpload),
                               &answer)) {
        return call.Finish(Rc::ExchangeFailed);
    }

    // The buffer is filled before the status is looked at.
    CopyVersionText(answer, buffer, length);
    const int code = AnswerCode(answer);
    if (code != 0) NoteAnswerStatus(CommandRequest("QSVERSION", kHandlerUpload), answer);
    return call.Finish(code);
}

}  // extern "C"
