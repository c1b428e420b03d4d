// The terminal's identification calls that the library uses without exporting them.
#pragma once

namespace kanvel {

// The model variant (10 bytes out). Internal: the one-shot type query uses it, it has
// no export of its own.
int APTYP01B(const char* terminal, char* type, char* rc);

}  // namespace kanvel
