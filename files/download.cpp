// File download: the free-space check and the block transfer of a host file into
// the terminal.
#include <cstring>

#include "core/codes.h"
#include "core/frame.h"
#include "files/files.h"
#include "files/host_file.h"
#include "files/progress.h"
#include "platform/platform.h"
#include "protocol/records.h"

namespace kanvel {

namespace {

// These are the parts of a block request that depend on the transfer kind; BuildBlockRequest reads
// them and leaves the rest of the request the same for each kind.
struct KindFields {
    std::string_view handler;
    char kind_letter;  // 0: the command name field stays blank
    char end_mark;
};

// SystemFile leaves the switch and takes the return below it, so the function also has a result
// for a value outside the enumeration.
constexpr KindFields Fields(TransferKind kind) {
    switch (kind) {
    case TransferKind::DataFile: return {kHandlerData, 'D', kDataEndMark};
    case TransferKind::Program: return {kHandlerProgram, 'P', kProgramEndMark};
    case TransferKind::SystemFile: break;
    }
    return {kHandlerSystem, 0, kProgramEndMark};
}

}  // namespace

std::optional<long> HostFileSize(const char* path) {
    using explain::FileFault;
    using explain::FileUse;
    platform::UniqueFd fd(
        platform::SharedOpen(path, platform::kRead, platform::Share::DenyNone, 0));
    if (!fd) {
        // The system's error is noted at the point of failure, since the caller gets only nullopt
        // and could not tell an unreadable file from an empty one.
        NoteHostFile(path, FileUse::Read, FileFault::Error, platform::LastErrno());
        return std::nullopt;
    }
    long size = 0;
    int permission = 0;
    char probe = 0;
    // A path that opens but cannot be read (a directory) counts as not opened.
    if (!platform::FileSizeFd(fd.Get(), size, permission)) {
        NoteHostFile(path, FileUse::Read, FileFault::Error, platform::LastErrno());
        return std::nullopt;
    }
    if (size <= 0) {
        NoteHostFile(path, FileUse::Read, FileFault::Empty, 0);
        return std::nullopt;
    }
    // The size is above zero here, so reading one byte must succeed; any other result means the
    // content cannot be read although the open worked.
    if (platform::ReadFd(fd.Get(), &probe, 1) != 1) {
        NoteHostFile(path, FileUse::Read, FileFault::Error, platform::LastErrno());
        return std::nullopt;
    }
    return size;
}

TransferFields TransferCallText(ApCall& call, const char* host_label, const char* host_path,
                                const char* terminal_file, const char* option_label,
                                const char* option) {
    // Only the first character of the option counts, and a null option becomes a blank. The name
    // is a view that owns no characters, so the storage behind it must outlive the returned
    // fields.
    TransferFields fields{FieldUpToZero(terminal_file, kTerminalFileWidth),
                          option != nullptr ? option[0] : ' '};
    // The name is printed with an explicit length because a full eight-byte field has no zero byte
    // after it.
    call.Text().Format("Terminal=%s %s=%s Terminaldatei=%.*s %s=%c", call.Name(), host_label,
                       host_path != nullptr ? host_path : "", static_cast<int>(fields.name.size()),
                       fields.name.empty() ? "" : fields.name.data(), option_label, fields.option);
    return fields;
}

int CheckFreeSpace(int socket, long size) {
    CommandRecord answer;
    int code = RunCommand(socket, CommandRequest("QDIRINFOS", kHandlerUpload), answer);
    if (code != 0) return code;

    // Capacity and file sizes come from the same answer, so one exchange with the terminal is
    // enough.
    std::optional<long long> free_bytes = DirectoryFreeBytes(GetField(answer, cmd::kData));
    if (!free_bytes) {
        explain::NumberFacts& n = explain::Current().number;
        n.field = explain::NumberField::Capacity;
        explain::CopyText(n.text,
                          GetField(answer, cmd::kData).substr(kDirSizeOffset, kDirSizeWidth));
        explain::Mark(explain::kNumber);
        return ToInt(Rc::NumberMissing);
    }
    // An exact fit passes. The free space is a multiple of 256, so a file that fits in bytes also
    // fits in whole units: with 512 free, 300 bytes need two units and pass, while 513 bytes are
    // refused.
    if (size > *free_bytes) {
        explain::SpaceFacts& space = explain::Current().space;
        space.size = size;
        space.free_bytes = *free_bytes;
        explain::Mark(explain::kSpace);
        return ToInt(Rc::NoSpaceOnTerminal);
    }
    return 0;
}

// With a capacity of "0100" and entries of "0020" and "0030" before a blank one, the result is
// (100 - 50) * 256 = 12800 bytes. The data must reach at least the size offset of the header
// entry, because substr throws when it starts past the end.
std::optional<long long> DirectoryFreeBytes(std::string_view data) {
    // Each size is read within its own four bytes, never past the data area.
    std::optional<long> capacity = ReadFieldNumber(data.substr(kDirSizeOffset, kDirSizeWidth));
    if (!capacity) return std::nullopt;
    long long used = 0;
    for (size_t entry = kDirEntrySize; entry + kDirEntrySize <= data.size();
         entry += kDirEntrySize) {
        std::optional<long> units =
            ReadFieldNumber(data.substr(entry + kDirSizeOffset, kDirSizeWidth));
        if (!units) break;
        used += *units;
    }
    // The result is negative when the entries add up to more than the capacity; CheckFreeSpace
    // then refuses any file.
    return (static_cast<long long>(*capacity) - used) * kDirUnit;
}

void BuildBlockRequest(CommandRecord& request, TransferKind kind, std::string_view name,
                       const char* block, size_t length, char option, int block_number) {
    InitCommandRecord(request);
    if (length > kBlockSize) length = kBlockSize;
    // With no data the copy is skipped, so an empty block still gives a valid request that carries
    // just the end mark.
    if (length > 0) std::memcpy(request.data() + cmd::kData.offset, block, length);
    KindFields fields = Fields(kind);
    PutField(request, cmd::kProgram, fields.handler);
    if (fields.kind_letter != 0) {
        PutField(request, cmd::kFileName, name);
        request[cmd::kFileKind.offset] = fields.kind_letter;
    }
    // This applies to the first block alone, so callers must count blocks from 1.
    if (kind == TransferKind::DataFile && option == '1' && block_number == 1)
        PutField(request, cmd::kReturnCode, "42");
    // The mark goes directly behind the data. A full block has no room for it: a file of 4000
    // bytes goes out as 1792, 1792 and 416 bytes, with the mark at data offset 416 of the third
    // block.
    if (length < kBlockSize) request[cmd::kData.offset + length] = fields.end_mark;
}

int SendFileBlock(int socket, TransferKind kind, std::string_view name, const char* block,
                  size_t length, char option, int block_number) {
    CommandRecord request;
    BuildBlockRequest(request, kind, name, block, length, option, block_number);
    // The answer status as a code: 0 the file is complete, 1 the next block, else the
    // terminal's own code (-1 when it holds no number).
    return RunCommand(socket, request);
}

int SendHostFile(int socket, TransferKind kind, const char* path, std::string_view name,
                 char option) {
    platform::UniqueFd file(
        platform::OpenWithRetry(path, platform::kRead, platform::Share::DenyWrite, 0));
    if (!file) {
        NoteHostFile(path, explain::FileUse::Read, explain::FileFault::Error,
                     platform::LastErrno());
        return ToInt(Rc::HostFileOpenFailed);
    }
    const int fd = file.Get();
    long total = -1;
    int permission = 0;
    // An unknown size affects just the progress report, where -1 stands for it; the transfer goes
    // on.
    if (!platform::FileSizeFd(fd, total, permission)) total = -1;

    char block[kBlockSize];
    // A read error stops the transfer before the block goes out: the terminal is
    // never handed a block that misses data (11, the file could not be read).
    long got = platform::ReadFd(fd, block, sizeof block);
    if (got < 0)
        NoteHostFile(path, explain::FileUse::Read, explain::FileFault::Error,
                     platform::LastErrno());
    // This is the result when the first read fails, because the loop below is then never entered.
    int result = ToInt(Rc::HostFileOpenFailed);
    long done = 0;
    int block_number = 0;
    // Zero bytes read must still enter the loop: when a file of 3584 bytes has gone out as two
    // full blocks and the terminal asks for more, a third, empty block delivers the mark.
    while (got >= 0) {
        size_t length = static_cast<size_t>(got);
        // A short read is taken as the end of the file, so this relies on ReadFd filling the whole
        // block while data remains.
        bool marked = length < kBlockSize;  // this block carries the end-of-data mark
        result = SendFileBlock(socket, kind, name, block, length, option, ++block_number);
        done += got;
        ReportTransferProgress(done, total);
        if (result == 1) {
            // The mark has gone out: asking for more is a dialogue out of step.
            if (marked) {
                result = ToInt(Rc::EndOfDataMismatch);
                break;
            }
            got = platform::ReadFd(fd, block, sizeof block);
            if (got < 0) {
                NoteHostFile(path, explain::FileUse::Read, explain::FileFault::Error,
                             platform::LastErrno());
                result = ToInt(Rc::HostFileOpenFailed);
            }
            // After a failed read the loop condition ends the transfer, and the code set above is
            // returned.
            continue;
        }
        if (result == 0 && !marked) {
            // "Complete" after a full block is true only when nothing is left.
            long more = platform::ReadFd(fd, block, sizeof block);
            if (more < 0) {
                NoteHostFile(path, explain::FileUse::Read, explain::FileFault::Error,
                             platform::LastErrno());
                result = ToInt(Rc::HostFileOpenFailed);
            } else if (more > 0) result = ToInt(Rc::EndOfDataMismatch);
        }
        // Any other answer ends the transfer too, and the terminal's own code is returned
        // unchanged.
        break;
    }
    return result;
}

}  // namespace kanvel
