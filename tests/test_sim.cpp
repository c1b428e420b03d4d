// The terminal simulator seen from the wire: plain sockets, byte-for-byte answers;
// its faults as the library's calls meet them; its config and its control socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "kanvel.h"
#include "kanvel_codes.h"
#include "sim/config.h"
#include "sim/control.h"
#include "sim/internal.h"
#include "sim/simulator.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kanvel::sim::Fault;
using kanvel::sim::FaultKind;
using kanvel::test::SimFixture;
using Clock = std::chrono::steady_clock;

// Client::Send puts these four bytes ahead of a record unless told not to. The simulator keeps
// them out of the bytes it records and notes them in had_prefix, so a test compares the recorded
// bytes with the bare request.
const Bytes kPrefix = {0x1B, 0x5B, 0x32, 0x4A};

// The range at .. at + n has to lie inside b, as nothing here checks it. Tests that look deep into
// an answer therefore depend on having read it whole first.
std::string Str(const Bytes& b, size_t at, size_t n) {
    return std::string(b.begin() + static_cast<ptrdiff_t>(at),
                       b.begin() + static_cast<ptrdiff_t>(at + n));
}
// Overwrites in place and never grows b, so the field has to fit the record as it was allocated.
// The copy goes by the string's length, not up to a zero byte, which lets the names of memory
// pages carry zero bytes.
void Put(Bytes& b, size_t at, const std::string& s) {
    std::copy(s.begin(), s.end(), b.begin() + static_cast<ptrdiff_t>(at));
}

// ---- requests as the library builds them -------------------------------------------
Bytes Command(const std::string& name, const std::string& handler, const std::string& option = "  ",
              const Bytes& data = {}) {
    // Blanks are the filler of the whole record, so a field that is left out or shorter than its
    // place reads as blanks. The places are fixed: name from 3, option at 49, handler from 72,
    // data from 81, end marker at 1917 and 1918. A full block of 1792 bytes takes 81 to 1872 and
    // stays clear of the marker.
    Bytes r(1920, ' ');
    r[1] = 0xD8;
    Put(r, 3, name);
    Put(r, 14, "000000");
    // The answer carries its two status characters in this same place, which is why a comparison
    // of answer and request has to leave out bytes 49 and 50.
    Put(r, 49, option);
    Put(r, 72, handler);
    std::copy(data.begin(), data.end(), r.begin() + 81);
    r[1917] = 0xCA;
    r[1918] = 0xCE;
    return r;
}
// The short record form: twelve bytes, with the two code bytes at 7 and 8, where the answer has
// its status word. The pair CA CE stands at 1 and at 9 in a request; an answer has both pairs the
// other way round.
Bytes Mivra(uint8_t c7, uint8_t c8) {
    return {' ', 0xCA, 0xCE, 0x66, 0xD8, 0x64, 0xD8, c7, c8, 0xCA, 0xCE, ' '};
}
// The record form of an ISDN adapter, 526 bytes long. The command must have exactly two
// characters: it starts at 9, and the colon is written at 11 afterwards, over whatever a longer
// command would have left there. The argument follows from 12.
Bytes AdapterRecord(const std::string& cmd, const std::string& arg = "") {
    Bytes r(526, ' ');
    Bytes head = {' ', 0xCA, 0xCE, 0x69, 0x68, 0x67, 0x68, 0xD8, 0xDD};
    std::copy(head.begin(), head.end(), r.begin());
    Put(r, 9, cmd);
    r[11] = ':';
    Put(r, 12, arg);
    r[524] = 0xCA;
    r[525] = 0xCE;
    return r;
}
// Fills up with blanks to n characters, and also cuts a longer string down to n, since resize
// works both ways.
std::string Pad(std::string s, size_t n) {
    s.resize(n, ' ');
    return s;
}
// Builds a fault from the fields most tests need; skip and cut_bytes keep their defaults and are
// set by the caller where they matter. A count of -1 applies the fault until it is cleared or
// replaced, and an empty command lets it match whatever request comes next.
Fault F(FaultKind kind, int count, std::string status = "", int delay_ms = 0,
        std::string command = "") {
    Fault f;
    f.kind = kind;
    f.count = count;
    f.status = std::move(status);
    f.delay_ms = delay_ms;
    f.command = std::move(command);
    return f;
}

