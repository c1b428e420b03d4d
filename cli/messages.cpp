// The command's failure lines and JSON output.
#include "cli/messages.h"

#include <cstdio>

#include "api/tools.h"
#include "cli/trace.h"
#include "kanvel.h"

namespace kanvel::cli {

using namespace kanvel::tools;

std::string ExplainFailure(int code) {
    if (code == 0) return {};
    char number[16];
    std::snprintf(number, sizeof number, "%02d", code);
    char name[64] = {}, meaning[256] = {}, text[1024] = {};
    const bool known = KanvelDescribeCode(code, name, sizeof name, meaning, sizeof meaning) == 1;
    // The explanation belongs to the code the call returned: any other is not this
    // failure's.
    const std::string detail =
        KanvelQueryLastError(text, sizeof text) == code && text[0] != 0 ? text : meaning;
    // Printable turns bytes outside 0x20 to 0x7E into dots, so a line break inside the library's
    // text cannot split the message.
    return "kanvel: " + std::string(number) + (known ? " " + std::string(name) : "") + ": " +
           Printable(detail);
}

bool DecodeDirectory(const std::vector<unsigned char>& answer, long long& capacity,
                     std::vector<DirFile>& files) {
    // The view below is laid over the answer's memory with no length check of its own, so a short
    // answer is refused first, leaving capacity and files as they were.
    if (answer.size() < kCommandRecordSize) return false;
    std::string_view data(reinterpret_cast<const char*>(answer.data()) + cmd::kData.offset,
                          cmd::kData.width);
    auto units = [&](size_t entry) {
        return ReadFieldNumber(data.substr(entry + kDirSizeOffset, kDirSizeWidth));
    };
    std::optional<long> cap = units(0);
    if (!cap) return false;
    capacity = static_cast<long long>(*cap) * kDirUnit;
    files.clear();
    // Entry 0 is the header, so files start one entry in; the bound leaves an incomplete entry at
    // the end unread.
    for (size_t entry = kDirEntrySize; entry + kDirEntrySize <= data.size();
         entry += kDirEntrySize) {
        std::optional<long> n = units(entry);
        // The first size field without a number ends the list, and the entries after it are not
        // looked at.
        if (!n) break;
        std::string name(data.substr(entry, kTerminalFileWidth));
        while (!name.empty() && name.back() == ' ') name.pop_back();
        files.push_back({name, static_cast<long long>(*n) * kDirUnit});
    }
    return true;
}

// Builds the text from the last digit forwards, with a comma before every further group of three:
// 999 stays as it is, 1000 becomes 1,000.
std::string Thousands(long long n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    int count = 0;
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (count > 0 && count % 3 == 0) out.insert(out.begin(), ',');
        out.insert(out.begin(), *it);
        ++count;
    }
    return n < 0 ? "-" + out : out;
}

// ---- JSON ------------------------------------------------------------------------

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string JsonArray(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
}

// Text already in body_ means a field came before, hence the comma. The key ends in a colon, so
// the caller must append a value at once.
void JsonObject::Key(const std::string& key) {
    if (!body_.empty()) body_ += ",";
    body_ += JsonString(key) + ":";
}

JsonObject& JsonObject::Text(const std::string& key, const std::string& value) {
    Key(key);
    body_ += JsonString(value);
    return *this;
}

JsonObject& JsonObject::Number(const std::string& key, long long value) {
    Key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::Bool(const std::string& key, bool value) {
    Key(key);
    body_ += value ? "true" : "false";
    return *this;
}

// The value goes in unescaped, so it must already be valid JSON, such as the result of JsonArray.
JsonObject& JsonObject::Raw(const std::string& key, const std::string& json) {
    Key(key);
    body_ += json;
    return *this;
}

}  // namespace kanvel::cli
