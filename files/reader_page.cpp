// The reader table and memory pages of the terminal, saved in host files.
#include <cstring>

#include "core/codes.h"
#include "core/frame.h"
#include "files/files.h"
#include "kanvel.h"
#include "log/log.h"
#include "protocol/records.h"

namespace kanvel {

namespace {

constexpr size_t kSegmentWidth = 4;
constexpr size_t kOffsetWidth = 2;

}  // namespace

bool DecodeMemoryPage(std::string_view data, char (&page)[kMemoryPageSize]) {
    // Two hexadecimal characters a byte, each pair read within its own two bytes.
    if (data.size() < 2 * kMemoryPageSize) return false;
    for (size_t i = 0; i < kMemoryPageSize; ++i) {
        std::optional<unsigned> value = ReadHexField(data.substr(2 * i, 2));
        if (!value) return false;
        page[i] = static_cast<char>(*value);
    }
    return true;
}

// "QMU", at most four characters of the segment and two of the offset, in a
// zero-filled buffer: a shorter name leaves zero bytes in the command name field.
void PageCommandName(const char* segment, const char* offset,
                     char (&name)[cmd::kCommandName.width + 1]) {
    std::memset(name, 0, sizeof name);
    std::memcpy(name, "QMU", 3);
    std::string_view seg = FieldUpToZero(segment, kSegmentWidth);
    std::string_view off = FieldUpToZero(offset, kOffsetWidth);
    // An absent segment or offset is an empty one.
    if (!seg.empty()) std::memcpy(name + 3, seg.data(), seg.size());
    if (!off.empty()) std::memcpy(name + 3 + seg.size(), off.data(), off.size());
}

}  // namespace kanvel

using namespace kanvel;

extern "C" KANVEL_API int APRDRTYP(const char* terminal, const char* output, char* rc) {
    ApCall call(ApIndex::APRDRTYP, terminal, rc);
    char shown[kPathFieldSize];
    NormalizeField(output, shown, sizeof shown);
    call.Text().Format("Terminal=%s Ausgabedatei=%s", call.Name(), shown);
    if (!call.Admit()) return call.Code();
    return call.Finish(SaveCommandAnswer(call.Socket(), "QUPLRDRTB", output));
}

extern "C" KANVEL_API int APDSPPGE(const char* terminal, const char* segment, const char* offset,
                                   const char* output, char* rc) {
    ApCall call(ApIndex::APDSPPGE, terminal, rc);
    // Segment and offset are shown as passed, whole; only the command name takes
    // four and two characters of them.
    call.Text().Format("Terminal=%s Segment=%s Offset=%s Ausgabedatei=%s", call.Name(),
                       segment != nullptr ? segment : "", offset != nullptr ? offset : "",
                       output != nullptr ? output : "");
    char name[cmd::kCommandName.width + 1];
    PageCommandName(segment, offset, name);
    DumpData(name, static_cast<int>(std::strlen(name)), "*** Upload-Datei (Segment/Offset***");
    if (!call.Admit()) return call.Code();

    CommandRecord answer;
    const std::string_view command(name, cmd::kCommandName.width);
    int code = RunCommand(call.Socket(), CommandRequest(command, kHandlerUpload), answer);
    if (code != 0) return call.Finish(code);

    char page[kMemoryPageSize];
    if (!DecodeMemoryPage(GetField(answer, cmd::kData), page))
        return call.Finish(Rc::OutputWriteShort);
    return call.Finish(WriteOutputFile(output, page, kMemoryPageSize));
}
