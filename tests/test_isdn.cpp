// ISDN adapter dialling: digit rules, the answer key search, and the exact dialogue
// with a simulated adapter (ST, ID, DN, QSTISDNID, CL) including every failure code.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "core/connection_table.h"
#include "core/terminal_directory.h"
#include "platform/platform.h"
#include "protocol/isdn.h"
#include "protocol/records.h"
#include "sim/simulator.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"
#include "transport/tcpcom.h"

namespace kanvel {
namespace {

using sim::Fault;
using sim::FaultKind;
using test::FaultOn;

// The text is passed with its size, so no terminator is needed. Tests that parse several texts
// under the same section name T1 rely on the newest text deciding what a later lookup returns.
void LoadIni(const std::string& text) {
    ParseTerminalDirectory(std::span<const char>(text.data(), text.size()));
}

// Nothing checks the range here: offset + width must not exceed the size of the record. The
// dialogue test therefore asserts the record size before it cuts out fields.
std::string Text(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
    return std::string(bytes.begin() + static_cast<long>(offset),
                       bytes.begin() + static_cast<long>(offset + width));
}

// A field's text padded with blanks to its width, as the records carry it.
std::string Padded(const std::string& text, size_t width) {
    // The text must not be longer than the width, because the unsigned difference would wrap to a
    // huge count. Padded("T1", 32) appends 30 blanks.
    return text + std::string(width - text.size(), ' ');
}

// ---- Digit rules ----------------------------------------------------------------

struct DigitCase {
    // The field may hold a zero byte in the middle, so the test builds it from pointer and width
    // and never from the length of the C string.
    const char* field;
    size_t width;  // bytes the field has; the guard page follows them
    // The limit caps the digits taken, independently of the width: "0123456789" with limit 5 gives
    // "01234", although the field has 10 bytes.
    size_t limit;
    const char* digits;
};
// A run counts only if it starts at byte 0, so a leading blank, bracket or slash gives no digits
// at all. In the row with the zero byte the literal is split in two, because "\034" in one piece
// would be read as a single octal escape. Its width of 5 covers 1, 2, the zero byte, 3 and 4, and
// the run ends at the zero byte.
const DigitCase kDigitCases[] = {
    {"089       ", 10, 10, "089"},
    {"(089)     ", 10, 10, ""},
    {"123-456        ", 15, 15, "123"},
    {"0123456789", 10, 5, "01234"},
    {"0123456789", 10, 10, "0123456789"},  // a full field: the run ends at the width
    {"12\0"
     "34 ",
     5, 5, "12"},
    {"  12 ", 5, 5, ""},
    {"/12  ", 5, 5, ""},
};

TEST(ExtractDigits, TakesTheLeadingRunWithinTheLimit) {
    test::TestDir dir;
    for (const DigitCase& c : kDigitCases) {
        // The width is passed twice on purpose: once to keep embedded zero bytes in the string,
        // once to size the field so that its last byte lies against the guard page. Reading one
        // byte too many then ends the test instead of passing unnoticed.
        test::GuardedField field(std::string(c.field, c.width), c.width);
        DigitText out;
        // Filling with a visible character makes leftovers show: if the function did not terminate
        // its result, the comparison below would run on into the x characters.
        out.fill('x');
        int n = ExtractDigits(field.c(), c.limit, out);
        EXPECT_STREQ(out.data(), c.digits) << c.field;
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.digits))) << c.field;
        EXPECT_EQ(out[std::strlen(c.digits)], 0) << "the buffer is cleared first";
    }
}

