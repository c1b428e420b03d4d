// The clock: setting and reading the terminal's clock, and setting the host clock from
// the terminal's radio clock. The host clock setter is always replaced by a fake here:
// no test changes this machine's clock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "kanvel.h"
#include "platform/platform.h"
#include "protocol/clock.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/support.h"

namespace kanvel {
namespace {

constexpr const char* kAddress = "127.0.0.1";

// ---- The fake host clock ----------------------------------------------------------

std::mutex g_clock_mu;
std::vector<std::tm> g_clock_sets;
int g_clock_result = 0;

int FakeSetter(const std::tm& local) {
    std::lock_guard g(g_clock_mu);
    g_clock_sets.push_back(local);
    return g_clock_result;
}

// Replaces the host clock setter for the life of a test.
class FakeHostClock {
public:
    FakeHostClock() {
        Reset(0);
        old_ = platform::ReplaceHostClockSetter(&FakeSetter);
    }
    ~FakeHostClock() { platform::ReplaceHostClockSetter(old_); }
    static void Reset(int result) {
        std::lock_guard g(g_clock_mu);
        g_clock_sets.clear();
        g_clock_result = result;
    }
    static std::vector<std::tm> Sets() {
        std::lock_guard g(g_clock_mu);
        return g_clock_sets;
    }

private:
    platform::HostClockSetter old_ = nullptr;
};

std::string Strftime(const char* format, const std::tm& t) {
    char buf[64];
    size_t n = std::strftime(buf, sizeof buf, format, &t);
    return std::string(buf, n);
}

using test::Template;

// Code and message of the call records of `function`.
std::vector<std::pair<std::string, std::string>> Calls(const test::TestDir& dir,
                                                       const char* function) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& line : test::LogRecords(dir.LogPath(), function)) {
        auto f = test::SplitRecord(line);
        out.emplace_back(f[4], f[6]);
    }
    return out;
}

// ---- Against the simulated terminal -----------------------------------------------

class ClockTest : public test::SimTerminalTest {
protected:
    ClockTest() : SimTerminalTest(kAddress, false) {}

    // APSYNHST with the terminal `offset` seconds off the host clock. Repeated (a few
    // times at most) until no second boundary fell inside the call, so that the
    // difference the call saw is exactly |offset|.
    std::string Sync(int32_t max_diff, int64_t offset) {
        terminal_->SetClockOffset(offset);
        char rc[2] = {'?', '?'};
        for (int attempt = 0; attempt < 5; ++attempt) {
            FakeHostClock::Reset(0);
            int64_t before = platform::WallSeconds();
            APSYNHST(kAddress, max_diff, rc);
            if (platform::WallSeconds() == before) break;
        }
        return std::string(rc, 2);
    }

    FakeHostClock host_clock_;
};

TEST_F(ClockTest, SetClockSendsTheGivenTimeAsItStands) {
    test::GuardedField term(kAddress, 10), time("143000150301", 12), format("2", 1);
    char rc[2];
    EXPECT_EQ(APSCL00B(term.c(), time.c(), format.c(), rc), 0);
    EXPECT_EQ(std::string(rc, 2), "00");
    std::string want = Template();
    want.replace(3, 9, "QSETCLOCK");
    want.replace(72, 8, "HBXUPL00");
    want.replace(81, 14, "2:143000150301");
    EXPECT_EQ(OnlyRequest(), want);
    EXPECT_EQ(terminal_->LastClockSet(), "1430001503012");
    // The 12-byte field shows whole in the text, and not a byte beyond it.
    EXPECT_EQ(Calls(dir_, "APSCL00B").back(),
              std::make_pair(std::string("0000"),
                             std::string("Terminal=127.0.0.1 Uhrzeit=143000150301 Format=2")));
}

TEST_F(ClockTest, SysvalTakesTheHostLocalTime) {
    // "*SYSVAL" and five blanks; a zero byte ends a C caller's field the same way.
    const std::pair<std::string, char> fields[] = {{"*SYSVAL     ", ' '}, {"*SYSVAL", '\0'}};
    for (const auto& [text, fill] : fields) {
        test::GuardedField time(text, 12, fill);
        std::tm before{}, after{};
        ASSERT_TRUE(platform::LocalTimeNow(before));
        char rc[2];
        EXPECT_EQ(APSCL00B(kAddress, time.c(), "1", rc), 0);
        ASSERT_TRUE(platform::LocalTimeNow(after));
        std::string sent = OnlyRequest().substr(81, 14);
        EXPECT_TRUE(sent == "1:" + Strftime("%H%M%S%d%m%y", before) ||
                    sent == "1:" + Strftime("%H%M%S%d%m%y", after))
            << sent;
        EXPECT_EQ(Calls(dir_, "APSCL00B").back().second,
                  "Terminal=127.0.0.1 Uhrzeit=*SYSVAL Format=1");
    }
}