// ---- a plain client socket ---------------------------------------------------------
class Client {
public:
    // A connect that fails throws nothing and is only noted, so a test can also check that nobody
    // listens any more. The descriptor stays with the object either way and is closed by the
    // destructor.
    Client(const std::string& address, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        int one = 1;
        // Without this the kernel could hold back a small write while an earlier one is
        // unacknowledged and join it with the next. The tests that send a record in pieces need
        // the pieces to leave one by one.
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // This close is the end of the connection that the simulator sees. The object owns the
    // descriptor, so a Client must not be copied: the copy's destructor would close the same
    // number a second time.
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool Connected() const { return connected_; }

    // Prefix and record are joined first and handed over as one buffer, so a test that wants them
    // split has to call SendRaw itself.
    void Send(const Bytes& record, bool prefix = true) {
        Bytes all = prefix ? kPrefix : Bytes{};
        all.insert(all.end(), record.begin(), record.end());
        SendRaw(all);
    }
    // A send may take fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return; otherwise SIGPIPE would end the whole test program.
    // An error is not reported here, it shows up as missing bytes in the next Read.
    void SendRaw(const Bytes& b) {
        size_t off = 0;
        while (off < b.size()) {
            ssize_t n = send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    // Reads until `n` bytes are in, the peer closes or `ms` pass; counts the pieces.
    Bytes Read(size_t n, int ms = 3000) {
        Bytes out;
        // The piece count and the closed flag describe the latest Read only, so a test has to ask
        // for them before it reads again.
        pieces_ = 0;
        closed_ = false;
        // The deadline is fixed once for the whole read. Bytes that trickle in do not extend it,
        // so an answer that stays incomplete ends the call after ms milliseconds with what has
        // arrived.
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) break;
            uint8_t buf[4096];
            // The request is capped at what is still wanted, so bytes of the next answer stay in
            // the socket for the next Read. Tests that send two requests at once and read 12 and
            // then 1920 bytes depend on this.
            ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            // Zero is the peer's orderly close and a negative value an error such as a reset. Both
            // count as closed here; a timeout leaves through the breaks above and does not.
            if (got <= 0) {
                closed_ = true;
                break;
            }
            // A piece is whatever one recv returns. The kernel may have joined several writes of
            // the simulator by then, so the count can be lower than the number of writes.
            ++pieces_;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // In all three record forms the regular answer is as long as its request: 12, 526 or 1920
    // bytes. The request's size therefore says how much to read. When an answer stays shorter and
    // the connection stays open, the call waits out the default 3 s.
    Bytes Exchange(const Bytes& request, bool prefix = true) {
        Send(request, prefix);
        return Read(request.size());
    }
    bool Closed() const { return closed_; }
    int Pieces() const { return pieces_; }
    // Whether anything has arrived that was not read yet, without waiting.
    bool Pending() const {
        // A poll with timeout 0 reports at once. It also returns true when the peer has closed,
        // since an end of stream makes the socket readable.
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    int pieces_ = 0;
};

class SimTest : public ::testing::Test {
protected:
    // T1 holds 100 units of 256 bytes, 25600 bytes in all, and the directory, format and full
    // store tests calculate with that number. The members of one simulator share a port and are
    // told apart by their loopback address, so a new member needs an address of its own.
    void SetUp() override {
        kanvel::sim::TerminalConfig c;
        c.name = "T1";
        c.address = "127.0.0.2";
        c.capacity_units = 100;
        term_ = &fx_.AddTerminal(c);
    }
    std::unique_ptr<Client> Connect(const std::string& address = "127.0.0.2") {
        auto c = std::make_unique<Client>(address, fx_.Port());
        // A failed connect marks the test as failed but does not stop it: the unconnected client
        // is still returned and its reads then come back empty.
        EXPECT_TRUE(c->Connected());
        return c;
    }
    // Puts the file straight into the terminal's store, past the wire, so no request is recorded
    // for it. The stream is a temporary that closes at the end of the statement, so the file is
    // complete before the next request can ask for it.
    void StoreFile(const std::string& name, const Bytes& data) {
        std::ofstream(term_->DataFilePath(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()),
                   static_cast<std::streamsize>(data.size()));
    }
    Bytes StoredFile(const std::string& path) {
        // A file that does not exist reads as empty, just like an empty one. Tests that care about
        // absence ask std::filesystem::exists instead.
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    SimFixture fx_;
    kanvel::sim::Terminal* term_ = nullptr;
};

// Writes capital letters only, so neither mark, 0xA6 or a full stop, nor a blank can occur by
// chance. The letters step by 5 (31 mod 26) and repeat every 26 bytes: with seed 7 the text starts
// H, M, R. As 1792 mod 26 is 24, neighbouring blocks start at different letters, and a swapped or
// repeated block shows.
Bytes Pattern(size_t n, uint8_t seed = 7) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>('A' + (i * 31 + seed) % 26);
    return b;
}

// Checks the fixed frame of a command answer: the request's bytes except the end
// marker, the status and the data area.
void ExpectCommandFrame(const Bytes& answer, const Bytes& request, const std::string& status) {
    // The size is asserted first because the lines below index up to byte 1918. A fatal failure
    // leaves only this helper, so the calling test goes on after it.
    ASSERT_EQ(answer.size(), 1920u);
    EXPECT_EQ(answer[1917], 0xCE);
    EXPECT_EQ(answer[1918], 0xCA);
    EXPECT_EQ(Str(answer, 49, 2), status);
    EXPECT_EQ(Str(answer, 0, 49), Str(request, 0, 49));
    EXPECT_EQ(Str(answer, 51, 30), Str(request, 51, 30));
}

// ---- Mivra form ----------------------------------------------------------------------

TEST_F(SimTest, MivraCodesAnswerWithStatusWordInTwelveBytes) {
    auto c = Connect();
    for (auto code : {std::pair<uint8_t, uint8_t>{0xBD, 0xF7}, {0xF7, 0xF7}}) {
        Bytes a = c->Exchange(Mivra(code.first, code.second));
        // Both code pairs get the same answer here. It repeats the request with the marker pairs
        // turned round and the terminal's status word, B5 D8 by default, in place of the code.
        EXPECT_EQ(a, (Bytes{' ', 0xCE, 0xCA, 0x66, 0xD8, 0x64, 0xD8, 0xB5, 0xD8, 0xCE, 0xCA, ' '}));
    }
    term_->SetStatusWord(0xA2, 0xD8);
    Bytes a = c->Exchange(Mivra(0xBD, 0xF7));
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(a[7], 0xA2);
    EXPECT_EQ(a[8], 0xD8);
    auto rec = term_->ReceivedRecords();
    // Two requests from the loop and one after the change of the status word. Recorded connections
    // are numbered from 1.
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].bytes, Mivra(0xBD, 0xF7));
    EXPECT_TRUE(rec[0].had_prefix);
    EXPECT_EQ(rec[0].connection, 1);
}

TEST_F(SimTest, RecordsAreCutFromAnyPiecesAndPrefixIsNoted) {
    auto c = Connect();
    // Without the prefix: answered, marked.
    EXPECT_EQ(c->Exchange(Mivra(0xBD, 0xF7), false).size(), 12u);
    // A command record in pieces, the prefix itself split.
    Bytes all = kPrefix;
    Bytes r = Command("QPGMSTART", "HBXUPL00");
    all.insert(all.end(), r.begin(), r.end());
    for (size_t at : {size_t{0}, size_t{2}, size_t{5}, size_t{100}, size_t{1900}}) {
        // Gives each piece its end: 0-2, 2-5, 5-100, 100-1900 and 1900-1924, the last being 4
        // bytes of prefix plus 1920 of record. The first cut falls inside the prefix, the second
        // one byte into the record, and the last piece brings the end marker.
        size_t next = at == 0 ? 2 : at == 2 ? 5 : at == 5 ? 100 : at == 100 ? 1900 : all.size();
        c->SendRaw(Bytes(all.begin() + static_cast<ptrdiff_t>(at),
                         all.begin() + static_cast<ptrdiff_t>(next)));
        // The pause gives each piece the chance to be read on its own. Sent back to back, the
        // pieces could reach the simulator joined and the cutting would go untested.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Str(c->Read(1920), 49, 2), "00");
    // Two records in one write give two answers in order.
    Bytes two = kPrefix;
    Bytes m = Mivra(0xBD, 0xF7), q = Command("QPGCANCEL", "HBXUPL00", "40");
    two.insert(two.end(), m.begin(), m.end());
    two.insert(two.end(), kPrefix.begin(), kPrefix.end());
    two.insert(two.end(), q.begin(), q.end());
    c->SendRaw(two);
    EXPECT_EQ(c->Read(12).size(), 12u);
    EXPECT_EQ(Str(c->Read(1920), 49, 2), "00");
    auto rec = term_->ReceivedRecords();
    // The four are the short record without prefix, the command sent in pieces, and the two
    // records of the joint write. The pieces have to come out as one record equal to the request,
    // without the prefix.
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_FALSE(rec[0].had_prefix);
    EXPECT_TRUE(rec[1].had_prefix);
    EXPECT_EQ(rec[1].bytes, r);
    EXPECT_EQ(rec[3].bytes, q);
}

// ---- identification, clock, program, events ------------------------------------------

time_t ParseAnswerClock(const std::string& s) {  // YYMMDDHHMMSS
    // The two-digit year counts from 2000, while tm_year counts from 1900: "01" gives 101, the
    // year 2001. Months count from 0, hence the minus one.
    tm t{};
    t.tm_year = 100 + std::stoi(s.substr(0, 2));
    t.tm_mon = std::stoi(s.substr(2, 2)) - 1;
    t.tm_mday = std::stoi(s.substr(4, 2));
    t.tm_hour = std::stoi(s.substr(6, 2));
    t.tm_min = std::stoi(s.substr(8, 2));
    t.tm_sec = std::stoi(s.substr(10, 2));
    // A negative value lets mktime work out whether daylight saving time applies on that day. With
    // a fixed 0 a summer time would come out an hour off.
    t.tm_isdst = -1;
    return mktime(&t);
}

TEST_F(SimTest, VersionCarriesTextClockFormatAndRadio) {
    auto c = Connect();
    // The offset is in seconds and moves the terminal's clock an hour ahead of the machine's. The
    // comparison below allows 2 s, because the answer's clock has whole seconds and time passes
    // between the two readings.
    term_->SetClockOffset(3600);
    term_->SetRadioStatus('X');
    Bytes req = Command("QSVERSION", "HBXUPL00");
    Bytes a = c->Exchange(req);
    ExpectCommandFrame(a, req, "00");
    EXPECT_EQ(Str(a, 81, 16), "MIVRA 4310 V3.10");
    EXPECT_EQ(a[97], ' ');
    EXPECT_NEAR(static_cast<double>(ParseAnswerClock(Str(a, 209, 12))),
                static_cast<double>(time(nullptr) + 3600), 2.0);
    EXPECT_EQ(a[221], ' ');
    EXPECT_EQ(a[222], '1');
    EXPECT_EQ(a[223], ' ');
    EXPECT_EQ(a[224], 'X');
    // From 225 up to the end of the data area nothing but blanks may follow, so a new field in
    // this answer would have to change this line.
    EXPECT_EQ(Str(a, 225, 1872 - 225), std::string(1872 - 225, ' '));
}

TEST_F(SimTest, SetClockIsRememberedAndReadBack) {
    auto c = Connect();
    Bytes set = Command("QSETCLOCK", "HBXUPL00");
    // The set request is a format digit, a colon, the time and then the date with the day first:
    // 14:30:00 on 15 March 2001. The version answer gives the same moment with the year first,
    // 010315143000, and the terminal remembers it with the format digit moved to the end.
    Put(set, 81, "2:143000150301");
    ExpectCommandFrame(c->Exchange(set), set, "00");
    EXPECT_EQ(term_->LastClockSet(), "1430001503012");
    Bytes a = c->Exchange(Command("QSVERSION", "HBXUPL00"));
    EXPECT_NEAR(static_cast<double>(ParseAnswerClock(Str(a, 209, 12))),
                static_cast<double>(ParseAnswerClock("010315143000")), 2.0);
    EXPECT_EQ(a[222], '2');
    // A time that is no time is refused and changes nothing.
    for (const char* bad : {"1:256000150301", "1:1430001503  ", "1 143000150301"}) {
        // The three refused values have an hour of 25, a date two digits short, and a blank where
        // the colon belongs. The check after the loop shows that the earlier setting has survived
        // them.
        Bytes b = Command("QSETCLOCK", "HBXUPL00");
        Put(b, 81, bad);
        EXPECT_EQ(Str(c->Exchange(b), 49, 2), "55") << bad;
    }
    EXPECT_EQ(term_->LastClockSet(), "1430001503012");
}

TEST_F(SimTest, ProgramStartCancelAndAnnounce) {
    auto c = Connect();
    EXPECT_FALSE(term_->ProgramRunning());
    EXPECT_EQ(Str(c->Exchange(Command("QPGMSTART", "HBXUPL00")), 49, 2), "00");
    EXPECT_TRUE(term_->ProgramRunning());
    EXPECT_EQ(Str(c->Exchange(Command("QPGCANCEL", "HBXUPL00", "40")), 49, 2), "00");
    EXPECT_FALSE(term_->ProgramRunning());
    Bytes ann = Command("QSTISDNID", "HBXUPL00");
    Put(ann, 81, "T1");
    EXPECT_EQ(Str(c->Exchange(ann), 49, 2), "00");
    EXPECT_EQ(term_->ReceivedRecords().back().bytes, ann);
    // An unknown command name and a known name sent to an unknown handler end with the same status
    // 90, so both fields have to match for a request to be carried out.
    EXPECT_EQ(Str(c->Exchange(Command("QNOSUCHCM", "HBXUPL00")), 49, 2), "90");
    EXPECT_EQ(Str(c->Exchange(Command("QSVERSION", "HBXNONE0")), 49, 2), "90");
}

// An event record is addressed by the terminal's ten-character name and the handler HBXCMD00. Data
// starting with a two-digit event number sets that event; a record with blank data changes nothing
// and brings back the event set last.
TEST_F(SimTest, EventsAreSetSwitchedOffAndQueried) {
    auto c = Connect();
    std::string name30 = "UPLOADNAME-ABCDEFGHIJKLMNOPQRS";  // 30 characters
    ASSERT_EQ(name30.size(), 30u);
    Bytes on = Command("T1        ", "HBXCMD00");
    // The number takes 81 and 82 and a name of 30 characters fills 83 to 112. The last four name
    // characters thus lie where the switch-off mark would be; here 109 and 110 hold P and Q, and
    // the event counts as on.
    Put(on, 81, "07" + name30);
    EXPECT_EQ(Str(c->Exchange(on), 49, 2), "00");
    EXPECT_EQ(term_->Event("07"), std::make_optional(std::make_pair(name30, true)));

    Bytes query = Command("T1        ", "HBXCMD00");
    Bytes a = c->Exchange(query);
    EXPECT_EQ(Str(a, 49, 2), "00");
    EXPECT_EQ(Str(a, 81, 32), "07" + name30);

    Bytes off = Command("T1        ", "HBXCMD00");
    Put(off, 81, "07" + Pad("SHORT", 30));
    // The mark 01 at 109 switches the event off. It lies inside the 30-character name field, at
    // its characters 26 and 27, so it has to be written after the name, and a switched-off event
    // has 26 characters left for its name. The query shows exactly that: 26 characters, 01 and two
    // blanks.
    Put(off, 109, "01");
    EXPECT_EQ(Str(c->Exchange(off), 49, 2), "00");
    EXPECT_EQ(term_->Event("07"), std::make_optional(std::make_pair(std::string("SHORT"), false)));
    a = c->Exchange(query);
    EXPECT_EQ(Str(a, 81, 32), "07" + Pad("SHORT", 26) + "01  ");
}

// ---- directory, format, reader table, memory pages ---------------------------------

TEST_F(SimTest, DirectoryListsDataFilesInUnitsOf256) {
    StoreFile("ZED", Pattern(1));
    StoreFile("ABC", Pattern(513));  // 3 units
    StoreFile("EIGHTCHR", Pattern(256));
    std::ofstream(term_->ProgramPath("PROG1")) << "program";  // not a data file
    auto c = Connect();
    Bytes req = Command("QDIRINFOS", "HBXUPL00");
    Bytes a = c->Exchange(req);
    ExpectCommandFrame(a, req, "00");
    // This field is the capacity of the whole store, not what is left of it: it says 100 although
    // three files are there.
    EXPECT_EQ(Str(a, 93, 4), "0100");
    // An entry takes 16 bytes: eight of name, D, three blanks and four digits of units. Sizes are
    // rounded up, so 513 bytes are 3 units and both 1 and 256 bytes are 1. The entries come sorted
    // by name, though ZED was stored first, and the program file does not appear.
    EXPECT_EQ(Str(a, 97, 48), "ABC     D   0003EIGHTCHRD   0001ZED     D   0001");
    EXPECT_EQ(Str(a, 145, 1873 - 145), std::string(1873 - 145, ' '));

    Bytes f = c->Exchange(Command("QRDFORMAT", "HBXUPL00"));
    EXPECT_EQ(Str(f, 49, 2), "00");
    // The format answer gives the free units in the same place: 100 less 3 + 1 + 1 leaves 95.
    EXPECT_EQ(Str(f, 93, 4), "0095");
    EXPECT_TRUE(std::filesystem::exists(term_->DataFilePath("ABC")));  // format keeps files
}

TEST_F(SimTest, ReaderTableAndMemoryPages) {
    auto c = Connect();
    term_->SetReaderTable(Pattern(40));
    Bytes a = c->Exchange(Command("QUPLRDRTB", "HBXUPL00"));
    EXPECT_EQ(Str(a, 49, 2), "00");
    EXPECT_EQ(Str(a, 81, 40), Str(Pattern(40), 0, 40));
    // The table of 40 bytes ends at 120, and the 1752 blanks after it reach to the end of the
    // 1792-byte data area.
    EXPECT_EQ(Str(a, 121, 1752), std::string(1752, ' '));

    Bytes page(256);
    // The bytes fall from 255 to 0, so a page sent in the wrong order or shifted would not show
    // FFFEFD at its start and 020100 at its end.
    for (int i = 0; i < 256; ++i) page[i] = static_cast<uint8_t>(255 - i);
    term_->SetMemoryPage("B800", "1F", page);
    term_->SetMemoryPage("A0", "0", Bytes(256, 0xAB));
    // The length is given because a string made from the bare literal would stop at the first zero
    // byte. The name is six characters and three zero bytes, which fill the nine-byte name field.
    std::string name_a00("QMUA00\0\0\0", 9);
    struct Case {
        std::string name;
        std::string first;
        std::string last;
    };
    for (const Case& k : {Case{"QMUB8001F", "FFFEFD", "020100"}, Case{name_a00, "ABABAB", "ABABAB"},
                          Case{std::string("QMUC0\0\0\0\0", 9), "000102", "FDFEFF"}}) {
        Bytes r = Command("", "HBXUPL00");
        Put(r, 3, k.name);
        Bytes p = c->Exchange(r);
        EXPECT_EQ(Str(p, 49, 2), "00");
        EXPECT_EQ(Str(p, 81, 6), k.first);
        // A page of 256 bytes is sent as 512 hex digits, so its last three bytes begin at digit
        // 506 and the byte after digit 511 is a blank again. The third page was never set and
        // comes back as the rising bytes 00 to FF.
        EXPECT_EQ(Str(p, 81 + 506, 6), k.last);
        EXPECT_EQ(p[81 + 512], ' ');
    }
}

// ---- downloads -------------------------------------------------------------------------

// Sends a file the way the library does and gives the statuses the terminal answered.
std::vector<std::string> Download(Client& c, const std::string& handler, const std::string& name9,
                                  const Bytes& file, uint8_t mark, bool replace) {
    std::vector<std::string> statuses;
    size_t off = 0;
    // A block that is not full ends the file, with the mark right behind its data. A file whose
    // size is a multiple of 1792 therefore needs one more block that holds the mark alone: 1792
    // bytes go out as a full block, answered 01, and a mark, answered 00.
    for (int block = 1;; ++block) {
        size_t n = std::min<size_t>(1792, file.size() - off);
        Bytes data(file.begin() + static_cast<ptrdiff_t>(off),
                   file.begin() + static_cast<ptrdiff_t>(off + n));
        if (n < 1792) data.push_back(mark);
        // The replace option 42 goes with the first block only. That is where the terminal decides
        // about an existing file, and the later blocks carry a blank option.
        Bytes r = Command(name9, handler, replace && block == 1 ? "42" : "  ", data);
        std::string st = Str(c.Exchange(r), 49, 2);
        statuses.push_back(st);
        off += n;
        // Status 01 asks for the next block; whatever else comes, success or refusal, ends the
        // transfer. The limit of blocks keeps a terminal that never stops answering 01 from
        // holding the test for ever.
        if (st != "01" || block > 100) return statuses;
    }
}

TEST_F(SimTest, DataFileDownloadStoresWhatArrived) {
    auto c = Connect();
    Bytes tricky = Pattern(300);
    tricky[100] = 0xA6;
    tricky[298] = 0xA6;
    // With the mark added by the sender, the block holds the mark byte at 100, 298 and 300, and
    // blanks from 301 on. The stored file is right only if the terminal takes the last mark as the
    // end, and leaves the blank at 299 in place.
    tricky[299] = ' ';  // data ending in a mark byte and a blank
    struct Case {
        size_t size;
        std::vector<std::string> statuses;
    };
    for (const Case& k : {Case{1, {"00"}}, Case{1792, {"01", "00"}}, Case{1793, {"01", "00"}},
                          Case{3 * 1792 + 5, {"01", "01", "01", "00"}}}) {
        std::string name = "F" + std::to_string(k.size);
        // The sizes cover a short file, a full block with a lone mark behind it, one byte more
        // than a block, and several blocks. 1792 and 1793 bytes need the same two statuses but
        // differ in what the second block holds.
        Bytes file = Pattern(k.size);
        EXPECT_EQ(Download(*c, "HBXDNL50", Pad(name, 8) + "D", file, 0xA6, false), k.statuses)
            << k.size;
        EXPECT_EQ(StoredFile(term_->DataFilePath(name)), file) << k.size;
    }
    EXPECT_EQ(Download(*c, "HBXDNL50", "TRICKY  D", tricky, 0xA6, false),
              std::vector<std::string>{"00"});
    EXPECT_EQ(StoredFile(term_->DataFilePath("TRICKY")), tricky);
}

TEST_F(SimTest, DownloadRefusesExistingFileUnlessReplaceAndAFullStore) {
    auto c = Connect();
    StoreFile("OLD", Pattern(10));
    // Without the option the first block is refused with 52 and the old contents stay. With it the
    // same name is taken, and 2000 bytes are stored, which is 8 units.
    EXPECT_EQ(Download(*c, "HBXDNL50", "OLD     D", Pattern(20, 1), 0xA6, false),
              std::vector<std::string>{"52"});
    EXPECT_EQ(StoredFile(term_->DataFilePath("OLD")), Pattern(10));
    EXPECT_EQ(Download(*c, "HBXDNL50", "OLD     D", Pattern(2000, 1), 0xA6, true),
              (std::vector<std::string>{"01", "00"}));
    EXPECT_EQ(StoredFile(term_->DataFilePath("OLD")), Pattern(2000, 1));
    // 100 units in all, 8 taken by OLD: 92 × 256 bytes fit, one more byte does not.
    EXPECT_EQ(Download(*c, "HBXDNL50", "BIG     D", Pattern(92 * 256 + 1), 0xA6, false).back(),
              "53");
    // The refusal comes after blocks that were already taken, and still nothing of the file may
    // remain. The next download of the same name then succeeds without the replace option, and
    // fills the store to its last unit.
    EXPECT_FALSE(std::filesystem::exists(term_->DataFilePath("BIG")));
    EXPECT_EQ(Download(*c, "HBXDNL50", "BIG     D", Pattern(92 * 256), 0xA6, false).back(), "00");
}

TEST_F(SimTest, ProgramAndSystemDownloadsUseTheirOwnMarkAndPlace) {
    auto c = Connect();
    Bytes prog = Pattern(1800);
    // The last data byte equals the mark used for programs. The second block thus ends in two full
    // stops, of which only the second one may be dropped.
    prog[1799] = '.';
    EXPECT_EQ(Download(*c, "HBXDNL00", "PROG01  P", prog, '.', false),
              (std::vector<std::string>{"01", "00"}));
    EXPECT_EQ(StoredFile(term_->ProgramPath("PROG01")), prog);
    Bytes os = Pattern(1792);
    // The system file has no name of its own, so the name field stays blank and the handler alone
    // decides where it goes.
    EXPECT_EQ(Download(*c, "HBXDNL20", "", os, '.', false), (std::vector<std::string>{"01", "00"}));
    EXPECT_EQ(StoredFile(term_->SystemPath()), os);
    // An empty file is one block with just the mark. It replaces the previous 1792 bytes, though
    // no replace option was sent.
    EXPECT_EQ(Download(*c, "HBXDNL20", "", {}, '.', false), std::vector<std::string>{"00"});
    EXPECT_EQ(StoredFile(term_->SystemPath()), Bytes{});
    // Neither shows in the directory.
    Bytes a = c->Exchange(Command("QDIRINFOS", "HBXUPL00"));
    EXPECT_EQ(a[97], ' ');
}

// ---- uploads and delete ----------------------------------------------------------------

TEST_F(SimTest, UploadSendsBlocksThenMarkAndTheCloseMayDelete) {
    auto c = Connect();
    for (size_t size : {size_t{0}, size_t{1}, size_t{1792}, size_t{4000}}) {
        for (bool del : {false, true}) {
            std::string name = "U" + std::to_string(size);
            Bytes file = Pattern(size, 3);
            StoreFile(name, file);
            // The first request of an upload carries blanks in its data area. From then on each
            // request has to bring back the block received last, which is why previous is kept
            // across the rounds.
            Bytes got, previous(1792, ' '), answer;
            for (int block = 0; block < 10; ++block) {
                Bytes r = Command(Pad(name, 8) + "D", "HBXUPL00", "  ", previous);
                answer = c->Exchange(r);
                // The answer's own status is passed in, so this checks the frame and the echo
                // only; the status is looked at below.
                ExpectCommandFrame(answer, r, Str(answer, 49, 2));
                Bytes area(answer.begin() + 81, answer.begin() + 1873);
                // Status 01 marks a full block with more to come. For 4000 bytes that happens
                // twice, and the third answer has status 00, 416 bytes of data, the mark at 416
                // and blanks after it. For 1792 bytes the second answer has nothing but the mark.
                if (Str(answer, 49, 2) == "01") {
                    got.insert(got.end(), area.begin(), area.end());
                    previous = area;
                    continue;
                }
                ASSERT_EQ(Str(answer, 49, 2), "00");
                size_t rest = size - got.size();
                got.insert(got.end(), area.begin(), area.begin() + static_cast<ptrdiff_t>(rest));
                EXPECT_EQ(area[rest], 0xA6);
                EXPECT_EQ(Str(answer, 82 + rest, 1791 - rest), std::string(1791 - rest, ' '));
                break;
            }
            EXPECT_EQ(got, file) << size;
            // The closing request is the last answer sent back, with the marker turned to the
            // order of a request. Its option decides the fate of the file: 42 deletes it and
            // blanks keep it. The marker must be turned, as the bytes taken over are in the
            // answer's order.
            Bytes closing = answer;
            Put(closing, 49, del ? "42" : "  ");
            closing[1917] = 0xCA;
            closing[1918] = 0xCE;
            EXPECT_EQ(Str(c->Exchange(closing), 49, 2), "00");
            EXPECT_EQ(std::filesystem::exists(term_->DataFilePath(name)), !del) << size;
        }
    }
    EXPECT_EQ(Str(c->Exchange(Command("NOFILE  D", "HBXUPL00")), 49, 2), "51");
}

TEST_F(SimTest, InterruptedTransfersStartAgainFromTheirFirstBlock) {
    auto c = Connect();
    // Download: one full block, then a directory request, then a whole new file.
    EXPECT_EQ(Str(c->Exchange(Command("NEW     D", "HBXDNL50", "  ", Pattern(1792))), 49, 2), "01");
    // A request of another kind in the middle of a download drops what had arrived. The file sent
    // afterwards has 10 bytes in the store, with nothing of the first block ahead of them.
    EXPECT_EQ(Str(c->Exchange(Command("QDIRINFOS", "HBXUPL00")), 49, 2), "00");
    // No replace option is sent and none is needed: the broken-off download has left no file of
    // that name behind.
    EXPECT_EQ(Download(*c, "HBXDNL50", "NEW     D", Pattern(10, 2), 0xA6, false),
              std::vector<std::string>{"00"});
    EXPECT_EQ(StoredFile(term_->DataFilePath("NEW")), Pattern(10, 2));
    // Upload: a request that does not carry the last block back starts over.
    StoreFile("LONG", Pattern(4000));
    Bytes first = c->Exchange(Command("LONG    D", "HBXUPL00"));
    EXPECT_EQ(Str(first, 49, 2), "01");
    // The blank data area tells the terminal that the first block did not arrive, so it sends that
    // one again instead of the second.
    Bytes again = c->Exchange(Command("LONG    D", "HBXUPL00"));
    EXPECT_EQ(Str(again, 49, 2), "01");
    EXPECT_EQ(Str(again, 81, 1792), Str(first, 81, 1792));
    Bytes second = c->Exchange(
        Command("LONG    D", "HBXUPL00", "  ", Bytes(first.begin() + 81, first.begin() + 1873)));
    EXPECT_EQ(Str(second, 81, 1792), Str(Pattern(4000), 1792, 1792));
}

// A terminal acts on every request it receives: a download block sent twice is stored
// twice, and an upload request sent twice moves the upload on by one block.
TEST_F(SimTest, ARequestSentTwiceIsActedOnTwice) {
    auto c = Connect();
    const Bytes block = Pattern(1792, 1);
    const Bytes full = Command("TWICE   D", "HBXDNL50", "42", block);
    EXPECT_EQ(Str(c->Exchange(full), 49, 2), "01");
    // The same block again, now with a blank option like a regular second block. The terminal
    // cannot tell it from new data and answers 01 as before.
    EXPECT_EQ(Str(c->Exchange(Command("TWICE   D", "HBXDNL50", "  ", block)), 49, 2), "01");
    Bytes last = {'E', 'N', 'D', 0xA6};
    EXPECT_EQ(Str(c->Exchange(Command("TWICE   D", "HBXDNL50", "  ", last)), 49, 2), "00");
    Bytes twice = block;
    twice.insert(twice.end(), block.begin(), block.end());
    // The mark is left out of the expected file, which is two times 1792 bytes and the three
    // letters.
    twice.insert(twice.end(), last.begin(), last.end() - 1);
    EXPECT_EQ(StoredFile(term_->DataFilePath("TWICE")), twice);

    const Bytes file = Pattern(3 * 1792 + 10, 4);
    StoreFile("LONG", file);
    Bytes first = c->Exchange(Command("LONG    D", "HBXUPL00"));
    const Bytes block1(first.begin() + 81, first.begin() + 1873);
    const Bytes ask2 = Command("LONG    D", "HBXUPL00", "  ", block1);
    Bytes second = c->Exchange(ask2);
    // Both requests carry the first block back, byte for byte the same. The terminal counts the
    // request itself and goes on to the third block, so a caller that repeats it after a damaged
    // answer would lose the second.
    Bytes again = c->Exchange(ask2);
    EXPECT_EQ(Str(second, 81, 1792), Str(file, 1792, 1792));
    EXPECT_EQ(Str(again, 49, 2), "01");
    EXPECT_EQ(Str(again, 81, 1792), Str(file, 2 * 1792, 1792)) << "the third block, not the second";
}

TEST_F(SimTest, FaultSkipsTheFirstMatchingAnswers) {
    auto c = Connect();
    kanvel::sim::Fault f;
    f.kind = kanvel::sim::FaultKind::Status;
    f.status = "77";
    f.command = "QDIRINFOS";
    f.skip = 2;
    f.count = 1;
    // Two matching answers pass unharmed, the third gets status 77, and then the fault is used up.
    // The version requests in between match nothing and do not use up the skip; if they did, the
    // 77 would come on the second directory answer.
    term_->SetFault(f);
    std::vector<std::string> statuses;
    for (int i = 0; i < 4; ++i) {
        c->Exchange(Command("QSVERSION", "HBXUPL00"));  // not matching: not counted
        statuses.push_back(Str(c->Exchange(Command("QDIRINFOS", "HBXUPL00")), 49, 2));
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"00", "00", "77", "00"}));
}

TEST_F(SimTest, DeleteRemovesAFileOrReportsItUnknown) {
    auto c = Connect();
    StoreFile("GONE", Pattern(5));
    // Option 42 with no upload going on deletes the file straight away. The second attempt finds
    // nothing and reports 51, the same status as an upload of an unknown file.
    EXPECT_EQ(Str(c->Exchange(Command("GONE    D", "HBXUPL00", "42")), 49, 2), "00");
    EXPECT_FALSE(std::filesystem::exists(term_->DataFilePath("GONE")));
    EXPECT_EQ(Str(c->Exchange(Command("GONE    D", "HBXUPL00", "42")), 49, 2), "51");
}

// ---- faults ----------------------------------------------------------------------------

TEST_F(SimTest, FaultsShapeTheAnswerOnTheWire) {
    const Bytes req = Command("QPGMSTART", "HBXUPL00");
    struct Case {
        FaultKind kind;
        size_t bytes;
        bool closes;
    };
    for (const Case& k :
         {Case{FaultKind::ShortAnswer, 960, false}, Case{FaultKind::LongAnswer, 1936, false},
          Case{FaultKind::Stall, 0, false}, Case{FaultKind::CloseMidRecord, 960, true},
          Case{FaultKind::NoAnswerClose, 0, true}, Case{FaultKind::OneBytePieces, 1920, false},
          Case{FaultKind::CloseAfter, 1920, true}}) {
        SCOPED_TRACE(static_cast<int>(k.kind));
        // Each fault gets its own connection, since three of them end with the connection closed
        // by the simulator.
        auto c = Connect();
        term_->SetFault(F(k.kind, 1));
        c->Send(req);
        if (k.closes) {
            // 2000 is more than any of the closing cases sends, so the read can end only at the
            // close and the size is the number of bytes sent before it.
            Bytes a = c->Read(2000);  // ends at the close
            EXPECT_EQ(a.size(), k.bytes);
            EXPECT_TRUE(c->Closed());
            continue;
        }
        // The fault is used up: the whole next answer follows right behind the faulty
        // one, so exactly k.bytes of it came first.
        c->Send(req);
        Bytes a = c->Read(k.bytes + 1920);
        ASSERT_EQ(a.size(), k.bytes + 1920);
        EXPECT_FALSE(c->Closed());
        if (k.bytes > 0) {
            EXPECT_EQ(Str(a, 3, 9), "QPGMSTART");
        }
        // Cutting at k.bytes finds the start of the next answer only if the faulty one had exactly
        // that length: 960 for a short one, 1936 for a long one, 0 for none. One byte more or less
        // would move the name away from 3.
        const Bytes next(a.begin() + static_cast<ptrdiff_t>(k.bytes), a.end());
        EXPECT_EQ(Str(next, 3, 9), "QPGMSTART");
        EXPECT_EQ(next[1917], 0xCE);
        EXPECT_EQ(next[1918], 0xCA);
        if (k.kind == FaultKind::OneBytePieces) {
            // Single bytes written one by one may be joined on their way, so the test asks for
            // clearly more than one piece and not for 1920.
            EXPECT_GT(c->Pieces(), 10);
        }
    }
}

TEST_F(SimTest, MarkerAndStatusFaultsPerRecordForm) {
    auto c = Connect();
    // A count of 2 spoils two answers and leaves the third right. Wrong here means that the marker
    // keeps the order it has in a request.
    term_->SetFault(F(FaultKind::WrongMarker, 2));
    for (int i = 0; i < 2; ++i) {
        Bytes a = c->Exchange(Command("QPGMSTART", "HBXUPL00"));
        EXPECT_EQ(a[1917], 0xCA);
        EXPECT_EQ(a[1918], 0xCE);
    }
    EXPECT_EQ(c->Exchange(Command("QPGMSTART", "HBXUPL00"))[1917], 0xCE);

    // Records of the short form have no name field, so a fault picks them by the word MIVRA. The
    // command before it does not match and leaves the single use of the fault untouched.
    term_->SetFault(F(FaultKind::WrongMarker, 1, "", 0, "MIVRA"));
    EXPECT_EQ(c->Exchange(Command("QPGMSTART", "HBXUPL00"))[1917], 0xCE);  // not for it
    Bytes m = c->Exchange(Mivra(0xBD, 0xF7));
    EXPECT_EQ(m[1], 0xCA);
    EXPECT_EQ(m[2], 0xCE);
    term_->SetFault(F(FaultKind::NoEndMarker, 1));
    m = c->Exchange(Mivra(0xBD, 0xF7));
    // This fault blanks the closing pair at 9 and 10 and leaves the opening pair right, whereas
    // the wrong marker fault shows in the opening pair.
    EXPECT_EQ(Str(m, 9, 2), "  ");
    EXPECT_EQ(m[1], 0xCE);

    term_->SetFault(F(FaultKind::Status, -1, "05", 0, "QDIRINFOS"));
    EXPECT_EQ(Str(c->Exchange(Command("QSVERSION", "HBXUPL00")), 49, 2), "00");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Str(c->Exchange(Command("QDIRINFOS", "HBXUPL00")), 49, 2), "05");
    // The command of a fault may also name the handler. The request below is called ANY and is hit
    // only through HBXDNL50.
    term_->SetFault(F(FaultKind::Status, 1, "12", 0, "HBXDNL50"));
    EXPECT_EQ(Str(c->Exchange(Command("ANY     D", "HBXDNL50", "  ", {0xA6})), 49, 2), "12");
    term_->ClearFault();
    EXPECT_EQ(Str(c->Exchange(Command("QDIRINFOS", "HBXUPL00")), 49, 2), "00");
}

