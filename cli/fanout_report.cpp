// The console and the summary of a run on a set of terminals.
#include "cli/fanout_report.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/tools.h"
#include "cli/console.h"
#include "cli/fanout.h"
#include "cli/messages.h"
#include "cli/trace.h"
#include "kanvel_codes.h"

namespace kanvel::cli {

namespace {

// Beyond this many terminals the console shows those that run, not every one.
constexpr int kConsoleLines = 20;

std::string Seconds(int64_t ms, const char* format) {
    char text[32];
    std::snprintf(text, sizeof text, format, static_cast<double>(ms) / 1000.0);
    return text;
}

std::string CodeName(int code) {
    const kanvel_rc_text rc = kanvel_rc_describe(code);
    return rc.known ? rc.name : "TerminalStatus";
}

std::string TwoDigits(int code) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d", code);
    return text;
}

std::string Padded(std::string text, size_t width) {
    if (text.size() < width) text.resize(width, ' ');
    return text;
}

std::string RightAligned(const std::string& text, size_t width) {
    return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// The lines of a text, each without its line end.
std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// What a running terminal does, as far as the hooks tell.
std::string Doing(const Slot& slot) {
    if (!slot.connected.load()) {
        const int refused = slot.refusals.load();
        return refused > 0 ? "refused, trying again (" + std::to_string(refused) + ")"
                           : std::string("connecting");
    }
    return slot.bytes.load() > 0 ? "transferring" : "connected";
}

}  // namespace

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ExplanationDetail(const std::string& line) {
    std::string text = line;
    static constexpr std::string_view kCommand = "kanvel: ";
    if (text.compare(0, kCommand.size(), kCommand) == 0) text.erase(0, kCommand.size());
    // "07 ConnectTimeout: ..." or "47: ...": the code (and name) stand in their columns.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0) return text;
    const size_t colon = text.find(": ", digits);
    const size_t blank = text.find(' ', digits);
    if (colon != std::string::npos && (colon == digits || blank == digits) &&
        text.find(' ', digits + 1) >= colon)
        text.erase(0, colon + 2);
    return text;
}

std::vector<std::string> Console::Lines(int64_t now) const {
    int waiting = 0, running = 0, done = 0, failed = 0;
    for (const Slot& slot : slots_) {
        switch (slot.state.load()) {
        case SlotState::Waiting: ++waiting; break;
        case SlotState::Running: ++running; break;
        case SlotState::Done:
            ++done;
            if (slot.code != 0) ++failed;
            break;
        }
    }
    std::vector<std::string> lines;
    std::string head = "kanvel: " + std::to_string(done) + " of " + std::to_string(slots_.size()) +
                       " done (" + std::to_string(failed) + " failed), " + std::to_string(running) +
                       " running, " + std::to_string(waiting) + " waiting, " +
                       Seconds(now - began_, "%.1f s");
    if (tools::Interrupted()) head += "; interrupted: no further terminal starts";
    lines.push_back(head);
    const bool every = slots_.size() <= static_cast<size_t>(kConsoleLines);
    int shown = 0, more = 0;
    for (const Slot& slot : slots_) {
        const SlotState state = slot.state.load();
        if (!every && state != SlotState::Running) continue;
        if (shown == kConsoleLines) {
            ++more;
            continue;
        }
        ++shown;
        std::string doing;
        int64_t ms = 0;
        if (state == SlotState::Waiting) {
            doing = "waiting";
        } else if (state == SlotState::Running) {
            doing = Doing(slot);
            ms = now - slot.started_ms.load();
        } else {
            doing = TwoDigits(slot.code) + " " + CodeName(slot.code);
            ms = slot.ended_ms.load() - slot.started_ms.load();
        }
        lines.push_back("  " + Padded(Printable(slot.name), 15) + " " + Padded(doing, 30) + " " +
                        RightAligned(Thousands(slot.bytes.load()), 11) + " bytes " +
                        RightAligned(state == SlotState::Waiting ? "" : Seconds(ms, "%.1f s"), 8));
    }
    if (more > 0) lines.push_back("  ... and " + std::to_string(more) + " more running");
    return lines;
}

void Console::Tick() {
    if (!draw_) {
        if (tools::Interrupted() && !told_interrupt_) {
            told_interrupt_ = true;
            int running = 0;
            for (const Slot& slot : slots_) running += slot.state.load() == SlotState::Running;
            std::fprintf(stderr,
                         "kanvel: interrupted: no further terminal starts; the %d running end "
                         "within their timeout\n",
                         running);
        }
        return;
    }
    const std::vector<std::string> lines = Lines(NowMs());
    std::string out;
    if (drawn_ > 0) out += "\x1b[" + std::to_string(drawn_) + "A";
    for (const std::string& line : lines) out += "\r\x1b[2K" + line + "\n";
    out += "\x1b[J";
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = static_cast<int>(lines.size());
}

void Console::End() {
    if (!draw_ || drawn_ == 0) return;
    std::fprintf(stderr, "\x1b[%dA\r\x1b[J", drawn_);
    std::fflush(stderr);
    drawn_ = 0;
}

int Summarize(const std::vector<Slot>& slots, int64_t began, int64_t ended, bool json,
              bool results_are_json) {
    int failed = 0, not_started = 0, ok = 0;
    size_t name_width = 0, code_width = 0;
    for (const Slot& slot : slots) {
        name_width = std::max(name_width, Printable(slot.name).size());
        if (slot.state.load() != SlotState::Done) {
            ++not_started;
            continue;
        }
        code_width = std::max(code_width, CodeName(slot.code).size());
        if (slot.code == 0) ++ok;
        else ++failed;
    }
    std::FILE* out = Out();
    for (const Slot& slot : slots) {
        const bool done = slot.state.load() == SlotState::Done;
        const int64_t ms = done ? slot.ended_ms.load() - slot.started_ms.load() : 0;
        const std::string detail = !done            ? std::string("not started: interrupted")
                                   : slot.code != 0 ? ExplanationDetail(slot.explanation)
                                                    : std::string();
        if (json) {
            JsonObject object;
            object.Text("terminal", slot.name);
            if (done) object.Number("code", slot.code).Text("name", CodeName(slot.code));
            else object.Raw("code", "null").Raw("name", "null");
            object.Bool("started", done)
                .Text("explanation", detail)
                .Raw("seconds", Seconds(ms, "%.3f"))
                .Number("bytes", slot.bytes.load());
            if (!slot.shown_file.empty()) object.Text("host_file", slot.shown_file);
            const std::string output = Trimmed(slot.output);
            if (!output.empty()) {
                // A subcommand's --json prints one object, and only on success.
                if (results_are_json && done && slot.code == 0) object.Raw("result", output);
                else object.Text("output", output);
            }
            if (!slot.warnings.empty()) object.Text("warnings", Trimmed(slot.warnings));
            std::fprintf(out, "%s\n", object.Str().c_str());
            continue;
        }
        for (const std::string& line : TextLines(slot.output))
            std::fprintf(out, "%s: %s\n", Printable(slot.name).c_str(), line.c_str());
        std::fputs(slot.warnings.c_str(), stderr);
    }
    if (json) return not_started > 0 ? kExitInterrupted : failed > 0 ? kExitSomeFailed : 0;
    for (const Slot& slot : slots) {
        const bool done = slot.state.load() == SlotState::Done;
        std::string line = Padded(Printable(slot.name), name_width) + "  ";
        if (!done) {
            line += "--  not started";
        } else {
            line +=
                TwoDigits(slot.code) + " " + Padded(CodeName(slot.code), code_width) + " " +
                RightAligned(Seconds(slot.ended_ms.load() - slot.started_ms.load(), "%.1f s"), 8) +
                " " + RightAligned(Thousands(slot.bytes.load()), 11) + " bytes";
            if (slot.code != 0) line += "  " + ExplanationDetail(slot.explanation);
        }
        std::fprintf(out, "%s\n", line.c_str());
    }
    std::string total = std::to_string(slots.size()) + " terminal" +
                        (slots.size() == 1 ? "" : "s") + ": " + std::to_string(ok) + " ended 00, " +
                        std::to_string(failed) + " failed";
    if (not_started > 0) total += ", " + std::to_string(not_started) + " not started (interrupted)";
    std::fprintf(out, "%s; %s\n", total.c_str(), Seconds(ended - began, "%.1f s").c_str());
    return not_started > 0 ? kExitInterrupted : failed > 0 ? kExitSomeFailed : 0;
}

}  // namespace kanvel::cli
