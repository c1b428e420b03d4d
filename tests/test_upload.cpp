// File upload: round trips through the terminal, the closing request, the host file
// that is replaced only by a complete upload, and the return codes.
#include <signal.h>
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
namespace fs = std::filesystem;

// Files in the test directory other than the terminal.ini, the log and the locks.
std::vector<std::string> HostFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string n = e.path().filename().string();
        // The name filters are broad: a name that starts with "kanve" or contains ".lock" is left
        // out of the result, so a test's own host files need names outside both patterns to be
        // seen.
        if (n == "terminal.ini" || n.find("kanve") == 0 || n.find(".lock") != std::string::npos)
            continue;
        out.push_back(n);
    }
    // directory_iterator gives entries in no fixed order; sorting lets the tests compare the
    // result with a literal list in alphabetical order.
    std::sort(out.begin(), out.end());
    return out;
}

// The sizes sit around the 1792-byte block: 1791 leaves the block one byte short, 1792 fills it
// exactly and 1793 needs a second block for one byte. 65536 is 36 full blocks and 1024 bytes; 2
// MiB is 1170 full blocks and 512 bytes, still under the terminal's limit of 2559744.
TEST(Upload, RoundTripKeepsEveryByte) {
    for (size_t size :
         {size_t{1}, size_t{1791}, size_t{1792}, size_t{1793}, size_t{65536}, size_t{2} << 20}) {
        SCOPED_TRACE(size);
        // A new terminal for each size, because the directory check at the end of the loop expects
        // exactly the two files of this pass.
        ConnectedTerminal t;
        ASSERT_TRUE(t.Connect());
        const std::string data = Pattern(size, true);
        WriteFile("out.dat", data);
        char rc[2];
        APDNLOAD("T1        ", "out.dat", "RT", "1", rc);
        ASSERT_EQ(Rc(rc), "00");
        ASSERT_EQ(t.Store("RT"), data);
        APUPLOAD("T1        ", "back.dat", "RT", "0", rc);
        EXPECT_EQ(Rc(rc), "00");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 2 MiB of binary data,
        // which EXPECT_EQ would do.
        EXPECT_TRUE(ReadFile("back.dat") == data);
        EXPECT_EQ(t.Store("RT"), data);  // Delete '0' keeps the terminal's file
        // A temporary file left over from the upload would show up here as a third name.
        EXPECT_EQ(HostFiles(t.Dir().Path()), (std::vector<std::string>{"back.dat", "out.dat"}));
    }
}

TEST(Upload, EmptyTerminalFileGivesEmptyHostFile) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("EMPTY", "");
    // Old contents make the check meaningful: an empty back.dat afterwards proves that the file
    // was replaced, not that the upload skipped it.
    WriteFile("back.dat", "previous contents");
    char rc[2];
    APUPLOAD("T1        ", "back.dat", "EMPTY", "0", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_TRUE(Exists("back.dat"));
    EXPECT_EQ(ReadFile("back.dat"), "");
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 2u);  // one block request, the closing request
}

TEST(Upload, RequestsAndTheClosingRequestByteByByte) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    // One full block and a last block of 100 bytes, which gives three requests: two for the blocks
    // and the closing one.
    const std::string data = Pattern(1792 + 100, true);
    t.PutInStore("AB", data);
    char rc[2];
    APUPLOAD("T1        ", "back.dat", "AB", "1", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile("back.dat"), data);
    EXPECT_FALSE(Exists(t.Term().DataFilePath("AB")));  // deleted after the closing request
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 3u);
    std::string first = Template();
    // Nine characters from offset 3: the name blank-padded to eight, then the option 'D'.
    first.replace(3, 9, "AB      D");
    first.replace(72, 8, "HBXUPL00");
    EXPECT_EQ(req[0], first);
    std::string second = first;
    // Each further block request carries the data of the block just received; the rest equals the
    // first request.
    second.replace(kData, kBlock, data.substr(0, kBlock));  // the previous block
    EXPECT_EQ(req[1], second);
    // The closing request is the last answer with name, option, handler and marker.
    std::string closing = first;
    // "42" at offset 49 asks the terminal to delete its file. Both block requests lack it, so the
    // file is not given up before the last block has arrived.
    closing.replace(49, 2, "42");
    // Built from the first request, not the second: behind the 100 bytes and the mark the data
    // area must hold the template's content again, not the remains of the first full block.
    closing.replace(kData, 100, data.substr(kBlock));
    closing[kData + 100] = static_cast<char>(0xA6);
    EXPECT_EQ(req[2].substr(0, 1917), closing.substr(0, 1917));
    // The end marker is checked apart from the 1917 bytes before it, because the expected string
    // above was not given these two bytes.
    EXPECT_EQ(req[2].substr(1917, 2), "\xCA\xCE");
}

