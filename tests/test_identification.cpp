// Terminal identification and status: the type query, the status word, system
// initialisation and the version text, against the simulated terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/terminal.h"
#include "kanvel.h"
#include "protocol/identification.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

// Drives the library's calls against the simulated terminal and checks each one from three sides:
// the return code and the output field, the request bytes the terminal received, and the log
// record. A test first sets the terminal's status word or a fault, then makes the calls, then
// compares. Received requests and log records both pile up over a test, so the expected counts
// depend on what was sent before and on where the requests are cleared. Output fields are filled
// with x beforehand, so a field left alone can be told from one that was written.
constexpr const char* kAddress = "127.0.0.1";

// Takes ints so that values above 0x7F need no cast at the call; appending one char at a time also
// keeps zero bytes, which a C string would end at.
std::string Bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) s += static_cast<char>(b);
    return s;
}

// The command record the library must send: the template with the given fields.
std::string ExpectedCommandRequest(const std::string& command, const std::string& handler) {
    // Both replacements overwrite as many bytes as they insert, so the record keeps the template's
    // length. The command starts at offset 3 and the handler at offset 72; bytes behind a shorter
    // name stay as the template has them.
    std::string r = test::Template();
    r.replace(3, command.size(), command);
    r.replace(72, handler.size(), handler);
    return r;
}

// Only the two code bytes differ between requests: 0xBD 0xF7 asks for the type, 0xF7 0xF7 starts
// the system initialisation. The other ten bytes are fixed.
std::string MivraRequest(int c1, int c2) {
    return Bytes({' ', 0xCA, 0xCE, 0x66, 0xD8, 0x64, 0xD8, c1, c2, 0xCA, 0xCE, ' '});
}

class IdentificationTest : public test::SimTerminalTest {
protected:
    IdentificationTest() : SimTerminalTest(kAddress, false) {}

    // Counts for the whole test so far, not for the last call.
    std::vector<std::string> Records(const char* function) const {
        return test::LogRecords(dir_.LogPath(), function);
    }
};

struct TypeCase {
    uint8_t b7, b8;
    const char* model;
    const char* variant;
    const char* status_text;
};
// Two different status words, 0xB5 0xD8 and 0x3F 0x3F, give the same variant 4310-001, so the
// variant cannot be turned back into the status word.
constexpr TypeCase kTypes[] = {
    {0xB5, 0xD8, "4310", "4310-001", "Status=0xb5 0xd8"},
    {0x3F, 0x3F, "4310", "4310-001", "Status=0x3f 0x3f"},
    {0xB5, 0x62, "4310", "4310-002", "Status=0xb5 0x62"},
    {0xA2, 0xD8, "4650", "4650-006", "Status=0xa2 0xd8"},
};

TEST_F(IdentificationTest, KnownStatusWordsGiveModelVariantAndStatus) {
    for (const auto& c : kTypes) {
        SCOPED_TRACE(c.variant);
        terminal_->SetStatusWord(c.b7, c.b8);
        // Without this the request count below would grow by three with each case.
        terminal_->ClearReceived();
        test::GuardedField term(kAddress, 10);
        test::GuardedField model(5, 'x'), variant(10, 'x'), status(2, 'x');
        char rc[2];

        EXPECT_EQ(APTYP00B(term.c(), model.data(), rc), 0);
        EXPECT_EQ(std::string(rc, 2), "00");
        // The four characters of the model and one zero byte fill the field of five exactly.
        EXPECT_EQ(model.str(), std::string(c.model) + '\0');
        EXPECT_EQ(Last("APTYP00B"), std::make_pair(std::string("0000"), "Terminal=127.0.0.1 Typ=" +
                                                                            std::string(c.model)));

        EXPECT_EQ(APTYP01B(term.c(), variant.data(), rc), 0);
        EXPECT_EQ(std::string(rc, 2), "00");
        // The rest of the field is zero-filled: 4310-001 has eight characters, so two zero bytes
        // follow.
        std::string want_variant(10, '\0');
        want_variant.replace(0, std::strlen(c.variant), c.variant);
        EXPECT_EQ(variant.str(), want_variant);
        EXPECT_EQ(Last("APTYP01B").second, "Terminal=127.0.0.1 Typ=" + std::string(c.variant));

        EXPECT_EQ(APRST00B(term.c(), status.data(), rc), 0);
        EXPECT_EQ(std::string(rc, 2), "00");
        // The status is two raw bytes with no terminator; the readable form appears only in the
        // log record.
        EXPECT_EQ(status.str(), Bytes({c.b7, c.b8}));
        EXPECT_EQ(Last("APRST00B").second, "Terminal=127.0.0.1 " + std::string(c.status_text));

        // Each query is one 12-byte type query.
        auto requests = Requests();
        ASSERT_EQ(requests.size(), 3u);
        for (const auto& r : requests) EXPECT_EQ(r, MivraRequest(0xBD, 0xF7));
    }
    // A recognised status word adds no record of its own beside those of the calls.
    EXPECT_TRUE(Records("SendMivraCommand").empty());
}

