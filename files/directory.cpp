// Commands on the terminal's file store: a file's entry in the directory answer, and
// a command's answer saved in an output file.
#include <cstring>

#include "files/files.h"
#include "protocol/records.h"

namespace kanvel {

DirectoryFile FindDirectoryFile(std::string_view data, std::string_view wanted) {
    // Entries follow the header entry; a blank first byte ends the list.
    for (size_t entry = kDirEntrySize; entry + kDirEntrySize <= data.size();
         entry += kDirEntrySize) {
        if (data[entry] == ' ') break;
        // A name that FieldUpToZero cut short fails the width test at every entry, so the search
        // ends as not found. The first matching entry wins.
        if (wanted.size() != kTerminalFileWidth || data.substr(entry, kTerminalFileWidth) != wanted)
            continue;
        return {true, ReadFieldNumber(data.substr(entry + kDirSizeOffset, kDirSizeWidth))};
    }
    return {false, std::nullopt};
}

int SaveCommandAnswer(int socket, std::string_view command, const char* path) {
    CommandRecord answer;
    int code = RunCommand(socket, CommandRequest(command, kHandlerUpload), answer);
    // A failed command returns before the output is opened, so this function then leaves a file
    // already at `path` alone.
    if (code != 0) return code;
    return WriteOutputFile(path, answer.data() + cmd::kData.offset, kBlockSize);
}

}  // namespace kanvel
