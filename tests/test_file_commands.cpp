// Commands on the terminal's file store (directory, query, delete, format), the
// reader table and memory page, and the program and system downloads.
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/files.h"
#include "kanvel.h"
#include "platform/platform.h"
#include "tests/support/files_fixture.h"
#include "tests/support/sim_fixture.h"

namespace kanvel {
namespace {

using namespace test;
namespace fs = std::filesystem;

// ---- Numbers read from answer fields -------------------------------------------

struct NumberCase {
    // A std::string rather than a C string, so that a case can put a zero byte into the field.
    std::string field;
    bool found;
    // Compared only when found is true, so the 0 in the other rows is a filler.
    long value;
};

// Leading blanks are skipped and digits are taken up to the first other character or the end of
// the field. So "12  " gives 12 and "1A" gives 1, while "AB12" gives no number because its first
// character is no digit. An empty result is kept apart from the number 0.
TEST(AnswerFields, DecimalNumberStaysInsideItsField) {
    const NumberCase cases[] = {
        {"0012", true, 12},
        {"  12", true, 12},
        {"12  ", true, 12},
        {"9999", true, 9999},
        {"    ", false, 0},
        {"AB12", false, 0},
        {"1A", true, 1},
        // A sign is no digit: the field holds no number, like a blank one.
        {" -3 ", false, 0},
        {"-001", false, 0},
        {"+001", false, 0},
        {"+", false, 0},
        {std::string("\0"
                     "12",
                     3),
         false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.field + "]");
        auto n = ReadFieldNumber(c.field);
        // An ASSERT, since the next step dereferences the optional.
        ASSERT_EQ(n.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(*n, c.value);
        }
    }
    // A blank field followed by digits: the digits belong to the next field.
    std::string two = "    1234";
    // The view ends after four blanks, but the memory behind it goes on with 1234. A reader that
    // skips blanks without looking at the length of the view would return 1234 here.
    EXPECT_FALSE(ReadFieldNumber(std::string_view(two).substr(0, 4)).has_value());
}

// The same rules in base 16, in either case of letter. A single digit counts as the whole number
// wherever it stands: " 1" and "1 " both give 1, not 0x10, and "7G" gives 7 because reading stops
// at the G.
TEST(AnswerFields, HexPairStaysInsideItsField) {
    const NumberCase cases[] = {
        {"41", true, 0x41}, {"ff", true, 0xFF}, {"Fe", true, 0xFE},
        {" 1", true, 1},    {"1 ", true, 1},    {"00", true, 0},
        {"  ", false, 0},   {"GZ", false, 0},   {"7G", true, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.field + "]");
        auto n = ReadHexField(c.field);
        ASSERT_EQ(n.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(*n, static_cast<unsigned>(c.value));
        }
    }
}

// The name is QMU, up to four characters of the segment, then up to two of the offset, filled with
// zero bytes to nine. The offset follows the segment without a gap: A0 and 0 give QMUA00 and three
// zero bytes. From 123456 and 789 only 1234 and 78 are taken.
TEST(AnswerFields, PageCommandName) {
    struct Case {
        const char* segment;
        const char* offset;
        std::string name;
    };
    const Case cases[] = {
        {"B800", "1F", "QMUB8001F"},
        {"A0", "0", std::string("QMUA00\0\0\0", 9)},
        {"123456", "789", "QMU123478"},
        {"", "", std::string("QMU\0\0\0\0\0\0", 9)},
    };
    for (const auto& c : cases) {
        // Nine characters of name and one closing zero byte.
        char name[10];
        PageCommandName(c.segment, c.offset, name);
        // The length is given because a short name holds zero bytes, at which a plain C string
        // would end.
        EXPECT_EQ(std::string(name, 9), c.name);
        EXPECT_EQ(name[9], 0);
    }
}

// ---- Output files -------------------------------------------------------------

std::vector<std::string> DirNames(const std::string& dir) {
    // The iteration order of a directory is unspecified, so the names are sorted before they can
    // be compared with a fixed list.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The two codes tell the stage of the failure: 17 when the target cannot be created, as in a
// missing directory or over an existing one, and 18 when the data cannot be written.
TEST(OutputFile, AppearsCompleteOrNotAtAll) {
    TestDir dir("0");
    fs::create_directory("out");
    const std::string data = Pattern(kBlock, false);
    WriteFile("out/d.bin", "previous");
    EXPECT_EQ(WriteOutputFile("out/d.bin", data.data(), data.size()), 0);
    EXPECT_EQ(ReadFile("out/d.bin"), data);
    EXPECT_EQ(WriteOutputFile("nodir/d.bin", data.data(), data.size()), 17);
    EXPECT_EQ(WriteOutputFile("out", data.data(), data.size()), 17);  // a directory
    {
        // The limit of 1000 bytes is below the 1792 of a block, so the file can be created but not
        // filled. The object lives only in this block, which keeps the limit away from the later
        // writes.
        FileSizeLimit limit(1000);
        EXPECT_EQ(WriteOutputFile("out/d.bin", data.data(), data.size()), 18);
    }
    EXPECT_EQ(ReadFile("out/d.bin"), data);  // the previous file is left as it was
    // The failed write must also take away whatever it had begun beside the target.
    EXPECT_EQ(DirNames("out"), std::vector<std::string>{"d.bin"});
    // Devices are written in place, never replaced.
    EXPECT_EQ(WriteOutputFile("/dev/null", data.data(), data.size()), 0);
    EXPECT_TRUE(platform::IsSpecialFile("/dev/null"));
    // Not every platform has this device, which accepts the open and fails each write as if the
    // disk were full.
    if (platform::IsSpecialFile("/dev/full")) {
        EXPECT_EQ(WriteOutputFile("/dev/full", data.data(), data.size()), 18);
        // Cleaning up after a failed write must not remove or replace the device itself.
        EXPECT_TRUE(platform::IsSpecialFile("/dev/full"));
    }
}

// ---- Directory, query, delete, format -----------------------------------------

TEST(Directory, SavesTheDataAreaOfTheAnswer) {
    // The store entries are sized in units of 256 bytes, rounded up: 600 bytes fill two units and
    // part of a third, hence 0003, and an empty file counts 0000.
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("ARTIKEL", std::string(600, 'a'));  // 3 units
    t.PutInStore("B", "");
    char rc[2];
    GuardedField output("dir.out", 259);  // the path field at its width, blank-padded
    APDIR00B("T1        ", output.c(), rc);
    EXPECT_EQ(Rc(rc), "00");
    // Every entry takes 16 bytes: the name in eight, the type letter, three blanks and the size in
    // four digits. The header comes first, and the rest of the block stays blank.
    std::string want(kBlock, ' ');
    want.replace(0, 16, "DIR         9999");
    want.replace(16, 16, "ARTIKEL D   0003");
    want.replace(32, 16, "B       D   0000");
    EXPECT_EQ(ReadFile("dir.out"), want);
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 1u);
    // The expected request starts from the common template and changes only the command name at
    // offset 3 and the handler name at offset 72. Comparing the whole record also catches a byte
    // set by mistake in any other field.
    std::string dir = Template();
    dir.replace(3, 9, "QDIRINFOS");
    dir.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(req[0], dir);
    auto log = LogRecords(t.Dir().LogPath(), "APDIR00B");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Terminal=T1 Ausgabedatei=dir.out"), std::string::npos) << log[0];
}

TEST(Directory, PathFieldAtItsFullWidth) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    const std::string d1(100, 'x'), d2(100, 'y');
    fs::create_directories(d1 + "/" + d2);
    // 100 + 1 + 100 + 1 + 57 characters make exactly 259, the full width of the path field.
    const std::string path = d1 + "/" + d2 + "/" + std::string(57, 'z');
    ASSERT_EQ(path.size(), 259u);
    GuardedField output(path, 259);  // no blank, no zero byte before the page ends
    char rc[2];
    APDIR00B("T1        ", output.c(), rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile(path).size(), kBlock);
    GuardedField program(path, 259);
    // The directory just saved is overwritten, and the same path now serves as the input of a
    // program download.
    WriteFile(path, "prog");
    APDNP00B("T1        ", program.c(), nullptr, nullptr, rc);
    EXPECT_EQ(Rc(rc), "00");
    // The program name sent is the first eight characters of the path field, here from the
    // directory of x, and not the file name made of z. The P follows in the ninth place.
    EXPECT_EQ(Requests(t.Term()).back().substr(3, 9), "xxxxxxxxP");
}

TEST(Directory, OutputFileCodes) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    char rc[2];
    APDIR00B("T1        ", "nodir/dir.out", rc);
    EXPECT_EQ(Rc(rc), "17");
    if (platform::IsSpecialFile("/dev/full")) {
        APDIR00B("T1        ", "/dev/full", rc);
        EXPECT_EQ(Rc(rc), "18");
    }
    // A status other than 00 in the answer is passed on as the return code, and the output file is
    // not touched.
    sim::Fault f;
    f.kind = sim::FaultKind::Status;
    f.status = "57";
    t.Term().SetFault(f);
    WriteFile("dir.out", "previous");
    APDIR00B("T1        ", "dir.out", rc);
    EXPECT_EQ(Rc(rc), "57");
    EXPECT_EQ(ReadFile("dir.out"), "previous");
}