TEST_F(IdentificationTest, UnknownStatusWordGives16AndLeavesOutputs) {
    struct Unknown {
        uint8_t b7, b8;
        const char* text;
    };
    // The second case fixes how small values are printed: zero is padded to two places and has no
    // 0x, while 7 becomes 0x7.
    const Unknown cases[] = {
        {0x12, 0x34, "Unbekannter Terminalstatus (0x12 0x34)"},
        {0x00, 0x07, "Unbekannter Terminalstatus ( 0 0x7)"},
        {0xD8, 0xB5, "Unbekannter Terminalstatus (0xd8 0xb5)"},  // a known word reversed
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        terminal_->SetStatusWord(c.b7, c.b8);
        test::GuardedField model(5, 'x'), variant(10, 'x'), status(2, 'x');
        char rc[2];
        EXPECT_EQ(APTYP00B(kAddress, model.data(), rc), 16);
        EXPECT_EQ(std::string(rc, 2), "16");
        EXPECT_EQ(APTYP01B(kAddress, variant.data(), rc), 16);
        EXPECT_EQ(APRST00B(kAddress, status.data(), rc), 16);
        EXPECT_EQ(APSYSINI(kAddress, rc), 16);
        EXPECT_EQ(std::string(rc, 2), "16");
        EXPECT_EQ(model.str(), "xxxxx");
        EXPECT_EQ(variant.str(), std::string(10, 'x'));
        EXPECT_EQ(status.str(), "xx");
        // The record of a failed query carries the terminal alone, without a status text.
        EXPECT_EQ(Last("APRST00B"),
                  std::make_pair(std::string("0016"), std::string("Terminal=127.0.0.1")));
    }
    // One extra record per query, at the call level, with the status bytes.
    auto extra = Records("SendMivraCommand");
    // Three status words times four calls, system initialisation included.
    ASSERT_EQ(extra.size(), 12u);
    for (size_t i = 0; i < extra.size(); ++i) {
        auto f = test::SplitRecord(extra[i]);
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[1], "kanvel");
        EXPECT_EQ(f[3], "0100");
        EXPECT_EQ(f[4], "0016");
        EXPECT_EQ(f[5], "00000");
        // Records stand in call order, four to a case: records 0 to 3 belong to the first status
        // word, 4 to 7 to the second, so i / 4 picks the case.
        EXPECT_EQ(f[6], cases[i / 4].text);
        EXPECT_EQ(f[7], "");
    }
}

