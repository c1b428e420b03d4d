// The exported calls on terminal files: download and upload, the program and
// operating-system downloads, the commands on the terminal's file store, the reader
// table and memory pages. Each is its dialogue over the block transfer and the
// record exchange below.
#include <cstring>
#include <optional>
#include <string_view>

#include "core/codes.h"
#include "core/frame.h"
#include "files/files.h"
#include "kanvel.h"
#include "log/explain.h"
#include "log/log.h"
#include "protocol/records.h"

namespace kanvel {

namespace {

// The free memory that the format answer reports, at the place of the directory's
// capacity field.
constexpr size_t kFreeMemoryOffset = cmd::kData.offset + kDirSizeOffset;

// The call text of a call on one file, "Terminal=NAME LABEL=FIELD": FIELD is `value`
// as a field of `field`'s size holds it, which stays in `field` for the call.
template <size_t N>
void ShowFileField(ApCall& call, const char* label, const char* value, char (&field)[N]) {
    NormalizeField(value, field, N);
    call.Text().Format("Terminal=%s %s=%s", call.Name(), label, field);
}

}  // namespace
}  // namespace kanvel

using namespace kanvel;

extern "C" KANVEL_API int APDNLOAD(const char* terminal, const char* host_path,
                                   const char* terminal_file, const char* replace, char* rc) {
    ApCall call(ApIndex::APDNLOAD, terminal, rc);
    const TransferFields fields =
        TransferCallText(call, "Downloaddatei", host_path, terminal_file, "Replace", replace);
    if (!call.Admit()) return call.Code();
    std::optional<long> size = HostFileSize(host_path);
    if (!size) return call.Finish(Rc::HostFileEmpty);
    int code = CheckFreeSpace(call.Socket(), *size);
    if (code == ToInt(Rc::NoSpaceOnTerminal))
        explain::CopyText(explain::Current().space.path, host_path);
    if (code != 0) return call.Finish(code);
    return call.Finish(
        SendHostFile(call.Socket(), TransferKind::DataFile, host_path, fields.name, fields.option));
}

extern "C" KANVEL_API int APDNL00B(const char* terminal, const char* name, const char* replace,
                                   char* rc) {
    char short_name[kTerminalFileWidth + 1];
    NormalizeField(name, short_name, sizeof short_name);
    return APDNLOAD(terminal, short_name, short_name, replace, rc);
}

extern "C" KANVEL_API int APUPLOAD(const char* terminal, const char* host_path,
                                   const char* terminal_file, const char* del, char* rc) {
    ClearUploadClosing();
    ApCall call(ApIndex::APUPL00B, terminal, rc);
    const TransferFields fields =
        TransferCallText(call, "Uploaddatei", host_path, terminal_file, "Delete", del);
    if (!call.Admit()) return call.Code();
    const int code = ReceiveTerminalFile(call.Socket(), host_path, fields.name, fields.option);
    NoteUploadClosingTerminal(call.Name());
    return call.Finish(code);
}

extern "C" KANVEL_API int APUPL00B(const char* terminal, const char* name, const char* del,
                                   char* rc) {
    char short_name[kTerminalFileWidth + 1];
    NormalizeField(name, short_name, sizeof short_name);
    return APUPLOAD(terminal, short_name, short_name, del, rc);
}

extern "C" KANVEL_API int APDNP00B(const char* terminal, const char* program, const char* typ,
                                   const char* cls, char* rc) {
    ApCall call(ApIndex::APDNP00B, terminal, rc);
    char path[kPathFieldSize];
    char typ_text[3];
    char class_text[3];
    NormalizeField(program, path, sizeof path);
    NormalizeField(typ, typ_text, sizeof typ_text);
    NormalizeField(cls, class_text, sizeof class_text);
    call.Text().Format("Terminal=%s Programm=%s Typ=%s Class=%s", call.Name(), path, typ_text,
                       class_text);
    if (!call.Admit()) return call.Code();
    // The program's name in the terminal is the beginning of the host path.
    std::string_view name(path, strnlen(path, kTerminalFileWidth));
    return call.Finish(SendHostFile(call.Socket(), TransferKind::Program, path, name, '0'));
}