struct QueryCase {
    const char* what;
    std::string field;  // the 8-byte Datei field
    uint32_t exists;
    // The value expected after the call. 777 is what the caller put in, so it means that the call
    // left the size alone.
    uint32_t size;
};

// The comparison covers all eight bytes as they stand: a zero byte is not taken for a blank, and
// upper and lower case differ. Finding nothing is no error: the code is 00 with exists 0.
TEST(QueryFile, FindsTheEntryByItsEightBytes) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("ABC", std::string(12 * 256, 'x'));
    t.PutInStore("ABCDEFGH", std::string(256, 'y'));
    const QueryCase cases[] = {
        {"blank-padded name", "ABC     ", 1, 12 * 256},
        {"eight characters", "ABCDEFGH", 1, 256},
        {"zero byte inside", std::string("ABC\0\0\0\0\0", 8), 0, 777},
        {"case counts", "abc     ", 0, 777},
        {"not there", "XYZ     ", 0, 777},
        {"header entry never matches", "DIR     ", 0, 777},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GuardedField file(c.field, 8);
        // Start values that no case expects for exists, and that no stored size gives for size,
        // show which outputs the call really sets.
        uint32_t exists = 99, size = 777;
        char rc[2];
        APQRYFIL("T1        ", file.c(), &exists, &size, rc);
        EXPECT_EQ(Rc(rc), "00");
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(size, c.size);
    }
    auto log = LogRecords(t.Dir().LogPath(), "APQRYFIL");
    ASSERT_EQ(log.size(), 6u);
    EXPECT_NE(log[0].find("Terminal=T1 Datei=ABC kzExist=1 Dateigroesse=3072"), std::string::npos)
        << log[0];
    // The fifth case: for a file that is not there the record shows the caller's own 777, as the
    // size was never set.
    EXPECT_NE(log[4].find("Terminal=T1 Datei=XYZ kzExist=0 Dateigroesse=777"), std::string::npos)
        << log[4];
}