TEST_F(ClockTest, OtherSysvalFormsAreSentUnchanged) {
    const char* fields[] = {"*SYSVALX    ", "*SYSVAL    X", " *SYSVAL    "};
    for (const char* text : fields) {
        SCOPED_TRACE(text);
        test::GuardedField time(text, 12);
        char rc[2];
        APSCL00B(kAddress, time.c(), "1", rc);
        // The simulated terminal refuses a time it cannot read; its status comes back.
        EXPECT_EQ(std::string(rc, 2), "55");
        EXPECT_EQ(OnlyRequest().substr(81, 14), std::string("1:") + text);
    }
}

TEST_F(ClockTest, ReadClockWritesItsOutputsOnlyOn00) {
    terminal_->SetRadioStatus('S');
    terminal_->SetClockOffset(-3600);
    test::GuardedField date_time(12, 'x'), format(1, 'x'), radio(1, 'x');
    char rc[2];
    std::tm before{}, after{};
    auto shifted = [](std::tm t) {
        t.tm_hour -= 1;
        t.tm_isdst = -1;
        std::mktime(&t);
        return Strftime("%y%m%d%H%M%S", t);
    };
    ASSERT_TRUE(platform::LocalTimeNow(before));
    EXPECT_EQ(APRTVCLK(kAddress, date_time.data(), format.data(), radio.data(), rc), 0);
    ASSERT_TRUE(platform::LocalTimeNow(after));
    EXPECT_EQ(std::string(rc, 2), "00");
    EXPECT_TRUE(date_time.str() == shifted(before) || date_time.str() == shifted(after))
        << date_time.str();
    EXPECT_EQ(format.str(), "1");
    EXPECT_EQ(radio.str(), "S");
    std::string want = Template();
    want.replace(3, 9, "QSVERSION");
    want.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(OnlyRequest(), want);
    EXPECT_EQ(Calls(dir_, "APRTVCLK").back(),
              std::make_pair(std::string("0000"),
                             "Terminal=127.0.0.1 Datum/Zeit=" + date_time.str() +
                                 " Format=1 Funkuhrstatus=S"));

    SetStatus("07");
    test::GuardedField d2(12, 'x'), f2(1, 'x'), r2(1, 'x');
    EXPECT_EQ(APRTVCLK(kAddress, d2.data(), f2.data(), r2.data(), rc), 7);
    EXPECT_EQ(std::string(rc, 2), "07");
    EXPECT_EQ(d2.str() + f2.str() + r2.str(), std::string(14, 'x'));
    EXPECT_EQ(Calls(dir_, "APRTVCLK").back(),
              std::make_pair(std::string("0007"), std::string("Terminal=127.0.0.1")));
}

TEST_F(ClockTest, SyncSetsTheHostClockToTheTerminalsTime) {
    terminal_->SetClockOffset(120);
    char rc[2];
    int64_t before = platform::WallSeconds();
    EXPECT_EQ(APSYNHST(kAddress, 5, rc), 0);
    int64_t after = platform::WallSeconds();
    EXPECT_EQ(std::string(rc, 2), "00");
    auto sets = FakeHostClock::Sets();
    ASSERT_EQ(sets.size(), 1u);
    std::tm set = sets[0];
    auto epoch = platform::LocalToEpoch(set);
    ASSERT_TRUE(epoch.has_value());
    EXPECT_GE(*epoch, before + 120);
    EXPECT_LE(*epoch, after + 120);
    // The day of the week goes along with the date.
    std::tm check = set;
    check.tm_isdst = -1;
    std::mktime(&check);
    EXPECT_EQ(set.tm_wday, check.tm_wday);
    EXPECT_EQ(Calls(dir_, "APRTVCLK").back().first, "0000");
    EXPECT_EQ(Calls(dir_, "APSYNHST").back(),
              std::make_pair(std::string("0000"), std::string("Terminal=127.0.0.1 MaxDiff=5")));
}