extern "C" KANVEL_API int APSYSDNL(const char* terminal, const char* os_file, char* rc) {
    ApCall call(ApIndex::APSYSDNL, terminal, rc);
    char path[kPathFieldSize];
    ShowFileField(call, "Betriebssystemdatei", os_file, path);
    if (!call.Admit()) return call.Code();
    return call.Finish(SendHostFile(call.Socket(), TransferKind::SystemFile, path, {}, '0'));
}

extern "C" KANVEL_API int APDIR00B(const char* terminal, const char* output, char* rc) {
    ApCall call(ApIndex::APDIR00B, terminal, rc);
    char path[kPathFieldSize];
    ShowFileField(call, "Ausgabedatei", output, path);
    if (!call.Admit()) return call.Code();
    return call.Finish(SaveCommandAnswer(call.Socket(), "QDIRINFOS", path));
}

extern "C" KANVEL_API int APQRYFIL(const char* terminal, const char* file, uint32_t* exists,
                                   uint32_t* size, char* rc) {
    ApCall call(ApIndex::APQRYFIL, terminal, rc);
    char shown[kTerminalFileWidth + 1];
    ShowFileField(call, "Datei", file, shown);
    if (!call.Admit()) return call.Code();
    CommandRecord answer;
    int code = RunCommand(call.Socket(), CommandRequest("QDIRINFOS", kHandlerUpload), answer);
    if (code != 0) return call.Finish(code);

    // The wanted name is the field's eight bytes, compared byte for byte with the
    // entry's name (blanks and case count); a zero byte within them matches nothing.
    const DirectoryFile found =
        FindDirectoryFile(GetField(answer, cmd::kData), FieldUpToZero(file, kTerminalFileWidth));
    if (exists != nullptr) *exists = found.exists ? 1 : 0;
    if (found.exists) {
        if (!found.units) {
            explain::NumberFacts& n = explain::Current().number;
            n.field = explain::NumberField::FileSize;
            explain::CopyText(n.text, shown);
            explain::Mark(explain::kNumber);
            return call.Finish(Rc::NumberMissing);
        }
        if (size != nullptr) *size = static_cast<uint32_t>(*found.units * kDirUnit);
    }
    call.Text().Format("Terminal=%s Datei=%s kzExist=%u Dateigroesse=%u", call.Name(), shown,
                       exists != nullptr ? *exists : 0u, size != nullptr ? *size : 0u);
    return call.Finish(0);
}

extern "C" KANVEL_API int APDEL00B(const char* terminal, const char* file, char* rc) {
    ApCall call(ApIndex::APDEL00B, terminal, rc);
    char shown[kTerminalFileWidth + 1];
    ShowFileField(call, "Datei", file, shown);
    if (!call.Admit()) return call.Code();
    CommandRecord request;
    InitCommandRecord(request);
    PutField(request, cmd::kFileName, FieldUpToZero(file, kTerminalFileWidth));
    request[cmd::kFileKind.offset] = 'D';
    PutField(request, cmd::kReturnCode, "42");
    PutField(request, cmd::kProgram, kHandlerUpload);
    return call.Finish(RunCommand(call.Socket(), request));
}

extern "C" KANVEL_API int APFMT00B(const char* terminal, char* free_memory, char* rc) {
    ApCall call(ApIndex::APFMT00B, terminal, rc);
    if (!call.Admit()) return call.Code();
    CommandRecord answer;
    int code = RunCommand(call.Socket(), CommandRequest("QRDFORMAT", kHandlerUpload), answer);
    if (code != 0) return call.Finish(code);
    const char* reported = answer.data() + kFreeMemoryOffset;
    if (free_memory != nullptr) std::memcpy(free_memory, reported, kDirSizeWidth);
    call.Text().Format("Terminal=%s Freier Speicher=%.*s", call.Name(),
                       free_memory != nullptr ? static_cast<int>(kDirSizeWidth) : 0,
                       free_memory != nullptr ? free_memory : "");
    return call.Finish(0);
}

extern "C" KANVEL_API int APRDRTYP(const char* terminal, const char* output, char* rc) {
    ApCall call(ApIndex::APRDRTYP, terminal, rc);
    char shown[kPathFieldSize];
    ShowFileField(call, "Ausgabedatei", output, shown);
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
