// The explanation of a thread's last failure, as the exported calls and the command
// hand it out.
#pragma once
#include <cstddef>

namespace kanvel {

// Room for any explanation the library composes.
inline constexpr size_t kExplanationSize = 1024;
// The text field of the COBOL form.
inline constexpr size_t kErrorFieldWidth = 256;

// The explanation of the calling thread's last failure into `out` (zero-terminated,
// cut to `size`; "" when the last call ended with 0); returns its code.
int ExplainLastFailure(char* out, size_t size);
// The warning that the terminal did not confirm the closing request of this thread's
// last upload ("" when it did, or when no closing request went out).
void UploadClosingWarning(char* out, size_t size);

}  // namespace kanvel
