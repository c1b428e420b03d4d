// The clock subcommands: set and read the terminal's clock, and set the host clock
// from the terminal's radio clock.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/tools.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "kanvel.h"

namespace kanvel::cli {

namespace {

// YYMMDDHHMMSS, years below 80 in the 2000s.
std::string ClockText(const char* t) {
    int yy = (t[0] - '0') * 10 + (t[1] - '0');
    int year = yy < 80 ? 2000 + yy : 1900 + yy;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%.2s-%.2s %.2s:%.2s:%.2s", year, t + 2, t + 4, t + 6,
                  t + 8, t + 10);
    return text;
}

// The terminal's YYMMDDHHMMSS as a time when it is one: twelve digits naming a date
// and a time of day that exist. Anything else is no time, and is never shown as one.
std::optional<std::string> TerminalTime(std::string_view text) {
    if (text.size() != tools::kClockTextWidth) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::tm local{};
    if (!tools::ParseTerminalClock(text, local)) return std::nullopt;
    return ClockText(text.data());
}

// What the clock subcommands parse.
struct ClockOptions {
    std::string time_text = "*SYSVAL", format = "1", max_diff;
    bool json = false;
};

}  // namespace

void AddClockCommands(CLI::App& app, Invocation& run) {
    auto o = std::make_shared<ClockOptions>();
    auto* clock = app.add_subcommand("clock", "set or read the terminal's clock");
    clock->require_subcommand(1);

    auto* clock_set = clock->add_subcommand("set", "set the terminal clock");
    AddTerminalArgument(clock_set, run);
    clock_set
        ->add_option("time", o->time_text,
                     "HHMMSSDDMMYY, or *SYSVAL for the host's local time (the default)")
        ->type_name("HHMMSSDDMMYY")
        ->check(Check(CheckClockTime));
    clock_set->add_option("--format", o->format, "format code, one character")
        ->capture_default_str();
    SetAction(clock_set, run, [o](Call& call) {
        std::string field = Field(o->time_text, 12, ' ');
        std::string fmt_field = Field(o->format, 1, ' ');
        int code = KanvelSetClock(call.terminal.c_str(), field.c_str(), fmt_field.c_str());
        if (code == 0) {
            const std::string& t = o->time_text;
            std::string when =
                t == "*SYSVAL"
                    ? std::string("the host's local time")
                    : ClockText((t.substr(10, 2) + t.substr(8, 2) + t.substr(6, 2) + t.substr(0, 6))
                                    .c_str());
            Say("set the clock of " + call.terminal + " to " + when + ", format " + fmt_field);
        }
        return code;
    });

    auto* clock_get = clock->add_subcommand("get", "read the terminal clock");
    AddTerminalArgument(clock_get, run);
    AddJsonFlag(clock_get, o->json);
    SetAction(clock_get, run, [o](Call& call) {
        char date_time[13] = {}, fmt_code = ' ', radio = ' ';
        std::memset(date_time, '0', 12);
        int code = KanvelRetrieveClock(call.terminal.c_str(), date_time, &fmt_code, &radio);
        if (code != 0) return code;
        bool synchronised = radio == 'W' || radio == 'S';
        const std::string_view stamp(date_time, tools::kClockTextWidth);
        const std::optional<std::string> when = TerminalTime(stamp);
        if (o->json) {
            Say(JsonObject()
                    .Text("terminal", call.terminal)
                    .Raw("time", when ? JsonString(*when) : "null")
                    .Text("text", std::string(stamp))
                    .Text("format", std::string(1, fmt_code))
                    .Text("radio", std::string(1, radio))
                    .Bool("synchronised", synchronised)
                    .Str());
            return code;
        }
        if (when) Say("time: " + *when);
        else Say("time: not a date and time: \"" + Printable(stamp) + "\"");
        Say("format: " + Printable(std::string_view(&fmt_code, 1)));
        Say("radio clock: " + Printable(std::string_view(&radio, 1)) + " (" +
            (synchronised ? "synchronised" : "not synchronised") + ")");
        return code;
    });

    auto* clock_sync = clock->add_subcommand(
        "sync", "set the host clock from the terminal's radio clock (needs the right to set it)");
    AddTerminalArgument(clock_sync, run);
    clock_sync->add_option("max-diff", o->max_diff, "largest difference allowed, in minutes")
        ->required()
        ->type_name("MINUTES")
        ->check(Check(CheckMaxDiff));
    SetAction(clock_sync, run, [o](Call& call) {
        int code = KanvelSyncHost(call.terminal.c_str(), std::atoi(o->max_diff.c_str()));
        if (code == 0) Say("set the host clock from the radio clock of " + call.terminal);
        return code;
    });
}

}  // namespace kanvel::cli