TEST(QueryFile, AnswersTheSimulatorNeverGives) {
    struct Case {
        const char* what;
        std::string data;
        const char* rc;
        uint32_t exists;
        uint32_t size;
    };
    std::vector<std::pair<std::string, std::string>> full;
    // With the header entry and LAST, the 110 fillers make 112 entries of 16 bytes, exactly the
    // 1792 bytes of the data area. A search that ends one entry early would miss LAST.
    for (int i = 0; i < 110; ++i) full.push_back({"F" + std::to_string(i) + "      ", "0001"});
    full.push_back({"LAST    ", "  12"});
    // When the size field holds no number the code is 34, exists is already 1 and size keeps its
    // 5. In the blank-size case the next entry is named 1234, so a reader that runs over the end
    // of the field would find a number there.
    const Case cases[] = {
        {"entry 1 blank: not found", DirectoryData("0100", {{" ABC    ", "0001"}}), "00", 0, 5},
        {"size with leading blanks", DirectoryData("0100", {{"ABC     ", "  12"}}), "00", 1,
         12 * 256},
        {"blank size: no number",
         DirectoryData("0100", {{"ABC     ", "    "}, {"1234    ", "0001"}}), "34", 1, 5},
        {"signed size: no number", DirectoryData("0100", {{"ABC     ", "-001"}}), "34", 1, 5},
        {"two entries of one name: the first",
         DirectoryData("0100", {{"ABC     ", "0002"}, {"ABC     ", "0003"}}), "00", 1, 512},
        {"last entry of the data area", DirectoryData("0100", full), "00", 1, 12 * 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTerminal term([&](size_t, const std::string&) { return Answer("00", c.data); });
        ASSERT_TRUE(term.Connect());
        uint32_t exists = 99, size = 5;
        char rc[2];
        // The name asked for depends on the text of the case: one whose description starts with
        // "last" looks for LAST, the others for ABC. Rewording a description can change what is
        // tested.
        const char* name = std::string(c.what).find("last") == 0 ? "LAST    " : "ABC     ";
        APQRYFIL("T1        ", name, &exists, &size, rc);
        EXPECT_EQ(Rc(rc), c.rc);
        EXPECT_EQ(exists, c.exists);
        EXPECT_EQ(size, c.size);
        auto log = LogRecords(term.Dir().LogPath(), "APQRYFIL");
        ASSERT_EQ(log.size(), 1u);
        // Two truth values are compared: the record must lack kzExist exactly when the code is 34.
        EXPECT_EQ(log[0].find("kzExist") == std::string::npos, Rc(rc) == "34") << log[0];
    }
}

TEST(DeleteFile, SendsTheNameWithOption42) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("ABCDEFGH", "x");
    // Eight characters fill the field completely, so no blank or zero byte marks its end and the
    // call must stop by the width.
    GuardedField file("ABCDEFGH", 8);
    char rc[2];
    APDEL00B("T1        ", file.c(), rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_FALSE(Exists(t.Term().DataFilePath("ABCDEFGH")));
    APDEL00B("T1        ", "AB", rc);  // zero-terminated, shorter
    EXPECT_EQ(Rc(rc), "51");           // the terminal's own code for an unknown file
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 2u);
    std::string del = Template();
    del.replace(3, 9, "ABCDEFGHD");
    del.replace(49, 2, "42");
    del.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(req[0], del);
    // The shorter name is padded with blanks to eight, which keeps the D in the ninth place.
    EXPECT_EQ(req[1].substr(3, 9), "AB      D");
    auto log = LogRecords(t.Dir().LogPath(), "APDEL00B");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("Terminal=T1 Datei=AB"), std::string::npos) << log[1];
}

