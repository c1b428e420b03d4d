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
// its admission rule.
enum class ApIndex : int {
#define KANVEL_API_FUNCTION(name) name,
#include "core/api_functions.inc"
#undef KANVEL_API_FUNCTION
};

constexpr int ToInt(ApIndex index) { return static_cast<int>(index); }

// The names, by index.
inline constexpr std::array kApiFunctionNames = {
#define KANVEL_API_FUNCTION(name) std::string_view(#name),
#include "core/api_functions.inc"
#undef KANVEL_API_FUNCTION
};

struct ExportInfo {
    std::string_view name;
    int ordinal;
};

inline constexpr ExportInfo kExports[] = {
#define KANVEL_EXPORT(name, ordinal) {#name, ordinal},
#include "core/exports.inc"
#undef KANVEL_EXPORT
};

}  // namespace kanvel
