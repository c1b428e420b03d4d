// `cmake --install` into a temporary prefix, then programs built against the installed
// tree only: a C program through pkg-config, a C++ program through find_package.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "tests/support/support.h"

namespace kanvel::test {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = KANVEL_BINARY_DIR;
const char* const kVersion = " KANVEL - (V2.02, May 22 2001)";

// Runs a shell command with a time bound; its output goes to `log`.
int Shell(const std::string& command, const std::string& log) {
    std::string line = "timeout 300 sh -c '" + command + "' >'" + log + "' 2>&1";
    int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* const kProgram = R"c(#include <kanvel.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char text[64];
    if (KanvelQueryVersion(text, (int)sizeof text) != text) return 2;
    printf("%s\n", text);
    return strcmp(text, " KANVEL - (V2.02, May 22 2001)") == 0 ? 0 : 1;
}
)c";

TEST(Install, InstalledTreeBuildsAndRunsCallers) {
    TestDir dir;
    const std::string prefix = dir.File("prefix");
    const std::string log = dir.File("step.log");
    ASSERT_EQ(Shell("cmake --install \"" + kBinary + "\" --prefix \"" + prefix + "\"", log), 0)
        << ReadFile(log);

    // Library, header, command, simulator, pkg-config file and package config.
    fs::path pc, config, library;
    for (const auto& e : fs::recursive_directory_iterator(prefix)) {
        std::string name = e.path().filename().string();
        if (name == "kanvel.pc") pc = e.path();
        if (name == "KanvelConfig.cmake") config = e.path();
        if (name == "libkanvel.so") library = e.path();
    }
    ASSERT_FALSE(pc.empty());
    ASSERT_FALSE(config.empty());
    ASSERT_FALSE(library.empty());
    EXPECT_TRUE(Exists(prefix + "/include/kanvel.h"));
    EXPECT_TRUE(Exists(prefix + "/include/kanvel_codes.cpy"));
    EXPECT_TRUE(Exists(prefix + "/bin/kanvel"));
    EXPECT_TRUE(Exists(prefix + "/bin/kanvel-sim"));
    EXPECT_EQ(library.parent_path(), pc.parent_path().parent_path());

    WriteFile(dir.File("hello.c"), kProgram);
    WriteFile(dir.File("hello.cpp"), kProgram);

    // pkg-config: the file names its paths relative to where it lies, so the tree
    // installed under a temporary prefix needs no other help.
    const std::string libdir = library.parent_path().string();
    const std::string pkg = "PKG_CONFIG_PATH=\"" + pc.parent_path().string() + "\" pkg-config";
    ASSERT_EQ(Shell(pkg + " --cflags --libs kanvel", log), 0) << ReadFile(log);
    std::string flags = ReadFile(log);
    // The flags name the installed tree (through the .pc file's own directory).
    // Looks at whole words only: a temporary path may itself hold "-L" or "-I".
    auto flag_path = [&flags](const std::string& flag) -> std::string {
        std::istringstream words(flags);
        for (std::string word; words >> word;) {
            if (word.rfind(flag, 0) != 0) continue;
            std::error_code ec;
            auto path = std::filesystem::canonical(word.substr(flag.size()), ec);
            return ec ? std::string() : path.string();
        }
        return {};
    };
    EXPECT_EQ(flag_path("-I"), std::filesystem::canonical(prefix + "/include").string()) << flags;
    EXPECT_EQ(flag_path("-L"), std::filesystem::canonical(libdir).string()) << flags;
    EXPECT_NE(flags.find("-lkanvel"), std::string::npos) << flags;
    ASSERT_EQ(Shell("cc -std=c99 -Wall -Wextra -Werror hello.c $(" + pkg +
                        " --cflags --libs kanvel) -Wl,-rpath,\"" + libdir + "\" -o hello-pc",
                    log),
              0)
        << ReadFile(log);
    ASSERT_EQ(Shell("./hello-pc", log), 0) << ReadFile(log);
    EXPECT_EQ(ReadFile(log), std::string(kVersion) + "\n");

    // find_package(Kanvel) gives Kanvel::kanvel.
    fs::create_directory(dir.File("consumer"));
    WriteFile(dir.File("consumer/CMakeLists.txt"),
              "cmake_minimum_required(VERSION 3.20)\n"
              "project(consumer CXX)\n"
              "find_package(Kanvel 2 REQUIRED)\n"
              "add_executable(hello-cmake ../hello.cpp)\n"
              "target_link_libraries(hello-cmake PRIVATE Kanvel::kanvel)\n");
    ASSERT_EQ(Shell("cmake -S consumer -B consumer/build -DCMAKE_PREFIX_PATH=\"" + prefix +
                        "\" && cmake --build consumer/build",
                    log),
              0)
        << ReadFile(log);
    ASSERT_EQ(Shell("./consumer/build/hello-cmake", log), 0) << ReadFile(log);
    EXPECT_EQ(ReadFile(log), std::string(kVersion) + "\n");

    // The installed command runs from the tree too.
    ASSERT_EQ(Shell("\"" + prefix + "/bin/kanvel\" lib-version", log), 0) << ReadFile(log);
    EXPECT_EQ(ReadFile(log), std::string(kVersion) + "\n");
}

}  // namespace
}  // namespace kanvel::test