TEST_F(IdentificationTest, MissingAnswerEndMarkerOrFailedExchangeGives16WithoutExtraRecord) {
    const sim::FaultKind faults[] = {sim::FaultKind::NoEndMarker, sim::FaultKind::WrongMarker};
    for (auto kind : faults) {
        sim::Fault f;
        f.kind = kind;
        terminal_->SetFault(f);
        test::GuardedField status(2, 'x');
        char rc[2];
        EXPECT_EQ(APRST00B(kAddress, status.data(), rc), 16);
        EXPECT_EQ(std::string(rc, 2), "16");
        EXPECT_EQ(status.str(), "xx");
        EXPECT_EQ(APSYSINI(kAddress, rc), 16);
        terminal_->ClearFault();
    }
    // Unlike an unknown status word, a broken exchange yields no status bytes to report, so the
    // return code 16 alone does not tell the two apart; the extra record does.
    EXPECT_TRUE(Records("SendMivraCommand").empty());
}

TEST_F(IdentificationTest, SystemInitSendsItsCodeAndNeedsAKnownStatusWord) {
    terminal_->SetStatusWord(0xA2, 0xD8);
    char rc[2];
    EXPECT_EQ(APSYSINI(kAddress, rc), 0);
    EXPECT_EQ(std::string(rc, 2), "00");
    auto requests = Requests();
    // The initialisation is a single exchange: its own answer brings the status word, and no type
    // query goes out before or after it.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], MivraRequest(0xF7, 0xF7));
    EXPECT_EQ(Last("APSYSINI"),
              std::make_pair(std::string("0000"), std::string("Terminal=127.0.0.1")));
}

TEST_F(IdentificationTest, VersionCopiesTheDataAreaEvenOnAnErrorStatus) {
    sim::Fault f;
    f.kind = sim::FaultKind::Status;
    f.status = "05";
    terminal_->SetFault(f);
    test::GuardedField buffer(20, 'x');
    char rc[2];
    EXPECT_EQ(APDMTVER(kAddress, buffer.data(), 20, rc), 5);
    EXPECT_EQ(std::string(rc, 2), "05");
    std::string want = terminal_->Config().version_text;
    // Cuts or pads with spaces to the requested length; the copied text gets no terminating zero.
    want.resize(20, ' ');
    EXPECT_EQ(buffer.str(), want);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], ExpectedCommandRequest("QSVERSION", "HBXUPL00"));
    EXPECT_EQ(Last("APDMTVER"),
              std::make_pair(std::string("0005"), std::string("Terminal=127.0.0.1")));
}

TEST_F(IdentificationTest, VersionLengthIsHeldToTheDataArea) {
    // The whole data area: the version text, then the clock data behind it.
    test::GuardedField full(1792, 'x');
    char rc[2];
    EXPECT_EQ(APDMTVER(kAddress, full.data(), 1792, rc), 0);
    std::string version = terminal_->Config().version_text;
    version.resize(128, ' ');
    EXPECT_EQ(full.str().substr(0, 128), version);
    // No filler is left, so all 1792 bytes were written, not just the version text.
    EXPECT_EQ(full.str().find('x'), std::string::npos);

    // Longer lengths copy the 1792 bytes there are; zero and negative copy nothing.
    struct LengthCase {
        int32_t length;
        size_t field;
        bool copies;
    };
    // The first two lengths exceed the field, which stays at 1792 bytes, so a copy that trusted
    // the length would run past its end. The negative ones would become huge sizes if converted to
    // unsigned before the check.
    const LengthCase cases[] = {
        {5000, 1792, true}, {INT32_MAX, 1792, true}, {0, 8, false},
        {-1, 8, false},     {INT32_MIN, 8, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        test::GuardedField buffer(c.field, 'x');
        // A length that copies nothing is still a success with code 00, not an argument error.
        EXPECT_EQ(APDMTVER(kAddress, buffer.data(), c.length, rc), 0);
        EXPECT_EQ(std::string(rc, 2), "00");
        if (c.copies) {
            // Only the clock seconds may have moved on between the two reads.
            EXPECT_EQ(buffer.str().substr(0, 128), version);
            // Offsets 128 to 139 are left out of the comparison, as the clock may have advanced
            // since the first read.
            EXPECT_EQ(buffer.str().substr(140), full.str().substr(140));
        } else {
            EXPECT_EQ(buffer.str(), std::string(c.field, 'x'));
        }
    }
}

}  // namespace
}  // namespace kanvel
