// Internal routines of the terminal file operations: the block transfer in both
// directions, the free-space check, and the helpers that read numbers out of
// answer fields and write output files.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "log/explain.h"
#include "protocol/records.h"

namespace kanvel {

class ApCall;

// The three ways a host file goes to the terminal.
enum class TransferKind { DataFile, Program, SystemFile };

inline constexpr char kDataEndMark = static_cast<char>(0xA6);
inline constexpr char kProgramEndMark = '.';

// Widths of the caller's name fields.
inline constexpr size_t kTerminalFileWidth = 8;
inline constexpr size_t kPathFieldSize = 260;  // NormalizeField size: 259 characters

// Directory answer: 16-byte entries in the data area, sizes in 256-byte units at
// entry offset 12 (four characters). Entry 0 holds the capacity.
inline constexpr size_t kDirEntrySize = 16;
inline constexpr size_t kDirSizeOffset = 12;
inline constexpr size_t kDirSizeWidth = 4;
inline constexpr long kDirUnit = 256;

// Size in bytes of a host file to download; nullopt when it cannot be opened and
// read, or is empty.
std::optional<long> HostFileSize(const char* path);
// The free space in bytes that a directory answer's data area shows: the capacity
// less the sizes of the entries up to the first without a number; nullopt when the
// capacity is no number.
std::optional<long long> DirectoryFreeBytes(std::string_view data);
// The entry of a directory answer's data area whose name is the eight bytes `wanted`
// (blanks and case count; a shorter `wanted` matches nothing), with its size field's
// number in 256-byte units (nullopt: no number there).
struct DirectoryFile {
    bool exists;
    std::optional<long> units;
};
DirectoryFile FindDirectoryFile(std::string_view data, std::string_view wanted);
// Asks the terminal for its directory and compares the free space with `size`:
// 0, 13, 16, 34 or the terminal's code.
int CheckFreeSpace(int socket, long size);

// Sends a host file block by block: 0, 11, 16, 19 or the terminal's code.
int SendHostFile(int socket, TransferKind kind, const char* path, std::string_view name,
                 char option);
// Builds one download block request (`length` 0..1792 bytes of data).
void BuildBlockRequest(CommandRecord& request, TransferKind kind, std::string_view name,
                       const char* block, size_t length, char option, int block_number);
// One block exchange; 1 means the terminal asks for the next block.
int SendFileBlock(int socket, TransferKind kind, std::string_view name, const char* block,
                  size_t length, char option, int block_number);

// One upload block: the request carries the previous block. On 0 the block holds
// `length` bytes, and `last` says that the terminal marked the end of its file;
// `answer` keeps the answer for the closing request.
int ReceiveFileBlock(int socket, std::string_view name, const char* previous, char* block,
                     size_t& length, bool& last, CommandRecord& answer);
// The closing request after the last block: the last answer sent back with the name,
// the option ("42" or blanks), the handler program and the request end marker.
void BuildClosingRequest(CommandRecord& closing, const CommandRecord& answer, std::string_view name,
                         bool delete_file);

// The terminal file name (up to a zero byte, at most 8 bytes) and the option letter of
// APDNLOAD and APUPLOAD, put into the call's parameter text with the host path under
// the call's own labels.
struct TransferFields {
    std::string_view name;
    char option;
};
TransferFields TransferCallText(ApCall& call, const char* host_label, const char* host_path,
                                const char* terminal_file, const char* option_label,
                                const char* option);

// Receives a terminal file into the host file; the host file is replaced only
// when the whole file has arrived. 0, 14, 15, 16, 19 or the terminal's code.
int ReceiveTerminalFile(int socket, const char* path, std::string_view name, char del);

// How the terminal answered the closing request of the last upload on this thread.
// The upload's code does not show it (the host file is whole either way): it is
// recorded at level 1, and kept beside the explanation of the call, where the command
// reads it to say that a file asked to be deleted may still be on the terminal.
using explain::ClosingAnswer;
using explain::UploadClosing;
const UploadClosing& LastUploadClosing();
// An upload call clears what LastUploadClosing reads before its admission, so that a
// refused call shows no closing request.
void ClearUploadClosing();
// Names the terminal in the last closing answer when the terminal did not confirm it.
void NoteUploadClosingTerminal(const char* terminal);

// The number in a field the way "%<width>ld" reads it, but never past the field and
// without a sign: leading white space skipped, then digits. nullopt without a digit,
// also when a sign stands before them.
std::optional<long> ReadFieldNumber(std::string_view field);
// A hexadecimal number read the way "%2x" reads a two-character field, within it.
std::optional<unsigned> ReadHexField(std::string_view field);

// A memory page from the data area of its answer: two hexadecimal characters a byte.
// False when a pair holds no number (or the area is too short for the page).
inline constexpr size_t kMemoryPageSize = 256;
bool DecodeMemoryPage(std::string_view data, char (&page)[kMemoryPageSize]);

// The memory-page command name: "QMU", segment (at most 4), offset (at most 2),
// zero bytes after it.
void PageCommandName(const char* segment, const char* offset,
                     char (&name)[cmd::kCommandName.width + 1]);

// Writes an output file (directory, reader table, memory page) so that it appears
// complete or not at all: 0; 17 when it cannot be created; 18 when not fully
// written.
int WriteOutputFile(const char* path, const char* data, size_t length);
// Sends `command` to the upload handler and writes the answer's data area into the
// output file: 0, 16, 17, 18 or the terminal's code.
int SaveCommandAnswer(int socket, std::string_view command, const char* path);

// The host file of an upload or an output is written whole (platform::HostFile,
// opened through OpenHostFile): a failure leaves the previous host file as it was and
// nothing beside it; a device such as /dev/null is written in place.

}  // namespace kanvel