// One directory section and the two digit strings derived from it. The number joins several keys,
// while the identification comes from a single key.
struct DeriveCase {
    const char* body;  // key lines of the section
    const char* number;
    const char* identification;
};
// The number is VORWAHL, NUMMER and DURCHWAHL in that order: 089 + 1234567 + 12 gives
// 089123456712. The identification takes the first key that yields digits, from TERMINALID,
// DURCHWAHL, NUMMER and VORWAHL. "(089)" yields none, so it adds nothing to the number. As the
// last resort VORWAHL is cut to five digits, 01234, while NUMMER keeps all seven of 1234567. The
// last row fills each part: 10 + 15 + 5 = 30 digits.
const DeriveCase kDeriveCases[] = {
    {"VORWAHL=089\r\nNUMMER=1234567\r\nDURCHWAHL=12\r\n", "089123456712", "12"},
    {"VORWAHL=089\r\nNUMMER=1234567\r\nDURCHWAHL=12\r\nTERMINALID=77\r\n", "089123456712", "77"},
    {"VORWAHL=(089)\r\nNUMMER=1234567\r\n", "1234567", "1234567"},
    {"NUMMER=123-456\r\n", "123", "123"},
    {"VORWAHL=0123456789\r\n", "0123456789", "01234"},
    {"VORWAHL=abc\r\nNUMMER=-1\r\n", "", ""},
    {"VORWAHL=0123456789\r\nNUMMER=123456789012345\r\nDURCHWAHL=12345\r\n",
     "012345678912345678901234512345", "12345"},
};

TEST(ISDNNumbers, CallNumberAndIdentificationFollowTheFieldOrder) {
    test::TestDir dir;
    for (const DeriveCase& c : kDeriveCases) {
        LoadIni(std::string("[T1]\r\nKLASSE=ISDN\r\n") + c.body);
        TerminalEntry entry;
        // This has to be an assertion that stops the test, because both derivations below read the
        // entry that the lookup fills.
        ASSERT_TRUE(FindTerminalEntry("T1", &entry));
        DigitText number;
        DigitText id;
        DeriveCallNumber(entry, number);
        DeriveIdentification(entry, id);
        EXPECT_STREQ(number.data(), c.number) << c.body;
        EXPECT_STREQ(id.data(), c.identification) << c.body;
    }
}

// ---- Answer keys -------------------------------------------------------------------

// A 526-byte answer that ends right before an inaccessible page.
struct GuardedAnswer {
    test::GuardedField field{kControlRecordSize};
    // The record is a view of the field's own bytes, not a copy, so whatever a test writes through
    // it lies directly before the guard page.
    ControlRecord& rec() { return *reinterpret_cast<ControlRecord*>(field.data()); }
};

// The result is the offset just behind the key, where its value starts, counted from byte 0 of the
// record.
TEST(FindAnswerKey, FindsTheFirstKeyAndNeverReadsPastTheAnswer) {
    test::TestDir dir;
    GuardedAnswer a;
    // The text starts at byte 12, so the first "L=" occupies bytes 14 and 15 and its value stands
    // at 16. "I=" occupies 18 and 19 and gives 20. The second "L=", at 22, must not be reported.
    std::memcpy(a.rec().data() + 12, "X L=0 I=7 L=1", 13);
    EXPECT_EQ(FindAnswerKey(a.rec(), "L="), std::optional<size_t>(16));
    EXPECT_EQ(FindAnswerKey(a.rec(), "I="), std::optional<size_t>(20));
    EXPECT_EQ(FindAnswerKey(a.rec(), "Q="), std::nullopt);

    // The first character of a key as the very last byte: no match, and byte 526
    // (the guard page) is never touched.
    GuardedAnswer b;
    // Index 525 is the last of the 526 bytes. A search that compared both characters of the key at
    // this position would have to read index 526.
    b.rec()[525] = 'L';
    EXPECT_EQ(FindAnswerKey(b.rec(), "L="), std::nullopt);
    // A key in the last two bytes is found; nothing stands behind it.
    b.rec()[524] = 'L';
    b.rec()[525] = '=';
    // The offset returned equals the record size, so it is a valid result but not a readable
    // position. Whoever reads a value there has to check the offset against the size first.
    EXPECT_EQ(FindAnswerKey(b.rec(), "L="), std::optional<size_t>(526));
    // Searching starts at byte 0.
    b.rec()[0] = 'I';
    b.rec()[1] = '=';
    // The key occupies bytes 0 and 1, so its value offset is 2: the search covers the header area
    // too, not just the argument text from byte 12.
    EXPECT_EQ(FindAnswerKey(b.rec(), "I="), std::optional<size_t>(2));
}

// ---- The dialogue with a simulated adapter ---------------------------------------

constexpr const char* kAdapterAddress = "127.0.0.2";

