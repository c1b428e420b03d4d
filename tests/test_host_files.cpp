// Files on a shared machine: the mode, owner and links of a host file that is
// replaced, links planted by another user in the path of any file the library opens,
// locks of a user who can only read a file, a directory where nothing can be created,
// a writer killed in the middle, and special files that must never hold a call.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "api/test_seams.h"
#include "core/terminal_directory.h"
#include "files/files.h"
#include "files/host_file.h"
#include "kanvel.h"
#include "log/log.h"
#include "platform/platform.h"
#include "tests/support/files_fixture.h"
#include "tests/support/input_wait.h"

namespace kanvel {
namespace {

using namespace test;
namespace fs = std::filesystem;

constexpr uid_t kOtherUser = 65534;  // nobody

const std::string kData = "the new contents";

mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

bool IsLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

int WriteOutput(const std::string& path) {
    return WriteOutputFile(path.c_str(), kData.data(), kData.size());
}

// Runs `body` in a child process under another user; its exit status, or -1. The
// child is bounded by an alarm, so a hang fails instead of holding the test.
int AsOtherUser(const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) _exit(100);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

#define SKIP_UNLESS_ROOT()                                 \
    if (geteuid() != 0 || getpwuid(kOtherUser) == nullptr) \
    GTEST_SKIP() << "needs root and the user nobody to act as a second user"

// The umask of the process for the life of a test.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }

private:
    mode_t old_;
};

TEST(HostFile, ModeIsTheReplacedFilesWithoutSpecialBits) {
    TestDir dir("0");
    Umask mask(022);
    struct Case {
        const char* what;
        int existing;  // -1: no file yet
        mode_t mode;
    };
    const Case cases[] = {
        {"a new file, as a plain create makes it", -1, 0644},
        {"private file", 0600, 0600},
        {"set-user-id dropped", 04755, 0755},
        {"set-group-id and sticky dropped", 03770, 0770},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove("out.bin");
        if (c.existing >= 0) {
            WriteFile("out.bin", "previous");
            ASSERT_EQ(chmod("out.bin", static_cast<mode_t>(c.existing)), 0);
        }
        EXPECT_EQ(WriteOutput("out.bin"), 0);
        EXPECT_EQ(ReadFile("out.bin"), kData);
        EXPECT_EQ(Mode("out.bin"), c.mode);
        EXPECT_EQ(Names("."), (std::vector<std::string>{"out.bin"}));
    }
}

// A link of the caller's own is followed: the file it names is replaced and takes
// that file's mode; the link stays a link. A dangling link creates the file it names.
TEST(HostFile, OwnLinkWritesTheFileItNames) {
    TestDir dir("0");
    fs::create_directory("real");
    WriteFile("real/data.bin", "previous");
    chmod("real/data.bin", 0640);
    fs::create_symlink("real/data.bin", "link.bin");
    fs::create_symlink("link.bin", "chain.bin");
    fs::create_symlink("real/missing.bin", "dangling.bin");

    EXPECT_EQ(WriteOutput("chain.bin"), 0);
    EXPECT_TRUE(IsLink("chain.bin") && IsLink("link.bin"));
    EXPECT_EQ(ReadFile("real/data.bin"), kData);
    EXPECT_EQ(Mode("real/data.bin"), 0640u);
    EXPECT_EQ(WriteOutput("dangling.bin"), 0);
    EXPECT_TRUE(IsLink("dangling.bin"));
    EXPECT_EQ(ReadFile("real/missing.bin"), kData);
    EXPECT_EQ(Names("real"), (std::vector<std::string>{"data.bin", "missing.bin"}));
    fs::create_symlink("loop.bin", "loop.bin");
    EXPECT_EQ(WriteOutput("loop.bin"), 17);
}

// The library's own opens follow the caller's links as the system does: chains,
// links to directories, ".." after a link, absolute and dangling links, the system's
// links to open descriptors. Walked name by name or in one call, an open gives the
// same file or the same error as a plain open.
TEST(HostFile, OwnLinksAreOpenedAsTheSystemOpensThem) {
    TestDir dir("0");
    fs::create_directory("real");
    WriteFile("real/data.bin", "data");
    fs::create_symlink("real/data.bin", "link.bin");
    fs::create_symlink("link.bin", "chain.bin");
    fs::create_symlink(dir.File("real/data.bin"), "abs.bin");
    fs::create_directory_symlink("real", "dirlink");
    fs::create_symlink("real/missing.bin", "dangling.bin");
    fs::create_symlink("loop.bin", "loop.bin");
    platform::UniqueFd held(open("real/data.bin", O_RDONLY));
    const std::string by_descriptor = "/dev/fd/" + std::to_string(held.Get());
    // Its name gone: only the system's own step reaches it.
    WriteFile("real/gone.bin", "gone");
    platform::UniqueFd gone(open("real/gone.bin", O_RDONLY));
    fs::remove("real/gone.bin");
    const std::string deleted = "/dev/fd/" + std::to_string(gone.Get());
    struct Case {
        std::string path;
        int flags;
    };
    const Case cases[] = {
        {"real/data.bin", platform::kRead},
        {dir.File("real/data.bin"), platform::kRead},
        {"chain.bin", platform::kRead},
        {"abs.bin", platform::kRead},
        {"dirlink/data.bin", platform::kRead},
        {"dirlink/../real/data.bin", platform::kRead},
        {"./dirlink//data.bin", platform::kRead},
        {by_descriptor, platform::kRead},
        {deleted, platform::kRead},
        {"dangling.bin", platform::kRead},
        {"loop.bin", platform::kRead},
        {"real/data.bin/", platform::kRead},
        {"link.bin/x", platform::kRead},
        {"missing/data.bin", platform::kRead},
        {"dangling.bin", platform::kReadWrite | platform::kExclusiveCreate},
        {"dangling.bin", platform::kReadWrite | platform::kCreate},
    };
    for (bool walk : {false, true}) {
        platform::WalkEveryPath(walk);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (walk ? " (walked)" : ""));
            fs::remove("real/missing.bin");
            int oflags = (c.flags & platform::kWrite) ? O_RDWR : O_RDONLY;
            if (c.flags & platform::kCreate) oflags |= O_CREAT;
            if (c.flags & platform::kExclusiveCreate) oflags |= O_CREAT | O_EXCL;
            errno = 0;
            const bool plain = platform::UniqueFd(open(c.path.c_str(), oflags, 0600)).Get() >= 0;
            const int plain_err = errno;
            fs::remove("real/missing.bin");
            errno = 0;
            platform::UniqueFd ours(
                platform::SharedOpen(c.path.c_str(), c.flags, platform::Share::DenyNone, 0600));
            EXPECT_EQ(static_cast<bool>(ours), plain);
            if (!plain) {
                EXPECT_EQ(errno, plain_err);
                continue;
            }
            // The file the path names now (a created one included) is the one opened.
            struct stat named {
            }, opened{};
            ASSERT_EQ(stat(c.path.c_str(), &named), 0);
            ASSERT_EQ(fstat(ours.Get(), &opened), 0);
            EXPECT_EQ(named.st_ino, opened.st_ino);
        }
    }
    platform::WalkEveryPath(false);
}

