// Requests that act on the terminal go out once. When the answer to one of them comes
// back with a wrong end marker, the terminal has acted on it already: sending it again
// would store a block twice or skip one, so the operation ends with 16, the host file
// stays as it was and the terminal is not asked to delete anything. A query is asked
// again and succeeds.
#include <gtest/gtest.h>

#include <string>

#include "kanvel.h"
#include "sim/simulator.h"
#include "tests/support/connected_terminal.h"
#include "tests/support/files_fixture.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

constexpr size_t kFileSize = 10 * 1792 + 4;  // ten full blocks and a short one

// One wrong end marker, on the third answer to requests named `command`.
sim::Fault WrongMarkerOnThird(const char* command) {
    sim::Fault f = FaultOn(sim::FaultKind::WrongMarker, command, "", 1);
    f.skip = 2;
    return f;
}

TEST(SentOnce, DownloadBlockWithAWrongAnswerEndsWith16AndIsNotSentAgain) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    const std::string file = Pattern(kFileSize, false);
    WriteFile("ARTIKEL.DAT", file);
    t.PutInStore("ARTIKEL", "the terminal's old file");
    t.Term().SetFault(WrongMarkerOnThird("ARTIKEL"));
    char rc[2];
    APDNLOAD("T1        ", "ARTIKEL.DAT", "ARTIKEL", "1", rc);
    EXPECT_EQ(Rc(rc), "16");
    auto requests = Requests(t.Term());
    ASSERT_EQ(requests.size(), 4u);  // the directory query and three blocks, each once
    EXPECT_EQ(requests[3].substr(81, 1792), file.substr(2 * 1792, 1792));
    EXPECT_EQ(t.Store("ARTIKEL"), "the terminal's old file");
    EXPECT_EQ(ReadFile("ARTIKEL.DAT"), file);

    // The connection goes on: the next download stores the file as it is.
    APDNLOAD("T1        ", "ARTIKEL.DAT", "ARTIKEL", "1", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(t.Store("ARTIKEL"), file);
}

TEST(SentOnce, UploadBlockWithAWrongAnswerEndsWith16AndLeavesBothFiles) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    const std::string file = Pattern(kFileSize, true);
    t.PutInStore("ARTIKEL", file);
    WriteFile("ARTIKEL.BAK", "the previous host file");
    t.Term().SetFault(WrongMarkerOnThird("ARTIKEL"));
    char rc[2];
    APUPLOAD("T1        ", "ARTIKEL.BAK", "ARTIKEL", "1", rc);
    EXPECT_EQ(Rc(rc), "16");
    auto requests = Requests(t.Term());
    ASSERT_EQ(requests.size(), 3u);  // three block requests, no closing request
    for (const auto& r : requests) EXPECT_EQ(r.substr(49, 2), "  ");
    EXPECT_EQ(ReadFile("ARTIKEL.BAK"), "the previous host file");
    EXPECT_EQ(t.Store("ARTIKEL"), file) << "the terminal keeps its file";

    APUPLOAD("T1        ", "ARTIKEL.BAK", "ARTIKEL", "1", rc);
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_EQ(ReadFile("ARTIKEL.BAK"), file);
    EXPECT_FALSE(Exists(t.Term().DataFilePath("ARTIKEL")));
}

TEST(SentOnce, QueriesAreAskedAgainAndActionsAreNot) {
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    struct Case {
        const char* name;
        const char* fault_on;
        int (*call)();
        const char* rc;
        size_t requests;
    };
    const Case cases[] = {
        {"directory", "QDIRINFOS",
         [] {
             char rc[2];
             return APDIR00B("T1        ", "dir.out", rc);
         },
         "00", 2},
        {"type query", "MIVRA",
         [] {
             char rc[2], type[6];
             return APTYP00B("T1        ", type, rc);
         },
         "00", 2},
        {"version", "QSVERSION",
         [] {
             char rc[2], text[16];
             return APDMTVER("T1        ", text, 16, rc);
         },
         "00", 2},
        {"system init", "MIVRA",
         [] {
             char rc[2];
             return APSYSINI("T1        ", rc);
         },
         "16", 1},
        {"format", "QRDFORMAT",
         [] {
             char rc[2], free_memory[4];
             return APFMT00B("T1        ", free_memory, rc);
         },
         "16", 1},
        {"program start", "QPGMSTART",
         [] {
             char rc[2];
             return APSTR00B("T1        ", rc);
         },
         "16", 1},
        {"delete", "GONE",
         [] {
             char rc[2];
             return APDEL00B("T1        ", "GONE", rc);
         },
         "16", 1},
    };
    t.PutInStore("GONE", "x");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.Term().ClearReceived();
        t.Term().SetFault(FaultOn(sim::FaultKind::WrongMarker, c.fault_on, "", 1));
        EXPECT_EQ(c.call(), std::stoi(c.rc));
        EXPECT_EQ(t.Term().ReceivedRecords().size(), c.requests);
        t.Term().ClearFault();
    }
    EXPECT_EQ(ReadFile("dir.out").size(), 1792u);
}

}  // namespace
}  // namespace kanvel::test