// One simulated adapter A1 that can dial the terminal T1 (call number 089123456712).
struct Rig {
    // The simulated call number has to equal the number derived from the directory, 089 + 1234567
    // + 12, or the adapter has no terminal to connect the dial to.
    Rig() {
        sim::AdapterConfig ac;
        ac.name = "A1";
        ac.address = kAdapterAddress;
        adapter = &fx.AddAdapter(ac);
        sim::TerminalConfig tc;
        tc.name = "T1";
        tc.address = "127.0.0.3";
        tc.call_number = "089123456712";
        terminal = &fx.AddTerminal(tc);
    }
    // The body of the destructor runs before the members are destroyed, so the socket is closed
    // while the simulated adapter still exists. A rig that was never opened keeps -1 and closes
    // nothing.
    ~Rig() {
        if (socket >= 0) TcpcomClose(socket);
    }

    int Open() {
        int port = 0;
        EXPECT_EQ(TcpcomConnectPort(&port), TransportCode::Ok);
        EXPECT_EQ(TcpcomClientOpen(&socket, kAdapterAddress, port, std::chrono::seconds(2)),
                  TransportCode::Ok);
        return socket;
    }

    // The command code stands in bytes 9 and 10 of a record. The list keeps the order of arrival
    // and contains repeats, so a retried ST shows up as two entries.
    std::vector<std::string> AdapterCommands() const {
        std::vector<std::string> out;
        for (const auto& r : adapter->ReceivedRecords()) out.push_back(Text(r.bytes, 9, 2));
        return out;
    }

    // The simulator owns the adapter and the terminal. The two pointers below lead into it and are
    // valid only as long as the rig lives.
    test::SimFixture fx;
    sim::Adapter* adapter = nullptr;
    sim::Terminal* terminal = nullptr;
    int socket = -1;
};

// The adapter section is appended directly to the terminal's keys, so terminal_body must end with
// a line break or "[A1]" would become part of the last value.
void Directory(const std::string& terminal_body, const std::string& adapter_body) {
    LoadIni("[T1]\r\nKLASSE=ISDN\r\n" + terminal_body +
            "[A1]\r\nKLASSE=ADPT\r\nIP=" + kAdapterAddress + "\r\n" + adapter_body);
}

class IsdnDial : public ::testing::Test {
protected:
    void SetUp() override { SetTimeoutMsForTest(150); }
    test::TestDir dir_;
};

// Comparisons take exactly eight bytes of this array, which leaves out the terminating zero. Its
// first two bytes are also expected at the end of each record, at 524.
constexpr char kAdapterHeader[] = "\xCA\xCE\x69\x68\x67\x68\xD8\xDD";

// The two bodies are the input. The arguments are what the adapter must receive, and the slots are
// what the terminal must find in its QSTISDNID record.
struct DialogueCase {
    const char* terminal_body;
    const char* adapter_body;
    const char* id_argument;
    const char* dn_argument;
    const char* slot_id;
    const char* slot_adapter_number;
};
// UEBERHANG becomes three digits after T=: 45 is filled up to 045, and 1234 is cut to 123. N= in
// the ID record carries the adapter's identification: TERMINALID=5 wins over its NUMMER in the
// first row, while NUMMER=55 is used in the last. The terminal's own identification goes into its
// slot: 12 from DURCHWAHL, or 301 when TERMINALID is given.
const DialogueCase kDialogues[] = {
    {"VORWAHL=089\r\nNUMMER=1234567\r\nDURCHWAHL=12\r\nUEBERHANG=45\r\n",
     "VORWAHL=0711\r\nNUMMER=998877\r\nTERMINALID=5\r\n", "N=5", "N=089123456712 T=045", "12",
     "0711998877"},
    // No UEBERHANG: the dial goes out with T=090; an adapter without digits sends an
    // empty identification and leaves the adapter number slot blank.
    {"VORWAHL=089\r\nNUMMER=1234567\r\nDURCHWAHL=12\r\nTERMINALID=301\r\n", "VORWAHL=(none)\r\n",
     "N=", "N=089123456712 T=090", "301", ""},
    {"VORWAHL=089\r\nNUMMER=1234567\r\nDURCHWAHL=12\r\nUEBERHANG=1234\r\n", "NUMMER=55\r\n", "N=55",
     "N=089123456712 T=123", "12", "55"},
};