TEST(Format, HandsTheFreeMemoryOverUnconverted) {
    sim::TerminalConfig config;
    config.capacity_units = 700;
    ConnectedTerminal t(config);
    ASSERT_TRUE(t.Connect());
    // The file takes 60 of the 700 units, and the answer reports the remaining 640 as the four
    // digits 0640. The field has room for just these, so a closing zero byte would land behind it.
    t.PutInStore("A", std::string(60 * 256, 'a'));
    GuardedField free_memory(4, '?');
    char rc[2];
    APFMT00B("T1        ", free_memory.data(), rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(free_memory.str(), "0640");
    // The output field is optional: without it the format still runs and ends 00.
    APFMT00B("T1        ", nullptr, rc);
    EXPECT_EQ(Rc(rc), "00");
    auto req = Requests(t.Term());
    std::string fmt = Template();
    fmt.replace(3, 9, "QRDFORMAT");
    fmt.replace(72, 8, "HBXUPL00");
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0], fmt);
    auto log = LogRecords(t.Dir().LogPath(), "APFMT00B");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("Terminal=T1 Freier Speicher=0640"), std::string::npos) << log[0];
    EXPECT_NE(log[1].find("Terminal=T1 Freier Speicher="), std::string::npos) << log[1];
}

// ---- Reader table and memory page ----------------------------------------------

TEST(ReaderTable, SavesAll1792Bytes) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    const std::string table = Pattern(300, false);
    t.Term().SetReaderTable(std::vector<uint8_t>(table.begin(), table.end()));
    char rc[2];
    APRDRTYP("T1        ", "reader.out", rc);
    EXPECT_EQ(Rc(rc), "00");
    // The table set here has 300 bytes, yet the whole data area is saved: the other 1492 bytes are
    // the blanks of the answer.
    EXPECT_EQ(ReadFile("reader.out"), table + std::string(kBlock - 300, ' '));
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 1u);
    std::string want = Template();
    want.replace(3, 9, "QUPLRDRTB");
    want.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(req[0], want);
    APRDRTYP("T1        ", "nodir/reader.out", rc);
    EXPECT_EQ(Rc(rc), "17");
    if (platform::IsSpecialFile("/dev/full")) {
        APRDRTYP("T1        ", "/dev/full", rc);
        EXPECT_EQ(Rc(rc), "18");
    }
}

