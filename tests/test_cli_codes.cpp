// The installed header of named return codes: one macro per row of the code table,
// names and meanings as the table gives them, the terminal's own statuses told apart,
// version macros that match the library's version text, and a header that C89
// callers can include; the COBOL copybook with the same codes as condition names.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "core/codes.h"
#include "kanvel.h"
#include "kanvel_codes.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

const std::string kHeader = std::string(KANVEL_BINARY_DIR) + "/include/kanvel_codes.h";

TEST(CodesHeader, SpotChecksOfTheNamedConstants) {
    EXPECT_EQ(KANVEL_RC_OK, 0);
    EXPECT_EQ(KANVEL_RC_CONNECT_TIMEOUT, 7);
    EXPECT_EQ(KANVEL_RC_NODELAY_OR_OUTPUT_CREATE_FAILED, 17);
    EXPECT_EQ(KANVEL_RC_TERMINAL_STATE_MISMATCH, 33);
    EXPECT_EQ(KANVEL_RC_HOST_CLOCK_NOT_SYNCHRONISED, 37);
    EXPECT_EQ(KANVEL_RC_ADAPTER_ID_FAILED, 62);
    EXPECT_EQ(KANVEL_RC_TERMINAL_NOT_CONFIRMED, 69);
}

// Every row of the table has exactly one macro, named in upper snake case after the
// row's name.
TEST(CodesHeader, OneMacroPerRowOfTheTable) {
    std::string text = ReadFile(kHeader);
    ASSERT_FALSE(text.empty()) << kHeader;
    std::map<std::string, int> macros;
    std::regex define(R"(#define KANVEL_RC_([A-Z0-9_]+) ([0-9]+)\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), define);
         it != std::sregex_iterator(); ++it)
        macros[(*it)[1]] = std::stoi((*it)[2]);
    std::map<std::string, int> want;
    for (const auto& rc : kReturnCodes) {
        std::string snake;
        for (size_t i = 0; i < rc.name.size(); ++i) {
            char c = rc.name[i];
            if (i > 0 && c >= 'A' && c <= 'Z') snake += '_';
            snake += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        want[snake] = rc.number;
    }
    EXPECT_EQ(macros, want);
}

// The COBOL copybook: one condition name of the return-code field per row of the
// table, named in upper case with hyphens, its value the code's two digits; every line
// within the 72 columns of fixed-form COBOL, every name within COBOL's 31 characters.
TEST(CodesCopybook, OneConditionNamePerRowOfTheTable) {
    const std::string path = std::string(KANVEL_BINARY_DIR) + "/include/kanvel_codes.cpy";
    std::vector<std::string> lines = ReadLines(path);
    ASSERT_FALSE(lines.empty()) << path;
    std::map<std::string, std::string> conditions;
    std::regex condition(R"re( {11}88  ([A-Z0-9-]+) +VALUE "([0-9]{2})"\.)re");
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 72u) << line;
        std::smatch m;
        if (std::regex_match(line, m, condition)) {
            EXPECT_LE(m[1].length(), 31) << line;
            conditions[m[1]] = m[2];
        }
    }
    std::map<std::string, std::string> want;
    for (const auto& rc : kReturnCodes) {
        std::string name;
        for (size_t i = 0; i < rc.name.size(); ++i) {
            char c = rc.name[i];
            if (i > 0 && c >= 'A' && c <= 'Z') name += '-';
            name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02d", rc.number);
        want[name] = digits;
    }
    EXPECT_EQ(conditions, want);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "       01  KANVEL-RC                   PIC X(2)."),
              lines.end());
}

TEST(CodesHeader, DescribeGivesNameAndMeaningOfEveryCode) {
    for (const auto& rc : kReturnCodes) {
        kanvel_rc_text t = kanvel_rc_describe(rc.number);
        EXPECT_EQ(t.known, 1) << rc.number;
        EXPECT_EQ(std::string(t.name), rc.name) << rc.number;
        EXPECT_EQ(std::string(t.meaning), rc.meaning) << rc.number;
    }
    for (int other : {8, 12, 47, 52, 99, 100, -1}) {
        kanvel_rc_text t = kanvel_rc_describe(other);
        EXPECT_EQ(t.known, 0) << other;
        EXPECT_STREQ(t.name, "") << other;
        EXPECT_STREQ(t.meaning, "a status reported by the terminal") << other;
    }
}

