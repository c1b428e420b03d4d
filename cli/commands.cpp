// What the subcommand groups share.
#include "cli/commands.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "cli/args.h"
#include "cli/console.h"

namespace kanvel::cli {

CLI::Validator Check(std::string (*check)(const std::string&)) {
    return CLI::Validator([check](std::string& value) { return check(value); }, "");
}

void SetAction(CLI::App* sub, Invocation& run, std::function<int()> action) {
    sub->callback([&run, action = std::move(action)] { run.action = action; });
}

void AddTerminalArgument(CLI::App* sub, Invocation& run) {
    sub->add_option("terminal", run.terminal, "terminal name (at most 10 characters) or address")
        ->required()
        ->type_name("TERMINAL")
        ->check(Check(CheckTerminalName));
}

void AddJsonFlag(CLI::App* sub, bool& json) {
    sub->add_flag("--json", json, "print the result as one JSON object");
}

void Say(const std::string& text) { std::fprintf(Out(), "%s\n", text.c_str()); }

std::string Field(const std::string& text, size_t width, char fill) {
    std::string field = text.substr(0, width);
    field.resize(width, fill);
    return field;
}

std::string FieldShown(const char* data, size_t width) {
    std::string text = Printable(std::string_view(data, strnlen(data, width)));
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

}  // namespace kanvel::cli
