// Cutting a connection's byte stream into requests: each is the screen-clear prefix
// (or nothing) and a record whose second byte tells its form.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "sim/internal.h"

namespace kanvel::sim::detail {

namespace {

// Bytes that begin no record: everything up to the next screen-clear prefix.
Cut Skip(const Bytes& in) {
    // The search starts one byte in, so a skip is at least one byte long even when the failed
    // prefix itself starts with 0x1B. That needs non-empty input, which CutRecord has checked.
    auto next = std::find(in.begin() + 1, in.end(), kPrefix[0]);
    Cut cut;
    cut.what = Cut::What::Skip;
    cut.length = static_cast<size_t>(next - in.begin());
    return cut;
}

std::string Printable(const std::string& s) {
    std::string out;
    for (char c : s) out += std::isprint(static_cast<unsigned char>(c)) ? c : '.';
    return out;
}

}  // namespace

// Size alone picks the layout, so the record must come without its prefix. Any size other than the
// two short ones is read as a command record.
std::string DescribeRequest(const Bytes& r) {
    if (r.size() == kMivraSize) {
        char code[8];
        std::snprintf(code, sizeof code, "%02X%02X", r[7], r[8]);
        return std::string("Mivra ") + code;
    }
    if (r.size() == kControlSize)
        return "adapter " + Printable(FieldText(r, 9, 2)) + " " +
               Printable(Trim(FieldText(r, 12, 64)));
    return Printable(FieldText(r, 3, 9)) + " " + Printable(FieldText(r, 72, 8)) + " [" +
           Printable(FieldText(r, kStatusOffset, 2)) + "]";
}

Cut CutRecord(const Bytes& in) {
    Cut cut;
    if (in.empty()) return cut;
    size_t pos = 0;
    if (in[0] == kPrefix[0]) {
        // Compares only the bytes that have arrived: 1B 5B waits for more, while 1B 41 already
        // fails and is skipped.
        size_t have = std::min<size_t>(in.size(), 4);
        if (!std::equal(in.begin(), in.begin() + static_cast<ptrdiff_t>(have), kPrefix))
            return Skip(in);
        if (have < 4) return cut;
        cut.had_prefix = true;
        pos = 4;
    }
    if (in.size() < pos + 2) return cut;
    if (in[pos + 1] == 0xD8) {
        cut.record = kCommandSize;
        cut.kind = RecordKind::Command;
    } else if (in[pos + 1] == 0xCA) {
        if (in.size() < pos + 3) return cut;
        if (in[pos + 2] != 0xCE) return Skip(in);
        // Both short forms start alike; only a second CA CE at record bytes 9 and 10 marks the
        // 12-byte one, so 11 bytes must be there before the size is known.
        if (in.size() < pos + 11) return cut;
        const bool mivra = in[pos + 9] == 0xCA && in[pos + 10] == 0xCE;
        cut.record = mivra ? kMivraSize : kControlSize;
        cut.kind = mivra ? RecordKind::Mivra : RecordKind::Adapter;
    } else {
        return Skip(in);
    }
    if (in.size() < pos + cut.record) return cut;
    cut.what = Cut::What::Record;
    // The length counts the prefix and the offset steps over it: a prefixed 12-byte record gives
    // offset 4 and length 16.
    cut.offset = pos;
    cut.length = pos + cut.record;
    return cut;
}

}  // namespace kanvel::sim::detail