// A planted link: in a directory "shared" that another user may write, a link to a
// file or directory of root's. Where it stands in the path, and who made it.
enum class LinkAt { File, Directory, BehindOwnLink };
struct PlantedLink {
    const char* what;
    LinkAt at;
    mode_t dir_mode;  // of "shared"
    bool planted_by_other;
    bool followed;
};
constexpr PlantedLink kPlantedLinks[] = {
    {"the file, sticky, planted by another user", LinkAt::File, 01777, true, false},
    {"a directory, sticky, planted by another user", LinkAt::Directory, 01777, true, false},
    {"behind the caller's own link, planted by another user", LinkAt::BehindOwnLink, 01777, true,
     false},
    {"the file, world-writable without the sticky bit", LinkAt::File, 0777, true, true},
    {"the file, sticky, planted by the caller", LinkAt::File, 01777, false, true},
    {"a directory, sticky, planted by the caller", LinkAt::Directory, 01777, false, true},
};

// Makes "shared" with the case's mode and the link in it to `vault` (a directory
// only root may enter) or to `vault`/`name`, and gives the path that reaches
// `vault`/`name` through the link.
std::string PlantLink(const PlantedLink& c, const std::string& vault, const std::string& name) {
    fs::remove_all("shared");
    fs::remove("mine");
    fs::create_directory("shared");
    if (chmod("shared", c.dir_mode) != 0) return "";
    const bool to_dir = c.at != LinkAt::File;
    const std::string target = to_dir ? vault : vault + "/" + name;
    const std::string link = to_dir ? "shared/sub" : "shared/" + name;
    if (c.planted_by_other) {
        if (AsOtherUser([&] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : 1; }) != 0)
            return "";
    } else {
        fs::create_symlink(target, link);
    }
    switch (c.at) {
    case LinkAt::File: return link;
    case LinkAt::Directory: return "shared/sub/" + name;
    case LinkAt::BehindOwnLink: fs::create_directory_symlink("shared", "mine"); break;
    }
    return "mine/sub/" + name;
}