TEST_F(ClockTest, SyncNeedsASynchronisedRadioClock) {
    struct RadioCase {
        char status;
        const char* rc;
    };
    const RadioCase cases[] = {{'W', "00"}, {'S', "00"}, {'X', "37"}, {' ', "37"}, {'w', "37"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        terminal_->SetRadioStatus(c.status);
        FakeHostClock::Reset(0);
        char rc[2];
        APSYNHST(kAddress, 5, rc);
        EXPECT_EQ(std::string(rc, 2), c.rc);
        bool synchronised = std::string(c.rc) == "00";
        EXPECT_EQ(FakeHostClock::Sets().size(), synchronised ? 1u : 0u);
        EXPECT_EQ(Calls(dir_, "APSYNHST").back().second,
                  synchronised ? "Terminal=127.0.0.1 MaxDiff=5"
                               : "Terminal=127.0.0.1 MaxDiff=5 Fehler=Funkuhr nicht synchron");
    }
}

TEST_F(ClockTest, SyncHoldsToTheAllowedDifference) {
    constexpr int64_t kTenYears = 10LL * 365 * 24 * 3600;
    struct DiffCase {
        int32_t max_diff;
        int64_t offset;
        const char* rc;
        const char* shown;
    };
    const DiffCase cases[] = {
        {5, 300, "00", "5"},
        {5, 301, "37", "5"},
        {5, -300, "00", "5"},
        {5, -301, "37", "5"},
        {0, 0, "00", "0"},
        {0, 1, "37", "0"},
        // The limit in seconds is worked out without overflow for every limit.
        {35791395, -kTenYears, "00", "35791395"},
        {INT32_MAX, -kTenYears, "00", "2147483647"},
        // A negative limit is exceeded by every difference; the text shows it unsigned.
        {-1, 0, "37", "4294967295"},
        {INT32_MIN, 0, "37", "2147483648"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_diff) + " " + std::to_string(c.offset));
        EXPECT_EQ(Sync(c.max_diff, c.offset), c.rc);
        bool ok = std::string(c.rc) == "00";
        EXPECT_EQ(FakeHostClock::Sets().size(), ok ? 1u : 0u);
        std::string text = "Terminal=127.0.0.1 MaxDiff=" + std::string(c.shown);
        if (!ok) text += " Fehler=max. erlaubter Zeitunterschieder ueberschritten";
        EXPECT_EQ(Calls(dir_, "APSYNHST").back(), std::make_pair("00" + std::string(c.rc), text));
    }
}

TEST_F(ClockTest, RefusedHostClockGives37WithTheSystemsText) {
    FakeHostClock::Reset(EPERM);
    char rc[2];
    EXPECT_EQ(APSYNHST(kAddress, 5, rc), 37);
    EXPECT_EQ(std::string(rc, 2), "37");
    auto sets = FakeHostClock::Sets();
    ASSERT_EQ(sets.size(), 1u);
    auto errors = test::LogRecords(dir_.LogPath(), "PortableSetLocalTime");
    ASSERT_EQ(errors.size(), 1u);
    auto f = test::SplitRecord(errors[0]);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[1], "kanvel");
    EXPECT_EQ(f[3], "0001");
    EXPECT_EQ(f[4], "0037");
    EXPECT_EQ(f[5], "0000" + std::to_string(EPERM));
    EXPECT_EQ(f[6], Strftime("Fehler beim Setzen der Systemuhrzeit (%d.%m.%Y %H:%M:%S)", sets[0]));
    EXPECT_EQ(f[7], platform::ErrorText(EPERM));
    // The call record itself carries no failure text for this case.
    EXPECT_EQ(Calls(dir_, "APSYNHST").back(),
              std::make_pair(std::string("0037"), std::string("Terminal=127.0.0.1 MaxDiff=5")));
}

