// File download: the block requests byte by byte, the free-space check, the
// dialogue with the terminal and its return codes, the host file checks.
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/progress.h"
#include "kanvel.h"
#include "platform/platform.h"
#include "tests/support/files_fixture.h"
#include "tests/support/sim_fixture.h"

namespace kanvel {
namespace {

using namespace test;

// Runs the download entry points against a simulated or scripted terminal and compares the
// two-character return code, the recorded requests and the stored file with what is expected. In a
// normal run request 0 is the directory query, whose answer gives the free space, and the data
// blocks follow from request 1 on, with up to 1792 bytes each. Expected requests start from
// Template(), with the name laid over at 3, the option at 49, the handler at 72 and the data from
// kData. Tests that talk to a terminal set up their own, so recorded requests do not carry over.
std::string Req(const CommandRecord& r) { return std::string(r.data(), r.size()); }

// ---- Block requests ----------------------------------------------------------

struct BlockCase {
    TransferKind kind;
    const char* name;
    size_t length;
    char option;
    int block;
    // The name is padded with blanks to 8 bytes and followed by the kind letter, D or P; for a
    // system file all 9 bytes stay blank, whatever name is passed.
    const char* name_field;  // 9 bytes at 3..11
    // "42" appears only for a data file with option '1' in block 1; a later block, option '0' or
    // another kind leaves both bytes blank.
    const char* option_field;
    const char* handler;
    // The mark sits directly behind the last data byte: 0xA6 for data files, '.' for programs and
    // system files. With 1791 bytes it takes the last place of the data area, and with 1792 there
    // is no room for it.
    char mark;  // 0: none (full block)
};

const BlockCase kBlocks[] = {
    {TransferKind::DataFile, "AB", 1, '1', 1, "AB      D", "42", "HBXDNL50", '\xA6'},
    {TransferKind::DataFile, "AB", 1, '1', 2, "AB      D", "  ", "HBXDNL50", '\xA6'},
    {TransferKind::DataFile, "ABCDEFGH", 1792, '1', 1, "ABCDEFGHD", "42", "HBXDNL50", 0},
    {TransferKind::DataFile, "AB", 0, '0', 1, "AB      D", "  ", "HBXDNL50", '\xA6'},
    {TransferKind::Program, "PROG01", 5, '1', 1, "PROG01  P", "  ", "HBXDNL00", '.'},
    {TransferKind::Program, "PROG01", 1792, '0', 2, "PROG01  P", "  ", "HBXDNL00", 0},
    {TransferKind::SystemFile, "IGNORED", 0, '1', 1, "         ", "  ", "HBXDNL20", '.'},
    {TransferKind::SystemFile, "", 1791, '0', 1, "         ", "  ", "HBXDNL20", '.'},
};

TEST(DownloadBlock, EveryByteOfTheRequest) {
    const std::string data = Pattern(kBlock, false);
    for (const auto& c : kBlocks) {
        SCOPED_TRACE(std::string(c.handler) + " length " + std::to_string(c.length));
        CommandRecord r;
        BuildBlockRequest(r, c.kind, c.name, data.data(), c.length, c.option, c.block);
        std::string want = Template();
        // Each replacement must be exactly as long as the span it covers, or the fields behind it
        // would shift and the comparison would fail at the wrong place.
        want.replace(3, 9, c.name_field);
        want.replace(49, 2, c.option_field);
        want.replace(72, 8, c.handler);
        // A length of 0 replaces nothing, so the mark lands on the first byte of the data area.
        want.replace(kData, c.length, data.substr(0, c.length));
        if (c.mark != 0) want[kData + c.length] = c.mark;
        EXPECT_EQ(Req(r), want);
    }
}

// ---- Through the simulator -----------------------------------------------------

TEST(Download, OneByteGoesAsOneMarkedBlockAfterTheDirectoryQuery) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    WriteFile("one.dat", "Z");
    char rc[2];
    APDNLOAD("T1        ", "one.dat", "AB", "1", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(t.Store("AB"), "Z");
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 2u);
    std::string dir = Template();
    dir.replace(3, 9, "QDIRINFOS");
    dir.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(req[0], dir);
    std::string block = Template();
    block.replace(3, 9, "AB      D");
    block.replace(49, 2, "42");
    block.replace(72, 8, "HBXDNL50");
    // Data starts at byte 81, so a one-byte file has its mark at 82 and the rest stays as the
    // template has it.
    block[81] = 'Z';
    block[82] = static_cast<char>(0xA6);
    EXPECT_EQ(req[1], block);
    auto log = LogRecords(t.Dir().LogPath(), "APDNLOAD");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Terminal=T1 Downloaddatei=one.dat Terminaldatei=AB Replace=1"),
              std::string::npos)
        << log[0];
}