// A link planted by a third user in a sticky directory that everyone may write is
// never followed, wherever it stands in the path: the upload, the output file and
// the report refuse it, and the file it leads to stays as it was, set-user-id bit
// and all.
TEST(HostFile, LinkPlantedByAnotherUserIsRefusedAnywhereInThePath) {
    SKIP_UNLESS_ROOT();
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    t.PutInStore("F", "the terminal's bytes");
    chmod(t.Dir().Path().c_str(), 0755);  // the other user must reach the directories
    const std::string vault = t.Dir().File("vault");
    ASSERT_TRUE(fs::create_directory(vault));
    ASSERT_EQ(chmod(vault.c_str(), 0700), 0);
    const std::string victim = vault + "/out.dat";
    for (const auto& c : kPlantedLinks) {
        SCOPED_TRACE(c.what);
        WriteFile(victim, "victim");
        ASSERT_EQ(chmod(victim.c_str(), 04755), 0);
        const std::string path = PlantLink(c, vault, "out.dat");
        ASSERT_FALSE(path.empty());
        char rc[2];
        APUPLOAD("T1        ", path.c_str(), "F", "0", rc);
        EXPECT_EQ(Rc(rc), c.followed ? "00" : "14");
        EXPECT_EQ(WriteOutput(path), c.followed ? 0 : 17);
        EXPECT_EQ(KanvelDisplayLog("", path.c_str(), "", "", "", 0, 0, ""), c.followed ? 0 : 1);
        if (c.followed) {
            EXPECT_NE(ReadFile(victim), "victim");
            EXPECT_EQ(Mode(victim), 0755u);
        } else {
            EXPECT_EQ(ReadFile(victim), "victim");
            EXPECT_EQ(Mode(victim), 04755u);
        }
        EXPECT_EQ(Names("shared").size(), 1u) << "only the link";
        EXPECT_EQ(Names(vault), std::vector<std::string>{"out.dat"});
    }
}

// Neither a download nor the load of terminal.ini reads a root-only file through a
// planted link: nothing of it reaches the terminal, whether the size is asked or the
// blocks are sent, and no terminal of it is loaded.
TEST(HostFile, DownloadAndTerminalIniNeverReadThroughAPlantedLink) {
    SKIP_UNLESS_ROOT();
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    chmod(t.Dir().Path().c_str(), 0755);
    const std::string vault = t.Dir().File("vault");
    ASSERT_TRUE(fs::create_directory(vault));
    ASSERT_EQ(chmod(vault.c_str(), 0700), 0);
    WriteFile(vault + "/secret.conf", "root's secret");
    for (const auto& c : kPlantedLinks) {
        SCOPED_TRACE(c.what);
        const std::string path = PlantLink(c, vault, "secret.conf");
        ASSERT_FALSE(path.empty());
        t.Term().ClearReceived();
        char rc[2];
        APDNLOAD("T1        ", path.c_str(), "F", "1", rc);
        EXPECT_EQ(Rc(rc), c.followed ? "00" : "10");
        EXPECT_EQ(SendHostFile(t.Socket(), TransferKind::DataFile, path.c_str(), "G", '1'),
                  c.followed ? 0 : 11);
        bool leaked = false;
        for (const auto& request : Requests(t.Term()))
            leaked = leaked || request.find("root's secret") != std::string::npos;
        EXPECT_EQ(leaked, c.followed);

        WriteFile(vault + "/terminal.ini", "[T9]\r\nIP=127.0.0.9\r\n");
        const std::string ini = PlantLink(c, vault, "terminal.ini");
        ASSERT_FALSE(ini.empty());
        SetEnv("TERMINI", fs::path(ini).parent_path().string());
        EXPECT_EQ(LoadTerminalDirectory(), c.followed);
        EXPECT_EQ(FindTerminalEntry("T9", nullptr), c.followed);
    }
    SetEnv("TERMINI", t.Dir().Path());
}

