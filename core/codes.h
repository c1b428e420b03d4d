// Return codes and API function indexes: the two tables every call speaks in.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace kanvel {

// The core's own helpers answer in Rc. Above it the routines answer with the return
// code as an int, made from these names, because a terminal's or adapter's own
// status passes through in the same number space and has no name here.
enum class Rc : int {
#define KANVEL_RC(num, name, text) name = num,
#include "core/return_codes.inc"
#undef KANVEL_RC
};

struct RcInfo {
    int number;
    std::string_view name;
    std::string_view meaning;
};

inline constexpr RcInfo kReturnCodes[] = {
#define KANVEL_RC(num, name, text) {num, #name, text},
#include "core/return_codes.inc"
#undef KANVEL_RC
};

constexpr int ToInt(Rc rc) { return static_cast<int>(rc); }

// Meaning of a code for the command and the report; a code not in the table is a
// terminal's or adapter's own status.
std::string_view RcMeaning(int code);

// The API function index names each operation in its call record and decides
// its admission rule. The export table gives each index once.
enum class ApIndex : int {
#define KANVEL_OPERATION(name, ordinal, index, result, parameters) name = index,
#define KANVEL_UNEXPORTED(name, index) name = index,
#include "core/exports.inc"
};

constexpr int ToInt(ApIndex index) { return static_cast<int>(index); }

struct ApiFunctionRow {
    int index;
    std::string_view name;
};

inline constexpr ApiFunctionRow kApiFunctionRows[] = {
#define KANVEL_OPERATION(name, ordinal, index, result, parameters) {index, #name},
#define KANVEL_UNEXPORTED(name, index) {index, #name},
#include "core/exports.inc"
};

// The names, by index (every name is a literal, so data() ends in a zero byte).
inline constexpr auto kApiFunctionNames = [] {
    std::array<std::string_view, std::size(kApiFunctionRows)> names{};
    for (const auto& row : kApiFunctionRows) names[static_cast<size_t>(row.index)] = row.name;
    return names;
}();

enum class ExportKind { Library, Operation, OneShot };

struct ExportInfo {
    std::string_view name;
    int ordinal;
    ExportKind kind;
    int index;                    // Operation: the API function index it is recorded under
    std::string_view operation;   // OneShot: the operation it runs
    std::string_view result;      // the C declaration's result type
    std::string_view parameters;  // and its parameter list, in parentheses
};

// Every export, in ordinal order.
inline constexpr ExportInfo kExports[] = {
#define KANVEL_LIBRARY(name, ordinal, result, parameters) \
    {#name, ordinal, ExportKind::Library, -1, {}, #result, #parameters},
#define KANVEL_OPERATION(name, ordinal, index, result, parameters) \
    {#name, ordinal, ExportKind::Operation, index, {}, #result, #parameters},
#define KANVEL_OPERATION_AS(name, ordinal, recorded_as, result, parameters) \
    {#name, ordinal, ExportKind::Operation, ToInt(ApIndex::recorded_as), {}, #result, #parameters},
#define KANVEL_ONESHOT(name, ordinal, operation, result, parameters) \
    {#name, ordinal, ExportKind::OneShot, -1, #operation, #result, #parameters},
#include "core/exports.inc"
};

// The name an operation's call record shows (APUPLOAD's is "APUPL00B"), for the
// exported operations and those without an export; empty for any other name.
constexpr std::string_view RecordedAs(std::string_view operation) {
    for (const auto& e : kExports) {
        if (e.name == operation && e.kind == ExportKind::Operation)
            return kApiFunctionNames[static_cast<size_t>(e.index)];
    }
    for (const auto& row : kApiFunctionRows) {
        if (row.name == operation) return row.name;
    }
    return {};
}

}  // namespace kanvel