struct SizeCase {
    size_t size;
    // A file that fills its last block exactly needs one more block with no data, just the mark:
    // 1792 bytes give {1792, 0}.
    std::vector<size_t> blocks;  // data bytes per block; a short one carries the mark
};

TEST(Download, BlockBoundaries) {
    const SizeCase cases[] = {{1791, {1791}},
                              {1792, {1792, 0}},
                              {1793, {1792, 1}},
                              {3584, {1792, 1792, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        ConnectedTerminal t;
        ASSERT_TRUE(t.Connect());
        const std::string data = Pattern(c.size, false);  // 0xA6 inside the data too
        WriteFile("f.dat", data);
        char rc[2];
        APDNLOAD("T1        ", "f.dat", "F", "1", rc);
        EXPECT_EQ(Rc(rc), "00");
        EXPECT_EQ(t.Store("F"), data);
        auto req = Requests(t.Term());
        // The extra request is the directory query at index 0, so data block b is found at req[1 +
        // b].
        ASSERT_EQ(req.size(), 1 + c.blocks.size());
        size_t at = 0;
        for (size_t b = 0; b < c.blocks.size(); ++b) {
            const std::string& r = req[1 + b];
            // The replace option goes out with the first block only; later blocks of the same file
            // leave it blank.
            EXPECT_EQ(r.substr(49, 2), b == 0 ? "42" : "  ") << "block " << b;
            EXPECT_EQ(r.substr(kData, c.blocks[b]), data.substr(at, c.blocks[b]));
            at += c.blocks[b];
            if (c.blocks[b] < kBlock) {
                // The cast keeps this a comparison of char with char; where char is signed, a
                // plain 0xA6 would be 166 against -90 and never match.
                EXPECT_EQ(r[kData + c.blocks[b]], static_cast<char>(0xA6));
                // Behind the mark the data area must be blank to its end. For 1791 bytes that tail
                // is empty, for the mark-only block it is 1791 blanks.
                EXPECT_EQ(r.substr(kData + c.blocks[b] + 1, kBlock - c.blocks[b] - 1),
                          std::string(kBlock - c.blocks[b] - 1, ' '));
            }
        }
    }
}

TEST(Download, WithoutReplaceNoBlockCarriesTheOption) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    WriteFile("f.dat", Pattern(4000, false));
    char rc[2];
    APDNLOAD("T1        ", "f.dat", "F", "0", rc);
    EXPECT_EQ(Rc(rc), "00");
    auto req = Requests(t.Term());
    // 4000 bytes go as 1792, 1792 and 416, which makes three blocks after the directory query.
    ASSERT_EQ(req.size(), 4u);
    for (size_t i = 1; i < req.size(); ++i) EXPECT_EQ(req[i].substr(49, 2), "  ");
    // The terminal keeps its file unless asked to replace it: its code comes back.
    APDNLOAD("T1        ", "f.dat", "F", "0", rc);
    EXPECT_EQ(Rc(rc), "52");
}

TEST(Download, NamesAtTheirWidths) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    // The host file has the same name as the terminal file because the short form below uses its
    // one name for both sides.
    WriteFile("ABCDEFGH", "xyz");
    // The guarded fields are exactly 10, 8 and 1 bytes wide, so a read beyond a field's width
    // faults instead of passing unnoticed.
    GuardedField terminal("T1", 10);
    GuardedField name("ABCDEFGH", 8);  // no blank, no zero byte: the field ends at the page
    GuardedField replace("1", 1);
    char rc[2];
    APDNLOAD(terminal.c(), "ABCDEFGH", name.c(), replace.c(), rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(t.Store("ABCDEFGH"), "xyz");
    APDNL00B(terminal.c(), name.c(), replace.c(), rc);
    EXPECT_EQ(Rc(rc), "00");
    // A longer name is cut to its first eight bytes.
    APDNLOAD("T1        ", "ABCDEFGH", "ABCDEFGHIJKL", "1", rc);
    EXPECT_EQ(Rc(rc), "00");
    auto req = Requests(t.Term());
    EXPECT_EQ(req.back().substr(3, 9), "ABCDEFGHD");
}

TEST(Download, ShortFormUsesOneNameAndIsLoggedAsDownload) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    WriteFile("ABC", "short form");
    char rc[2];
    // The padding blanks are not part of the host file's name: "ABC     " has to open the file
    // written as "ABC".
    APDNL00B("T1        ", "ABC     ", "1", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(t.Store("ABC"), "short form");
    auto log = LogRecords(t.Dir().LogPath(), "APDNLOAD");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Terminal=T1 Downloaddatei=ABC Terminaldatei=ABC Replace=1"),
              std::string::npos)
        << log[0];
    EXPECT_TRUE(LogRecords(t.Dir().LogPath(), "APDNL00B").empty());
}