// Neither the log nor the transport's own trace file is written through a planted
// link: the log stays off and the root-only file it leads to is untouched.
TEST(HostFile, LogNeverWritesThroughAPlantedLink) {
    SKIP_UNLESS_ROOT();
    TestDir dir("2");
    chmod(dir.Path().c_str(), 0755);
    const std::string vault = dir.File("vault");
    ASSERT_TRUE(fs::create_directory(vault));
    ASSERT_EQ(chmod(vault.c_str(), 0700), 0);
    for (const auto& c : kPlantedLinks) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"secret.conf", "tcpcom.dbg"}) {
            SCOPED_TRACE(name);
            const bool trace_file = std::string(name) == "tcpcom.dbg";
            // The trace file is named without a directory: only a link in its place.
            if (trace_file && c.at != LinkAt::File) continue;
            WriteFile(vault + "/" + name, "root's own\n");
            const std::string path = PlantLink(c, vault, name);
            ASSERT_FALSE(path.empty());
            ResetLibraryState();
            if (trace_file) {
                // The log off, the trace asked for: "tcpcom.dbg" in the current
                // directory, here the link's directory.
                SetEnv("DEBUG_FILE", "");
                SetEnv("DEBUG_TCPCOM", "1");
                EXPECT_EQ(ConfigureLog(), 0);
                const std::string dir_of_path = fs::path(path).parent_path().string();
                ASSERT_EQ(chdir(dir_of_path.c_str()), 0);
                TcpcomSetTrace();
                ASSERT_EQ(chdir(dir.Path().c_str()), 0);
                UnsetEnv("DEBUG_TCPCOM");
            } else {
                SetEnv("DEBUG_FILE", path);
                EXPECT_EQ(ConfigureLog(), c.followed ? 1 : 0);
            }
            TcpcomWriteLog("kanvel", "APSTR00B", kLevelCall, 0, 0, "Terminal=T1", "");
            EXPECT_EQ(CurrentLogLevel() != -1, c.followed);
            EXPECT_EQ(ReadFile(vault + "/" + name) == "root's own\n", !c.followed);
        }
    }
    SetEnv("DEBUG_FILE", dir.LogPath());
}

// ---- Files another user can only read -------------------------------------------

// A child under the other user that opens each of `paths` for reading only, takes
// every lock a reader can take on it (flock exclusive, a record read lock) and holds
// them until the holder goes.
class ReaderHoldingLocks {
public:
    explicit ReaderHoldingLocks(const std::vector<std::string>& paths) {
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            alarm(30);
            close(ready[0]);
            close(go[1]);
            if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0)
                _exit(1);
            for (const auto& path : paths) {
                int fd = open(path.c_str(), O_RDONLY);
                struct flock record {};
                record.l_type = F_RDLCK;
                record.l_whence = SEEK_SET;
                if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || fcntl(fd, F_SETLK, &record) != 0)
                    _exit(2);
            }
            char held = 'y';
            char end = 0;
            if (write(ready[1], &held, 1) != 1 || read(go[0], &end, 1) != 0) _exit(3);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        go_ = go[1];
        char held = 0;
        holding_ = pid_ > 0 && read(ready[0], &held, 1) == 1 && held == 'y';
        close(ready[0]);
    }
    ~ReaderHoldingLocks() {
        if (go_ >= 0) close(go_);
        int status = 0;
        if (pid_ > 0) waitpid(pid_, &status, 0);
    }
    bool Holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool holding_ = false;
};