TEST(MemoryPage, SavesThe256BytesOfThePage) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    const std::string page = Pattern(256, false);
    t.Term().SetMemoryPage("A0", "0", std::vector<uint8_t>(page.begin(), page.end()));
    char rc[2];
    APDSPPGE("T1        ", "A0", "0", "page.out", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile("page.out"), page);
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 1u);
    std::string want = Template();
    // The length of nine is needed, or the literal would end at its first zero byte and shorten
    // the record.
    want.replace(3, 9, std::string("QMUA00\0\0\0", 9));
    want.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(req[0], want);
    auto log = LogRecords(t.Dir().LogPath(), "APDSPPGE");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Terminal=T1 Segment=A0 Offset=0 Ausgabedatei=page.out"),
              std::string::npos)
        << log[0];
    // Segment and offset are zero-terminated strings, read up to their zero byte and
    // never past it; the call record shows them whole, the command name takes four
    // and two characters.
    GuardedField segment(std::string("B8000X\0", 7), 7), offset(std::string("1F2\0", 4), 4);
    APDSPPGE("T1        ", segment.c(), offset.c(), "page2.out", rc);
    EXPECT_EQ(Rc(rc), "00");
    // B8000X is cut to B800 and 1F2 to 1F, while the call record below keeps both whole.
    EXPECT_EQ(Requests(t.Term()).back().substr(3, 9), "QMUB8001F");
    log = LogRecords(t.Dir().LogPath(), "APDSPPGE");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].find("Terminal=T1 Segment=B8000X Offset=1F2 Ausgabedatei=page2.out;"),
              std::string::npos)
        << log[1];
    // A long segment is cut where every record's message field ends.
    const std::string long_segment = "B800" + std::string(296, 'S');
    APDSPPGE("T1        ", long_segment.c_str(), "1F", "page3.out", rc);
    EXPECT_EQ(Rc(rc), "00");
    log = LogRecords(t.Dir().LogPath(), "APDSPPGE");
    ASSERT_EQ(log.size(), 3u);
    // The text before the segment has 20 characters, so 180 of the segment's 300 fit into the 200
    // of the message field, and the offset and the output file no longer appear.
    EXPECT_EQ(SplitRecord(log[2])[6], ("Terminal=T1 Segment=" + long_segment).substr(0, 200));
    // Absent segment and offset are empty ones.
    APDSPPGE("T1        ", nullptr, nullptr, "page4.out", rc);
    EXPECT_EQ(Rc(rc), "00");
    // Without segment and offset the request still goes out, with six zero bytes behind QMU.
    EXPECT_EQ(Requests(t.Term()).back().substr(3, 9), std::string("QMU\0\0\0\0\0\0", 9));
    log = LogRecords(t.Dir().LogPath(), "APDSPPGE");
    EXPECT_EQ(SplitRecord(log.back())[6], "Terminal=T1 Segment= Offset= Ausgabedatei=page4.out");
    APDSPPGE("T1        ", "B800", "1F", "nodir/page.out", rc);
    EXPECT_EQ(Rc(rc), "17");
    if (platform::IsSpecialFile("/dev/full")) {
        APDSPPGE("T1        ", "B800", "1F", "/dev/full", rc);
        EXPECT_EQ(Rc(rc), "18");
    }
}

