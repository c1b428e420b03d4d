// Commands on the terminal's file store: save the directory, query a file, delete
// a file, format.
#include <cstring>

#include "core/codes.h"
#include "core/frame.h"
#include "files/files.h"
#include "kanvel.h"
#include "protocol/records.h"

namespace kanvel {

namespace {

// The free memory that the format answer reports, at the place of the directory's
// capacity field.
constexpr size_t kFreeMemoryOffset = cmd::kData.offset + kDirSizeOffset;

}  // namespace

DirectoryFile FindDirectoryFile(std::string_view data, std::string_view wanted) {
    // Entries follow the header entry; a blank first byte ends the list.
    for (size_t entry = kDirEntrySize; entry + kDirEntrySize <= data.size();
         entry += kDirEntrySize) {
        if (data[entry] == ' ') break;
        if (wanted.size() != kTerminalFileWidth || data.substr(entry, kTerminalFileWidth) != wanted)
            continue;
        return {true, ReadFieldNumber(data.substr(entry + kDirSizeOffset, kDirSizeWidth))};
    }
    return {false, std::nullopt};
}

int SaveCommandAnswer(int socket, std::string_view command, const char* path) {
    CommandRecord answer;
    int code = RunCommand(socket, CommandRequest(command, kHandlerUpload), answer);
    if (code != 0) return code;
    return WriteOutputFile(path, answer.data() + cmd::kData.offset, kBlockSize);
}

}  // namespace kanvel

using namespace kanvel;

extern "C" KANVEL_API int APDIR00B(const char* terminal, const char* output, char* rc) {
    ApCall call(ApIndex::APDIR00B, terminal, rc);
    char path[kPathFieldSize];
    NormalizeField(output, path, sizeof path);
    call.Text().Format("Terminal=%s Ausgabedatei=%s", call.Name(), path);
    if (!call.Admit()) return call.Code();
    return call.Finish(SaveCommandAnswer(call.Socket(), "QDIRINFOS", path));
}

extern "C" KANVEL_API int APQRYFIL(const char* terminal, const char* file, uint32_t* exists,
                                   uint32_t* size, char* rc) {
    ApCall call(ApIndex::APQRYFIL, terminal, rc);
    char shown[kTerminalFileWidth + 1];
    NormalizeField(file, shown, sizeof shown);
    call.Text().Format("Terminal=%s Datei=%s", call.Name(), shown);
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
        if (!found.units) return call.Finish(Rc::NumberMissing);
        if (size != nullptr) *size = static_cast<uint32_t>(*found.units * kDirUnit);
    }
    call.Text().Format("Terminal=%s Datei=%s kzExist=%u Dateigroesse=%u", call.Name(), shown,
                       exists != nullptr ? *exists : 0u, size != nullptr ? *size : 0u);
    return call.Finish(0);
}

extern "C" KANVEL_API int APDEL00B(const char* terminal, const char* file, char* rc) {
    ApCall call(ApIndex::APDEL00B, terminal, rc);
    char shown[kTerminalFileWidth + 1];
    NormalizeField(file, shown, sizeof shown);
    call.Text().Format("Terminal=%s Datei=%s", call.Name(), shown);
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