// Whoever can only read terminal.ini and the log holds up neither the load nor the
// log's writers, whatever lock it takes: no open waits, every record is written.
TEST(SharedFile, AReaderHoldsUpNeitherTerminalIniNorTheLog) {
    SKIP_UNLESS_ROOT();
    TestDir dir("0");
    chmod(dir.Path().c_str(), 0755);
    WriteFile("terminal.ini", "[T1]\r\nIP=127.0.0.1\r\n");
    ASSERT_EQ(ConfigureLog(), 1);
    ASSERT_EQ(chmod("terminal.ini", 0644), 0);
    ASSERT_EQ(chmod(dir.LogPath().c_str(), 0644), 0);
    ReaderHoldingLocks reader({dir.File("terminal.ini"), dir.LogPath()});
    ASSERT_TRUE(reader.Holding());
    PauseCounter pauses;
    EXPECT_TRUE(LoadTerminalDirectory());
    EXPECT_TRUE(FindTerminalEntry("T1", nullptr));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(TcpcomWriteLog("kanvel", "APSTR00B", kLevelCall, i, 0, "Terminal=T1", ""), 1);
    EXPECT_EQ(pauses.Pauses(), 0);
    EXPECT_EQ(LogRecords(dir.LogPath(), "APSTR00B").size(), 3u);
}

