// The clock: APSCL00B sets the terminal's clock, APRTVCLK reads it, APSYNHST sets the
// host clock from the terminal's radio clock.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string_view>

#include "core/frame.h"
#include "kanvel.h"
#include "log/explain.h"
#include "platform/platform.h"
#include "protocol/clock.h"
#include "protocol/records.h"

namespace kanvel {
namespace {

constexpr std::string_view kSysval = "*SYSVAL     ";

// Why the host clock was not set, for the explanation of the call.
void NoteClock(explain::ClockFault fault, char radio, int64_t difference_s, int32_t max_diff) {
    explain::ClockFacts& c = explain::Current().clock;
    c.fault = fault;
    c.radio = radio;
    c.difference_s = difference_s;
    c.max_diff_min = max_diff;
    explain::Mark(explain::kClock);
}

// A clock answer that names no time.
void NoteClockText(const char* clock) {
    explain::NumberFacts& n = explain::Current().number;
    n.field = explain::NumberField::Clock;
    explain::CopyText(n.text, std::string_view(clock, kClockTextWidth));
    explain::Mark(explain::kNumber);
}

}  // namespace
}  // namespace kanvel

using namespace kanvel;

extern "C" {

int APSCL00B(const char* terminal, const char* time, const char* format, char* rc) {
    ApCall call(ApIndex::APSCL00B, terminal, rc);
    // The time field is 12 bytes wide: never read past it, and a zero byte ends it
    // (the rest counts as blanks), so a C string works as a field.
    const std::string_view shown = FieldText(time, kClockTextWidth);
    const char format_char = format != nullptr ? *format : ' ';
    call.Text().Format("Terminal=%s Uhrzeit=%.*s Format=%c", call.Name(),
                       static_cast<int>(shown.size()), shown.data(), format_char);
    if (!call.Admit()) return call.Code();

    char field[kClockTextWidth];
    std::memset(field, ' ', sizeof field);
    const std::string_view given = FieldUpToZero(time, kClockTextWidth);
    if (!given.empty()) std::memcpy(field, given.data(), given.size());

    CommandRecord request = CommandRequest("QSETCLOCK", kHandlerUpload);
    char* data = request.data() + cmd::kData.offset;
    data[0] = format_char;
    data[1] = ':';
    if (std::string_view(field, sizeof field) == kSysval) {
        std::tm now{};
        char text[32];
        if (!platform::LocalTimeNow(now) ||
            std::strftime(text, sizeof text, "%H%M%S%d%m%y", &now) != kClockTextWidth) {
            return call.Finish(Rc::InternalError);
        }
        std::memcpy(data + 2, text, kClockTextWidth);
    } else {
        std::memcpy(data + 2, field, kClockTextWidth);
    }

    return call.Finish(RunCommand(call.Socket(), request));
}

int APRTVCLK(const char* terminal, char* date_time, char* format, char* radio_status, char* rc) {
    ApCall call(ApIndex::APRTVCLK, terminal, rc);
    if (!call.Admit()) return call.Code();

    CommandRecord answer;
    const int code = RunCommand(call.Socket(), CommandRequest("QSVERSION", kHandlerUpload), answer);
    // Only an answer of exactly "00" fills the outputs.
    if (code != 0 || !AnswerIsOk(answer)) return call.Finish(code);

    static_assert(cmd::kClockDateTime.width == kClockTextWidth);
    const char* clock = answer.data() + cmd::kClockDateTime.offset;
    const char format_shown = answer[cmd::kClockFormat.offset];
    const char radio_shown = answer[cmd::kClockRadio.offset];
    if (date_time != nullptr) std::memcpy(date_time, clock, kClockTextWidth);
    if (format != nullptr) *format = format_shown;
    if (radio_status != nullptr) *radio_status = radio_shown;
    call.Text().Format("Terminal=%s Datum/Zeit=%.12s Format=%c Funkuhrstatus=%c", call.Name(),
                       clock, format_shown, radio_shown);
    return call.Finish(Rc::Ok);
}

int APSYNHST(const char* terminal, int32_t max_diff, char* rc) {
    // Admission and exchange are those of the APRTVCLK call below; this call only
    // records its own outcome.
    ApCall call(ApIndex::APSYNHST, terminal, rc);
    const unsigned shown_diff = static_cast<uint32_t>(max_diff);
    call.Text().Format("Terminal=%s MaxDiff=%u", call.Name(), shown_diff);

    char clock[kClockTextWidth + 1] = {};
    char format = 0;
    char radio = 0;  // stays "not synchronised" when the clock answer is not read
    // The clock read's own code stays here: the caller's field, which may be absent
    // like every call's, receives this call's code alone.
    const int read_code = APRTVCLK(terminal, clock, &format, &radio, nullptr);
    if (read_code != 0) return call.Finish(read_code);

    if (radio != 'W' && radio != 'S') {
        call.Text().Format("Terminal=%s MaxDiff=%u Fehler=Funkuhr nicht synchron", call.Name(),
                           shown_diff);
        NoteClock(explain::ClockFault::RadioNotSynchronised, radio, 0, max_diff);
        return call.Finish(Rc::HostClockNotSynchronised);
    }

    std::tm terminal_time{};
    if (!ParseTerminalClock(std::string_view(clock, kClockTextWidth), terminal_time)) {
        NoteClockText(clock);
        return call.Finish(Rc::NumberMissing);
    }
    const auto terminal_epoch = platform::LocalToEpoch(terminal_time);
    if (!terminal_epoch) {
        NoteClockText(clock);
        return call.Finish(Rc::NumberMissing);
    }

    int64_t difference = platform::WallSeconds() - *terminal_epoch;
    if (difference < 0) difference = -difference;
    if (difference > AllowedClockDifference(max_diff)) {
        NoteClock(explain::ClockFault::TooFar, radio, difference, max_diff);
        call.Text().Format(
            "Terminal=%s MaxDiff=%u Fehler=max. erlaubter Zeitunterschieder ueberschritten",
            call.Name(), shown_diff);
        return call.Finish(Rc::HostClockNotSynchronised);
    }
    return call.Finish(PortableSetLocalTime(terminal_time));
}

}  // extern "C"
