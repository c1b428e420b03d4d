// Every operation that works on a connection refuses a terminal that is not
// connected with 33: it sends nothing (not even to the terminal that is connected),
// leaves its output fields and counters as they were, creates no host file, and
// logs the call with 0033.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/terminal.h"
#include "core/codes.h"
#include "kanvel.h"
#include "tests/support/connected_terminal.h"

namespace kanvel {
namespace {

class Admission : public test::SimTerminalTest {
protected:
    Admission() : SimTerminalTest("127.0.0.1", false) {}
};

// One operation with its arguments bound. The lambdas capture the test's output fields by
// reference, so the checks after the loop see whatever a call wrote. A null logged means that only
// the record's code is compared, not its parameter text.
struct RefusedCall {
    const char* name;
    std::function<void(char* rc)> call;
    const char* logged = nullptr;  // the log's parameter text, where it is pinned
};

TEST_F(Admission, EveryCallOnATerminalNotConnectedGives33AndDoesNothing) {
    // Blank-padded to the ten characters of a terminal name, and not the name of the connected
    // terminal.
    const char* t = "T9        ";
    // The outputs start with values that are easy to recognise (7, '?', 'x'), so that a write by a
    // refused call shows up afterwards.
    uint32_t exists = 7, size = 7;
    char mem[4] = {'?', '?', '?', '?'};
    // Each of these fields ends at an inaccessible page, so a write past its width faults at once.
    test::GuardedField out(30, 'x'), number(2, 'x'), date(12, 'x'), flag(1, 'x'), radio(1, 'x');
    const std::vector<RefusedCall> calls = {
        {"APDNLOAD", [&](char* rc) { APDNLOAD(t, "x", "X", "1", rc); }},
        {"APDNL00B", [&](char* rc) { APDNL00B(t, "X       ", "1", rc); }},
        {"APUPLOAD", [&](char* rc) { APUPLOAD(t, "up.out", "X", "1", rc); }},
        {"APUPL00B", [&](char* rc) { APUPL00B(t, "UP      ", "1", rc); }},
        {"APDNP00B", [&](char* rc) { APDNP00B(t, "PROG", "  ", "  ", rc); }},
        {"APSYSDNL", [&](char* rc) { APSYSDNL(t, "os.img", rc); }},
        {"APDIR00B", [&](char* rc) { APDIR00B(t, "dir.out", rc); }},
        {"APQRYFIL", [&](char* rc) { APQRYFIL(t, "X       ", &exists, &size, rc); }},
        {"APDEL00B", [&](char* rc) { APDEL00B(t, "X       ", rc); }},
        {"APFMT00B", [&](char* rc) { APFMT00B(t, mem, rc); }},
        {"APRDRTYP", [&](char* rc) { APRDRTYP(t, "reader.out", rc); }},
        {"APDSPPGE", [&](char* rc) { APDSPPGE(t, "B800", "1F", "page.out", rc); }},
        {"APSCL00B", [&](char* rc) { APSCL00B(t, "*SYSVAL     ", "1", rc); }},
        {
            "APRTVCLK",
            [&](char* rc) { APRTVCLK(t, date.data(), flag.data(), radio.data(), rc); },
        },
        {"APTYP00B", [&](char* rc) { APTYP00B(t, out.data(), rc); }},
        {"APTYP01B", [&](char* rc) { APTYP01B(t, out.data(), rc); }},
        {"APRST00B", [&](char* rc) { APRST00B(t, out.data(), rc); }},
        {"APSYSINI", [&](char* rc) { APSYSINI(t, rc); }},
        {"APDMTVER", [&](char* rc) { APDMTVER(t, out.data(), 10, rc); }, "Terminal=T9"},
        {"APSTR00B", [&](char* rc) { APSTR00B(t, rc); }},
        {"APCNL00B", [&](char* rc) { APCNL00B(t, rc); }},
        {"APEVT00B", [&](char* rc) { APEVT00B(t, number.data(), out.data(), rc); }},
        {"APEVT01B",
         [&](char* rc) { APEVT01B(t, "05", "NAME                          ", "0", rc); },
         "Terminal=T9 EventNummer=05 UploadName=NAME EventOnOff=0"},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        // Not "33" beforehand, so a call that leaves rc alone fails the check.
        char rc[2] = {'?', '?'};
        // The record's name is the export table's (APUPLOAD's is APUPL00B).
        std::string log_name(RecordedAs(c.name));
        ASSERT_FALSE(log_name.empty()) << c.name << " is no operation of the export table";
        // Counted anew before each call, because two calls of the table can share a record name,
        // as APUPLOAD and APUPL00B do: the log then already holds one such record, and only growth
        // by one shows that this call was logged.
        size_t before = test::LogRecords(dir_.LogPath(), log_name).size();
        c.call(rc);
        EXPECT_EQ(std::string(rc, 2), "33");
        EXPECT_EQ(test::LogRecords(dir_.LogPath(), log_name).size(), before + 1);
        auto logged = Last(log_name.c_str());
        EXPECT_EQ(logged.first, "0033");
        if (c.logged) {
            EXPECT_EQ(logged.second, c.logged);
        }
    }
    // Checked once after the loop, for all calls together: the connected terminal must have
    // received no record from any of them.
    EXPECT_TRUE(terminal_->ReceivedRecords().empty());
    EXPECT_EQ(exists, 7u);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(std::string(mem, 4), "????");
    // The widths add up to 30 + 2 + 12 + 1 + 1 = 46, and every byte must still be the fill.
    EXPECT_EQ(out.str() + number.str() + date.str() + flag.str() + radio.str(),
              std::string(46, 'x'));
    // The names are relative, so they are looked up in the current directory. UP is the
    // blank-padded name given to APUPL00B without its padding.
    for (const char* f : {"up.out", "UP", "dir.out", "reader.out", "page.out"})
        EXPECT_FALSE(test::Exists(f)) << f;
}

}  // namespace
}  // namespace kanvel