// Root replacing a user's file gives it back to the user; the new file is a new
// file, so a second hard link keeps the old content.
TEST(HostFile, ReplacedFileKeepsItsOwnerAndGroup) {
    SKIP_UNLESS_ROOT();
    TestDir dir("0");
    WriteFile("user.dat", "previous");
    ASSERT_EQ(chown("user.dat", kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod("user.dat", 0640), 0);
    fs::create_hard_link("user.dat", "alias.dat");
    EXPECT_EQ(WriteOutput("user.dat"), 0);
    struct stat st {};
    ASSERT_EQ(stat("user.dat", &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_gid, kOtherUser);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile("user.dat"), kData);
    EXPECT_EQ(ReadFile("alias.dat"), "previous");
}

// A file the caller may write in a directory where it may create nothing is written
// in place, with a record that says the old content is lost on a failure; a path
// that does not exist there still cannot be created.
TEST(HostFile, NothingCreatableBesideItWritesInPlace) {
    SKIP_UNLESS_ROOT();
    TestDir dir("0");
    chmod(dir.Path().c_str(), 0755);
    fs::create_directory("closed");
    WriteFile("closed/out.bin", "previous");
    ASSERT_EQ(chown("closed/out.bin", kOtherUser, kOtherUser), 0);
    WriteFile(dir.LogPath(), "");
    chmod(dir.LogPath().c_str(), 0666);
    EXPECT_EQ(AsOtherUser([] {
                  return WriteOutput("closed/out.bin") * 10 + (WriteOutput("closed/new.bin") == 17);
              }),
              1);
    EXPECT_EQ(ReadFile("closed/out.bin"), kData);
    EXPECT_EQ(Names("closed"), std::vector<std::string>{"out.bin"});
    auto records = LogRecords(dir.LogPath(), "WriteOutputFile");
    ASSERT_EQ(records.size(), 1u);
    auto fields = SplitRecord(records[0]);
    EXPECT_EQ(fields[3], "0001");
    EXPECT_NE(fields[6].find("closed/out.bin"), std::string::npos) << records[0];
    EXPECT_NE(fields[6].find("alte Inhalt verloren"), std::string::npos) << records[0];
}

// An upload into a file that can only be written in place keeps the old content
// until the terminal's first block has arrived: a terminal that refuses the file
// leaves it as it was, one that sends it replaces it whole (an empty file too).
TEST(HostFile, UploadInPlaceKeepsTheOldContentUntilTheFirstBlock) {
    SKIP_UNLESS_ROOT();
    const std::string kOld = "previous contents, longer than the new";
    const std::string kTwoBlocks = Pattern(3000, true);
    struct Case {
        const char* what;
        const std::string* terminal_file;  // nullptr: the terminal does not know it
        int code;
        const std::string& after;
    };
    const std::string kEmpty, kShort = "new";
    const Case cases[] = {
        {"refused with 51", nullptr, 51, kOld},
        {"empty file", &kEmpty, 0, kEmpty},
        {"shorter than the old", &kShort, 0, kShort},
        {"two blocks", &kTwoBlocks, 0, kTwoBlocks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectedTerminal t;
        ASSERT_TRUE(t.Connect());
        if (c.terminal_file != nullptr) t.PutInStore("F", *c.terminal_file);
        chmod(t.Dir().Path().c_str(), 0755);
        chmod(t.Dir().LogPath().c_str(), 0666);
        fs::create_directory("closed");
        WriteFile("closed/out.bin", kOld);
        ASSERT_EQ(chown("closed/out.bin", kOtherUser, kOtherUser), 0);
        const int socket = t.Socket();
        EXPECT_EQ(AsOtherUser(
                      [socket] { return ReceiveTerminalFile(socket, "closed/out.bin", "F", '1'); }),
                  c.code);
        EXPECT_TRUE(ReadFile("closed/out.bin") == c.after);
        EXPECT_EQ(Names("closed"), std::vector<std::string>{"out.bin"});
        // The one record of the upload: the file is written in place.
        auto records = LogRecords(t.Dir().LogPath(), "ReceiveTerminalFile");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_NE(records[0].find("direkt ueberschrieben"), std::string::npos) << records[0];
    }
}

// A writer killed in the middle of an upload leaves nothing that lasts: an unnamed
// new file vanishes with it; a named one is removed by the next write of the path.
TEST(HostFile, WriterKilledMidUploadLeavesNothingThatLasts) {
    for (bool named : {false, true}) {
        SCOPED_TRACE(named ? "named new file" : "unnamed new file");
        TestDir dir("0");
        WriteFile("keep.dat", "previous contents");
        int to_child[2];
        ASSERT_EQ(pipe(to_child), 0);
        // The uploader is forked before any thread runs; it learns the port later.
        pid_t pid = fork();
        if (pid == 0) {
            alarm(30);
            close(to_child[1]);
            char port[16] = {};
            if (read(to_child[0], port, sizeof port - 1) <= 0) _exit(1);
            SetEnv("KANVEL_PORT", port);
            SetEnv("KANVEL_TIMEOUT", "60");
            platform::UseNamedHostFilesOnly(named);
            char rc[2];
            APALC00B("T1        ", "  ", rc);
            APUPLOAD("T1        ", "keep.dat", "F", "0", rc);
            _exit(2);
        }
        ASSERT_GT(pid, 0);
        close(to_child[0]);
        std::atomic<bool> release{false};
        {
            const std::string outer = dir.Path();
            // Three full blocks, then no answer until the uploader is gone.
            ScriptedTerminal term([&](size_t i, const std::string&) {
                if (i < 3) return Answer("01", std::string(kBlock, 'x'));
                while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return std::string();
            });
            WriteFile(outer + "/terminal.ini", "[T1]\r\nIP=127.0.0.1\r\n");
            const std::string port = platform::GetEnv("KANVEL_PORT");
            EXPECT_EQ(write(to_child[1], port.data(), port.size()), static_cast<long>(port.size()));
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (term.Requests().size() < 4 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(term.Requests().size(), 4u);
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status));
            release = true;
            EXPECT_EQ(chdir(outer.c_str()), 0);
        }
        close(to_child[1]);
        EXPECT_EQ(ReadFile("keep.dat"), "previous contents");
        std::vector<std::string> left;
        for (const auto& name : Names(".")) {
            if (name.rfind("keep.dat.", 0) == 0) left.push_back(name);
        }
        if (!named) {
            EXPECT_TRUE(left.empty());
            continue;
        }
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].rfind("keep.dat.kanvel-tmp-", 0), 0u) << left[0];
        EXPECT_EQ(left[0].size(), std::string("keep.dat.kanvel-tmp-XXXXXX").size());
        EXPECT_EQ(ReadFile(left[0]), std::string(3 * kBlock, 'x'));
        // A leftover is only taken for one once it is a moment old.
        timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, left[0].c_str(), old, 0), 0);
        platform::UseNamedHostFilesOnly(true);
        EXPECT_EQ(WriteOutput("keep.dat"), 0);
        platform::UseNamedHostFilesOnly(false);
        EXPECT_EQ(ReadFile("keep.dat"), kData);
        EXPECT_FALSE(Exists(left[0]));
    }
}

