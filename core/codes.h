// Return codes and API function indexes: the two tables every call speaks in.
#pragma once
#include <array>
#include <cstdint>
#include <string_view>

namespace kanvel {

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
    APALC00B = 0, APDLC00B, APDNP00B, APDNLOAD, APUPL00B, APSCL00B, APDIR00B,
    APEVT00B, APEVT01B, APSTS00B, APQRYFIL, APCNL00B, APSTR00B, APTYP00B,
    APTYP01B, APDMTVER, APFMT00B, APDEL00B, APRTVCLK, APSYNHST, APRDRTYP,
    APSYSDNL, APSYSINI, APRST00B, APDSPPGE,
};

constexpr int ToInt(ApIndex index) { return static_cast<int>(index); }

inline constexpr std::array<std::string_view, 25> kApiFunctionNames = {
    "APALC00B", "APDLC00B", "APDNP00B", "APDNLOAD", "APUPL00B", "APSCL00B", "APDIR00B",
    "APEVT00B", "APEVT01B", "APSTS00B", "APQRYFIL", "APCNL00B", "APSTR00B", "APTYP00B",
    "APTYP01B", "APDMTVER", "APFMT00B", "APDEL00B", "APRTVCLK", "APSYNHST", "APRDRTYP",
    "APSYSDNL", "APSYSINI", "APRST00B", "APDSPPGE",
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