TEST_F(IsdnDial, SendsTheExactAdapterRecordsAndAnnouncesTheTerminal) {
    for (const DialogueCase& c : kDialogues) {
        SCOPED_TRACE(c.dn_argument);
        Rig rig;
        Directory(c.terminal_body, c.adapter_body);
        int s = rig.Open();
        ASSERT_EQ(DialISDNTerminal("T1", "A1", s), 0);

        auto records = rig.adapter->ReceivedRecords();
        // Exactly three records means that a successful dial leaves the line up: CL is sent only
        // by the separate hang-up call below.
        ASSERT_EQ(records.size(), 3u);
        const char* commands[] = {"ST", "ID", "DN"};
        const std::string arguments[] = {"", c.id_argument, c.dn_argument};
        for (size_t i = 0; i < 3; ++i) {
            const auto& b = records[i].bytes;
            ASSERT_EQ(b.size(), kControlRecordSize);
            EXPECT_TRUE(records[i].had_prefix);
            EXPECT_EQ(b[0], ' ');
            EXPECT_EQ(Text(b, 1, 8), std::string(kAdapterHeader, 8));
            EXPECT_EQ(Text(b, 9, 2), commands[i]);
            EXPECT_EQ(b[11], ':');
            // The argument area starts after 1 + 8 + 2 + 1 = 12 bytes and is 512 bytes long, so
            // the end marker follows at 524 and the record ends at 526. Comparing the whole padded
            // area also proves that nothing is left over behind a short argument.
            EXPECT_EQ(Text(b, 12, 512), Padded(arguments[i], 512));
            EXPECT_EQ(Text(b, 524, 2), "\xCA\xCE");
        }
        EXPECT_EQ(rig.adapter->LastDial(), "089123456712");

        auto announced = rig.terminal->ReceivedRecords();
        // The terminal must have received one record only: a confirmed announcement is not
        // repeated.
        ASSERT_EQ(announced.size(), 1u);
        const auto& q = announced[0].bytes;
        ASSERT_EQ(q.size(), kCommandRecordSize);
        EXPECT_EQ(Text(q, 3, 9), "QSTISDNID");
        EXPECT_EQ(Text(q, 72, 8), "HBXUPL00");
        // Three slots of 32 bytes follow each other from byte 81: terminal name at 81,
        // identification at 113, adapter number at 145. The remaining 1792 - 96 = 1696 bytes from
        // 177 on must be blank.
        EXPECT_EQ(Text(q, 81, 32), Padded("T1", 32));
        EXPECT_EQ(Text(q, 113, 32), Padded(c.slot_id, 32));
        EXPECT_EQ(Text(q, 145, 32), Padded(c.slot_adapter_number, 32));
        EXPECT_EQ(Text(q, 177, 1792 - 96), std::string(1792 - 96, ' '));
        EXPECT_EQ(Text(q, 49, 2), "  ");

        // The hang-up needs the socket that carried the dial, and it must happen before the rig
        // closes that socket.
        ASSERT_EQ(HangUpISDNAdapter(s), 0);
        EXPECT_EQ(rig.adapter->HangUps(), 1);
        EXPECT_EQ(rig.AdapterCommands().back(), "CL");
        // The records are fetched anew, because the list taken above dates from before the hang-up
        // and does not contain CL.
        EXPECT_EQ(Text(rig.adapter->ReceivedRecords().back().bytes, 12, 512),
                  std::string(512, ' '));
    }
}

// The expected commands prove two things at once: at which step the dialogue stopped, and how
// often that step was tried.
struct DialFailure {
    const char* name;
    // A terminal fault can take effect only after DN has succeeded, so the adapter in those rows
    // has received the full sequence ST, ID, DN.
    bool on_terminal;  // the fault goes to the dialled terminal, else to the adapter
    Fault fault;
    bool line_busy;
    int code;
    std::vector<std::string> adapter_commands;  // what the adapter received
    size_t announcements;                       // QSTISDNID records the terminal received
};

