// What the subcommand groups share.
#include "cli/commands.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.h"
#include "cli/console.h"

namespace kanvel::cli {

CLI::Validator Check(std::string (*check)(const std::string&)) {
    return CLI::Validator([check](std::string& value) { return check(value); }, "");
}

void SetAction(CLI::App* sub, Invocation& run, TerminalAction action, HostFileNeeds needs) {
    sub->callback([&run, action = std::move(action), needs] {
        run.terminal_action = action;
        run.host_file_needs = needs;
        run.action = [&run, action] { return action(run); };
    });
}

namespace {

// What stands in run.terminal once --all or --match took the terminal's place.
constexpr const char* kSetPlaceholder = "*";

// A name, or a list of names separated by commas.
std::string CheckTerminalList(const std::string& value) {
    if (value.find(',') == std::string::npos) return CheckTerminalName(value);
    size_t begin = 0;
    for (;;) {
        const size_t end = value.find(',', begin);
        const std::string name = value.substr(begin, end - begin);
        if (name.empty()) return "the list of terminals " + value + " holds an empty name";
        std::string fault = CheckTerminalName(name);
        if (!fault.empty()) return fault;
        if (end == std::string::npos) return {};
        begin = end + 1;
    }
}

// --all or --match stands where the terminal goes, so that the arguments after it
// keep their places.
void TakeTerminalsPlace(CLI::Option* terminal, Invocation& run, const std::string& option,
                        const std::string& path) {
    if (run.set.all || !run.set.match.empty())
        throw CLI::ValidationError(option, "give either --all or --match, once");
    if (terminal->count() > 0)
        throw CLI::ValidationError(option,
                                   "it stands in the terminal's place, before the "
                                   "subcommand's other arguments (" +
                                       path + " " + option +
                                       " ...), and in place of a terminal name");
    terminal->add_result(kSetPlaceholder);
}

std::vector<const bool*> g_json_flags;

}  // namespace

void AddTerminalArgument(CLI::App* sub, Invocation& run) {
    std::string path = sub->get_name();
    for (const CLI::App* up = sub->get_parent(); up != nullptr; up = up->get_parent())
        path = up->get_name() + " " + path;
    auto* terminal =
        sub->add_option("terminal", run.terminal,
                        "terminal name (at most 10 characters) or address; T1,T2,T3 for several")
            ->required()
            ->type_name("TERMINAL")
            ->check(CLI::Validator(
                [&run](std::string& value) {
                    if ((run.set.all || !run.set.match.empty()) && value == kSetPlaceholder)
                        return std::string();
                    return CheckTerminalList(value);
                },
                ""));
    sub->add_flag_function(
           "--all",
           [&run, terminal, path](std::int64_t) {
               TakeTerminalsPlace(terminal, run, "--all", path);
               run.set.all = true;
           },
           "in the terminal's place: every terminal of terminal.ini (not the adapters)")
        ->trigger_on_parse();
    sub->add_option_function<std::string>(
           "--match",
           [&run, terminal, path](const std::string& pattern) {
               if (pattern.empty()) throw CLI::ValidationError("--match", "the pattern is empty");
               TakeTerminalsPlace(terminal, run, "--match", path);
               run.set.match = pattern;
           },
           "in the terminal's place: the terminals of terminal.ini whose names the pattern "
           "matches (*, ?, [...]; any case)")
        ->type_name("PATTERN")
        ->trigger_on_parse();
}

void AddJsonFlag(CLI::App* sub, bool& json) {
    sub->add_flag("--json", json, "print the result as one JSON object");
    g_json_flags.push_back(&json);
}

bool SubcommandJson() {
    for (const bool* flag : g_json_flags)
        if (*flag) return true;
    return false;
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