TEST_F(SimTest, LateAnswerComesAfterItsDelayAndBeforeTheNextOne) {
    auto c = Connect();
    term_->SetFault(F(FaultKind::LateAnswer, 1, "", 100));
    auto start = Clock::now();
    c->Send(Command("QSVERSION", "HBXUPL00"));
    // The second request is sent while the first answer is still held back. The order of the two
    // reads shows that the simulator does not let it overtake.
    c->Send(Command("QDIRINFOS", "HBXUPL00"));
    Bytes late = c->Read(1920);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(Str(late, 3, 9), "QSVERSION");
    EXPECT_EQ(Str(c->Read(1920), 3, 9), "QDIRINFOS");
}

// Told to, the simulator sends a late answer at once, long before its delay, and the
// answer behind it follows; with no late answer waiting that changes nothing.
TEST_F(SimTest, LateAnswerGoesOutAtOnceWhenToldTo) {
    auto c = Connect();
    term_->SetFault(F(FaultKind::LateAnswer, 1, "", 60000));
    c->Send(Command("QSVERSION", "HBXUPL00"));
    c->Send(Command("QDIRINFOS", "HBXUPL00"));
    // The order to send late answers acts on those already waiting, so the test first waits, at
    // most a second, until the simulator has recorded the request. Given too early, the order
    // would find nothing, and the answer would stay for its full minute.
    for (int i = 0; i < 1000 && term_->ReceivedRecords().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(term_->ReceivedRecords().size(), 1u) << "the second request waits behind the first";
    EXPECT_FALSE(c->Pending());
    fx_.Sim().SendLateAnswersNow();
    EXPECT_EQ(Str(c->Read(1920), 3, 9), "QSVERSION");
    EXPECT_EQ(Str(c->Read(1920), 3, 9), "QDIRINFOS");
    // With nothing waiting the call must leave no trace: no bytes arrive, and the next exchange
    // still gets exactly one answer.
    fx_.Sim().SendLateAnswersNow();
    EXPECT_FALSE(c->Pending());
    EXPECT_EQ(c->Exchange(Mivra(0xBD, 0xF7)).size(), 12u);
}

// The first part at once, the rest after the delay, and the next answer only behind
// it; with no delay given ("never") neither comes.
TEST_F(SimTest, CutAnswerSendsItsRestAfterTheDelayAheadOfTheNextAnswer) {
    for (int delay_ms : {100, -1}) {
        SCOPED_TRACE(delay_ms);
        auto c = Connect();
        Fault f = F(FaultKind::CutAnswer, 1, "", delay_ms, "QSVERSION");
        // The cut leaves 1920 - 1448 = 472 bytes to come, the number used below to separate the
        // rest of this answer from the next one.
        f.cut_bytes = 1448;
        term_->SetFault(f);
        // Taken before the request goes out: the simulator starts the delay once it has
        // the request, which may be before a send returns to this thread.
        const auto sent = Clock::now();
        c->Send(Command("QSVERSION", "HBXUPL00"));
        Bytes first = c->Read(1448);
        EXPECT_EQ(first.size(), 1448u);
        c->Send(Command("QDIRINFOS", "HBXUPL00"));
        if (delay_ms < 0) {
            // The wait is only 100 ms, as nothing is expected. The second request was sent
            // already, so this also shows that its answer stays behind the unfinished one.
            EXPECT_TRUE(c->Read(1, 100).empty()) << "the rest never comes, nor the next answer";
            continue;
        }
        Bytes more = c->Read(472 + 1920);
        EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(delay_ms))
            << "the rest waits for its delay";
        ASSERT_EQ(more.size(), 472u + 1920u);
        first.insert(first.end(), more.begin(), more.begin() + 472);
        EXPECT_EQ(Str(first, 3, 9), "QSVERSION");
        EXPECT_EQ(first[1917], 0xCE);
        EXPECT_EQ(first[1918], 0xCA);
        const Bytes next(more.begin() + 472, more.end());
        EXPECT_EQ(Str(next, 3, 9), "QDIRINFOS");
        EXPECT_EQ(next[1917], 0xCE);
        // Used up: the next query comes whole; an answer no longer than the cut, too.
        term_->SetFault(f);
        EXPECT_EQ(c->Exchange(Mivra(0xBD, 0xF7)).size(), 12u);
    }
}

