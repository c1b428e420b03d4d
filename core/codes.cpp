#include "core/codes.h"

namespace kanvel {

std::string_view RcMeaning(int code) {
    for (const auto& rc : kReturnCodes) {
        if (rc.number == code) return rc.meaning;
    }
    return {};
}

}  // namespace kanvel
