// The command's usage errors as it says them: what was typed, as it was typed, the
// nearest known name when one is close, and surplus arguments in their order.
#pragma once
#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace kanvel::cli {

// The arguments as given, so that a message can name surplus ones in their order.
void RememberArguments(int argc, char** argv);

// The parser's failure message ("kanvel: ...\n"), for CLI::App::failure_message.
std::string UsageMessage(const CLI::App* app, const CLI::Error& error);

// The known name nearest to `typed`: the same without regard to case, or a slip of a
// character or two (one left out, added, changed or two swapped); empty when none is
// that close.
std::string Nearest(const std::string& typed, const std::vector<std::string>& known);

}  // namespace kanvel::cli