TEST(Upload, ShortFormAndNamesAtTheirWidths) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("ABCDEFGH", "eight");
    GuardedField terminal("T1", 10);
    // Eight characters fill the whole field, so no blank follows to show where the name ends; the
    // call has to stop at the width. The terminal name is the opposite case, two characters in a
    // field of ten.
    GuardedField name("ABCDEFGH", 8);
    GuardedField del("0", 1);
    char rc[2];
    APUPLOAD(terminal.c(), "full.dat", name.c(), del.c(), rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile("full.dat"), "eight");
    // The short form takes no host path: the terminal file's name serves as the host file's name
    // too.
    APUPL00B(terminal.c(), name.c(), del.c(), rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile("ABCDEFGH"), "eight");
    // Both calls log under APUPL00B, the long form included, hence two records; for the short one
    // Uploaddatei and Terminaldatei are equal.
    auto log = LogRecords(t.Dir().LogPath(), "APUPL00B");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("Terminal=T1 Uploaddatei=full.dat Terminaldatei=ABCDEFGH Delete=0"),
              std::string::npos)
        << log[0];
    EXPECT_NE(log[1].find("Terminal=T1 Uploaddatei=ABCDEFGH Terminaldatei=ABCDEFGH Delete=0"),
              std::string::npos)
        << log[1];
}

TEST(Upload, MarkByteInsideTheLastBlockEndsTheFile) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    // The literal is split because a hex escape takes in all hex digits that follow: "\xA6CD"
    // would be read as one number. Five bytes are stored, and the two behind the mark must not
    // reach the host file.
    t.PutInStore("M", std::string("AB\xA6"
                                  "CD",
                                  5));
    char rc[2];
    APUPLOAD("T1        ", "m.dat", "M", "0", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile("m.dat"), "AB");
}