TEST(CodesHeader, VersionMacrosMatchTheLibrarysVersionText) {
    char text[64];
    KanvelQueryVersion(text, sizeof text);
    EXPECT_NE(std::string(text).find(std::string("(V") + KANVEL_VERSION_STRING + ","),
              std::string::npos)
        << text;
    EXPECT_EQ(KANVEL_VERSION_MAJOR, 2);
    EXPECT_EQ(KANVEL_VERSION_MINOR, 2);
    EXPECT_EQ(KANVEL_VERSION_NUMBER, 202);
}

// A C caller of the oldest standard includes both headers and names the codes; the
// header defines no function the library would have to export.
TEST(CodesHeader, CompilesAsC89WithoutWarnings) {
    TestDir dir;
    WriteFile(dir.File("caller.c"),
              "#include \"kanvel.h\"\n#include \"kanvel_codes.h\"\n#include <stdio.h>\n"
              "int main(void) {\n"
              "    kanvel_rc_text t = kanvel_rc_describe(KANVEL_RC_TERMINAL_STATE_MISMATCH);\n"
              "    printf(\"%d %s %s\\n\", KANVEL_VERSION_NUMBER, t.name, t.meaning);\n"
              "    return 0;\n}\n");
    std::string command =
        "cc -std=c89 -pedantic -Wall -Wextra -Werror -I'" + std::string(KANVEL_SOURCE_DIR) +
        "/include' -I'" + std::string(KANVEL_BINARY_DIR) + "/include' -c '" + dir.File("caller.c") +
        "' -o '" + dir.File("caller.o") + "' 2>&1 && nm '" + dir.File("caller.o") + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
    ASSERT_EQ(::pclose(pipe), 0) << out;
    // Defined text symbols: main only (kanvel_rc_describe is static).
    std::regex defined(R"( T ([A-Za-z_][A-Za-z0-9_]*))");
    std::string names;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), defined);
         it != std::sregex_iterator(); ++it)
        names += std::string((*it)[1]) + " ";
    EXPECT_EQ(names, "main ") << out;
}

// The README's table of return codes has every row of the library's table, in its
// order, with the number in two digits, the name and the meaning, and no other row.
TEST(CodesTable, ReadmeTableMatchesTheLibrarysTable) {
    using Row = std::tuple<int, std::string, std::string>;
    std::string table = ReadFile(std::string(KANVEL_SOURCE_DIR) + "/core/return_codes.inc");
    std::vector<Row> want;
    std::regex code_row(R"re(\nKANVEL_RC\(([0-9]+), *([A-Za-z0-9]+), *"([^"\n]*)"\))re");
    for (auto it = std::sregex_iterator(table.begin(), table.end(), code_row);
         it != std::sregex_iterator(); ++it)
        want.emplace_back(std::stoi((*it)[1]), (*it)[2], (*it)[3]);
    size_t rows = 0;
    for (size_t at = table.find("\nKANVEL_RC("); at != std::string::npos;
         at = table.find("\nKANVEL_RC(", at + 1))
        ++rows;
    ASSERT_GT(rows, 0u);
    ASSERT_EQ(want.size(), rows) << "a row of return_codes.inc was not read";

    std::string readme = ReadFile(std::string(KANVEL_SOURCE_DIR) + "/README.md");
    size_t begin = readme.find("\n## Return codes\n");
    ASSERT_NE(begin, std::string::npos);
    std::string section = readme.substr(begin, readme.find("\n## ", begin + 1) - begin);
    std::vector<Row> got;
    std::regex readme_row(R"(\n\| ([0-9]{2}) \| `([A-Za-z0-9]+)` \| (.*) \|(?=\n))");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), readme_row);
         it != std::sregex_iterator(); ++it)
        got.emplace_back(std::stoi((*it)[1]), (*it)[2], (*it)[3]);
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace kanvel::test
