// The command's usage errors.
#include "cli/usage.h"

#include <algorithm>
#include <cstddef>

namespace kanvel::cli {

namespace {

std::vector<std::string> g_arguments;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lowered(const std::string& text) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), Lower);
    return out;
}

// Edits from one text to the other: a character left out, added or changed, or two
// neighbours swapped, each counting one.
size_t Distance(const std::string& a, const std::string& b) {
    const size_t n = a.size(), m = b.size();
    std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
    for (size_t i = 0; i <= n; ++i) d[i][0] = i;
    for (size_t j = 0; j <= m; ++j) d[0][j] = j;
    for (size_t i = 1; i <= n; ++i) {
        for (size_t j = 1; j <= m; ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[n][m];
}

bool IsOption(const std::string& item) { return item.size() > 1 && item[0] == '-'; }

// The option's name without a value given to it with "=".
std::string OptionName(const std::string& item) { return item.substr(0, item.find('=')); }

// The parsed chain: the command, its subcommand, the subcommand's subcommand.
std::vector<const CLI::App*> Chain(const CLI::App* top) {
    std::vector<const CLI::App*> chain{top};
    for (;;) {
        const std::vector<CLI::App*> parsed = chain.back()->get_subcommands();
        if (parsed.empty()) return chain;
        chain.push_back(parsed.front());
    }
}

// What the parser could not place, in the order it was typed.
std::vector<std::string> Leftovers(const std::vector<const CLI::App*>& chain) {
    std::vector<std::string> items;
    for (const CLI::App* app : chain)
        for (const std::string& item : app->remaining(false)) items.push_back(item);
    // Each item's place in the arguments, taking repeated ones in turn.
    std::vector<std::pair<size_t, std::string>> placed;
    std::vector<bool> used(g_arguments.size(), false);
    for (const std::string& item : items) {
        size_t at = g_arguments.size();
        for (size_t i = 0; i < g_arguments.size(); ++i) {
            if (!used[i] && (g_arguments[i] == item || OptionName(g_arguments[i]) == item)) {
                used[i] = true;
                at = i;
                break;
            }
        }
        placed.emplace_back(at, item);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> ordered;
    for (auto& p : placed) ordered.push_back(std::move(p.second));
    return ordered;
}

std::vector<std::string> SubcommandNames(const CLI::App* app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; }))
        if (!sub->get_name().empty()) names.push_back(sub->get_name());
    return names;
}

// The options that the deepest subcommand takes, its own and those of the levels
// above it (which an option falls through to).
std::vector<std::string> OptionNames(const std::vector<const CLI::App*>& chain) {
    std::vector<std::string> names;
    for (auto app = chain.rbegin(); app != chain.rend(); ++app) {
        for (const CLI::Option* option : (*app)->get_options()) {
            for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
            for (const std::string& name : option->get_snames()) names.push_back("-" + name);
        }
    }
    return names;
}

// The nearest known name, or else where the known ones are listed.
std::string Hint(const std::string& typed, const std::vector<std::string>& known,
                 const std::string& listed) {
    const std::string nearest = Nearest(typed, known);
    return nearest.empty() ? " (" + listed + ")" : " (did you mean " + nearest + "?)";
}

std::string Path(const std::vector<const CLI::App*>& chain) {
    std::string path = "kanvel";
    for (size_t i = 1; i < chain.size(); ++i) path += " " + chain[i]->get_name();
    return path;
}

// The levels of the chain up to the one an option was typed at: those whose
// subcommand name comes before it in the arguments.
std::vector<const CLI::App*> TypedAt(const std::vector<const CLI::App*>& chain,
                                     const std::string& option) {
    std::vector<const CLI::App*> levels{chain.front()};
    size_t at = 0;
    for (size_t level = 1; level < chain.size(); ++level) {
        while (at < g_arguments.size() && g_arguments[at] != chain[level]->get_name()) {
            if (OptionName(g_arguments[at]) == option) return levels;
            ++at;
        }
        if (at == g_arguments.size()) break;
        levels.push_back(chain[level]);
        ++at;
    }
    return levels;
}

std::string Joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
    return text;
}

// Empty when the chain holds nothing the parser could not place.
std::string LeftoverMessage(const std::vector<const CLI::App*>& chain) {
    const std::vector<std::string> items = Leftovers(chain);
    if (items.empty()) return {};
    for (const std::string& item : items) {
        if (!IsOption(item)) continue;
        const std::string name = OptionName(item);
        const std::vector<const CLI::App*> levels = TypedAt(chain, name);
        return "unknown option " + name +
               Hint(name, OptionNames(levels), Path(levels) + " --help lists its options");
    }
    // A word where a subcommand is expected names no subcommand.
    const CLI::App* last = chain.back();
    if (!SubcommandNames(last).empty() && last->get_subcommands().empty())
        return "unknown subcommand " + items.front() +
               Hint(items.front(), SubcommandNames(last),
                    Path(chain) + " --help lists the subcommands");
    return std::string(items.size() == 1 ? "unexpected argument " : "unexpected arguments ") +
           Joined(items) + " (" + Path(chain) + " --help lists its arguments)";
}

}  // namespace

void RememberArguments(int argc, char** argv) {
    g_arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string Nearest(const std::string& typed, const std::vector<std::string>& known) {
    const std::string wanted = Lowered(typed);
    // A slip of one character in a short name, of two in a longer one.
    const size_t allowed = wanted.size() <= 4 ? 1 : 2;
    std::string best;
    size_t best_distance = allowed + 1;
    for (const std::string& name : known) {
        const size_t d = Distance(wanted, Lowered(name));
        if (d < best_distance) {
            best = name;
            best_distance = d;
        }
    }
    return best;
}

std::string UsageMessage(const CLI::App* app, const CLI::Error& error) {
    const std::vector<const CLI::App*> chain = Chain(app);
    std::string text;
    // What the parser could not place explains an error about extras, and also a
    // subcommand found missing where a word was typed that names none.
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr ||
        dynamic_cast<const CLI::RequiredError*>(&error) != nullptr)
        text = LeftoverMessage(chain);
    if (text.empty()) text = error.what();
    return "kanvel: " + text + "\n";
}

}  // namespace kanvel::cli
