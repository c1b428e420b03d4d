#include "core/codes.h"

namespace kanvel {
namespace {

// The export table holds together at compile time: a call added with a wrong index,
// ordinal or operation does not build.
constexpr bool EveryIndexGivenOnce() {
    for (size_t i = 0; i < std::size(kApiFunctionRows); ++i) {
        int given = 0;
        for (const auto& row : kApiFunctionRows) given += row.index == static_cast<int>(i);
        if (given != 1) return false;
    }
    return true;
}
static_assert(EveryIndexGivenOnce(), "each API function index 0, 1, 2, ... is given once");

constexpr bool OrdinalsInTableOrder() {
    for (size_t i = 0; i < std::size(kExports); ++i) {
        if (kExports[i].ordinal != static_cast<int>(i) + 1) return false;
    }
    return true;
}
static_assert(OrdinalsInTableOrder(), "the exports run in ordinal order 1, 2, 3, ... without gaps");

constexpr bool NamesUnique() {
    for (size_t i = 0; i < std::size(kExports); ++i) {
        for (size_t j = i + 1; j < std::size(kExports); ++j) {
            if (kExports[i].name == kExports[j].name) return false;
        }
        for (const auto& row : kApiFunctionRows) {
            if (row.name == kExports[i].name && kExports[i].kind != ExportKind::Operation)
                return false;
        }
    }
    return true;
}
static_assert(NamesUnique(), "every call has a name of its own");

constexpr bool OneShotsRunOperations() {
    for (const auto& e : kExports) {
        if (e.kind == ExportKind::OneShot && RecordedAs(e.operation).empty()) return false;
    }
    return true;
}
static_assert(OneShotsRunOperations(), "a one-shot call runs an AP... operation");

}  // namespace

std::string_view RcMeaning(int code) {
    for (const auto& rc : kReturnCodes) {
        if (rc.number == code) return rc.meaning;
    }
    return {};
}

}  // namespace kanvel