// ---- ISDN adapter ----------------------------------------------------------------------

class AdapterTest : public SimTest {
protected:
    // Adds a terminal reached by dialling and an adapter with a number of its own. The second byte
    // of T2's status word is set to 0x62 so that its answers can be told from those of T1, which
    // has the default D8 there.
    void SetUp() override {
        SimTest::SetUp();
        kanvel::sim::TerminalConfig t;
        t.name = "T2";
        t.address = "127.0.0.4";
        t.call_number = "0891234567";
        t.status_word[1] = 0x62;
        isdn_ = &fx_.AddTerminal(t);
        adapter_ = &fx_.AddAdapter("A1", "127.0.0.3", "0897777");
    }
    kanvel::sim::Terminal* isdn_ = nullptr;
    kanvel::sim::Adapter* adapter_ = nullptr;
};

void ExpectAdapterAnswer(const Bytes& a, const std::string& status, const std::string& text_start) {
    // The expected record is built in full and compared as a whole, so stray bytes after the text
    // fail the test as well. Callers give the text without its trailing blanks.
    Bytes e(526, ' ');
    Bytes head = {' ', 0xCE, 0xCA, 0x69, 0x68, 0x67, 0x68, 0xD8, 0xDD};
    std::copy(head.begin(), head.end(), e.begin());
    Put(e, 9, status);
    e[11] = ':';
    Put(e, 12, text_start);
    e[524] = 0xCE;
    e[525] = 0xCA;
    EXPECT_EQ(a, e);
}

TEST_F(AdapterTest, LineStatusIdDialHandThroughAndHangUp) {
    auto c = Connect("127.0.0.3");
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("ST")), "00", "L=0 I=0897777");
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("ID", "N=7777")), "00", "N=7777");
    EXPECT_EQ(adapter_->LastId(), "7777");
    // A number that belongs to no terminal of the simulator ends the dial with 71, and the line
    // stays free for the next attempt.
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("DN", "N=999 T=090")), "71", "N=999");
    // Records before a call reach no terminal and get no answer: an answer would come
    // ahead of the next one's.
    c->Send(Mivra(0xBD, 0xF7));
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("DN", "N=0891234567 T=045")), "00",
                        "N=0891234567");
    EXPECT_EQ(adapter_->LastDial(), "0891234567");
    EXPECT_TRUE(adapter_->HandingThrough());
    // The successful dial counts as a connection of T2, although the client stays connected to the
    // adapter's address. From here on, records of the terminal's forms go through to T2.
    EXPECT_EQ(isdn_->OpenConnections(), 1);
    // Now the terminal answers over the adapter's connection.
    Bytes m = c->Exchange(Mivra(0xBD, 0xF7));
    ASSERT_EQ(m.size(), 12u);
    EXPECT_EQ(m[8], 0x62);
    EXPECT_EQ(Str(c->Exchange(Command("QSTISDNID", "HBXUPL00")), 49, 2), "00");
    ASSERT_EQ(isdn_->ReceivedRecords().size(), 2u);
    EXPECT_EQ(isdn_->ReceivedRecords()[0].connection, 1);
    // T1 belongs to the same simulator but was not called, so none of the records may have reached
    // it.
    EXPECT_EQ(term_->ReceivedRecords().size(), 0u);
    EXPECT_EQ(adapter_->ReceivedRecords().size(), 5u);  // ST ID DN, the stray Mivra, DN

    // The hang-up is a record of the adapter's own form, and the adapter acts on it itself even
    // while it hands records through.
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("CL")), "00", "");
    EXPECT_EQ(adapter_->HangUps(), 1);
    EXPECT_FALSE(adapter_->HandingThrough());
    EXPECT_EQ(isdn_->OpenConnections(), 0);
    c->Send(Mivra(0xBD, 0xF7));  // after the hang-up no answer, as before the call

    adapter_->SetLineFree(false);
    // The number reported is now 7777, the one set with ID above, instead of the configured
    // 0897777. An answer to the stray record sent after the hang-up would arrive here first and
    // fail the comparison.
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("ST")), "00", "L=1 I=7777");
    // The number is known and the syntax right, so 72 comes from the busy line alone. An unknown
    // command ends with 79.
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("DN", "N=0891234567 T=090")), "72", "L=1");
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("XX")), "79", "");
}

TEST_F(AdapterTest, AdapterFaults) {
    auto c = Connect("127.0.0.3");
    adapter_->SetFault(F(FaultKind::NoEndMarker, 1, "", 0, "ID"));
    ExpectAdapterAnswer(c->Exchange(AdapterRecord("ST")), "00", "L=0 I=0897777");
    Bytes a = c->Exchange(AdapterRecord("ID", "N=1"));
    EXPECT_EQ(Str(a, 9, 2), "00");
    EXPECT_EQ(Str(a, 524, 2), "  ");
    adapter_->SetFault(F(FaultKind::NoLineKey, 1, "", 0, "ST"));
    EXPECT_EQ(Str(c->Exchange(AdapterRecord("ST")), 12, 8), "L?0 I=1 ");
    adapter_->SetFault(F(FaultKind::NoIdKey, 1, "", 0, "ST"));
    EXPECT_EQ(Str(c->Exchange(AdapterRecord("ST")), 12, 8), "L=0 I?1 ");
    adapter_->SetFault(F(FaultKind::Status, 1, "07", 0, "CL"));
    EXPECT_EQ(Str(c->Exchange(AdapterRecord("CL")), 9, 2), "07");
    adapter_->SetFault(F(FaultKind::WrongMarker, 1));
    EXPECT_EQ(c->Exchange(AdapterRecord("ST"))[1], 0xCA);
    adapter_->SetFault(F(FaultKind::Stall, 1, "", 0, "DN"));
    c->Send(AdapterRecord("DN", "N=0891234567"));
    // The dial gets no answer: the next bytes are the line status's.
    EXPECT_EQ(Str(c->Exchange(AdapterRecord("ST")), 12, 8), "L=0 I=1 ");
}

