// The library exports exactly the names of the export table: in its dynamic symbol
// table, in the chief header and in the Windows .def file, the 49 calls with ordinals
// 1 to 49 and the extensions after them.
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

const std::string kLibrary = std::string(KANVEL_BINARY_DIR) + "/libkanvel.so";

std::set<std::string> TableNames() {
    std::set<std::string> names;
    for (const auto& e : kExports) names.insert(std::string(e.name));
    return names;
}

// The 49 calls keep ordinals 1 to 49; the library's own extensions follow from 50,
// without gaps, each named "Kanvel" and letters.
TEST(Exports, Table49CallsAtOneTo49AndExtensionsAfterThem) {
    std::set<int> ordinals;
    int ap = 0, oneshot = 0, extensions = 0;
    const std::regex extension_name("Kanvel[A-Za-z]+");
    for (const auto& e : kExports) {
        ordinals.insert(e.ordinal);
        if (e.ordinal > 49) {
            ++extensions;
            EXPECT_TRUE(std::regex_match(std::string(e.name), extension_name)) << e.name;
            continue;
        }
        if (e.name.starts_with("AP")) ++ap;
        if (e.name.starts_with("Kanvel")) ++oneshot;
    }
    EXPECT_EQ(TableNames().size(), std::size(kExports));
    ASSERT_EQ(ordinals.size(), std::size(kExports));
    EXPECT_EQ(*ordinals.begin(), 1);
    EXPECT_EQ(*ordinals.rbegin(), static_cast<int>(std::size(kExports)));
    EXPECT_EQ(ap, 26);
    EXPECT_EQ(oneshot, 23);
    EXPECT_GE(extensions, 3);
    for (const char* name : {"KanvelQueryLastError", "KanvelFillLastError", "KanvelDescribeCode"})
        EXPECT_EQ(TableNames().count(name), 1u) << name;
    // APTYP01B has an API function index but no export.
    EXPECT_EQ(TableNames().count("APTYP01B"), 0u);
    for (auto name : kApiFunctionNames) {
        if (name == "APTYP01B") continue;
        EXPECT_EQ(TableNames().count(std::string(name)), 1u) << name;
    }
}

// Ordinals are part of the Windows interface: callers that import by ordinal rely
// on every one of them.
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
    };
    std::map<int, std::string> table;
    for (const auto& e : kExports) table[e.ordinal] = std::string(e.name);
    ASSERT_GE(table.size(), std::size(kByOrdinal));
    for (size_t i = 0; i < std::size(kByOrdinal); ++i)
        EXPECT_EQ(table[static_cast<int>(i) + 1], kByOrdinal[i]) << "ordinal " << i + 1;
}

TEST(Exports, DynamicSymbolTableHoldsExactlyTheTable) {
    ASSERT_TRUE(Exists(kLibrary)) << kLibrary;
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
        size_t at = symbol.find('@');
        std::string version = at == std::string::npos ? "" : symbol.substr(at);
        symbol = symbol.substr(0, at);
        EXPECT_EQ(version, "@@KANVEL") << symbol;
        exported.insert(symbol);
        kinds[symbol] = kind;
    }
    ASSERT_EQ(::pclose(pipe), 0);
    EXPECT_EQ(exported, TableNames());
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

TEST(Exports, HeaderDeclaresExactlyTheTable) {
    std::string header = ReadFile(std::string(KANVEL_SOURCE_DIR) + "/include/kanvel.h");
    std::regex declaration(
        R"(KANVEL_API\s+[A-Za-z_][A-Za-z0-9_]*(?:\s+|\s*\*\s*)([A-Za-z][A-Za-z0-9]*)\s*\()");
    std::set<std::string> declared;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration);
         it != std::sregex_iterator(); ++it)
        declared.insert((*it)[1]);
    EXPECT_EQ(declared, TableNames());
}

TEST(Exports, DefFileListsTheTableWithOrdinals) {
    std::string def = ReadFile(std::string(KANVEL_BINARY_DIR) + "/KANVEL.def");
    ASSERT_FALSE(def.empty());
    EXPECT_EQ(def.rfind("LIBRARY KANVEL\nEXPORTS\n", 0), 0u);
    std::regex entry(R"(\n  ([A-Za-z0-9]+) @([0-9]+))");
    std::map<std::string, int> listed;
    for (auto it = std::sregex_iterator(def.begin(), def.end(), entry);
         it != std::sregex_iterator(); ++it)
        listed[(*it)[1]] = std::stoi((*it)[2]);
    std::map<std::string, int> want;
    for (const auto& e : kExports) want[std::string(e.name)] = e.ordinal;
    EXPECT_EQ(listed, want);
}

}  // namespace
}  // namespace kanvel::test