TEST(MemoryPage, HexPairsFromTheAnswer) {
    struct Case {
        const char* what;
        std::string hex;
        const char* rc;
        std::string page;
    };
    // The answer carries the page as text, two hex digits for each byte, so 256 bytes take 512
    // characters.
    std::string pairs;
    for (int i = 0; i < 256; ++i) {
        char two[3];
        // Two digits and the closing zero byte that snprintf adds.
        std::snprintf(two, sizeof two, "%02x", i);
        pairs += two;
    }
    std::string all(256, 0);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
    std::string with_blank_pair = pairs;
    // Position 20 is pair 10, whose digits were 0a. Two blanks hold no number, so the whole page
    // is refused.
    with_blank_pair.replace(20, 2, "  ");
    std::string with_leading_blank = pairs;
    // A blank and an a still read as 10, so this case expects the same page as the untouched
    // digits.
    with_leading_blank.replace(20, 2, " a");
    std::string letters = pairs;
    // The last of the 256 pairs: even after 255 good ones no part of the page may reach the file.
    letters.replace(510, 2, "XY");
    const Case cases[] = {
        {"lower-case digits", pairs, "00", all},
        {"leading blank in a pair", with_leading_blank, "00", all},
        {"blank pair", with_blank_pair, "18", ""},
        {"letters beyond F", letters, "18", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new terminal with its own test directory for every case, so that a page.out saved by
        // an earlier one cannot hide a missing or an unwanted file.
        ScriptedTerminal term([&](size_t, const std::string&) { return Answer("00", c.hex); });
        ASSERT_TRUE(term.Connect());
        char rc[2];
        APDSPPGE("T1        ", "B800", "1F", "page.out", rc);
        EXPECT_EQ(Rc(rc), c.rc);
        // An empty page in the table stands for no output file at all.
        if (c.page.empty()) {
            EXPECT_FALSE(Exists("page.out"));
        } else {
            EXPECT_EQ(ReadFile("page.out"), c.page);
        }
    }
}

// ---- Program and system download ----------------------------------------------

TEST(ProgramDownload, BlocksEndInADot) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    // The program fills one block to its last byte, which leaves no room for the closing dot. It
    // therefore goes out alone in a second block, followed by blanks.
    const std::string program = Pattern(1792, false);
    WriteFile("PROG01", program);
    GuardedField field("PROG01", 259);
    char rc[2];
    // Type and class show up in the call record only: the expected requests below hold neither AB
    // nor CD.
    APDNP00B("T1        ", field.c(), "AB", "CD", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile(t.Term().ProgramPath("PROG01")), program);
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 2u);  // no size check, no directory query
    std::string first = Template();
    first.replace(3, 9, "PROG01  P");
    first.replace(72, 8, "HBXDNL00");
    first.replace(kData, kBlock, program);
    EXPECT_EQ(req[0], first);
    std::string second = Template();
    second.replace(3, 9, "PROG01  P");
    second.replace(72, 8, "HBXDNL00");
    second[kData] = '.';
    EXPECT_EQ(req[1], second);
    auto log = LogRecords(t.Dir().LogPath(), "APDNP00B");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Terminal=T1 Programm=PROG01 Typ=AB Class=CD"), std::string::npos)
        << log[0];
}

TEST(ProgramDownload, EmptyMissingAndCutPaths) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    WriteFile("EMPTY", "");
    WriteFile("PROG02", "prog");
    char rc[2];
    APDNP00B("T1        ", "EMPTY", nullptr, nullptr, rc);
    EXPECT_EQ(Rc(rc), "00");
    auto req = Requests(t.Term());
    // An empty file is still sent, as one block with the dot in its first byte.
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0][kData], '.');
    EXPECT_EQ(req[0].substr(kData + 1, kBlock - 1), std::string(kBlock - 1, ' '));
    // A path with a blank is cut at the blank.
    APDNP00B("T1        ", "PROG02 ignored", "  ", "  ", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile(t.Term().ProgramPath("PROG02")), "prog");
    // The earlier downloads are dropped from the list, so that the check at the end covers just
    // the two calls with a missing file.
    t.Term().ClearReceived();
    APDNP00B("T1        ", "MISSING", nullptr, nullptr, rc);
    EXPECT_EQ(Rc(rc), "11");
    APSYSDNL("T1        ", "MISSING", rc);
    EXPECT_EQ(Rc(rc), "11");
    // The file is opened before anything is sent, so code 11 costs the terminal no request.
    EXPECT_TRUE(Requests(t.Term()).empty());
}

TEST(SystemDownload, BlankNameFieldAndDot) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    // 2000 bytes are one full block of 1792 and 208 more. The dot follows directly at offset 208
    // of the second block, so no third one is needed.
    const std::string image = Pattern(2000, false);
    WriteFile("os.img", image);
    char rc[2];
    APSYSDNL("T1        ", "os.img", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile(t.Term().SystemPath()), image);
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 2u);
    std::string last = Template();
    last.replace(72, 8, "HBXDNL20");
    last.replace(kData, 208, image.substr(kBlock));
    last[kData + 208] = '.';
    EXPECT_EQ(req[1], last);
    // A system file goes out without a name: all nine bytes of the field stay blank, also the last
    // one, where a program has its P.
    EXPECT_EQ(req[0].substr(3, 9), std::string(9, ' '));
    auto log = LogRecords(t.Dir().LogPath(), "APSYSDNL");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("Terminal=T1 Betriebssystemdatei=os.img"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace kanvel
