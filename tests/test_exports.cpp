// The library exports exactly the calls of the export table: in its dynamic symbol
// table and in the Windows .def file with their ordinals, in the chief header with
// their declarations, and the README counts them as the table does.
#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "core/codes.h"
#include "tests/support/support.h"

namespace kanvel::test {
namespace {

// Holds kExports, the table compiled into the test, against the built shared library, the header
// and the .def file in the build directory. TableNames reduces the table to a set of names; the
// library and header tests gather a set of their own from text and demand equality, so a missing
// name and a surplus one both fail. Ordinals are checked as a range, against a written-out list
// and in the .def file. The tests share nothing that changes, so they can run in any order.
const std::string kLibrary = std::string(KANVEL_BINARY_DIR) + "/libkanvel.so";

// The set folds duplicates together, so the size check of 49 below also proves that no name is
// listed twice.
std::set<std::string> TableNames() {
    std::set<std::string> names;
    for (const auto& e : kExports) names.insert(std::string(e.name));
    return names;
}

// A C declaration's words, stars and punctuation, one blank between each: how the
// blanks around a star fall does not count.
std::string Declaration(std::string_view result, std::string_view parameters) {
    std::string text = std::string(result) + " " + std::string(parameters);
    std::regex token(R"([A-Za-z0-9_]+|[*(),])");
    std::string out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token);
         it != std::sregex_iterator(); ++it)
        out += (out.empty() ? "" : " ") + it->str();
    return out;
}

int CountOf(ExportKind kind) {
    int n = 0;
    for (const auto& e : kExports) n += e.kind == kind;
    return n;
}

// Operations are "AP" and six capitals or digits, the other calls "Kanvel...";
// every API function index names an exported operation, but for APTYP01B.
TEST(Exports, TableNamesFollowTheirFamilies) {
    const std::regex operation("AP[A-Z0-9]{6}"), kanvel_call("Kanvel[A-Z][A-Za-z]*");
    for (size_t i = 0; i < std::size(kExports); ++i) {
        const auto& e = kExports[i];
        std::string name(e.name);
        EXPECT_EQ(e.ordinal, static_cast<int>(i) + 1) << name;
        if (e.kind == ExportKind::Operation) {
            EXPECT_TRUE(std::regex_match(name, operation)) << name;
            EXPECT_FALSE(RecordedAs(name).empty()) << name;
        } else {
            EXPECT_TRUE(std::regex_match(name, kanvel_call)) << name;
        }
        if (e.kind == ExportKind::OneShot) {
            EXPECT_FALSE(RecordedAs(e.operation).empty()) << name << " runs " << e.operation;
        }
    }
    EXPECT_EQ(TableNames().size(), std::size(kExports));
    EXPECT_EQ(TableNames().count("APTYP01B"), 0u);
    EXPECT_EQ(RecordedAs("APTYP01B"), "APTYP01B");
    EXPECT_EQ(RecordedAs("APUPLOAD"), "APUPL00B");
    EXPECT_EQ(RecordedAs("APDNL00B"), "APDNLOAD");
    EXPECT_EQ(RecordedAs("KanvelDownload"), "");
    for (auto name : kApiFunctionNames) {
        if (name == "APTYP01B") continue;
        EXPECT_EQ(TableNames().count(std::string(name)), 1u) << name;
    }
}