TEST_F(ClockTest, FailedClockReadIsRecordedTwice) {
    SetStatus("07");
    char rc[2];
    EXPECT_EQ(APSYNHST(kAddress, 5, rc), 7);
    EXPECT_EQ(std::string(rc, 2), "07");
    EXPECT_EQ(Calls(dir_, "APRTVCLK").back().first, "0007");
    EXPECT_EQ(Calls(dir_, "APSYNHST").back(),
              std::make_pair(std::string("0007"), std::string("Terminal=127.0.0.1 MaxDiff=5")));

    // Not connected: refused by the clock read's admission, recorded under both names.
    EXPECT_EQ(APSYNHST("127.0.0.9", 5, rc), 33);
    EXPECT_EQ(Calls(dir_, "APRTVCLK").back(),
              std::make_pair(std::string("0033"), std::string("Terminal=127.0.0.9")));
    EXPECT_EQ(Calls(dir_, "APSYNHST").back(),
              std::make_pair(std::string("0033"), std::string("Terminal=127.0.0.9 MaxDiff=5")));
    EXPECT_TRUE(FakeHostClock::Sets().empty());
}

// An absent return-code field or time field is accepted as by every other call: the
// code is still the function's result and in the call record.
TEST_F(ClockTest, AbsentFieldsAreAcceptedLikeInEveryCall) {
    terminal_->SetClockOffset(120);
    EXPECT_EQ(APSYNHST(kAddress, 5, nullptr), 0);
    EXPECT_EQ(FakeHostClock::Sets().size(), 1u);
    EXPECT_EQ(Calls(dir_, "APSYNHST").back().first, "0000");
    EXPECT_EQ(APSYNHST("127.0.0.9", 5, nullptr), 33);
    EXPECT_EQ(Calls(dir_, "APSYNHST").back().first, "0033");

    // No time at all reads as blanks, which this terminal refuses.
    terminal_->ClearReceived();
    char rc[2];
    EXPECT_EQ(APSCL00B(kAddress, nullptr, "1", rc), 55);
    std::string want = Template();
    want.replace(3, 9, "QSETCLOCK");
    want.replace(72, 8, "HBXUPL00");
    want.replace(81, 2, "1:");
    EXPECT_EQ(OnlyRequest(), want);
}

TEST_F(ClockTest, ClockAnswerThatReadsAsZeroButIsNot00SetsNothing) {
    // "0 " is success for the return code, but the clock read writes no outputs for
    // it: the sync must then not act on a clock it never received.
    SetStatus("0 ");
    test::GuardedField d(12, 'x'), f(1, 'x'), r(1, 'x');
    char rc[2];
    EXPECT_EQ(APRTVCLK(kAddress, d.data(), f.data(), r.data(), rc), 0);
    EXPECT_EQ(d.str() + f.str() + r.str(), std::string(14, 'x'));
    EXPECT_EQ(APSYNHST(kAddress, INT32_MAX, rc), 37);
    EXPECT_TRUE(FakeHostClock::Sets().empty());
    EXPECT_EQ(Calls(dir_, "APSYNHST").back().second,
              "Terminal=127.0.0.1 MaxDiff=2147483647 Fehler=Funkuhr nicht synchron");
}

// ---- A terminal that answers the clock request with any text ----------------------

// Answers every command record with status "00" and a fixed clock text at 209..220,
// format '1' and radio status 'W'. Loopback only; every wait is bounded.
class ClockPeer {
public:
    ClockPeer() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("clock peer: cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        if (pipe(wake_) != 0) throw std::runtime_error("clock peer: no pipe");
        thread_ = std::thread([this] { Run(); });
    }
    ~ClockPeer() {
        stop_ = true;
        char wake = 'w';
        if (write(wake_[1], &wake, 1) != 1) ADD_FAILURE() << "wake";  // ends a wait at once
        thread_.join();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
    }
    uint16_t Port() const { return port_; }
    void SetClock(const std::string& text) {
        std::lock_guard g(mu_);
        clock_ = text;
    }

private:
    // Readable, or false once the peer is stopped; gives up after 10 s.
    bool WaitReadable(int fd) {
        for (int i = 0; i < 10 && !stop_; ++i) {
            pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            int r = poll(p, 2, 1000);
            if (r < 0 && errno != EINTR) return false;
            if ((p[1].revents & POLLIN) != 0) return false;
            if (r > 0) return true;
        }
        return false;
    }
    void Run() {
        while (!stop_) {
            if (!WaitReadable(listen_)) continue;
            int conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            Serve(conn);
            close(conn);
        }
    }
    void Serve(int conn) {
        constexpr size_t kIn = 4 + 1920;
        std::vector<char> in(kIn);
        for (;;) {
            size_t have = 0;
            while (have < kIn) {
                if (!WaitReadable(conn)) return;
                ssize_t n = recv(conn, in.data() + have, kIn - have, 0);
                if (n <= 0) return;
                have += static_cast<size_t>(n);
            }
            std::string answer(in.begin() + 4, in.end());
            answer[1917] = static_cast<char>(0xCE);
            answer[1918] = static_cast<char>(0xCA);
            answer.replace(49, 2, "00");
            {
                std::lock_guard g(mu_);
                answer.replace(209, 12, clock_);
            }
            answer[222] = '1';
            answer[224] = 'W';
            if (send(conn, answer.data(), answer.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(answer.size())) {
                return;
            }
        }
    }

    int listen_ = -1;
    int wake_[2] = {-1, -1};  // written once the peer is to stop
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string clock_ = "010315143000";
    std::thread thread_;
};

class ClockTextTest : public ::testing::Test {
protected:
    ClockTextTest() { test::SetEnv("KANVEL_PORT", std::to_string(peer_.Port())); }
    ~ClockTextTest() override { test::UnsetEnv("KANVEL_PORT"); }

