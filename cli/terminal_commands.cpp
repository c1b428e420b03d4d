// The terminal subcommands: its identification (type, version, status word) and its
// application program and system (start, cancel, system-init).
#include <cstdio>
#include <memory>
#include <string>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "kanvel.h"

namespace kanvel::cli {

namespace {

// What the terminal subcommands parse.
struct TerminalOptions {
    int length = 128;
    // One flag serves type, version and status; a run accepts at most one subcommand, so they
    // cannot disturb each other.
    bool json = false;
};

// The parser stores into the options after this function has returned, and the action reads them
// later still; each action's copy of the shared pointer keeps them alive until then.
void AddIdentification(CLI::App& app, Invocation& run, const std::shared_ptr<TerminalOptions>& o) {
    auto* type = app.add_subcommand("type", "show the terminal's type (model variant)");
    AddTerminalArgument(type, run);
    AddJsonFlag(type, o->json);
    SetAction(type, run, [o](Call& call) {
        // KanvelQueryTyp is given no size, so these ten bytes must hold all it writes.
        char variant[10] = {};
        int code = KanvelQueryTyp(call.terminal.c_str(), variant);
        // Nothing goes to the output on failure; the code is handed back, and for a single
        // terminal RunOnTerminal explains it on stderr.
        if (code != 0) return code;
        std::string text = FieldShown(variant, sizeof variant);
        if (o->json) Say(JsonObject().Text("terminal", call.terminal).Text("type", text).Str());
        else Say("type: " + text);
        return code;
    });

    auto* version = app.add_subcommand("version", "show the terminal's version text");
    AddTerminalArgument(version, run);
    // The check runs while parsing, before the action casts the length to size_t, where a negative
    // number would turn into a huge buffer size.
    version->add_option("--length", o->length, "bytes of the answer to read (at most 1792)")
        ->capture_default_str()
        ->check(Check(CheckVersionLength));
    AddJsonFlag(version, o->json);
    SetAction(version, run, [o](Call& call) {
        std::string buffer(static_cast<size_t>(o->length), '\0');
        int code = KanvelTerminalVersion(call.terminal.c_str(), buffer.data(), o->length);
        if (code != 0) return code;
        std::string text = FieldShown(buffer.data(), buffer.size());
        if (o->json) Say(JsonObject().Text("terminal", call.terminal).Text("version", text).Str());
        else Say(text);
        return code;
    });

    auto* status = app.add_subcommand("status", "show the terminal's status word");
    AddTerminalArgument(status, run);
    AddJsonFlag(status, o->json);
    SetAction(status, run, [o](Call& call) {
        char word[2] = {0, 0};
        int code = KanvelGetMivraStatus(call.terminal.c_str(), word);
        if (code != 0) return code;
        // Going through unsigned char keeps 0xA0 at 160; as a signed char it would be negative and
        // print as FFFFFFA0.
        unsigned a = static_cast<unsigned char>(word[0]), b = static_cast<unsigned char>(word[1]);
        if (o->json) {
            char hex_text[8];
            std::snprintf(hex_text, sizeof hex_text, "%02X%02X", a, b);
            // Bytes 0x01 and 0xA0 give "status":"01A0" and "bytes":[1,160]; Raw keeps the array
            // from being quoted as a text.
            Say(JsonObject()
                    .Text("terminal", call.terminal)
                    .Text("status", hex_text)
                    .Raw("bytes", JsonArray({std::to_string(a), std::to_string(b)}))
                    .Str());
        } else {
            std::fprintf(Out(), "status: 0x%02x 0x%02x\n", a, b);
        }
        return code;
    });
}

// A call that takes only the terminal and says `done` and its name on success.
void AddSimple(CLI::App& app, Invocation& run, const char* name, const char* help,
               int (*oneshot)(const char*), const char* done) {
    auto* sub = app.add_subcommand(name, help);
    AddTerminalArgument(sub, run);
    // The action outlives this call and keeps only the pointer to done, so callers must pass text
    // that lasts, as the string literals below do.
    SetAction(sub, run, [oneshot, done](Call& call) {
        int code = oneshot(call.terminal.c_str());
        if (code == 0) Say(std::string(done) + call.terminal);
        return code;
    });
}

}  // namespace

// The calls handed to AddSimple share one signature, terminal name in and return code out, so only
// the identification commands need options.
void AddTerminalCommands(CLI::App& app, Invocation& run) {
    AddIdentification(app, run, std::make_shared<TerminalOptions>());
    AddSimple(app, run, "start", "start the terminal's application program", KanvelStartProgram,
              "started the application program on ");
    AddSimple(app, run, "cancel", "cancel the terminal's application program", KanvelCancelProgram,
              "cancelled the application program on ");
    AddSimple(app, run, "system-init", "initialise the terminal's system", KanvelSystemInit,
              "initialised the system of ");
}

}  // namespace kanvel::cli
