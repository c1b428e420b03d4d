// Program control and events against the simulated terminal: the exact requests,
// the outputs and the call records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kanvel.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

// The terminal as its directory names it, in a 10-byte field.
constexpr const char* kField = "T1        ";

using test::Template;

// Adds nothing but the terminal's name: terminal_, dir_, SetStatus, OnlyRequest and Last, which
// the tests below use, are inherited.
class ProgramTest : public test::SimTerminalTest {
protected:
    ProgramTest() : SimTerminalTest(kField, true) {}
};

// The expected request is the template with a few fields overwritten, each by a text of the same
// length, so the whole record is compared and a stray byte elsewhere fails the test. Cancel
// differs from start in the command at 3 and in the "40" at 49.
TEST_F(ProgramTest, StartAndCancelSendTheirCommands) {
    char rc[2];
    EXPECT_EQ(APSTR00B(kField, rc), 0);
    EXPECT_EQ(std::string(rc, 2), "00");
    std::string want = Template();
    want.replace(3, 9, "QPGMSTART");
    want.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(OnlyRequest(), want);
    EXPECT_TRUE(terminal_->ProgramRunning());
    EXPECT_EQ(Last("APSTR00B"), std::make_pair(std::string("0000"), std::string("Terminal=T1")));

    EXPECT_EQ(APCNL00B(kField, rc), 0);
    EXPECT_EQ(std::string(rc, 2), "00");
    want = Template();
    want.replace(3, 9, "QPGCANCEL");
    want.replace(49, 2, "40");
    want.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(OnlyRequest(), want);
    EXPECT_FALSE(terminal_->ProgramRunning());
    EXPECT_EQ(Last("APCNL00B"), std::make_pair(std::string("0000"), std::string("Terminal=T1")));
}

TEST_F(ProgramTest, AnswerStatusBecomesTheReturnCode) {
    struct StatusCase {
        const char* status;
        const char* rc;
    };
    // Blanks around the digit are ignored, so "0 " gives 00 and " 7" gives 07. Two blanks hold no
    // number and count as -1; like -5 they end as 01, while "-0" is simply zero.
    const StatusCase cases[] = {{"17", "17"}, {"0 ", "00"}, {" 7", "07"},
                                {"  ", "01"}, {"-5", "01"}, {"-0", "00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SetStatus(c.status);
        char rc[2];
        APSTR00B(kField, rc);
        EXPECT_EQ(std::string(rc, 2), c.rc);
        APCNL00B(kField, rc);
        EXPECT_EQ(std::string(rc, 2), c.rc);
        test::GuardedField number("05", 2), name("NAME", 30);
        APEVT01B(kField, number.c(), name.c(), "1", rc);
        EXPECT_EQ(std::string(rc, 2), c.rc);
        EXPECT_EQ(Last("APEVT01B").first, std::string("00") + c.rc);
    }
    // The status without a number and the negative one are internal errors, each
    // record naming the code that reached the end of the call.
    auto errors = test::LogRecords(dir_.LogPath(), "SetCobolReturnCode");
    // Two of the statuses are invalid and each is met by three calls, which makes six records: the
    // first three name -1, from the blank status, and the last three -5.
    ASSERT_EQ(errors.size(), 6u);
    for (size_t i = 0; i < errors.size(); ++i) {
        auto f = test::SplitRecord(errors[i]);
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[3], "0001");
        EXPECT_EQ(f[6], std::string("Programminterner Fehler: ungueltiger Returncode (") +
                            (i < 3 ? "-1" : "-5") + ")");
    }
}

TEST_F(ProgramTest, FailedExchangeGives16) {
    sim::Fault f;
    f.kind = sim::FaultKind::WrongMarker;
    // Set once, the fault stays for all four calls below. Each must return 16, and the query must
    // leave its output fields as the caller filled them.
    terminal_->SetFault(f);
    char rc[2];
    EXPECT_EQ(APSTR00B(kField, rc), 16);
    EXPECT_EQ(APCNL00B(kField, rc), 16);
    test::GuardedField number(2, 'x'), name(30, 'x');
    EXPECT_EQ(APEVT00B(kField, number.data(), name.data(), rc), 16);
    EXPECT_EQ(std::string(rc, 2), "16");
    EXPECT_EQ(number.str(), "xx");
    EXPECT_EQ(name.str(), std::string(30, 'x'));
    EXPECT_EQ(APEVT01B(kField, "05", "NAME                          ", "1", rc), 16);
    // None of these requests is sent twice: each exchange gave up after its first.
    EXPECT_EQ(terminal_->ReceivedRecords().size(), 4u);
}