// Ordinals are part of the Windows interface: callers that import by ordinal rely
// on every one of them. A call added later takes the next ordinal.
TEST(Exports, OrdinalsAreThePublishedOnes) {
    const char* const kByOrdinal[] = {
        "KanvelVersion",
        "KanvelQueryVersion",
        "KanvelPurge",
        "KanvelDownload",
        "KanvelDownloadProgram",
        "KanvelUpload",
        "KanvelSetClock",
        "KanvelQueryDirectory",
        "KanvelQueryFile",
        "KanvelQueryTyp",
        "APDNLOAD",
        "APUPLOAD",
        "APALC00B",
        "APDLC00B",
        "APDNP00B",
        "APDNL00B",
        "APUPL00B",
        "APSCL00B",
        "APDIR00B",
        "APEVT00B",
        "APEVT01B",
        "APSTS00B",
        "APQRYFIL",
        "APTYP00B",
        "APDMTVER",
        "KanvelTerminalVersion",
        "APFMT00B",
        "KanvelFormat",
        "APCNL00B",
        "KanvelCancelProgram",
        "APSTR00B",
        "KanvelStartProgram",
        "APDEL00B",
        "KanvelDelete",
        "APRTVCLK",
        "KanvelRetrieveClock",
        "APSYNHST",
        "KanvelSyncHost",
        "APRDRTYP",
        "KanvelQueryReader",
        "APSYSDNL",
        "KanvelSystemDownload",
        "APSYSINI",
        "KanvelSystemInit",
        "APRST00B",
        "KanvelGetMivraStatus",
        "APDSPPGE",
        "KanvelDisplayPage",
        "KanvelDisplayLog",
        // The library's own extensions: the explanation of a failure, a code's meaning.
        "KanvelQueryLastError",
        "KanvelFillLastError",
        "KanvelDescribeCode",
    };
    std::map<int, std::string> table;
    for (const auto& e : kExports) table[e.ordinal] = std::string(e.name);
    ASSERT_GE(table.size(), std::size(kByOrdinal));
    for (size_t i = 0; i < std::size(kByOrdinal); ++i)
        EXPECT_EQ(table[static_cast<int>(i) + 1], kByOrdinal[i]) << "ordinal " << i + 1;
}

TEST(Exports, DynamicSymbolTableHoldsExactlyTheTable) {
    ASSERT_TRUE(Exists(kLibrary)) << kLibrary;
    // Error output is merged in, so a complaint from nm turns up below as an unexpected line.
    std::string command = "nm -D --defined-only '" + kLibrary + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    std::map<std::string, std::string> kinds;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        char address[64], kind[8], name[512];
        if (std::sscanf(line, "%63s %7s %511s", address, kind, name) != 3) {
            ADD_FAILURE() << "unexpected nm line: " << line;
            continue;
        }
        std::string symbol = name;
        // The version node itself is an absolute symbol named after the version.
        if (std::string(kind) == "A" && symbol == "KANVEL") continue;
        // APDNLOAD@@KANVEL splits into APDNLOAD and @@KANVEL; the double @ marks the default
        // version. Without an @ the whole symbol is kept and the version check fails.
        size_t at = symbol.find('@');
        std::string version = at == std::string::npos ? "" : symbol.substr(at);
        symbol = symbol.substr(0, at);
        EXPECT_EQ(version, "@@KANVEL") << symbol;
        exported.insert(symbol);
        kinds[symbol] = kind;
    }
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(exported, TableNames());
    // T is a global symbol in the code section, so exported data or a weak function fails here.
    for (const auto& [symbol, kind] : kinds) EXPECT_EQ(kind, "T") << symbol;

    // Every name resolves when a program loads the library.
    void* handle = ::dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    for (const auto& e : kExports)
        EXPECT_NE(::dlsym(handle, std::string(e.name).c_str()), nullptr) << e.name;
    EXPECT_EQ(::dlsym(handle, "APTYP01B"), nullptr);
    EXPECT_EQ(::dlsym(handle, "RegisterApiFunction"), nullptr);
    // Left loaded: unloading would drop the library's own runtime allocations from
    // the leak checker's view, which then reports them.
}

// The header is written by hand, for its comments: each of its declarations must be
// the table's, parameter names included, and it declares no other call.
TEST(Exports, HeaderDeclaresEveryCallAsTheTableDoes) {
    std::string header = ReadFile(std::string(KANVEL_SOURCE_DIR) + "/include/kanvel.h");
    ASSERT_FALSE(header.empty());
    std::regex declaration(
        R"(KANVEL_API\s+([A-Za-z_][A-Za-z0-9_ ]*?\s*\**)\s*([A-Za-z][A-Za-z0-9]*)\s*(\([^)]*\))\s*;)");
    std::map<std::string, std::string> declared;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
         it != std::sregex_iterator(); ++it) {
        bool first = declared.emplace((*it)[2], Declaration((*it)[1].str(), (*it)[3].str())).second;
        EXPECT_TRUE(first) << "kanvel.h declares " << (*it)[2] << " twice";
    }
    for (const auto& e : kExports) {
        std::string name(e.name);
        auto found = declared.find(name);
        if (found == declared.end()) {
            ADD_FAILURE() << "kanvel.h does not declare " << name;
            continue;
        }
        EXPECT_EQ(found->second, Declaration(e.result, e.parameters))
            << "kanvel.h's declaration of " << name;
        declared.erase(found);
    }
    for (const auto& [name, text] : declared)
        ADD_FAILURE() << "kanvel.h declares " << name << ", which the export table does not hold";
}