TEST_F(AdapterTest, TerminalIniListsEveryMember) {
    kanvel::sim::TerminalConfig t10;
    t10.name = "T10";
    t10.address = "127.0.0.5";
    // The hyphen is dropped in the written NUMMER, 089555. T1 has no call number, and its section
    // goes straight from the address to the next heading, without KLASSE and NUMMER.
    t10.call_number = "089-555";
    t10.terminal_id = "42";
    fx_.AddTerminal(t10);
    std::string ini = fx_.Sim().TerminalIni();
    EXPECT_NE(ini.find("[T1]\r\nIP=127.0.0.2\r\n[T2]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("[T2]\r\nIP=127.0.0.4\r\nKLASSE=ISDN\r\nNUMMER=0891234567\r\n"),
              std::string::npos)
        << ini;
    EXPECT_NE(ini.find(
                  "[T10]\r\nIP=127.0.0.5\r\nKLASSE=ISDN\r\nNUMMER=089555\r\nTERMINALID=42\r\n"),
              std::string::npos)
        << ini;
    EXPECT_NE(ini.find("[A1]\r\nIP=127.0.0.3\r\nKLASSE=ADPT\r\nNUMMER=0897777\r\n"),
              std::string::npos)
        << ini;

    // A name that begins another one comes first, whatever the order of adding.
    kanvel::sim::Simulator sim;
    for (const char* name : {"AB10", "AB1", "X"}) {
        kanvel::sim::TerminalConfig c;
        c.name = name;
        // The last part of the address is the length of the name, 4, 3 and 1, which gives each
        // terminal an address of its own.
        c.address = std::string("127.0.1.") + std::to_string(std::strlen(name));
        sim.AddTerminal(c);
    }
    std::string order = sim.TerminalIni();
    EXPECT_LT(order.find("[AB1]"), order.find("[AB10]"));
    EXPECT_LT(order.find("[AB10]"), order.find("[X]"));

    // mkdtemp writes the final name into this buffer, so it has to be an array of its own and not
    // a pointer to a literal.
    char dir[] = "/tmp/kanvel-sim-ini-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    fx_.WriteTerminalIni(dir);
    std::ifstream in(std::string(dir) + "/terminal.ini", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              fx_.Sim().TerminalIni());
    std::filesystem::remove_all(dir);
}

// ---- load and lifetime -----------------------------------------------------------------

TEST_F(SimTest, HoldsAThousandConnectionsAtOnce) {
    constexpr int kConnections = 1000;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kConnections; ++i) {
        clients.push_back(std::make_unique<Client>("127.0.0.2", fx_.Port()));
        ASSERT_TRUE(clients.back()->Connected()) << i;
    }
    // The requests go out on all connections before the first answer is read, so none of the
    // clients is served and gone before the others come.
    for (auto& c : clients) c->Send(Mivra(0xBD, 0xF7));
    for (auto& c : clients) ASSERT_EQ(c->Read(12).size(), 12u);
    EXPECT_EQ(term_->AcceptedConnections(), kConnections);
    EXPECT_EQ(term_->OpenConnections(), kConnections);
    auto records = term_->ReceivedRecords();
    ASSERT_EQ(records.size(), static_cast<size_t>(kConnections));
    clients.clear();
    auto end = Clock::now() + std::chrono::seconds(5);
    // The simulator notices the closed connections in its own time after the clients are
    // destroyed, so the count is polled for up to 5 s instead of being checked once.
    while (term_->OpenConnections() > 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(term_->OpenConnections(), 0);
}

TEST(SimLifetime, FixtureSetsPortAndRefusesForeignAddresses) {
    uint16_t port;
    {
        // The block ends the fixture's life before the last check: while it lives, the port is
        // answered and stands in KANVEL_PORT, and afterwards a connect to the same port has to
        // fail.
        SimFixture fx;
        port = fx.Port();
        ASSERT_NE(std::getenv("KANVEL_PORT"), nullptr);
        EXPECT_EQ(std::string(std::getenv("KANVEL_PORT")), std::to_string(port));
        fx.AddTerminal("T1", "127.0.0.1");  // takes the port held for 127.0.0.1
        // One address can belong to one member only, and an address outside the loopback range is
        // refused as well. Both are reported by an exception while the member is added.
        EXPECT_THROW(fx.AddTerminal("T2", "127.0.0.1"), std::runtime_error);
        EXPECT_THROW(fx.AddTerminal("T3", "10.0.0.1"), std::runtime_error);
        Client c("127.0.0.1", port);
        EXPECT_EQ(c.Exchange(Mivra(0xBD, 0xF7)).size(), 12u);
    }
    Client gone("127.0.0.1", port);
    EXPECT_FALSE(gone.Connected());
}

// ---- configuration and the program -------------------------------------------------------

TEST(SimConfig, ParsesSectionsAndRefusesNonsense) {
    kanvel::sim::SimConfig cfg;
    std::string err;
    // Covers a comment line, all three kinds of section, and blanks around the equals sign. The
    // status is given as four hex digits, of which A2 becomes the first byte of the status word.
    ASSERT_TRUE(kanvel::sim::ParseSimConfig(
        "; comment\n[simulator]\nport=2323\n[terminal T1]\naddress=127.0.0.2\nstore=/tmp/x\n"
        "capacity=640\nstatus=A2D8\ncall=0891234567\n[adapter A1]\naddress = 127.0.0.3\nline=busy\n",
        cfg, err))
        << err;
    EXPECT_EQ(cfg.port, 2323);
    ASSERT_EQ(cfg.terminals.size(), 1u);
    EXPECT_EQ(cfg.terminals[0].name, "T1");
    EXPECT_EQ(cfg.terminals[0].store_dir, "/tmp/x");
    EXPECT_EQ(cfg.terminals[0].capacity_units, 640);
    EXPECT_EQ(cfg.terminals[0].status_word[0], 0xA2);
    EXPECT_EQ(cfg.terminals[0].call_number, "0891234567");
    ASSERT_EQ(cfg.adapters.size(), 1u);
    EXPECT_EQ(cfg.adapters[0].address, "127.0.0.3");
    EXPECT_FALSE(cfg.adapters[0].line_free);
    EXPECT_EQ(cfg.terminals[0].fault.kind, FaultKind::None);

    // A cut answer: bytes, delay (or never), the answers it applies to (all by default).
    kanvel::sim::SimConfig cut;
    ASSERT_TRUE(kanvel::sim::ParseSimConfig(
        "[terminal T1]\ncut = 1448 1500 1\n[adapter A1]\ncut=300 never\n", cut, err))
        << err;
    const Fault& t = cut.terminals[0].fault;
    EXPECT_EQ(t.kind, FaultKind::CutAnswer);
    EXPECT_EQ(t.cut_bytes, 1448);
    EXPECT_EQ(t.delay_ms, 1500);
    EXPECT_EQ(t.count, 1);
    const Fault& a = cut.adapters[0].fault;
    EXPECT_EQ(a.kind, FaultKind::CutAnswer);
    EXPECT_EQ(a.cut_bytes, 300);
    // The word never is kept as a negative delay, and a count left out as -1, which stands for all
    // answers.
    EXPECT_LT(a.delay_ms, 0);
    EXPECT_EQ(a.count, -1);

    // The example of the simulator's README, comments after the values included.
    const std::string readme =
        kanvel::test::ReadFile(std::string(KANVEL_SOURCE_DIR) + "/sim/README.md");
    const size_t start = readme.find("```ini\n[simulator]");
    ASSERT_NE(start, std::string::npos);
    // The opening fence with its newline is 7 characters long, so the text handed to the parser
    // starts right at [simulator] and stops before the closing fence. The search starts behind the
    // opening fence so as not to find that one again.
    const size_t end = readme.find("```", start + 6);
    kanvel::sim::SimConfig example;
    ASSERT_TRUE(kanvel::sim::ParseSimConfig(readme.substr(start + 7, end - start - 7), example, err))
        << err;
    ASSERT_EQ(example.terminals.size(), 1u);
    // These values are those of the example in the README. Whoever changes the example has to
    // change them here too.
    EXPECT_EQ(example.terminals[0].store_dir, "/var/tmp/t1");
    EXPECT_EQ(example.terminals[0].capacity_units, 640);
    EXPECT_EQ(example.terminals[0].terminal_id, "12");
    EXPECT_EQ(example.terminals[0].overhang, "45");
    EXPECT_EQ(example.terminals[0].fault.cut_bytes, 1448);
    EXPECT_EQ(example.terminals[0].delay_ms, 20);
    EXPECT_EQ(example.terminals[0].jitter_ms, 5);
    EXPECT_EQ(example.terminals[0].refuse_ms, 2000);
    EXPECT_FALSE(example.terminals[0].store_full);
    ASSERT_EQ(example.adapters.size(), 1u);
    EXPECT_TRUE(example.adapters[0].line_free);
    EXPECT_EQ(example.adapters[0].fault.status, "07");
    EXPECT_EQ(example.adapters[0].fault.command, "CL");

    for (const char* bad : {"address=1\n",
                            "[terminal]\n",
                            "[printer P]\n",
                            "[terminal T]\ncapacity=10000\n",
                            "[terminal T]\nstatus=XYZW\n",
                            "[terminal T]\ncolour=red\n",
                            "[adapter A]\nline=maybe\n",
                            "[terminal T]\ncut=1448\n",
                            "[terminal T]\ncut=1448 soon\n",
                            "[terminal T]\ncut=1448 10 0\n",
                            "[adapter A]\ncut=1 2 3 4\n",
                            "[terminal T]\nfault=bogus\n",
                            "[terminal T]\nfault=status 5\n",
                            "[terminal T]\nfault=late\n",
                            "[terminal T]\nfault=cut 10\n",
                            "[terminal T]\nfault=wrong-marker nth=0\n",
                            "[terminal T]\nfault=wrong-marker nth=2 skip=1\n",
                            "[terminal T]\nfault=no-answer count=0\n",
                            "[terminal T]\nfault=stall\n",
                            "[terminal T]\ndelay=soon\n",
                            "[terminal T]\ndelay=20 5 1\n",
                            "[terminal T]\nrefuse=-5\n",
                            "[terminal T]\nfull=maybe\n",
                            "[adapter A]\nfull=yes\n"}) {
        // Each text is refused for one reason: a key outside a section, a section without name or
        // of unknown kind, a value out of range, a part missing or too many, or a key that belongs
        // to the other kind of member. Whatever the reason, the error has to name a line.
        kanvel::sim::SimConfig c2;
        EXPECT_FALSE(kanvel::sim::ParseSimConfig(bad, c2, err)) << bad;
        EXPECT_NE(err.find("line "), std::string::npos);
    }
}

// True once `path` is there; the wait is bounded (at most 10 s).
bool AppearsWithin10s(const std::string& path) {
    for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Looked at once more after the loop, so a file that appeared during the last pause still
    // counts.
    return std::filesystem::exists(path);
}

// Stops the simulator program `pid` with SIGTERM and reaps it: its wait status. One
// still running 5 s later is killed, and the test fails ("no stop").
int StopProgram(pid_t pid) {
    kill(pid, SIGTERM);
    int status = 0;
    // waitpid returns 0 as long as the program runs and its pid once it has ended. That call also
    // reaps it and fills in the status, so the loop leaves at the first value other than 0.
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // If the loop has reaped the program, this call finds no child and returns -1, and status
    // keeps its value. Only a program still running gives 0 here and is killed. The wait after
    // that may block, since SIGKILL cannot be ignored.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "no stop";
    }
    return status;
}