// ---- Host file checks ---------------------------------------------------------

TEST(Download, HostFileMissingEmptyOrNotAFileIsRefusedBeforeAnyExchange) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    WriteFile("empty.dat", "");
    std::filesystem::create_directory("adir");
    // The cases cover a missing file, an empty one, a directory, an empty path and a missing
    // parent directory; all of them share code 10.
    for (const char* path : {"missing.dat", "empty.dat", "adir", "", "nodir/x.dat"}) {
        SCOPED_TRACE(path);
        char rc[2];
        APDNLOAD("T1        ", path, "F", "1", rc);
        EXPECT_EQ(Rc(rc), "10");
    }
    // Checked once after the loop: none of the five calls may have sent even the directory query.
    EXPECT_TRUE(Requests(t.Term()).empty());
}

TEST(Download, HostFileHeldByAnotherOpenerGives11WithoutDataBlock) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    WriteFile("held.dat", "data");
    // Held with deny-read/write, as another process's writer would hold it.
    int holder =
        platform::SharedOpen("held.dat", platform::kWrite, platform::Share::DenyReadWrite, 0);
    ASSERT_GE(holder, 0);
    char rc[2];
    int pauses = 0;
    {
        // The counter lives only for this call, so its count has to be copied out before the scope
        // ends.
        test::PauseCounter counter;  // the retries' pauses cost nothing
        APDNLOAD("T1        ", "held.dat", "F", "1", rc);
        pauses = counter.Pauses();
    }
    platform::CloseFd(holder);
    EXPECT_EQ(Rc(rc), "11");
    EXPECT_EQ(pauses, 101) << "every one of the 101 opens waited for the holder";
    auto req = Requests(t.Term());
    // Unlike a missing file, which is refused with 10 before any exchange, a held file is noticed
    // only after the directory query has been answered.
    ASSERT_EQ(req.size(), 1u);  // the directory query only
    EXPECT_EQ(req[0].substr(3, 9), "QDIRINFOS");
}

TEST(Download, ReadErrorStopsWithoutSendingTheBlock) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    std::filesystem::create_directory("adir");
    // Calling SendHostFile directly bypasses the host file checks of APDNLOAD, which would refuse
    // both paths with 10. Here a directory and a missing file both end in 11 with nothing sent.
    EXPECT_EQ(SendHostFile(t.Socket(), TransferKind::DataFile, "adir", "F", '1'), 11);
    EXPECT_EQ(SendHostFile(t.Socket(), TransferKind::Program, "missing", "F", '0'), 11);
    EXPECT_TRUE(Requests(t.Term()).empty());
}

// ---- Free space ----------------------------------------------------------------

