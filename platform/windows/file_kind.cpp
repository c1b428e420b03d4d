// What kind of object a path names on Windows: a directory, or anything but a file on
// a disk (a device, a pipe).
#include "platform/platform.h"
#include "platform/windows/files_win.h"
#include "platform/windows/win.h"

namespace kanvel::platform {

bool IsDirectory(const char* path) {
    DWORD attributes = ::GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSpecialFile(const char* path) {
    if (path == nullptr || *path == 0) return false;
    HANDLE h = ::CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    bool special = ::GetFileType(h) != FILE_TYPE_DISK ||
                   (::GetFileInformationByHandle(h, &info) != 0 &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    ::CloseHandle(h);
    return special;
}

}  // namespace kanvel::platform