TEST(Exports, DefFileListsTheTableWithOrdinals) {
    std::string def = ReadFile(std::string(KANVEL_BINARY_DIR) + "/KANVEL.def");
    ASSERT_FALSE(def.empty());
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(def.rfind("LIBRARY KANVEL\nEXPORTS\n", 0), 0u);
    // Each entry matches from the newline before it and leaves the one after it for its neighbour.
    std::regex entry(R"(\n  ([A-Za-z0-9]+) @([0-9]+))");
    std::map<std::string, int> listed;
    for (auto it = std::sregex_iterator(def.begin(), def.end(), entry);
         it != std::sregex_iterator(); ++it)
        listed[(*it)[1]] = std::stoi((*it)[2]);
    std::map<std::string, int> want;
    for (const auto& e : kExports) want[std::string(e.name)] = e.ordinal;
    EXPECT_EQ(listed, want);
}

// Wherever the README counts the calls, it counts the table's: all exports, the AP...
// operations and the Kanvel... calls.
TEST(Exports, ReadmeCountsTheTablesCalls) {
    std::string readme = ReadFile(std::string(KANVEL_SOURCE_DIR) + "/README.md");
    std::smatch intro;
    ASSERT_TRUE(
        std::regex_search(readme, intro,
                          std::regex(R"(([0-9]+) exported calls, ([0-9]+)\s+`AP…`\s+operations)"
                                     R"([^.]*?\s+and\s+([0-9]+)\s+one-shot\s+`Kanvel…`\s+calls,)"
                                     R"(\s+and\s+([0-9]+)\s+extensions)")))
        << "the README's opening no longer counts the calls";
    // The extensions are the library's own calls after the log report, the last of
    // the calls it was first published with.
    int report = 0, extensions = 0;
    for (const auto& e : kExports)
        if (e.name == "KanvelDisplayLog") report = e.ordinal;
    for (const auto& e : kExports) extensions += report > 0 && e.ordinal > report;
    EXPECT_EQ(std::stoi(intro[1]), static_cast<int>(std::size(kExports)));
    EXPECT_EQ(std::stoi(intro[2]), CountOf(ExportKind::Operation));
    EXPECT_EQ(std::stoi(intro[3]),
              CountOf(ExportKind::OneShot) + CountOf(ExportKind::Library) - extensions);
    EXPECT_EQ(std::stoi(intro[4]), extensions);

    std::regex count(R"(([0-9]+)(\s+exported calls|\s+exports\b|\s+calls of `core/exports\.inc`))");
    int counts = 0;
    for (auto it = std::sregex_iterator(readme.begin(), readme.end(), count);
         it != std::sregex_iterator(); ++it, ++counts)
        EXPECT_EQ(std::stoi((*it)[1]), static_cast<int>(std::size(kExports))) << it->str();
    EXPECT_GE(counts, 2);
}

// The README's table of the command's subcommands runs every one-shot call, and names
// no call the library does not export.
TEST(Exports, ReadmeCommandTableRunsEveryOneShotCall) {
    std::string readme = ReadFile(std::string(KANVEL_SOURCE_DIR) + "/README.md");
    size_t begin = readme.find("\n## The `kanvel` command\n");
    ASSERT_NE(begin, std::string::npos);
    std::string section = readme.substr(begin, readme.find("\n## ", begin + 1) - begin);
    // The second column of each row: "| `download T ...` | `KanvelDownload` | ..."
    std::regex row(R"(\n\| `[^`]+`[^|]*\| ([^|]*) \|)");
    std::regex call("`([A-Za-z0-9]+)`");
    std::set<std::string> run;
    for (auto it = std::sregex_iterator(section.begin(), section.end(), row);
         it != std::sregex_iterator(); ++it) {
        std::string column = (*it)[1];
        for (auto c = std::sregex_iterator(column.begin(), column.end(), call);
             c != std::sregex_iterator(); ++c)
            run.insert((*c)[1]);
    }
    for (const auto& name : run)
        EXPECT_EQ(TableNames().count(name), 1u)
            << "the README's command table runs " << name << ", which is no export";
    for (const auto& e : kExports) {
        if (e.kind == ExportKind::OneShot) {
            EXPECT_EQ(run.count(std::string(e.name)), 1u)
                << "no subcommand in the README's command table runs " << e.name;
        }
    }
}

}  // namespace
}  // namespace kanvel::test