// A wrong marker is answered by one repeat for ST and ID, but DN is sent once only, since a repeat
// would dial again. A numeric status other than zero is returned as it is, such as 45, while "0 "
// counts as success and two blanks give -1. The announcement is sent up to four times: with two
// wrong answers the third attempt succeeds, and with none confirmed the dial ends in 69.
const std::vector<DialFailure>& DialFailures() {
    static const std::vector<DialFailure> cases = {
        {"line busy", false, Fault{}, true, 68, {"ST"}, 0},
        {"ST no answer in time", false, FaultOn(FaultKind::Stall, "ST"), false, 65, {"ST"}, 0},
        {"ST wrong marker twice",
         false,
         FaultOn(FaultKind::WrongMarker, "ST"),
         false,
         65,
         {"ST", "ST"},
         0},
        {"ST without L=", false, FaultOn(FaultKind::NoLineKey, "ST"), false, 65, {"ST"}, 0},
        {"ST without I=", false, FaultOn(FaultKind::NoIdKey, "ST"), false, 65, {"ST"}, 0},
        {"ST status", false, FaultOn(FaultKind::Status, "ST", "45"), false, 45, {"ST"}, 0},
        {"ST status 0 blank",
         false,
         FaultOn(FaultKind::Status, "ST", "0 "),
         false,
         0,
         {"ST", "ID", "DN"},
         1},
        {"ST status no number", false, FaultOn(FaultKind::Status, "ST", "  "), false, -1, {"ST"}, 0},
        {"ID wrong marker twice",
         false,
         FaultOn(FaultKind::WrongMarker, "ID"),
         false,
         62,
         {"ST", "ID", "ID"},
         0},
        {"ID no end marker",
         false,
         FaultOn(FaultKind::NoEndMarker, "ID"),
         false,
         16,
         {"ST", "ID"},
         0},
        {"ID status", false, FaultOn(FaultKind::Status, "ID", "44"), false, 44, {"ST", "ID"}, 0},
        {"DN wrong marker, never dialled twice",
         false,
         FaultOn(FaultKind::WrongMarker, "DN"),
         false,
         63,
         {"ST", "ID", "DN"},
         0},
        {"DN status",
         false,
         FaultOn(FaultKind::Status, "DN", "43"),
         false,
         43,
         {"ST", "ID", "DN"},
         0},
        {"QSTISDNID status 01",
         true,
         FaultOn(FaultKind::Status, "QSTISDNID", "01"),
         false,
         69,
         {"ST", "ID", "DN"},
         1},
        {"QSTISDNID first exchange fails",
         true,
         FaultOn(FaultKind::WrongMarker, "QSTISDNID", "", 2),
         false,
         0,
         {"ST", "ID", "DN"},
         3},
        {"QSTISDNID never confirmed",
         true,
         FaultOn(FaultKind::WrongMarker, "QSTISDNID"),
         false,
         69,
         {"ST", "ID", "DN"},
         4},
    };
    return cases;
}

TEST_F(IsdnDial, EachFailingStepGivesItsCodeAndStopsTheDialogue) {
    for (const DialFailure& c : DialFailures()) {
        SCOPED_TRACE(c.name);
        // Each row gets a new simulator, because an injected fault and the recorded commands
        // belong to the simulator and would otherwise reach into the next row.
        Rig rig;
        Directory("VORWAHL=089\r\nNUMMER=1234567\r\nDURCHWAHL=12\r\n", "NUMMER=55\r\n");
        // The row for a busy line carries a default Fault, which injects nothing. There the line
        // state set below is the sole cause of the failure.
        if (c.on_terminal) rig.terminal->SetFault(c.fault);
        else rig.adapter->SetFault(c.fault);
        rig.adapter->SetLineFree(!c.line_busy);
        int s = rig.Open();
        EXPECT_EQ(DialISDNTerminal("T1", "A1", s), c.code);
        EXPECT_EQ(rig.AdapterCommands(), c.adapter_commands);
        EXPECT_EQ(rig.terminal->ReceivedRecords().size(), c.announcements);
    }
}