// A failure leaves the previous host file as it was and no partial file behind.
TEST(Upload, FailureLeavesThePreviousHostFileUntouched) {
    struct Case {
        const char* what;
        std::string terminal_file;
        const char* rc;
    };
    // Three full blocks, 5376 bytes, with the mark at offset 1802, the eleventh byte of the second
    // block. Since more blocks follow, the mark cannot be the end of the file, and the upload
    // gives 19 instead of a shortened file.
    std::string mark_in_second_block = Pattern(3 * kBlock, true);
    mark_in_second_block[kBlock + 10] = static_cast<char>(0xA6);
    const Case cases[] = {
        {"mark in a full block, in the middle", mark_in_second_block, "19"},
        {"terminal does not know the file", "", "51"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectedTerminal t;
        ASSERT_TRUE(t.Connect());
        // An empty terminal_file means here that the file is not stored at all, which gives 51. An
        // empty file that does exist is a different case and uploads with 00.
        if (!c.terminal_file.empty()) t.PutInStore("F", c.terminal_file);
        WriteFile("keep.dat", "previous contents");
        char rc[2];
        APUPLOAD("T1        ", "keep.dat", "F", "1", rc);
        EXPECT_EQ(Rc(rc), c.rc);
        EXPECT_EQ(ReadFile("keep.dat"), "previous contents");
        EXPECT_EQ(HostFiles(t.Dir().Path()), std::vector<std::string>{"keep.dat"});
        if (!c.terminal_file.empty()) {
            // Delete '1' was asked, but a failed upload must leave the terminal's copy, the one
            // complete copy there is.
            EXPECT_EQ(t.Store("F"), c.terminal_file);
        }
    }
}

// The answer to the closing request does not change the code (the host file is
// whole), but one that does not confirm it leaves a level-1 record, which with
// Delete '1' says that the terminal may still hold its file, and the thread's
// closing fact that the command reads.
TEST(Upload, ClosingRequestNotConfirmedIsRecorded) {
    const std::string kNotConfirmed = "Abschlussanfrage fuer Datei F vom Terminal nicht bestaetigt";
    const std::string kMayStay = ": die Datei kann auf dem Terminal noch vorhanden sein";
    struct Case {
        const char* what;
        sim::FaultKind fault;
        const char* status;
        const char* del;
        ClosingAnswer answer;
        std::string code;  // of the level-1 record; empty: no record
        std::string message;
    };
    const Case cases[] = {
        {"confirmed", sim::FaultKind::None, "", "1", ClosingAnswer::Confirmed, "", ""},
        {"status 51", sim::FaultKind::Status, "51", "0", ClosingAnswer::Status, "0051",
         kNotConfirmed + " (Status 51)"},
        {"status without a number", sim::FaultKind::Status, "x ", "1", ClosingAnswer::Status,
         "-0001", kNotConfirmed + " (Status ohne Zahl 'x ')" + kMayStay},
        {"connection closed", sim::FaultKind::NoAnswerClose, "", "1", ClosingAnswer::Closed, "0016",
         kNotConfirmed + " (Verbindung vom Terminal geschlossen)" + kMayStay},
        {"wrong end marker", sim::FaultKind::WrongMarker, "", "1", ClosingAnswer::WrongMarker,
         "0016", kNotConfirmed + " (falsche Endemarke der Antwort)" + kMayStay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectedTerminal t;
        ASSERT_TRUE(t.Connect());
        // 3000 bytes are one full block and 1208 bytes, so the closing request is the third; the
        // fault's skip of 2 and the request count below depend on this size.
        const std::string data = Pattern(3000, true);
        t.PutInStore("F", data);
        WriteFile("back.dat", "previous contents");
        if (c.fault != sim::FaultKind::None) {
            sim::Fault f = FaultOn(c.fault, "F", c.status, 1);
            f.skip = 2;  // the two blocks are answered, the closing request is not
            t.Term().SetFault(f);
        }
        char rc[2];
        APUPLOAD("T1        ", "back.dat", "F", c.del, rc);
        EXPECT_EQ(Rc(rc), "00");
        EXPECT_TRUE(ReadFile("back.dat") == data);
        auto req = Requests(t.Term());
        ASSERT_EQ(req.size(), 3u);
        EXPECT_EQ(req[2].substr(49, 2), std::string(c.del) == "1" ? "42" : "  ");
        const UploadClosing& closing = LastUploadClosing();
        EXPECT_EQ(closing.answer, c.answer);
        EXPECT_EQ(closing.delete_asked, std::string(c.del) == "1");
        auto records = LogRecords(t.Dir().LogPath(), "ReceiveTerminalFile");
        if (c.code.empty()) {
            EXPECT_EQ(records.size(), 0u);
            // A confirmed closing must leave no record from ReceiveTerminalFile, so there are no
            // fields to check.
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        // Fields count from 0: 1 is the program, 3 the level, 4 the code and 6 the message. The
        // code has at least four digits with a minus sign in front, so status 51 reads "0051" and
        // a status that is no number "-0001".
        auto fields = SplitRecord(records[0]);
        EXPECT_EQ(fields[1], "kanvel");
        EXPECT_EQ(fields[3], "0001");
        EXPECT_EQ(fields[4], c.code);
        EXPECT_EQ(fields[6], c.message);
        // The call record follows it with 00.
        auto calls = LogRecords(t.Dir().LogPath(), "APUPL00B");
        ASSERT_EQ(calls.size(), 1u);
        // The call record must show success although a level-1 record precedes it: the unconfirmed
        // closing is a notice, not the result of the call.
        EXPECT_EQ(SplitRecord(calls[0])[4], "0000");
    }
}

TEST(Upload, AnswersOutOfStepGive19) {
    struct Case {
        const char* what;
        std::string answer;
        // Requests after the first one, which is answered with a full block in both cases.
        size_t requests;
    };
    std::string mark_with_more = Answer("01", "AB\xA6");
    const Case cases[] = {
        {"complete without a mark", Answer("00", "ABC"), 1},
        {"more with a mark", mark_with_more, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedTerminal term([&](size_t i, const std::string&) {
            // "01" says that more blocks follow and "00" that the file is complete. A complete
            // answer needs the mark and a "01" answer must not have one; each case breaks one of
            // these rules in the second answer.
            return i == 0 ? Answer("01", std::string(kBlock, 'x')) : c.answer;
        });
        ASSERT_TRUE(term.Connect());
        WriteFile("keep.dat", "previous contents");
        char rc[2];
        APUPLOAD("T1        ", "keep.dat", "F", "1", rc);
        EXPECT_EQ(Rc(rc), "19");
        EXPECT_EQ(term.Requests().size(), 1 + c.requests);  // no closing request
        EXPECT_EQ(ReadFile("keep.dat"), "previous contents");
        EXPECT_EQ(HostFiles(term.Dir().Path()), std::vector<std::string>{"keep.dat"});
    }
}

// A terminal holds at most 9999 units of 256 bytes: an upload that brings more is
// stopped with 19, whether the terminal marks an end after it or never ends.
TEST(Upload, MoreThanATerminalCanHoldGives19) {
    // 9999 * 256 is 2559744 bytes.
    constexpr size_t kLargest = 9999 * 256;
    struct Case {
        const char* what;
        size_t size;  // 0: the terminal answers "01" with full blocks for ever
        const char* rc;
    };
    const Case cases[] = {
        {"the largest file", kLargest, "00"},
        {"one byte more", kLargest + 1, "19"},
        {"a file that never ends", 0, "19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectedTerminal t;
        ASSERT_TRUE(t.Connect());
        const std::string data = Pattern(c.size, true);
        // The endless case stores nothing; the simulated terminal makes up the blocks itself, and
        // data stays empty.
        if (c.size > 0) t.PutInStore("BIG", data);
        else t.Term().SetFault(FaultOn(sim::FaultKind::EndlessFile, "BIG"));
        WriteFile("keep.dat", "previous contents");
        char rc[2];
        APUPLOAD("T1        ", "keep.dat", "BIG", "1", rc);
        EXPECT_EQ(Rc(rc), c.rc);
        EXPECT_EQ(HostFiles(t.Dir().Path()), std::vector<std::string>{"keep.dat"});
        // 2559744 / 1792 is 1428 full blocks with 768 bytes over, so blocks is 1429. The largest
        // file ends in that block and needs 1430 requests with the closing one. One byte more puts
        // 769 bytes into block 1429, and the endless file fills it; both are refused there,
        // without a further request.
        const size_t blocks = kLargest / kBlock + 1;  // the first block that goes beyond
        if (std::string(c.rc) == "00") {
            EXPECT_TRUE(ReadFile("keep.dat") == data);
            EXPECT_EQ(Requests(t.Term()).size(), blocks + 1);  // and the closing request
        } else {
            EXPECT_EQ(ReadFile("keep.dat"), "previous contents");
            EXPECT_EQ(Requests(t.Term()).size(), blocks);  // nothing asked after it
            if (c.size > 0) {
                EXPECT_TRUE(t.Store("BIG") == data);  // not deleted
            }
        }
    }
}

TEST(Upload, FailedExchangeGives16AndLeavesNoFile) {
    // The same wrong marker on the closing request leaves the code at 00, because the host file is
    // whole by then. Here the exchange fails while blocks are still due, so the code is 16.
    for (auto kind : {sim::FaultKind::Stall, sim::FaultKind::WrongMarker}) {
        ConnectedTerminal t({}, 150);
        ASSERT_TRUE(t.Connect());
        t.PutInStore("F", Pattern(5000, true));
        sim::Fault f;
        f.kind = kind;
        t.Term().SetFault(f);
        char rc[2];
        APUPLOAD("T1        ", "new.dat", "F", "1", rc);
        EXPECT_EQ(Rc(rc), "16");
        EXPECT_FALSE(Exists("new.dat"));
        EXPECT_EQ(HostFiles(t.Dir().Path()), std::vector<std::string>{});
    }
}

TEST(Upload, HostFileThatCannotBeCreatedGives14WithoutExchange) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("F", "data");
    fs::create_directory("adir");
    // Three ways to fail: the parent directory is missing, the path is empty, or the path names an
    // existing directory.
    for (const char* path : {"nodir/new.dat", "", "adir"}) {
        SCOPED_TRACE(path);
        char rc[2];
        APUPLOAD("T1        ", path, "F", "1", rc);
        EXPECT_EQ(Rc(rc), "14");
    }
    // The host path has to be tested before the first request, so that a bad path costs no
    // exchange and Delete '1' cannot touch the terminal's file.
    EXPECT_TRUE(Requests(t.Term()).empty());
    EXPECT_EQ(t.Store("F"), "data");
}

// A short write of the last block: the closing request goes out without "42", so
// the terminal keeps its file, and the previous host file stays.
TEST(Upload, ShortWriteOfTheLastBlockClosesWithoutDelete) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    const std::string data = Pattern(3000, true);
    t.PutInStore("F", data);
    WriteFile("keep.dat", "previous contents");
    int code;
    {
        // With a limit of 2000 bytes the first block of 1792 fits, while of the last 1208 bytes
        // just 208 do. The inner scope ends the limit object before the checks below.
        FileSizeLimit limit(2000);
        code = ReceiveTerminalFile(t.Socket(), "keep.dat", "F", '1');
    }
    EXPECT_EQ(code, 15);
    auto req = Requests(t.Term());
    ASSERT_EQ(req.size(), 3u);
    EXPECT_EQ(req[2].substr(49, 2), "  ");
    EXPECT_EQ(t.Store("F"), data);
    EXPECT_EQ(ReadFile("keep.dat"), "previous contents");
    EXPECT_EQ(HostFiles(t.Dir().Path()), std::vector<std::string>{"keep.dat"});
}

TEST(Upload, ShortWriteOfAFullBlockStopsWith15) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("F", Pattern(5000, true));
    int code;
    {
        // The limit is below one block, so the first write already fails. The terminal still has
        // blocks to send, and the upload stops after one request without a closing one; compare
        // the test above, where the last block had arrived.
        FileSizeLimit limit(1000);
        code = ReceiveTerminalFile(t.Socket(), "new.dat", "F", '1');
    }
    EXPECT_EQ(code, 15);
    EXPECT_EQ(Requests(t.Term()).size(), 1u);
    EXPECT_EQ(HostFiles(t.Dir().Path()), std::vector<std::string>{});
}

TEST(Upload, DeviceAsHostFileIsWrittenInPlace) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("F", Pattern(3000, true));
    char rc[2];
    APUPLOAD("T1        ", "/dev/null", "F", "0", rc);
    EXPECT_EQ(Rc(rc), "00");
    // Replacing the path by a finished temporary file would turn the device into an ordinary file;
    // it must still be a device after the upload.
    EXPECT_TRUE(platform::IsSpecialFile("/dev/null"));
    // Not every system has /dev/full. Where it exists, writes to it fail for lack of space, which
    // must give 15 and, despite Delete '1', leave the terminal's file.
    if (platform::IsSpecialFile("/dev/full")) {
        APUPLOAD("T1        ", "/dev/full", "F", "1", rc);
        EXPECT_EQ(Rc(rc), "15");
        EXPECT_TRUE(platform::IsSpecialFile("/dev/full"));
        EXPECT_TRUE(Exists(t.Term().DataFilePath("F")));
    }
}

TEST(Upload, ProgressAfterEveryBlock) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("F", Pattern(4000, true));
    std::vector<long> seen;
    // The callback is a plain function pointer, so the lambda cannot capture; the vector reaches
    // it through ctx. An upload reports its total as -1.
    SetTransferProgress(
        [](long done, long total, void* ctx) {
            EXPECT_EQ(total, -1);
            static_cast<std::vector<long>*>(ctx)->push_back(done);
        },
        &seen);
    char rc[2];
    APUPLOAD("T1        ", "f.dat", "F", "0", rc);
    // The callback must be removed before the test ends: seen is a local variable, and a later
    // transfer would write through a dangling pointer.
    SetTransferProgress(nullptr, nullptr);
    EXPECT_EQ(Rc(rc), "00");
    // Running totals, not block sizes: 1792, 1792 and 416 bytes add up to 4000. The closing
    // request adds no fourth call.
    EXPECT_EQ(seen, (std::vector<long>{1792, 3584, 4000}));
}

}  // namespace
}  // namespace kanvel