TEST(SimProgram, RunsWritesReadyFileAndStopsOnSigterm) {
    std::string exe = KANVEL_SIM_PROGRAM;
    char dir[] = "/tmp/kanvel-sim-prog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string ready = std::string(dir) + "/ready", ini = std::string(dir) + "/terminal.ini";
    std::string log = std::string(dir) + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The program's log goes to a file that the test reads after the program has ended, when
        // nothing more can be added to it.
        dup2(fd, 2);
        execl(exe.c_str(), exe.c_str(), "--terminal", "T7@127.0.0.7", "--adapter", "A7@127.0.0.8",
              "--write-ini", ini.c_str(), "--ready-file", ready.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves without running the test program's exit
        // handlers or flushing buffers it shares with the parent, which a plain exit in the child
        // would do a second time.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const bool up = AppearsWithin10s(ready);
    if (up) {
        std::ifstream r(ready);
        int port = 0;
        // The ready file holds the port the program listens on. The test gives none on the command
        // line and has no other way to learn it.
        r >> port;
        Client c("127.0.0.7", static_cast<uint16_t>(port));
        EXPECT_EQ(c.Exchange(Mivra(0xBD, 0xF7)).size(), 12u);
        std::ifstream i(ini);
        std::string text((std::istreambuf_iterator<char>(i)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("[A7]\r\nIP=127.0.0.8\r\nKLASSE=ADPT"), std::string::npos);
    }
    // The program is stopped before its start is judged, so it does not stay behind when the ready
    // file never came. That is also why the checks up to here do not leave the test.
    const int status = StopProgram(pid);
    EXPECT_TRUE(up);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream l(log);
    std::string err((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>());
    // The log names the member, the number of the connection and the record received, here the
    // code pair of the request above.
    EXPECT_NE(err.find("T7#1 <- Mivra BDF7"), std::string::npos) << err;
    std::filesystem::remove_all(dir);
}

// The simulator names its version, the project's.
TEST(SimProgram, NamesItsVersion) {
    const std::string program = KANVEL_SIM_PROGRAM;
    std::FILE* pipe = ::popen((program + " --version 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    const int status = ::pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The whole output is compared, and error output is merged into it, so a warning beside the
    // version line fails the test too.
    EXPECT_EQ(out, "kanvel-sim " KANVEL_VERSION_STRING "\n");
}

// ---- faults in the config ---------------------------------------------------------------

bool SameFault(const Fault& a, const Fault& b) {
    // Compares the fields one by one. A field added to Fault has to be added here, or the check
    // that a fault reads back unchanged would not notice its loss.
    return a.kind == b.kind && a.count == b.count && a.skip == b.skip && a.status == b.status &&
           a.delay_ms == b.delay_ms && a.cut_bytes == b.cut_bytes && a.command == b.command;
}

TEST(SimConfig, FaultsAsTheKeyFaultWritesThem) {
    struct Row {
        const char* spec;
        FaultKind kind;
        int skip;
        int count;
        const char* status;
        int delay_ms;
        int cut_bytes;
        const char* command;
    };
    // With nth=3 the fault skips two answers and by default hits one. Without nth the count is -1,
    // all matching answers. An explicit count wins in both cases, so nth=3 count=2 hits the third
    // and fourth answers.
    const Row rows[] = {
        {"wrong-marker nth=3", FaultKind::WrongMarker, 2, 1, "", 0, 0, ""},
        {"wrong-marker nth=3 count=2", FaultKind::WrongMarker, 2, 2, "", 0, 0, ""},
        {"status 05 on=QDIRINFOS", FaultKind::Status, 0, -1, "05", 0, 0, "QDIRINFOS"},
        {"close-after nth=2", FaultKind::CloseAfter, 1, 1, "", 0, 0, ""},
        {"no-answer skip=1 count=all", FaultKind::Stall, 1, -1, "", 0, 0, ""},
        {"late 250 count=3 on=HBXDNL50", FaultKind::LateAnswer, 0, 3, "", 250, 0, "HBXDNL50"},
        {"cut 100 never on=ST", FaultKind::CutAnswer, 0, -1, "", -1, 100, "ST"},
        {"Short", FaultKind::ShortAnswer, 0, -1, "", 0, 0, ""},
        {"close", FaultKind::NoAnswerClose, 0, -1, "", 0, 0, ""},
        {"none", FaultKind::None, 0, -1, "", 0, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.spec);
        kanvel::sim::SimConfig cfg;
        std::string err;
        // The trailing comment and the blanks before it have to be cut off, or they would end up
        // in the command or spoil a number.
        ASSERT_TRUE(kanvel::sim::ParseSimConfig(std::string("[terminal T1]\nfault = ") + r.spec +
                                                    "   ; a comment\n",
                                                cfg, err))
            << err;
        const Fault& f = cfg.terminals[0].fault;
        EXPECT_EQ(f.kind, r.kind);
        EXPECT_EQ(f.skip, r.skip);
        EXPECT_EQ(f.count, r.count);
        EXPECT_EQ(f.status, r.status);
        EXPECT_EQ(f.delay_ms, r.delay_ms);
        EXPECT_EQ(f.cut_bytes, r.cut_bytes);
        EXPECT_EQ(f.command, r.command);
        // What the control's list shows reads back as the same fault.
        Fault again;
        ASSERT_TRUE(kanvel::sim::ParseFault(kanvel::sim::FaultSpec(f), again, err)) << err;
        EXPECT_TRUE(SameFault(again, f)) << kanvel::sim::FaultSpec(f);
    }

    kanvel::sim::SimConfig cfg;
    std::string err;
    ASSERT_TRUE(
        kanvel::sim::ParseSimConfig("[terminal T1]\ndelay = 20 5\nrefuse = 1500\nfull = yes\n"
                                    "[adapter A1]\ndelay = 7\nrefuse = on\nline = busy\n"
                                    "fault = no-line-key\n",
                                    cfg, err))
        << err;
    const auto& t = cfg.terminals[0];
    EXPECT_EQ(t.delay_ms, 20);
    EXPECT_EQ(t.jitter_ms, 5);
    EXPECT_EQ(t.refuse_ms, 1500);
    EXPECT_TRUE(t.store_full);
    const auto& a = cfg.adapters[0];
    EXPECT_EQ(a.delay_ms, 7);
    EXPECT_EQ(a.jitter_ms, 0);
    // The value on means refusing without an end and is kept as -1, while a number such as 1500
    // above is the time in milliseconds after which the refusal ends. A delay with a single number
    // has no jitter.
    EXPECT_EQ(a.refuse_ms, -1);
    EXPECT_FALSE(a.line_free);
    EXPECT_EQ(a.fault.kind, FaultKind::NoLineKey);
}

// An unknown key is named together with the keys of its section, and each key named
// is one the section takes.
TEST(SimConfig, UnknownKeyNamesTheKeysThatExist) {
    for (const std::string header : {"[terminal T]\n", "[adapter A]\n", "[simulator]\n"}) {
        SCOPED_TRACE(header);
        kanvel::sim::SimConfig cfg;
        std::string err;
        ASSERT_FALSE(kanvel::sim::ParseSimConfig(header + "colour = red\n", cfg, err));
        const std::string lead = "line 2: unknown key colour; the keys are: ";
        ASSERT_EQ(err.rfind(lead, 0), 0u) << err;
        // The added comma ends the last key like the others, so the loop needs no special case.
        // Each round steps over the comma and the blank behind it; after the last key the search
        // starts past the end and finds nothing.
        std::string list = err.substr(lead.size()) + ",";
        int keys = 0;
        for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos;
             at = comma + 2, ++keys) {
            const std::string key = list.substr(at, comma - at);
            kanvel::sim::SimConfig c2;
            std::string e2;
            // The value is meant to fit no key, and most likely the line is refused. The result is
            // ignored on purpose: what counts is only that the complaint, if there is one, is not
            // about an unknown key.
            kanvel::sim::ParseSimConfig(header + key + " = \x01\n", c2, e2);
            EXPECT_EQ(e2.find("unknown key"), std::string::npos) << key << ": " << e2;
        }
        // Without this an error with an empty list would pass, because the loop would have checked
        // nothing.
        EXPECT_GE(keys, 1);
    }
    kanvel::sim::SimConfig cfg;
    std::string err;
    EXPECT_FALSE(kanvel::sim::ParseSimConfig("[terminal T]\nfault = bogus\n", cfg, err));
    EXPECT_NE(err.find("unknown fault bogus; the faults are: none, wrong-marker,"),
              std::string::npos)
        << err;
}

// ---- the answer delay ------------------------------------------------------------------

// Every answer of the member waits for the delay, on each record form; a request behind
// another waits for both.
TEST_F(AdapterTest, AnswerDelayHoldsEveryAnswerOfTheMember) {
    term_->SetAnswerDelay(40);
    adapter_->SetAnswerDelay(40);
    struct Case {
        const char* address;
        Bytes request;
    };
    const Case cases[] = {{"127.0.0.2", Mivra(0xBD, 0xF7)},
                          {"127.0.0.2", Command("QSVERSION", "HBXUPL00")},
                          {"127.0.0.3", AdapterRecord("ST")}};
    // Each form on its own connection, side by side: the delays are timers of the
    // simulator, which serves the other connections meanwhile.
    std::vector<std::thread> runs;
    for (const Case& k : cases) {
        // The thread uses its case by reference. That works because the array lives until the end
        // of the test and the threads are joined before that.
        runs.emplace_back([&] {
            SCOPED_TRACE(k.request.size());
            auto c = Connect(k.address);
            const auto start = Clock::now();
            c->Send(k.request);
            c->Send(k.request);
            EXPECT_EQ(c->Read(k.request.size()).size(), k.request.size());
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(40));
            EXPECT_EQ(c->Read(k.request.size()).size(), k.request.size());
            // The second delay starts behind the first answer, so two answers of 40 ms each need
            // at least 80. Were both delays counted from the arrival of the requests, the second
            // answer would come after about 40.
            EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(80))
                << "the second answer waits behind the first";
        });
    }
    for (std::thread& run : runs) run.join();
    EXPECT_EQ(term_->Faults().delay_ms, 40);
    term_->SetAnswerDelay(0);
    auto c = Connect();
    EXPECT_EQ(c->Exchange(Mivra(0xBD, 0xF7)).size(), 12u);
}

// The jitter spreads the delays over delay - jitter .. delay + jitter, never below 0,
// and a member's name seeds them, so that a run can be repeated.
TEST(SimDelay, JitterSpreadsAroundTheDelayAndRepeatsPerName) {
    kanvel::sim::detail::AnswerDelay a("T1"), b("T1"), other("T2");
    // Delay 20 and jitter 5 give the eleven values from 15 to 25. The draws are seeded by the
    // name, so the 200 taken here are the same in each run, and the demands on the number of
    // values and on both ends do not depend on luck.
    for (auto* d : {&a, &b, &other}) d->Set(20, 5);
    std::set<int> seen;
    bool same = true, differs = false;
    for (int i = 0; i < 200; ++i) {
        const int x = a.Take();
        ASSERT_GE(x, 15);
        ASSERT_LE(x, 25);
        seen.insert(x);
        // One draw is taken from each source per round, so the sequences are compared place by
        // place. After the first mismatch the short-circuit stops drawing from b, and likewise
        // from other once a difference is found; both results are settled by then.
        same = same && x == b.Take();
        differs = differs || x != other.Take();
    }
    EXPECT_GE(seen.size(), 8u);
    EXPECT_TRUE(seen.count(15) && seen.count(25)) << "both ends are reached";
    EXPECT_TRUE(same);
    EXPECT_TRUE(differs);
    // The range would be -7 to 13. Negative values are raised to 0, so the lowest draw is exactly
    // 0 while the upper end stays at 13.
    a.Set(3, 10);
    std::set<int> low;
    for (int i = 0; i < 200; ++i) low.insert(a.Take());
    EXPECT_EQ(*low.begin(), 0);
    EXPECT_EQ(*low.rbegin(), 13);
    a.Set(20, 0);
    EXPECT_EQ(a.Take(), 20);
}

// 256 terminals each answering after 20 ms, and one that answers only after a minute:
// a delay is a timer, so the slow one holds none of the others up.
TEST(SimScale, ManyDelayedTerminalsAnswerSideBySide) {
    SimFixture fx;
    constexpr int kTerminals = 256;
    auto address = [](int i) {
        return "127.1." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
    };
    std::vector<kanvel::sim::Terminal*> terms;
    for (int i = 0; i < kTerminals; ++i) {
        kanvel::sim::TerminalConfig c;
        c.name = "T" + std::to_string(i);
        c.address = address(i);
        c.delay_ms = 20;
        c.jitter_ms = 5;
        terms.push_back(&fx.AddTerminal(c));
    }
    kanvel::sim::TerminalConfig slow;
    slow.name = "SLOW";
    slow.address = "127.1.9.1";
    slow.delay_ms = 60000;
    fx.AddTerminal(slow);
    Client slow_client(slow.address, fx.Port());
    ASSERT_TRUE(slow_client.Connected());
    // The slow terminal gets its request first, so its one-minute delay is running during the
    // whole of the measurement.
    slow_client.Send(Mivra(0xBD, 0xF7));

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kTerminals; ++i) {
        clients.push_back(std::make_unique<Client>(address(i), fx.Port()));
        ASSERT_TRUE(clients.back()->Connected()) << i;
    }
    const auto start = Clock::now();
    for (auto& c : clients) c->Send(Command("QSVERSION", "HBXUPL00"));
    for (auto& c : clients) ASSERT_EQ(c->Read(1920).size(), 1920u);
    const auto elapsed = Clock::now() - start;
    // The lower limit is the shortest delay possible, 20 - 5 ms. No upper limit is asserted; the
    // measured time goes into the test's record instead.
    EXPECT_GE(elapsed, std::chrono::milliseconds(15));
    EXPECT_FALSE(slow_client.Pending()) << "the slow terminal's answer is still to come";
    for (auto* t : terms) EXPECT_EQ(t->ReceivedRecords().size(), 1u) << t->Config().name;
    ::testing::Test::RecordProperty(
        "all_answers_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// ---- faults as the library meets them --------------------------------------------------

constexpr const char* kT1 = "T1        ";
// Both terminal names are filled with blanks to ten characters, the form in which the tests here
// hand them to the library.
constexpr const char* kT2 = "T2        ";

// A return code is two characters without a zero byte behind them, so the length has to be given.
std::string Rc(const char rc[2]) { return std::string(rc, 2); }
std::string LibConnect(const char* terminal) {
    // The question marks show up in the comparison if the call returns without setting a code. The
    // other wrappers below do the same.
    char rc[2] = {'?', '?'};
    APALC00B(terminal, "  ", rc);
    return Rc(rc);
}
std::string LibDisconnect(const char* terminal) {
    char rc[2] = {'?', '?'};
    APDLC00B(terminal, "  ", rc);
    return Rc(rc);
}
std::string LibVersion(const char* terminal) {
    char rc[2] = {'?', '?'};
    char text[16];
    APDMTVER(terminal, text, sizeof text, rc);
    return Rc(rc);
}
std::string LibDownload(const char* terminal, const std::string& host_path, const char* name) {
    char rc[2] = {'?', '?'};
    APDNLOAD(terminal, host_path.c_str(), name, "0", rc);
    return Rc(rc);
}

// The library against the simulator: a test directory (the current one) that
// terminal.ini is written into.
class SimFaultTest : public ::testing::Test {
protected:
    // Has to follow the adding of members and come before the library connects, as the file lists
    // the members known at that moment. A test that adds one later writes it again.
    void WriteIni() { fx_.WriteTerminalIni(dir_.Path()); }
    // Takes the configuration by value and sets name and address itself, so a test fills in only
    // the behaviour it is about.
    kanvel::sim::Terminal& T1(kanvel::sim::TerminalConfig c = {}) {
        c.name = "T1";
        c.address = "127.0.0.1";
        return fx_.AddTerminal(c);
    }
    static void Apply(kanvel::sim::Terminal& t, const char* key, const char* value) {
        std::string error;
        // An assertion that leaves the function needs a void return type, so the error is reported
        // here and not returned.
        ASSERT_TRUE(kanvel::sim::ApplyToTerminal(t, key, value, error)) << error;
    }

    // Declared ahead of the simulator fixture and therefore destroyed after it: the directory
    // outlives the simulator.
    kanvel::test::TestDir dir_{"0"};
    SimFixture fx_;
};

// The library takes a plain function as its sleeper, which cannot carry data of its own. The
// terminal and the count of pauses are therefore globals, and the pointer has to be set before the
// sleeper is put in place.
kanvel::sim::Terminal* g_booting = nullptr;
int g_boot_pauses = 0;

// The library's pause between connection attempts: at the first, the terminal that
// refused from its start is given 200 ms more before it listens.
void BootingPause(int ms) {
    // Only the first pause changes the refusal, from one without end to one of 200 ms. The first
    // attempt is thus certain to be refused, however slow the machine is. The real sleep below has
    // to stay, or the attempts would follow each other without time passing.
    if (++g_boot_pauses == 1) g_booting->RefuseConnections(200);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A terminal still booting refuses connections; the connect tries again every 100 ms
// and gets through once the terminal listens, within the timeout.
TEST_F(SimFaultTest, ATerminalRefusingForAWhileIsConnectedOnceItListens) {
    kanvel::sim::TerminalConfig c;
    c.refuse_ms = -1;
    auto& t1 = T1(c);
    WriteIni();
    kanvel::SetTimeoutMsForTest(10000);
    EXPECT_TRUE(t1.Faults().refusing);
    g_booting = &t1;
    // The previous sleeper is kept and put back right after the connect, before the checks, so
    // that later library calls and other tests pause as usual.
    auto old = kanvel::platform::ReplaceSleeper(&BootingPause);
    EXPECT_EQ(LibConnect(kT1), "00");
    kanvel::platform::ReplaceSleeper(old);
    EXPECT_GE(g_boot_pauses, 2) << "refused before and after the refusal got its end";
    EXPECT_FALSE(t1.Faults().refusing);
    EXPECT_EQ(LibVersion(kT1), "00");
    // Refused attempts are not counted as accepted, so of all the attempts only the last one
    // shows.
    EXPECT_EQ(t1.AcceptedConnections(), 1);
    EXPECT_EQ(LibDisconnect(kT1), "00");
}

// A terminal that refuses throughout: the connect ends with its timeout (07); once the
// refusal is cleared the same port takes the next connect.
TEST_F(SimFaultTest, ATerminalThatKeepsRefusingEndsTheConnectWithTheTimeout) {
    auto& t1 = T1();
    WriteIni();
    kanvel::SetTimeoutMsForTest(2000);
    EXPECT_EQ(LibConnect(kT1), "00");
    EXPECT_EQ(LibVersion(kT1), "00");
    EXPECT_EQ(LibDisconnect(kT1), "00");
    // Uses the same key and value as the configuration file and the control socket. The terminal
    // was in use before, so this also covers closing and reopening a port that has already served
    // a connection.
    Apply(t1, "refuse", "on");
    EXPECT_TRUE(t1.Faults().refusing);
    {
        // One refusal, its pause, and the attempt after it ends past the time.
        kanvel::SetTimeoutMsForTest(100);
        kanvel::test::PauseCounter pauses(true);
        EXPECT_EQ(LibConnect(kT1), "07");
        EXPECT_GE(pauses.Pauses(), 1);
        kanvel::SetTimeoutMsForTest(2000);
    }
    // Still the one connection from before the refusal; the clearing below brings the second.
    EXPECT_EQ(t1.AcceptedConnections(), 1);
    std::string error;
    ASSERT_TRUE(kanvel::sim::ClearTerminal(t1, "refuse", error)) << error;
    EXPECT_EQ(LibConnect(kT1), "00");
    EXPECT_EQ(LibVersion(kT1), "00");
    EXPECT_EQ(t1.AcceptedConnections(), 2);
    EXPECT_EQ(LibDisconnect(kT1), "00");
}

// A busy line at the only adapter ends the adapter walk with 66; a second adapter with a
// free line then takes the call.
TEST_F(SimFaultTest, ABusyLineSendsTheCallToTheNextAdapter) {
    kanvel::sim::TerminalConfig tc;
    tc.name = "T2";
    tc.address = "127.0.0.4";
    tc.call_number = "0891234567";
    fx_.AddTerminal(tc);
    kanvel::sim::AdapterConfig busy;
    busy.name = "A1";
    busy.address = "127.0.0.3";
    busy.line_free = false;
    auto& a1 = fx_.AddAdapter(busy);
    WriteIni();
    kanvel::SetTimeoutMsForTest(2000);
    // The only adapter reports a busy line in its status, and the library gives up with 66 without
    // having dialled.
    EXPECT_EQ(LibConnect(kT2), "66");
    ASSERT_EQ(a1.ReceivedRecords().size(), 1u) << "the line status, and no dial";
    EXPECT_EQ(Str(a1.ReceivedRecords()[0].bytes, 9, 2), "ST");

    auto& a2 = fx_.AddAdapter("A2", "127.0.0.5");
    // The new adapter becomes known to the library only through the rewritten file. The next
    // connect asks A1 for its line again, which makes two records there, and then dials through
    // A2.
    WriteIni();
    EXPECT_EQ(LibConnect(kT2), "00");
    EXPECT_EQ(a1.ReceivedRecords().size(), 2u);
    EXPECT_EQ(a2.LastDial(), "0891234567");
    EXPECT_EQ(LibDisconnect(kT2), "00");
    EXPECT_EQ(a2.HangUps(), 1);
}

// A full store reports no room beside its files: the download ends with 13 after the
// directory query, before any block.
TEST_F(SimFaultTest, AFullStoreRefusesTheDownloadBeforeAnyBlock) {
    kanvel::sim::TerminalConfig c;
    c.store_full = true;
    auto& t1 = T1(c);
    WriteIni();
    kanvel::SetTimeoutMsForTest(2000);
    kanvel::test::WriteFile(t1.DataFilePath("OLD"), std::string(600, 'o'));  // 3 units
    kanvel::test::WriteFile(dir_.File("ART.DAT"), std::string(10, 'x'));
    ASSERT_EQ(LibConnect(kT1), "00");
    // Drops the records of the connect, so the count below covers the download alone.
    t1.ClearReceived();
    EXPECT_EQ(LibDownload(kT1, "ART.DAT", "ART"), "13");
    ASSERT_EQ(t1.ReceivedRecords().size(), 1u) << "the directory query only";
    EXPECT_FALSE(std::filesystem::exists(t1.DataFilePath("ART")));
    t1.SetStoreFull(false);
    EXPECT_EQ(LibDownload(kT1, "ART.DAT", "ART"), "00");
    EXPECT_EQ(kanvel::test::ReadFile(t1.DataFilePath("ART")), std::string(10, 'x'));
    EXPECT_EQ(LibDisconnect(kT1), "00");
}

// A wrong end marker on the third answer: the exchange sends the record once more and
// goes on; two wrong answers in a row fail that exchange with 16, and the next one works.
TEST_F(SimFaultTest, AWrongMarkerOnTheNthAnswerIsRetriedOnceThenFails) {
    auto& t1 = T1();
    WriteIni();
    kanvel::SetTimeoutMsForTest(2000);
    struct Row {
        const char* fault;
        std::vector<std::string> codes;  // of four version queries
    };
    // The third query's first answer is wrong in both rows. With a count of 1 the repeated query
    // succeeds and all codes are 00. With a count of 2 the repetition is spoilt as well and the
    // query ends with 16. Either way five records arrive: four queries and one repetition.
    for (const Row& r : {Row{"wrong-marker nth=3", {"00", "00", "00", "00"}},
                         Row{"wrong-marker nth=3 count=2", {"00", "00", "16", "00"}}}) {
        SCOPED_TRACE(r.fault);
        ASSERT_EQ(LibConnect(kT1), "00");
        t1.ClearReceived();
        // Set after the connect and on a cleared record, so that the third answer is counted from
        // the first version query.
        Apply(t1, "fault", r.fault);
        std::vector<std::string> codes;
        for (int i = 0; i < 4; ++i) codes.push_back(LibVersion(kT1));
        EXPECT_EQ(codes, r.codes);
        EXPECT_EQ(t1.ReceivedRecords().size(), 5u) << "the third query went out twice";
        EXPECT_EQ(LibDisconnect(kT1), "00");
    }
}

// The terminal closes the connection after its second answer: the download's next
// block gets no answer (16); the disconnect still ends well, and a new connection works.
TEST_F(SimFaultTest, AConnectionClosedAfterNRecordsFailsTheNextExchange) {
    auto& t1 = T1();
    WriteIni();
    kanvel::SetTimeoutMsForTest(2000);
    // Three blocks are needed: two full ones and one of 100 bytes. The terminal answers the
    // directory query and the first block and then closes, so the second block is the one left
    // without an answer.
    kanvel::test::WriteFile(dir_.File("ART.DAT"), std::string(2 * 1792 + 100, 'x'));
    ASSERT_EQ(LibConnect(kT1), "00");
    Apply(t1, "fault", "close-after nth=2");
    EXPECT_EQ(LibDownload(kT1, "ART.DAT", "ART"), "16");
    auto received = t1.ReceivedRecords();
    ASSERT_EQ(received.size(), 2u) << "the directory query and the first block";
    EXPECT_EQ(Str(received[1].bytes, 72, 8), "HBXDNL50");
    EXPECT_EQ(LibDisconnect(kT1), "00");
    ASSERT_EQ(LibConnect(kT1), "00");
    EXPECT_EQ(LibVersion(kT1), "00");
    EXPECT_EQ(t1.AcceptedConnections(), 2);
    EXPECT_EQ(LibDisconnect(kT1), "00");
}

// ---- the control socket ------------------------------------------------------------------

mode_t Mode(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself and does not follow a symbolic link. If there is nothing, the
    // result is 07777, which equals none of the modes the tests expect.
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Runs the program with `args`, its output in `out` and `err`; as `uid` when given
// (from a child that drops to it). The exit status, 77 when that user cannot run the
// program, -1 when it did not end within 20 s.
int RunProgram(const std::vector<std::string>& args, std::string& out, std::string& err,
               uid_t uid = static_cast<uid_t>(-1)) {
    char dir[] = "/tmp/kanvel-sim-run-XXXXXX";
    if (mkdtemp(dir) == nullptr) return -1;
    const std::string out_path = std::string(dir) + "/out", err_path = std::string(dir) + "/err";
    std::vector<char*> argv;
    // The pointers lead into the caller's strings, which live until this function returns. execv
    // takes them as non-const but does not write to them.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The output files are opened before the change of user, because the directory made by
        // mkdtemp may be entered by its owner only. The open descriptors stay usable afterwards.
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(126);
        // The groups go first and the user last: once the user has changed, the process no longer
        // has the right to change its groups.
        if (uid != static_cast<uid_t>(-1) &&
            (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(126);
        // Asked after the change of user, so it tells whether that user can reach and run the
        // program. The separate code 77 lets the test skip in that case instead of failing.
        if (access(argv[0], X_OK) != 0) _exit(77);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0, rc = -1;
    for (int i = 0; i < 2000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // -1 also stands for a program ended by a signal. That one was reaped in the loop, and waitpid
    // then returns -1; only a program that still runs gives 0 and is killed and reaped here.
    if (rc == -1 && waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    out = kanvel::test::ReadFile(out_path);
    err = kanvel::test::ReadFile(err_path);
    std::filesystem::remove_all(dir);
    return rc;
}

// T1, T2 (by dialling) and A1, with a control socket in a private directory.
class SimControlTest : public AdapterTest {
protected:
    void SetUp() override {
        AdapterTest::SetUp();
        char dir[] = "/tmp/kanvel-sim-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        // The socket lies one level below the temporary directory, because the server makes the
        // directory ctl itself.
        path_ = dir_ + "/ctl/socket";
        std::string error;
        ASSERT_TRUE(server_.Start(path_, error)) << error;
    }
    void TearDown() override {
        // The server goes before its directory is deleted, so that it can still remove its socket
        // there.
        server_.Stop();
        std::filesystem::remove_all(dir_);
    }
    // The reply, or "error: " and the error.
    std::string Ask(const std::string& request) {
        std::string reply, error;
        if (kanvel::sim::ControlRequest(path_, request, reply, error) ==
            kanvel::sim::ControlResult::Ok)
            return reply;
        return "error: " + error;
    }

    // Refers to the simulator in the base class, which is built before this member and destroyed
    // after it.
    kanvel::sim::ControlServer server_{fx_.Sim()};
    std::string dir_, path_;
};

TEST_F(SimControlTest, SetListReceivedAndClear) {
    auto c = Connect();
    EXPECT_EQ(Ask("set T1 fault = status 05 on=QDIRINFOS"), "");
    EXPECT_EQ(Str(c->Exchange(Command("QSVERSION", "HBXUPL00")), 49, 2), "00");
    EXPECT_EQ(Str(c->Exchange(Command("QDIRINFOS", "HBXUPL00")), 49, 2), "05");
    // Setting one key leaves the others alone: the status fault set before stays, and the list
    // below shows both. The directory answer after this still has status 05, and only its capacity
    // field is looked at.
    EXPECT_EQ(Ask("set t1 full=yes"), "") << "names in any case";
    Bytes dir = c->Exchange(Command("QDIRINFOS", "HBXUPL00"));
    EXPECT_EQ(Str(dir, 93, 4), "0000");
    EXPECT_EQ(Ask("set A1 line=busy"), "");

    const std::string port = std::to_string(fx_.Port());
    const std::string list = Ask("list");
    EXPECT_NE(list.find("terminal T1 127.0.0.2:" + port +
                        " open=1 accepted=1 received=3 delay=0 jitter=0 refusing=no full=yes"
                        " fault=status 05 on=QDIRINFOS\n"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("terminal T2 127.0.0.4:" + port + " call=0891234567 open=0"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("adapter A1 127.0.0.3:" + port +
                        " accepted=0 received=0 line=busy delay=0 jitter=0 refusing=no "
                        "fault=none\n"),
              std::string::npos)
        << list;
    // Each line has the running number, the connection, the command name, the handler and the
    // option in brackets. With a limit of 1 the last record is shown, and it keeps its number 3.
    EXPECT_EQ(Ask("received T1"),
              "1 #1 QSVERSION HBXUPL00 [  ]\n2 #1 QDIRINFOS HBXUPL00 [  ]\n"
              "3 #1 QDIRINFOS HBXUPL00 [  ]\n");
    EXPECT_EQ(Ask("received T1 1"), "3 #1 QDIRINFOS HBXUPL00 [  ]\n");

    auto a = Connect("127.0.0.3");
    EXPECT_EQ(Str(a->Exchange(AdapterRecord("ST")), 12, 3), "L=1");
    // Without a key the whole set of changes is undone, the fault and the full store together;
    // with a key, as for A1 below, only that one.
    EXPECT_EQ(Ask("clear T1"), "");
    EXPECT_EQ(Ask("clear A1 line"), "");
    EXPECT_EQ(Str(a->Exchange(AdapterRecord("ST")), 12, 3), "L=0");
    dir = c->Exchange(Command("QDIRINFOS", "HBXUPL00"));
    EXPECT_EQ(Str(dir, 49, 2), "00");
    EXPECT_EQ(Str(dir, 93, 4), "0100");
    EXPECT_EQ(term_->Faults().fault.kind, FaultKind::None);
    EXPECT_FALSE(term_->Faults().store_full);
}

TEST_F(SimControlTest, ErrorsNameWhatExistsAndChangeNothing) {
    struct Row {
        const char* request;
        const char* error;
    };
    const Row rows[] = {
        {"set T9 fault=short", "error: no terminal or adapter T9; the members are: T1, T2, A1"},
        {"set T1 colour=red", "error: unknown key colour; the keys are: address, port, store,"},
        {"set T1 address=127.0.0.9",
         "error: address cannot change while the simulator runs; "
         "the keys that can: capacity,"},
        {"set A1 full=yes", "error: unknown key full; the keys are: address, port, call, line,"},
        {"set T1 fault=late", "error: fault is KIND"},
        {"set T1 fault", "error: set NAME KEY=VALUE"},
        {"clear T1 colour", "error: cannot clear colour; what clears: fault, delay, refuse, full"},
        {"received T1 0", "error: received NAME [LAST]"},
        {"fly", "error: unknown command fly; the commands are: list, set"},
        {"", "error: empty request"},
    };
    for (const Row& r : rows) {
        const std::string got = Ask(r.request);
        // Compares the beginning only, so the rows can leave out how a message goes on, such as
        // the full list of keys.
        EXPECT_EQ(got.rfind(r.error, 0), 0u) << r.request << ": " << got;
    }
    EXPECT_EQ(term_->Faults().fault.kind, FaultKind::None);
    EXPECT_EQ(term_->Config().address, "127.0.0.2");
}

// Another user is kept away by the directory; and where the directory and the socket
// let it through, by the check of the peer's uid.
TEST_F(SimControlTest, AnotherUserCannotUseTheControl) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() != 0 || getpwuid(kNobody) == nullptr)
        GTEST_SKIP() << "needs root and the user nobody to act as a second user";
    const std::vector<std::string> set = {KANVEL_SIM_PROGRAM, "ctl", "--socket", path_, "set", "T1",
                                          "fault=no-answer"};
    std::string out, err;
    int rc = RunProgram(set, out, err, kNobody);
    if (rc == 77) GTEST_SKIP() << "the user nobody cannot run " << KANVEL_SIM_PROGRAM;
    // The first attempt ends at the directory, which only its owner may enter: the program cannot
    // reach the socket and ends with 2.
    EXPECT_EQ(rc, 2) << err;
    EXPECT_NE(err.find("Permission denied"), std::string::npos) << err;

    // Both directories may now be passed and the socket be written to by others. The connection
    // gets through, and what is left to stop the request is the check of the user. That is an
    // answer from the simulator, so the program ends with 1 and not with 2.
    ASSERT_EQ(chmod((dir_ + "/ctl").c_str(), 0711), 0);
    ASSERT_EQ(chmod(path_.c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    rc = RunProgram(set, out, err, kNobody);
    EXPECT_EQ(rc, 1) << err;
    EXPECT_NE(err.find("refused: only user 0, who started the simulator, may control it"),
              std::string::npos)
        << err;
    EXPECT_EQ(term_->Faults().fault.kind, FaultKind::None);

    // The same request by the user who started the simulator works, which shows that the two
    // failures before were due to the user and not to the request.
    EXPECT_EQ(RunProgram(set, out, err), 0) << err;
    EXPECT_EQ(term_->Faults().fault.kind, FaultKind::Stall);
}

TEST(SimControl, StartsOnlyInADirectoryOfItsOwn) {
    SimFixture fx;
    fx.AddTerminal("T1", "127.0.0.2");
    char base_template[] = "/tmp/kanvel-sim-ctl-XXXXXX";
    ASSERT_NE(mkdtemp(base_template), nullptr);
    const std::string base = base_template, path = base + "/ctl/socket";
    std::string error, reply;

    kanvel::sim::ControlServer first(fx.Sim());
    ASSERT_TRUE(first.Start(path, error)) << error;
    EXPECT_EQ(Mode(base + "/ctl"), 0700u);
    EXPECT_EQ(Mode(path), 0600u);
    kanvel::sim::ControlServer second(fx.Sim());
    EXPECT_FALSE(second.Start(path, error));
    // A second server on the same path is turned away while the first one runs, and the first
    // one's Stop then takes the socket file away.
    EXPECT_NE(error.find("is the control of a running simulator"), std::string::npos) << error;
    first.Stop();
    EXPECT_FALSE(std::filesystem::exists(path));

    // A socket left behind by a simulator that ended is taken over.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The path has 37 characters and fits into sun_path, which holds 108 on Linux.
    std::strcpy(sa.sun_path, path.c_str());
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(stale);
    ASSERT_TRUE(second.Start(path, error)) << error;
    EXPECT_EQ(kanvel::sim::ControlRequest(path, "list", reply, error),
              kanvel::sim::ControlResult::Ok)
        << error;
    second.Stop();

    struct Row {
        const char* what;
        std::string path;
        std::function<void()> prepare;
        const char* error;
    };
    const std::string open_dir = base + "/open", file_dir = base + "/file";
    const Row rows[] = {
        {"a directory others may enter", open_dir + "/socket",
         [&] { mkdir(open_dir.c_str(), 0755); }, "no one else may enter (mode 0700)"},
        {"a file in the socket's place", file_dir + "/socket",
         [&] {
             mkdir(file_dir.c_str(), 0700);
             kanvel::test::WriteFile(file_dir + "/socket", "x");
         },
         "exists and is no socket"},
        {"a directory that cannot be made", base + "/none/deeper/socket", [] {},
         "cannot make the control directory"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Run just before the start of its row, so a directory comes into being only when it is
        // needed. The lambdas use the paths by reference, which live until the end of the test.
        r.prepare();
        kanvel::sim::ControlServer server(fx.Sim());
        EXPECT_FALSE(server.Start(r.path, error));
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
    std::filesystem::remove_all(base);
}

// The program: --version, and a control socket that "kanvel-sim ctl" talks to.
TEST(SimProgram, ControlThroughTheProgram) {
    const std::string exe = KANVEL_SIM_PROGRAM;
    std::string out, err;
    EXPECT_EQ(RunProgram({exe, "--version"}, out, err), 0);
    EXPECT_EQ(out, std::string("kanvel-sim ") + KANVEL_VERSION_STRING + "\n");

    char dir[] = "/tmp/kanvel-sim-prog-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string ready = std::string(dir) + "/ready", control = std::string(dir) + "/c/s";
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open((std::string(dir) + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        execl(exe.c_str(), exe.c_str(), "--terminal", "T7@127.0.0.7", "--control-socket",
              control.c_str(), "--ready-file", ready.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Does not leave the test when it fails, so that the program is still stopped at the end.
    EXPECT_TRUE(AppearsWithin10s(ready));

    // The value is split over two arguments, as a shell would pass it without quotes. The list
    // below shows it as skip=2 count=1, the form that nth=3 is turned into.
    EXPECT_EQ(RunProgram({exe, "ctl", "--socket", control, "set", "T7", "fault=wrong-marker",
                          "nth=3"},
                         out, err),
              0)
        << err;
    EXPECT_EQ(RunProgram({exe, "ctl", "--socket", control, "list"}, out, err), 0) << err;
    EXPECT_NE(out.find("terminal T7 127.0.0.7:"), std::string::npos) << out;
    EXPECT_NE(out.find(" fault=wrong-marker skip=2 count=1\n"), std::string::npos) << out;
    // The simulator was reached and refused the key, so the exit status is 1. A path where nobody
    // listens gives 2 below.
    EXPECT_EQ(RunProgram({exe, "ctl", "--socket", control, "set", "T7", "colour=red"}, out, err),
              1);
    EXPECT_NE(err.find("kanvel-sim ctl: unknown key colour; the keys are: address,"),
              std::string::npos)
        << err;
    EXPECT_EQ(RunProgram({exe, "ctl", "--socket", std::string(dir) + "/none", "list"}, out, err),
              2);
    EXPECT_NE(err.find("cannot reach the simulator's control"), std::string::npos) << err;

    const int status = StopProgram(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(std::filesystem::exists(control)) << "the socket goes with the simulator";
    std::filesystem::remove_all(dir);
}

}  // namespace