TEST(Download, FreeSpaceIsCapacityLessTheFiles) {
    sim::TerminalConfig config;
    // Space is counted in units of 256 bytes. SIX and THREE take 9 of the 10 units, so 256 bytes
    // still fit and 257 do not.
    config.capacity_units = 10;
    ConnectedTerminal t(config);
    ASSERT_TRUE(t.Connect());
    t.PutInStore("SIX", std::string(6 * 256, 'a'));
    t.PutInStore("THREE", std::string(3 * 256, 'b'));
    WriteFile("fits.dat", std::string(256, 'c'));
    WriteFile("over.dat", std::string(257, 'd'));
    char rc[2];
    APDNLOAD("T1        ", "over.dat", "NEW", "1", rc);
    EXPECT_EQ(Rc(rc), "13");
    ASSERT_EQ(Requests(t.Term()).size(), 1u);  // no data block
    APDNLOAD("T1        ", "fits.dat", "NEW", "1", rc);
    EXPECT_EQ(Rc(rc), "00");
    // The old file of that name still counts while it is being replaced.
    APDNLOAD("T1        ", "fits.dat", "NEW", "1", rc);
    // NEW now fills the last unit, so nothing is free and even a replacement of the same size is
    // refused.
    EXPECT_EQ(Rc(rc), "13");
}

// Directory answers the simulator never gives: the scan reads each size within its
// own four bytes and within the data area.
struct SpaceCase {
    const char* what;
    std::string data;
    std::string filler;  // answer bytes 1873..1916
    // Host file size in bytes, set against the free units times 256: 10 less 6 leaves 4 units, so
    // 1024 bytes fit and 1025 do not.
    long size;
    const char* rc;
};

TEST(Download, FreeSpaceScan) {
    std::vector<std::pair<std::string, std::string>> full;
    // These 111 entries of size 0 take nothing from the 4 free units, so only a scan that runs on
    // into the filler could change the result.
    for (int i = 0; i < 111; ++i) full.push_back({"F" + std::to_string(i), "0000"});
    // A blank size ends the entries just as a signed one does: in the second case 10 less 6 leaves
    // 1024 bytes, while counting the later "0001" would leave 768 and refuse the file. A capacity
    // that is blank or not a number gives 34.
    const SpaceCase cases[] = {
        {"leading blanks in a size", DirectoryData("  10", {{"A", "   6"}}), "", 1024, "00"},
        {"blank size, next entry's name digits",
         DirectoryData("0010", {{"A", "0006"}, {"B", "    "}, {"9999AAAA", "0001"}}), "", 1024,
         "00"},
        {"blank capacity before digits", DirectoryData("    ", {{"1234", "0001"}}), "", 1, "34"},
        {"letters in the capacity", DirectoryData("AB12", {}), "", 1, "34"},
        {"signed capacity: no number", DirectoryData("-004", {}), "", 1, "34"},
        {"a signed size ends the entries", DirectoryData("0004", {{"A", "-004"}, {"B", "0001"}}),
         "", 1025, "13"},
        {"no entries: all free", DirectoryData("0004", {}), "", 1024, "00"},
        {"one byte over", DirectoryData("0004", {}), "", 1025, "13"},
        {"digits after the data area", DirectoryData("0004", full), std::string(12, ' ') + "9999",
         1024, "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTerminal term([&](size_t i, const std::string&) {
            if (i > 0) return Answer("00");
            std::string a = Answer("00", c.data);
            // The filler overwrites answer bytes from 1873 on, directly behind the data area (81 +
            // 1792); an empty filler changes nothing.
            a.replace(1873, c.filler.size(), c.filler);
            return a;
        });
        ASSERT_TRUE(term.Connect());
        WriteFile("f.dat", std::string(static_cast<size_t>(c.size), 'x'));
        char rc[2];
        APDNLOAD("T1        ", "f.dat", "F", "1", rc);
        EXPECT_EQ(Rc(rc), c.rc);
        // The files that are accepted are at most 1024 bytes and go as one block after the query;
        // a refusal leaves the query alone.
        EXPECT_EQ(term.Requests().size(), Rc(rc) == "00" ? 2u : 1u);
    }
}

// ---- The dialogue --------------------------------------------------------------