    // Connects, synchronises with a limit wide enough for any date, disconnects.
    std::string SyncWith(const std::string& clock) {
        peer_.SetClock(clock);
        FakeHostClock::Reset(0);
        char rc[2];
        APALC00B(kAddress, "  ", rc);
        if (std::string(rc, 2) != "00") return "connect " + std::string(rc, 2);
        APSYNHST(kAddress, INT32_MAX, rc);
        std::string result(rc, 2);
        APDLC00B(kAddress, "  ", rc);
        return result;
    }

    FakeHostClock host_clock_;
    test::TestDir dir_;
    ClockPeer peer_;
};

TEST_F(ClockTextTest, TerminalDatesAreReadOrRefused) {
    struct DateCase {
        const char* clock;
        const char* rc;
        const char* set;
    };
    const DateCase cases[] = {
        // YYMMDDHHMMSS as the terminal sends it; "set" is what the host clock gets.
        {"010315143000", "00", "15.03.2001 14:30:00"},
        {"000229235959", "00", "29.02.2000 23:59:59"},  // 2000 is a leap year
        {"240229000000", "00", "29.02.2024 00:00:00"},
        {"791231000000", "00", "31.12.2079 00:00:00"},  // 00..79: 2000 + value
        {"800101000000", "00", "01.01.1980 00:00:00"},  // 80..99: 1900 + value
        {" 1 1 1 1 1 1", "00", "01.01.2001 01:01:01"},  // a leading blank is skipped
        {"01031514300 ", "00", "15.03.2001 14:30:00"},  // "0 " reads as 0
        {"010300143000", "34", nullptr},                // day 0
        {"010015143000", "34", nullptr},                // month 0
        {"010431143000", "34", nullptr},                // 31 April
        {"230229120000", "34", nullptr},                // 29 February in a common year
        {"000230120000", "34", nullptr},                // 30 February in a leap year
        {"011301120000", "34", nullptr},                // month 13
        {"010132120000", "34", nullptr},                // day 32
        {"010101240000", "34", nullptr},                // hour 24
        {"010101006000", "34", nullptr},                // minute 60
        {"010101000060", "34", nullptr},                // second 60
        {"0101-1000000", "34", nullptr},                // negative day
        {"01-101000000", "34", nullptr},                // negative month
        {"-10101000000", "34", nullptr},                // negative year
        {"010101-10000", "34", nullptr},                // negative hour
        {"01010100-100", "34", nullptr},                // negative minute
        {"0101010000-1", "34", nullptr},                // negative second
        {"01AB01000000", "34", nullptr},                // a month without digits reads as 0
        {"            ", "34", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clock);
        EXPECT_EQ(SyncWith(c.clock), c.rc);
        auto sets = FakeHostClock::Sets();
        if (c.set == nullptr) {
            EXPECT_TRUE(sets.empty());
            EXPECT_EQ(Calls(dir_, "APSYNHST").back().second,
                      "Terminal=127.0.0.1 MaxDiff=2147483647");
            continue;
        }
        ASSERT_EQ(sets.size(), 1u);
        EXPECT_EQ(Strftime("%d.%m.%Y %H:%M:%S", sets[0]), c.set);
        std::tm check = sets[0];
        check.tm_isdst = -1;
        std::mktime(&check);
        EXPECT_EQ(sets[0].tm_wday, check.tm_wday);
    }
}

}  // namespace
}  // namespace kanvel