TEST_F(ProgramTest, EventSwitchSendsTheFieldsAsPassed) {
    // With all 30 places used, the name has no blank at which a text could stop, and it reaches
    // into the bytes that the switch-off mark takes.
    const std::string name30 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ1234";  // no blank, 30 long
    struct SwitchCase {
        const char* on_off;
        bool on;
    };
    const SwitchCase cases[] = {{"1", true}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on_off);
        test::GuardedField term(kField, 10), number("05", 2), name(name30, 30), flag(c.on_off, 1);
        char rc[2];
        EXPECT_EQ(APEVT01B(term.c(), number.c(), name.c(), flag.c(), rc), 0);
        EXPECT_EQ(std::string(rc, 2), "00");

        std::string want = Template();
        want.replace(3, 10, kField);  // the caller's field, trailing blanks and all
        want.replace(72, 8, "HBXCMD00");
        want.replace(81, 2, "05");
        want.replace(83, 30, name30);
        // The name starts at 83, so 109 and 110 are its 27th and 28th characters. Switching off
        // puts "01" there: the name goes out ending in "Z0134" instead of "Z1234".
        if (!c.on) want.replace(109, 2, "01");
        EXPECT_EQ(OnlyRequest(), want);
        // The text shows the name as passed, whatever went out.
        EXPECT_EQ(Last("APEVT01B"),
                  std::make_pair(std::string("0000"), "Terminal=T1 EventNummer=05 UploadName=" +
                                                          name30 + " EventOnOff=" + c.on_off));
        auto event = terminal_->Event("05");
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->second, c.on);
    }
}

// The record cuts number and name at their first blank, so "UPL DATA" is logged as "UPL". The
// request carries both fields in full: two bytes of number and thirty of name, the 32 compared at
// the end.
TEST_F(ProgramTest, EventSwitchTextStopsAtTheFirstBlank) {
    test::GuardedField number("7 ", 2), name("UPL DATA", 30), flag("1", 1);
    char rc[2];
    EXPECT_EQ(APEVT01B(kField, number.c(), name.c(), flag.c(), rc), 0);
    EXPECT_EQ(Last("APEVT01B").second, "Terminal=T1 EventNummer=7 UploadName=UPL EventOnOff=1");
    std::string request = OnlyRequest();
    EXPECT_EQ(request.substr(81, 32), "7 UPL DATA" + std::string(22, ' '));
}

TEST_F(ProgramTest, EventQueryFillsOutputsOnlyOnExactly00) {
    terminal_->SetEvent("07", "UPLOADNAME");
    test::GuardedField term(kField, 10), number(2, 'x'), name(30, 'x');
    char rc[2];
    EXPECT_EQ(APEVT00B(term.c(), number.data(), name.data(), rc), 0);
    EXPECT_EQ(std::string(rc, 2), "00");
    EXPECT_EQ(number.str(), "07");
    // Ten characters and twenty blanks fill the 30-byte field. Unlike the switch, the query logs
    // the name with these trailing blanks.
    const std::string padded = "UPLOADNAME" + std::string(20, ' ');
    EXPECT_EQ(name.str(), padded);
    EXPECT_EQ(Last("APEVT00B"), std::make_pair(std::string("0000"),
                                               "Terminal=T1 EventNummer=07 UploadName=" + padded));
    std::string want = Template();
    want.replace(3, 10, kField);
    want.replace(72, 8, "HBXCMD00");
    EXPECT_EQ(OnlyRequest(), want);

    struct StatusCase {
        const char* status;
        const char* rc;
    };
    // The status "0 " shows that the fields depend on the two characters as received, not on the
    // code made from them: the caller gets 00, yet number and name keep their 'x' and the record
    // names only the terminal.
    const StatusCase cases[] = {{"17", "17"}, {"0 ", "00"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        SetStatus(c.status);
        test::GuardedField n(2, 'x'), u(30, 'x');
        APEVT00B(kField, n.data(), u.data(), rc);
        EXPECT_EQ(std::string(rc, 2), c.rc);
        EXPECT_EQ(n.str(), "xx");
        EXPECT_EQ(u.str(), std::string(30, 'x'));
        EXPECT_EQ(Last("APEVT00B").second, "Terminal=T1");
    }
}

TEST_F(ProgramTest, ShortZeroEndedFieldsAreNotReadPastTheirEnd) {
    // A C caller's strings: the zero byte ends each field, the rest goes out as blanks.
    test::GuardedField term("T1", 3, '\0'), number("9", 2, '\0'), name("AB", 3, '\0');
    char rc[2];
    EXPECT_EQ(APEVT01B(term.c(), number.c(), name.c(), "1", rc), 0);
    std::string want = Template();
    // Only the characters before each zero are put into the template: two for the terminal, one
    // for the number, two for the name.
    want.replace(3, 2, "T1");
    want.replace(72, 8, "HBXCMD00");
    want.replace(81, 1, "9");
    want.replace(83, 2, "AB");
    EXPECT_EQ(OnlyRequest(), want);
}

}  // namespace
}  // namespace kanvel
