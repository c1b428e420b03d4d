// File upload: the terminal sends its file block by block into a host file.
#include <cstdio>
#include <cstring>

#include "core/codes.h"
#include "files/files.h"
#include "files/host_file.h"
#include "files/progress.h"
#include "files/state.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/records.h"
#include "transport/tcpcom.h"

namespace kanvel {

namespace {

// Sizes in the terminal's directory have four digits of 256-byte units.
constexpr long kLargestTerminalFile = 9999L * 256;

void PutFileName(CommandRecord& record, std::string_view name) {
    std::memset(record.data() + cmd::kFileName.offset, ' ', cmd::kFileName.width);
    PutField(record, cmd::kFileName, name);
    record[cmd::kFileKind.offset] = 'D';
}

ClosingAnswer ReadClosingAnswer(TransportCode read, int received, const CommandRecord& answer) {
    if (read != TransportCode::Ok) return ClosingAnswer::NoAnswer;
    if (received == 0) return ClosingAnswer::Closed;
    if (received < static_cast<int>(answer.size())) return ClosingAnswer::CutShort;
    if (std::memcmp(answer.data() + cmd::kEndMarker.offset, kAnswerEnd, sizeof kAnswerEnd) != 0)
        return ClosingAnswer::WrongMarker;
    return AnswerCode(answer) == 0 ? ClosingAnswer::Confirmed : ClosingAnswer::Status;
}

// The level-1 record of a closing request that the terminal did not confirm: with
// Delete '1' its file may still be there, although the upload ends with 0.
void ClosingNotConfirmedRecord(std::string_view name, const UploadClosing& c,
                               const CommandRecord& answer) {
    char reason[64];
    int code = ToInt(Rc::ExchangeFailed);
    switch (c.answer) {
    case ClosingAnswer::Status:
        code = c.status;
        if (c.status >= 0) std::snprintf(reason, sizeof reason, "Status %d", c.status);
        else
            std::snprintf(reason, sizeof reason, "Status ohne Zahl '%.2s'",
                          answer.data() + cmd::kReturnCode.offset);
        break;
    case ClosingAnswer::Closed:
        std::snprintf(reason, sizeof reason, "Verbindung vom Terminal geschlossen");
        break;
    case ClosingAnswer::CutShort:
        std::snprintf(reason, sizeof reason, "Antwort unvollstaendig: %d von %zu Bytes", c.received,
                      answer.size());
        break;
    case ClosingAnswer::WrongMarker:
        std::snprintf(reason, sizeof reason, "falsche Endemarke der Antwort");
        break;
    case ClosingAnswer::NoAnswer:
        std::snprintf(reason, sizeof reason, "keine Antwort innerhalb von %d s",
                      GetTimeoutSeconds());
        break;
    case ClosingAnswer::None:
    case ClosingAnswer::Confirmed: return;
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "Abschlussanfrage fuer Datei %.*s vom Terminal nicht bestaetigt (%s)%s",
                  static_cast<int>(name.size()), name.data(), reason,
                  c.delete_asked ? ": die Datei kann auf dem Terminal noch vorhanden sein" : "");
    TcpcomWriteLog("kanvel", "ReceiveTerminalFile", kLevelError, code, 0, message, "");
}

// Prefix and closing request, one write each and no second attempt. The upload's
// code does not depend on the answer (the host file is whole), but an answer that
// does not confirm the request is recorded and kept for LastUploadClosing.
int SendClosingRequest(int socket, const CommandRecord& closing, std::string_view name,
                       bool delete_file) {
    // A second copy of the last block's answer must not be read as the closing answer,
    // which would then be left for the next request to take as its own.
    TcpcomDiscardInput(socket);
    int sent = 0;
    if (TcpcomWrite(socket, kScreenClear, sizeof kScreenClear, &sent) != TransportCode::Ok)
        return ToInt(Rc::ExchangeFailed);
    if (TcpcomWrite(socket, closing.data(), static_cast<int>(closing.size()), &sent) !=
        TransportCode::Ok)
        return ToInt(Rc::ExchangeFailed);
    CommandRecord answer;
    int received = 0;
    TransportCode read = TcpcomRead(socket, answer.data(), static_cast<int>(answer.size()),
                                    &received, GetTimeoutMs());
    UploadClosing& last = t_files.upload_closing;
    last.delete_asked = delete_file;
    last.received = received;
    last.timeout_s = ShownSeconds(GetTimeoutMs());
    last.answer = ReadClosingAnswer(read, received, answer);
    if (last.answer == ClosingAnswer::Status) last.status = AnswerCode(answer);
    if (last.answer != ClosingAnswer::Confirmed) {
        explain::CopyText(last.file, name);
        ClosingNotConfirmedRecord(name, last, answer);
    }
    return 0;
}

}  // namespace

int ReceiveFileBlock(int socket, std::string_view name, const char* previous, char* block,
                     size_t& length, bool& last, CommandRecord& answer) {
    CommandRecord request;
    InitCommandRecord(request);
    PutFileName(request, name);
    PutField(request, cmd::kProgram, kHandlerUpload);
    std::memcpy(request.data() + cmd::kData.offset, previous, kBlockSize);
    // A status that reads as 0 ends the file, one that reads as 1 asks for more.
    int status = RunCommand(socket, request, answer);
    if (status != 0 && status != 1) return status;
    const char* data = answer.data() + cmd::kData.offset;
    const void* mark = std::memchr(data, static_cast<unsigned char>(kDataEndMark), kBlockSize);
    last = mark != nullptr;
    if (last != (status == 0)) return ToInt(Rc::EndOfDataMismatch);
    length = last ? static_cast<size_t>(static_cast<const char*>(mark) - data) : kBlockSize;
    std::memcpy(block, data, length);
    return 0;
}

void BuildClosingRequest(CommandRecord& closing, const CommandRecord& answer, std::string_view name,
                         bool delete_file) {
    closing = answer;
    PutFileName(closing, name);
    PutField(closing, cmd::kReturnCode, delete_file ? "42" : "  ");
    PutField(closing, cmd::kProgram, kHandlerUpload);
    PutField(closing, cmd::kEndMarker, std::string_view(kRequestEnd, sizeof kRequestEnd));
}

const UploadClosing& LastUploadClosing() { return t_files.upload_closing; }

void ClearUploadClosing() { t_files.upload_closing = UploadClosing{}; }

void NoteUploadClosingTerminal(const char* terminal) {
    UploadClosing& c = t_files.upload_closing;
    if (c.answer != ClosingAnswer::None && c.answer != ClosingAnswer::Confirmed)
        explain::CopyText(c.terminal, terminal);
}

int ReceiveTerminalFile(int socket, const char* path, std::string_view name, char del) {
    using explain::FileFault;
    using explain::FileUse;
    ClearUploadClosing();
    platform::HostFile out;
    if (!OpenHostFile("ReceiveTerminalFile", path, out)) return ToInt(Rc::CloseOrCreateFailed);

    char previous[kBlockSize];
    char block[kBlockSize];
    std::memset(previous, ' ', sizeof previous);
    CommandRecord answer;
    long done = 0;
    for (;;) {
        size_t length = 0;
        bool last = false;
        int code = ReceiveFileBlock(socket, name, previous, block, length, last, answer);
        // A terminal holds no more than its largest file: one that sends more is out
        // of step, and its data is never taken for a file.
        if (code == 0 && done + static_cast<long>(length) > kLargestTerminalFile)
            code = ToInt(Rc::EndOfDataMismatch);
        if (code != 0) return code;
        // A file written in place loses its old content only now that the terminal
        // has sent a block of the new.
        bool complete = platform::DropOldContent(out);
        if (!complete) NoteHostFile(path, FileUse::Write, FileFault::Error, platform::LastErrno());
        long written = complete && length > 0 ? platform::WriteFd(out.fd, block, length) : 0;
        if (complete && written != static_cast<long>(length)) {
            NoteHostFile(path, FileUse::Write, FileFault::Short, platform::LastErrno(),
                         written < 0 ? 0 : written, static_cast<long>(length));
            complete = false;
        }
        if (complete) {
            done += written;
            ReportTransferProgress(done, -1);
        }
        if (!last) {
            if (!complete) return ToInt(Rc::HostWriteShort);
            std::memcpy(previous, block, kBlockSize);
            continue;
        }
        // The last block is on disk and the host file replaced before the closing
        // request goes out: only then may it ask the terminal to delete its file.
        int result = ToInt(Rc::HostWriteShort);
        if (complete) {
            // With Delete '1' the terminal drops its copy next: the host file must be
            // on the disk, not only in the cache, before that is asked for.
            platform::HostFileCommit commit = platform::CommitHostFile(out, del == '1');
            result = commit == platform::HostFileCommit::Done ? 0
                     : commit == platform::HostFileCommit::NotPlaced
                         ? ToInt(Rc::CloseOrCreateFailed)
                         : ToInt(Rc::HostWriteShort);
            if (result != 0)
                NoteHostFile(path,
                             commit == platform::HostFileCommit::NotPlaced ? FileUse::Place
                                                                           : FileUse::Write,
                             FileFault::Error, platform::LastErrno());
        }
        platform::AbandonHostFile(out);  // before the closing request: nothing is left over
        CommandRecord closing;
        const bool delete_file = result == 0 && del == '1';
        BuildClosingRequest(closing, answer, name, delete_file);
        int closed = SendClosingRequest(socket, closing, name, delete_file);
        return result != 0 ? result : closed;
    }
}

}  // namespace kanvel
