// ISDN adapter dialling. The adapter is asked for its line state, given its own
// identification, told to dial the terminal's call number, and the terminal is then
// announced with a "QSTISDNID" command record. Nothing here logs; the codes reach the
// caller's call record, and what the adapter answered the explanation of the call.
#include "protocol/isdn.h"

#include <cstdio>
#include <cstring>

#include "core/codes.h"
#include "log/explain.h"

namespace kanvel {

namespace {

// Applies to the identification only; DeriveCallNumber reads VORWAHL to its full width.
constexpr int kIdentificationVorwahlLimit = 5;

// Appends `digits` to `out`, never past its last (terminating) byte.
void Append(DigitText& out, const DigitText& digits) {
    // Both texts must be zero-terminated, which ExtractDigits ensures. At most 31 digits fit;
    // further ones are dropped without notice.
    size_t len = std::strlen(out.data());
    for (size_t i = 0; digits[i] != 0 && len + 1 < out.size(); ++i) out[len++] = digits[i];
    out[len] = 0;
}

void BuildAdapterRequest(ControlRecord& request, std::string_view command,
                         std::string_view argument) {
    // Has to come first: it blanks the whole record, and PutField does not pad, so these blanks
    // are what follows a short argument.
    InitAdapterRecord(request);
    PutField(request, ctl::kAdapterCommand, command);
    PutField(request, ctl::kArgument, argument);
}

// The adapter's status at 9..10: 0 for "00" or anything that reads as 0, else its
// code (-1 for a status without a number, recorded as an internal error).
int AdapterStatus(const ControlRecord& answer) {
    return AnswerReturnCode(answer.data() + ctl::kAdapterCommand.offset);
}

// Keeps what the adapter answered to `command` (or that the exchange failed) for the
// explanation of the connect or disconnect; returns `code`.
int AdapterFailed(int socket, const char* command, explain::AdapterOutcome outcome, int code,
                  int status = 0, const char* key = "", char line_state = 0) {
    explain::AdapterFacts& a = explain::Current().adapter;
    explain::CopyText(a.command, command);
    a.outcome = outcome;
    a.status = status;
    explain::CopyText(a.key, key);
    a.line_state = line_state;
    explain::Mark(explain::kAdapter);
    if (socket >= 0) explain::NotePeer(socket);
    return code;
}

// A status other than "00" of an adapter's answer.
int StatusFailed(int socket, const char* command, int status) {
    return AdapterFailed(socket, command, explain::AdapterOutcome::Status, status, status);
}

}  // namespace

// `limit` keeps the read inside a directory field that need not end in a zero byte. "030-12" gives
// "030" and 3; a leading blank or a null field gives an empty text and 0.
int ExtractDigits(const char* field, size_t limit, DigitText& out) {
    out.fill(0);
    if (field == nullptr) return 0;
    size_t n = 0;
    while (n < limit && n + 1 < out.size() && field[n] >= '0' && field[n] <= '9') {
        out[n] = field[n];
        ++n;
    }
    return static_cast<int>(n);
}

void DeriveCallNumber(const TerminalEntry& entry, DigitText& out) {
    out.fill(0);
    DigitText part;
    // Each field is cut at its own first non-digit, so an empty one simply drops out: "030", ""
    // and "12" give "03012".
    for (EntryField f : {entry::kVorwahl, entry::kNummer, entry::kDurchwahl}) {
        ExtractDigits(entry.Field(f), f.width, part);
        Append(out, part);
    }
}

void DeriveIdentification(const TerminalEntry& entry, DigitText& out) {
    struct Source {
        EntryField field;
        size_t limit;
    };
    const Source sources[] = {
        {entry::kTerminalId, entry::kTerminalId.width},
        {entry::kDurchwahl, entry::kDurchwahl.width},
        {entry::kNummer, entry::kNummer.width},
        {entry::kVorwahl, kIdentificationVorwahlLimit},
    };
    // The order is the preference: without digits in TERMINALID, a DURCHWAHL of "12" wins over a
    // NUMMER of "4567". ExtractDigits clears `out` on each try, so nothing is left over from an
    // earlier source.
    for (const Source& s : sources) {
        if (ExtractDigits(entry.Field(s.field), s.limit, out) > 0) return;
    }
    out.fill(0);
}

// The result may equal the answer's size, so a caller must compare it before using it as an index.
// A key at bytes 12..13 gives 14.
std::optional<size_t> FindAnswerKey(const ControlRecord& answer, std::string_view key) {
    if (key.size() != 2) return std::nullopt;
    // The last start that still holds both characters is 524; a key there ends the
    // answer and leaves no character behind it.
    for (size_t i = 0; i + 1 < answer.size(); ++i) {
        if (answer[i] == key[0] && answer[i + 1] == key[1]) return i + 2;
    }
    return std::nullopt;
}

int QueryISDNLine(int socket, bool* line_free) {
    ControlRecord request;
    ControlRecord answer;
    BuildAdapterRequest(request, "ST", "");
    if (!ExchangeControlRecord(socket, request, &answer))
        return AdapterFailed(socket, "ST", explain::AdapterOutcome::ExchangeFailed,
                             ToInt(Rc::AdapterLineStatusFailed));
    bool free = false;
    const int code = DecodeLineStatus(answer, &free);
    if (code != 0) {
        if (int status = AdapterStatus(answer); status != 0)
            return StatusFailed(socket, "ST", status);
        const bool has_line = FindAnswerKey(answer, "L=").has_value();
        return AdapterFailed(socket, "ST", explain::AdapterOutcome::KeyMissing, code, 0,
                             has_line ? "I=" : "L=");
    }
    if (!free) {
        const size_t at = *FindAnswerKey(answer, "L=");
        AdapterFailed(socket, "ST", explain::AdapterOutcome::LineBusy, 0, 0,
                      "L=", at < answer.size() ? answer[at] : 0);
    }
    if (line_free != nullptr) *line_free = free;
    return 0;
}

int DecodeLineStatus(const ControlRecord& answer, bool* line_free) {
    // The adapter's own error comes first; the keys are looked for only in an answer that reports
    // success.
    if (int status = AdapterStatus(answer); status != 0) return status;
    auto line = FindAnswerKey(answer, "L=");
    if (!line) return ToInt(Rc::AdapterLineStatusFailed);
    // Only a "0" behind the key means free; no character at all is not "0".
    bool free = *line < answer.size() && answer[*line] == '0';
    // Only the presence of "I=" counts, its value is not read. The check stands before the
    // assignment so that a failure leaves `line_free` unchanged.
    if (!FindAnswerKey(answer, "I=")) return ToInt(Rc::AdapterLineStatusFailed);
    if (line_free != nullptr) *line_free = free;
    return 0;
}

int SetISDNAdapterId(int socket, const char* identification) {
    char text[40];
    std::snprintf(text, sizeof text, "N=%s", identification != nullptr ? identification : "");
    ControlRecord request;
    ControlRecord answer;
    BuildAdapterRequest(request, "ID", text);
    if (!ExchangeControlRecord(socket, request, &answer))
        return AdapterFailed(socket, "ID", explain::AdapterOutcome::ExchangeFailed,
                             ToInt(Rc::AdapterIdFailed));
    if (int status = AdapterStatus(answer); status != 0) return StatusFailed(socket, "ID", status);
    if (GetField(answer, ctl::kAdapterEnd) != std::string_view(kAnswerEnd, 2))
        return AdapterFailed(socket, "ID", explain::AdapterOutcome::NoEndMarker,
                             ToInt(Rc::ExchangeFailed));
    return 0;
}

int DialISDNNumber(int socket, const char* number, const char* ueberhang) {
    // The directory stores UEBERHANG as three digits, or leaves it zero bytes.
    char overhang[4] = {0, 0, 0, 0};
    if (ueberhang != nullptr) {
        for (size_t i = 0; i < 3 && ueberhang[i] != 0; ++i) overhang[i] = ueberhang[i];
    }
    if (overhang[0] == 0) std::memcpy(overhang, "090", 4);
    char text[64];
    std::snprintf(text, sizeof text, "N=%s T=%3.3s", number != nullptr ? number : "", overhang);
    ControlRecord request;
    ControlRecord answer;
    BuildAdapterRequest(request, "DN", text);
    if (!ExchangeControlRecord(socket, request, &answer))
        return AdapterFailed(socket, "DN", explain::AdapterOutcome::ExchangeFailed,
                             ToInt(Rc::AdapterDialFailed));
    if (int status = AdapterStatus(answer); status != 0) return StatusFailed(socket, "DN", status);
    return 0;
}

bool AnnounceISDNTerminal(int socket, const char* name, const char* identification,
                          const char* adapter_number) {
    CommandRecord request = CommandRequest("QSTISDNID", kHandlerUpload);
    auto slot = [](const char* text) { return std::string_view(text != nullptr ? text : ""); };
    PutField(request, cmd::kAnnouncedName, slot(name));
    PutField(request, cmd::kAnnouncedIdentification, slot(identification));
    PutField(request, cmd::kAnnouncedAdapterNumber, slot(adapter_number));
    CommandRecord answer;
    bool exchanged = ExchangeCommandRecord(socket, request, &answer) ||
                     ExchangeCommandRecord(socket, request, &answer);
    if (exchanged && AnswerIsOk(answer)) return true;
    if (exchanged) NoteAnswerStatus(request, answer);
    AdapterFailed(socket, "QSTISDNID", explain::AdapterOutcome::NotConfirmed, 0,
                  exchanged ? AnswerCode(answer) : 0);
    return false;
}

int DialISDNTerminal(const char* terminal, const char* adapter, int socket) {
    TerminalEntry terminal_entry;
    if (!FindTerminalEntry(terminal, &terminal_entry))
        return AdapterFailed(-1, "", explain::AdapterOutcome::TerminalNotListed,
                             ToInt(Rc::DialNameUnknown));
    DigitText terminal_number;
    DigitText terminal_id;
    DeriveCallNumber(terminal_entry, terminal_number);
    DeriveIdentification(terminal_entry, terminal_id);

    TerminalEntry adapter_entry;
    if (!FindTerminalEntry(adapter, &adapter_entry))
        return AdapterFailed(-1, "", explain::AdapterOutcome::AdapterNotListed,
                             ToInt(Rc::DialNameUnknown));
    DigitText adapter_number;
    DigitText adapter_id;
    DeriveCallNumber(adapter_entry, adapter_number);
    DeriveIdentification(adapter_entry, adapter_id);

    bool line_free = false;
    if (int code = QueryISDNLine(socket, &line_free); code != 0) return code;
    if (!line_free) return ToInt(Rc::AdapterLineBusy);
    if (int code = SetISDNAdapterId(socket, adapter_id.data()); code != 0) return code;
    if (int code =
            DialISDNNumber(socket, terminal_number.data(), terminal_entry.Field(entry::kUeberhang));
        code != 0)
        return code;
    if (!AnnounceISDNTerminal(socket, terminal, terminal_id.data(), adapter_number.data()))
        return ToInt(Rc::TerminalNotConfirmed);
    return 0;
}

int HangUpISDNAdapter(int socket) {
    ControlRecord request;
    ControlRecord answer;
    BuildAdapterRequest(request, "CL", "");
    if (!ExchangeControlRecord(socket, request, &answer))
        return AdapterFailed(socket, "CL", explain::AdapterOutcome::ExchangeFailed,
                             ToInt(Rc::AdapterHangUpFailed));
    if (int status = AdapterStatus(answer); status != 0) return StatusFailed(socket, "CL", status);
    return 0;
}

}  // namespace kanvel