// A named new file that a live writer holds is left alone by another writer of the
// same path, however old it is.
TEST(HostFile, LiveWritersFileIsNotTakenForALeftover) {
    TestDir dir("0");
    platform::UseNamedHostFilesOnly(true);
    platform::HostFile first;
    ASSERT_TRUE(platform::BeginHostFile("same.dat", first));
    ASSERT_FALSE(first.temp.empty());
    timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, first.temp.c_str(), old, 0), 0);
    EXPECT_EQ(WriteOutput("same.dat"), 0);
    platform::UseNamedHostFilesOnly(false);
    EXPECT_TRUE(Exists(first.temp));
    ASSERT_EQ(platform::WriteFd(first.fd, "first", 5), 5);
    EXPECT_EQ(platform::CommitHostFile(first, false), platform::HostFileCommit::Done);
    EXPECT_EQ(ReadFile("same.dat"), "first");
    EXPECT_EQ(Names("."), (std::vector<std::string>{"same.dat"}));
}

// A new file neither committed nor abandoned is dropped when it goes, and one begun
// again over a pending one drops that first: the old file stays, nothing is left over.
TEST(HostFile, PendingFileIsDroppedWhenItGoes) {
    TestDir dir("0");
    ASSERT_EQ(WriteOutput("kept.dat"), 0);
    platform::UseNamedHostFilesOnly(true);
    std::string first_temp;
    {
        platform::HostFile out;
        ASSERT_TRUE(platform::BeginHostFile("kept.dat", out));
        first_temp = out.temp;
        ASSERT_EQ(platform::WriteFd(out.fd, "half", 4), 4);
        ASSERT_TRUE(platform::BeginHostFile("kept.dat", out));
        EXPECT_FALSE(Exists(first_temp)) << "the first pending file stayed";
        ASSERT_TRUE(Exists(out.temp));
    }
    platform::UseNamedHostFilesOnly(false);
    EXPECT_EQ(ReadFile("kept.dat"), kData);
    EXPECT_EQ(Names("."), (std::vector<std::string>{"kept.dat"}));
}

// ---- Special files ------------------------------------------------------------

