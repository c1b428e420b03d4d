// Program and operating-system downloads: the host file goes out with the block
// transfer of the file download, without a size or free-space check.
#include <cstring>

#include "core/codes.h"
#include "core/frame.h"
#include "files/files.h"
#include "kanvel.h"

using namespace kanvel;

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
    NormalizeField(os_file, path, sizeof path);
    call.Text().Format("Terminal=%s Betriebssystemdatei=%s", call.Name(), path);
    if (!call.Admit()) return call.Code();
    return call.Finish(SendHostFile(call.Socket(), TransferKind::SystemFile, path, {}, '0'));
}