struct DialogueCase {
    const char* what;
    size_t size;
    std::vector<std::string> statuses;  // answers to the data blocks
    const char* rc;
    size_t blocks_sent;
};

TEST(Download, DialogueOutOfStep) {
    // Status 00 means complete and 01 asks for more. Complete is accepted once all data is out,
    // even before the mark-only block, but gives 19 while data remains; 01 after the marked block
    // also gives 19. Other numbers are passed on as they are, and a status without a number comes
    // back as 01.
    const DialogueCase cases[] = {
        {"complete after a full block with more to come", 3000, {"00"}, "19", 1},
        {"complete after the last full block", 1792, {"00"}, "00", 1},
        {"more after the mark", 10, {"01"}, "19", 1},
        {"more after the mark-only block", 1792, {"01", "01"}, "19", 2},
        {"terminal's own code", 3000, {"57"}, "57", 1},
        {"status without a number", 3000, {"AB"}, "01", 1},
        {"status that reads as 0", 10, {" 0"}, "00", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTerminal term([&](size_t i, const std::string&) {
            // A capacity of 9999 units with no entries keeps the free-space check out of the way.
            if (i == 0) return Answer("00", DirectoryData("9999", {}));
            // Request i answers to status i - 1, as request 0 is the query. Blocks beyond the list
            // get 01, so a sender that fails to stop shows up in the request count.
            return i - 1 < c.statuses.size() ? Answer(c.statuses[i - 1]) : Answer("01");
        });
        ASSERT_TRUE(term.Connect());
        WriteFile("f.dat", Pattern(c.size, false));
        char rc[2];
        APDNLOAD("T1        ", "f.dat", "F", "1", rc);
        EXPECT_EQ(Rc(rc), c.rc);
        EXPECT_EQ(term.Requests().size(), 1 + c.blocks_sent);
    }
}

TEST(Download, FailedExchangeGives16) {
    {
        ConnectedTerminal t;
        ASSERT_TRUE(t.Connect());
        WriteFile("f.dat", Pattern(5000, false));
        sim::Fault f;
        f.kind = sim::FaultKind::WrongMarker;
        // Data blocks carry the terminal file name F in their name field, while the query carries
        // QDIRINFOS, so the fault passes over the query.
        f.command = "F";  // the data blocks, not the directory query
        t.Term().SetFault(f);
        char rc[2];
        APDNLOAD("T1        ", "f.dat", "F", "1", rc);
        EXPECT_EQ(Rc(rc), "16");
        // The directory query and the first block, once: a block is never sent twice.
        EXPECT_EQ(Requests(t.Term()).size(), 2u);
    }
    ConnectedTerminal t({}, 150);
    ASSERT_TRUE(t.Connect());
    WriteFile("f.dat", "x");
    sim::Fault f;
    // No command is set here, so the fault already strikes the directory query.
    f.kind = sim::FaultKind::Stall;
    t.Term().SetFault(f);
    char rc[2];
    APDNLOAD("T1        ", "f.dat", "F", "1", rc);
    EXPECT_EQ(Rc(rc), "16");
    EXPECT_EQ(Requests(t.Term()).size(), 1u);  // the directory query went unanswered
}

TEST(Download, ProgressAfterEveryBlock) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    WriteFile("f.dat", Pattern(4000, false));
    std::vector<std::pair<long, long>> seen;
    SetTransferProgress(
        [](long done, long total, void* ctx) {
            static_cast<std::vector<std::pair<long, long>>*>(ctx)->push_back({done, total});
        },
        &seen);
    char rc[2];
    APDNLOAD("T1        ", "f.dat", "F", "1", rc);
    // The callback holds a pointer to the local vector, so it must be removed before this test
    // returns.
    SetTransferProgress(nullptr, nullptr);
    EXPECT_EQ(Rc(rc), "00");
    // The first number is the running total of bytes sent, not the block's size: 1792, then 3584,
    // then 4000 after the last 416 bytes.
    std::vector<std::pair<long, long>> want = {{1792, 4000}, {3584, 4000}, {4000, 4000}};
    EXPECT_EQ(seen, want);
}

}  // namespace
}  // namespace kanvel