TEST_F(IsdnDial, UnknownTerminalOrAdapterNameSendsNothing) {
    Rig rig;
    Directory("NUMMER=1\r\n", "NUMMER=2\r\n");
    int s = rig.Open();
    // Both names are looked up before the first record goes out. An unknown terminal and an
    // unknown adapter give the same code, 67, and the open connection stays unused.
    EXPECT_EQ(DialISDNTerminal("T9", "A1", s), 67);
    EXPECT_EQ(DialISDNTerminal("T1", "B1", s), 67);
    EXPECT_TRUE(rig.adapter->ReceivedRecords().empty());
}

TEST_F(IsdnDial, HangUpFailuresGiveTheirCodes) {
    struct Case {
        Fault fault;
        int code;
    };
    // No answer and a wrong marker both end in 64, whereas a numeric status from the adapter is
    // handed on unchanged, here 42.
    const Case cases[] = {
        {FaultOn(FaultKind::Stall, "CL"), 64},
        {FaultOn(FaultKind::WrongMarker, "CL"), 64},
        {FaultOn(FaultKind::Status, "CL", "42"), 42},
        {Fault{}, 0},
    };
    for (const Case& c : cases) {
        // No directory is loaded for these cases: hanging up works from the socket alone and needs
        // no terminal or adapter name.
        Rig rig;
        rig.adapter->SetFault(c.fault);
        int s = rig.Open();
        EXPECT_EQ(HangUpISDNAdapter(s), c.code);
        EXPECT_EQ(rig.AdapterCommands().back(), "CL");
    }
}

// Calls that began to wait for a held connection, counted by the table's hook.
struct HoldWaits {
    static std::mutex mu;
    static std::condition_variable changed;
    static int count;
    static void Seen() {
        {
            std::lock_guard<std::mutex> g(mu);
            ++count;
        }
        changed.notify_all();
    }
};
std::mutex HoldWaits::mu;
std::condition_variable HoldWaits::changed;
int HoldWaits::count = 0;

// Another thread's call on the terminal, admitted while the connect dials, waits for
// the dialling; when the dialling fails the connection is closed and removed before
// that call goes on, so it finds none (33) instead of a connection closed under it.
TEST_F(IsdnDial, CallWaitingForAFailedDialFindsNoConnection) {
    test::SetEnv("KANVEL_TIMEOUT", "30");  // the stalled answer ends when the simulator stops
    Rig rig;
    test::WriteFile(dir_.File("terminal.ini"),
                    std::string("[T1]\r\nKLASSE=ISDN\r\nNUMMER=089123456712\r\n[A1]\r\n"
                                "KLASSE=ADPT\r\nIP=") +
                        kAdapterAddress + "\r\n");
    rig.terminal->SetFault(FaultOn(FaultKind::Stall, "QSTISDNID"));
    HoldWaits::count = 0;
    SetHoldWaitHookForTest(HoldWaits::Seen);

    std::string connect_rc = "??", start_rc = "??";
    std::thread connecting([&] {
        char rc[2] = {'?', '?'};
        APALC00B("T1        ", "  ", rc);
        connect_rc = test::Rc(rc);
    });
    // The announcement has arrived: the connection is listed and held by the dialling.
    bool announced = false;
    for (int i = 0; i < 2000 && !announced; ++i) {
        announced = !rig.terminal->ReceivedRecords().empty();
        if (!announced) platform::SleepMs(5);
    }
    EXPECT_TRUE(announced);
    std::thread starting([&] {
        char rc[2] = {'?', '?'};
        APSTR00B("T1        ", rc);
        start_rc = test::Rc(rc);
    });
    bool waiting = false;
    {
        std::unique_lock<std::mutex> g(HoldWaits::mu);
        waiting = HoldWaits::changed.wait_for(g, std::chrono::seconds(10),
                                              [] { return HoldWaits::count > 0; });
    }
    EXPECT_TRUE(waiting);
    rig.fx.Sim().Stop();  // the announcement is never confirmed: 69
    connecting.join();
    starting.join();
    SetHoldWaitHookForTest(nullptr);
    EXPECT_EQ(connect_rc, "69");
    EXPECT_EQ(start_rc, "33");
    EXPECT_FALSE(TableHasName("T1"));
}

}  // namespace
}  // namespace kanvel