// Runs `call` on a thread and waits for it. When it has not returned within the
// time, it is held in an open that waits for the FIFO's other side: that side is
// opened and closed until it returns, and the result says it had to be.
bool ReturnsWithoutAPeer(const std::string& fifo, const std::function<void()>& call) {
    std::atomic<bool> done{false};
    std::thread runner([&] {
        call();
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool in_time = done;
    while (!done) {
        int fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fd >= 0) close(fd);
    }
    runner.join();
    return in_time;
}

// Bytes waiting in a FIFO, read without waiting.
std::string Pending(const std::string& fifo) {
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::string out;
    char buf[4096];
    long n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return out;
}

TEST(SpecialFile, FifoInPlaceOfAHostFileIsRefusedAtOnce) {
    signal(SIGPIPE, SIG_IGN);
    ConnectedTerminal t;
    ASSERT_TRUE(t.Connect());
    const std::string ini = ReadFile("terminal.ini");
    char rc[2];
    auto code = [&] { return Rc(rc); };
    struct Case {
        const char* what;
        const char* path;
        std::function<std::string()> call;
        const char* want;
    };
    const Case cases[] = {
        {"download", "host.fifo",
         [&] {
             APDNLOAD("T1        ", "host.fifo", "F", "0", rc);
             return code();
         },
         "10"},
        {"program download", "PROG",
         [&] {
             APDNP00B("T1        ", "PROG", "", "", rc);
             return code();
         },
         "11"},
        {"system download", "os.fifo",
         [&] {
             APSYSDNL("T1        ", "os.fifo", rc);
             return code();
         },
         "11"},
        {"upload", "up.fifo",
         [&] {
             APUPLOAD("T1        ", "up.fifo", "F", "0", rc);
             return code();
         },
         "14"},
        {"directory", "dir.fifo",
         [&] {
             APDIR00B("T1        ", "dir.fifo", rc);
             return code();
         },
         "17"},
        {"reader table", "rdr.fifo",
         [&] {
             APRDRTYP("T1        ", "rdr.fifo", rc);
             return code();
         },
         "17"},
        {"memory page", "page.fifo",
         [&] {
             APDSPPGE("T1        ", "0001", "02", "page.fifo", rc);
             return code();
         },
         "17"},
        {"report", "report.fifo",
         [&] { return std::to_string(KanvelDisplayLog("", "report.fifo", "", "", "", 0, 0, "")); },
         "1"},
        // Loaded under the lock that every connect on the machine waits for.
        {"terminal.ini", "terminal.ini",
         [&] {
             APALC00B("T2        ", "  ", rc);
             return code();
         },
         "35"},
    };
    t.PutInStore("F", "data");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(c.path);
        ASSERT_EQ(mkfifo(c.path, 0600), 0);
        std::string got;
        EXPECT_TRUE(ReturnsWithoutAPeer(c.path, [&] { got = c.call(); }));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(Pending(c.path), "");
        fs::remove(c.path);
    }
    WriteFile("terminal.ini", ini);
    EXPECT_EQ(t.Store("F"), "data");
}

// A log file that is a FIFO is refused for every record, so calls and the report go
// on without it; a character device still takes the log.
TEST(SpecialFile, FifoAsTheLogIsRefused) {
    signal(SIGPIPE, SIG_IGN);
    TestDir dir("0");
    const std::string fifo = dir.File("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SetEnv("DEBUG_FILE", fifo);
    ResetLibraryState();
    char status[5], rc[2];
    int report = -1;
    EXPECT_TRUE(ReturnsWithoutAPeer(fifo, [&] { APSTS00B("T1        ", "  ", "  ", status, rc); }));
    EXPECT_EQ(Rc(rc), "00");
    EXPECT_TRUE(ReturnsWithoutAPeer(fifo, [&] {
        report = KanvelDisplayLog("", "out.txt", "", "", "", 0, 0, "");
    }));
    EXPECT_EQ(report, 1);
    EXPECT_FALSE(Exists("out.txt"));
    EXPECT_EQ(Pending(fifo), "");

    SetEnv("DEBUG_FILE", "/dev/null");
    ResetLibraryState();
    EXPECT_EQ(ConfigureLog(), 1);
    EXPECT_EQ(TcpcomWriteLog("kanvel", "APSTS00B", kLevelCall, 0, 0, "Terminal=T1", ""), 1);
}

// `kanvel log` on standard output writes no file anywhere: with a report larger than
// the pipe, the command is held writing it while the test looks into TMPDIR.
TEST(SpecialFile, LogReportToStdoutMakesNoTemporaryFile) {
    TestDir dir("0");
    std::string log;
    for (int i = 0; i < 2000; ++i)
        log += "20010522072543;kanvel;APALC00B;0100;0000;00000;Terminal=T1 Typ=;\r\n";
    WriteFile(dir.LogPath(), log);
    fs::create_directory("tmp");
    SetEnv("TMPDIR", dir.File("tmp"));
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(20);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(KANVEL_COMMAND, "kanvel", "log", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    close(out[1]);
    UnsetEnv("TMPDIR");
    // The report is larger than the pipe: once the pipe is full (but for less than a
    // page of it), the command is held writing it.
    ASSERT_TRUE(WaitForInput(out[0], fcntl(out[0], F_GETPIPE_SZ) - 4096));
    EXPECT_EQ(Names(dir.File("tmp")), std::vector<std::string>{});
    std::string report;
    char buf[65536];
    long n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 2001);
}

}  // namespace
}  // namespace kanvel
