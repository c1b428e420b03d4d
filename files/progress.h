// Internal, not exported: a hook the transfer loops call after every block, so the
// command can draw a progress bar. One hook per process; nullptr switches it off.
#pragma once

namespace kanvel {

// `done` bytes moved so far; `total` the file size when known (download), else -1.
using TransferProgress = void (*)(long done, long total, void* context);
void SetTransferProgress(TransferProgress hook, void* context);
void ReportTransferProgress(long done, long total);

}  // namespace kanvel
