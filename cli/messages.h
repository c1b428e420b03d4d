// What the command says: the one line that explains a failure (what failed and why,
// as the library explains it), numbers with thousands separators, and small JSON
// objects for --json.
#pragma once
#include <string>
#include <vector>

namespace kanvel::cli {

// "kanvel: 07 ConnectTimeout: no connection to T1 at 127.0.0.1 port 2323 within 25 s
// (last error: Connection refused)": the code, its name and the library's explanation
// of the calling thread's last failure; empty for code 0.
std::string ExplainFailure(int code);

// 1992282 -> "1,992,282".
std::string Thousands(long long n);

// The files of a directory answer (the 1920-byte answer to QDIRINFOS): the header
// entry's capacity, then every entry whose size field holds a number, sizes in bytes
// (units of 256), as the library's free-space check reads them.
struct DirFile {
    std::string name;
    long long size;
};
bool DecodeDirectory(const std::vector<unsigned char>& answer, long long& capacity,
                     std::vector<DirFile>& files);

// A JSON object built field by field; texts are escaped, bytes outside ASCII are
// written as \u00XX so that the output is always valid.
class JsonObject {
public:
    JsonObject& Text(const std::string& key, const std::string& value);
    JsonObject& Number(const std::string& key, long long value);
    JsonObject& Bool(const std::string& key, bool value);
    JsonObject& Raw(const std::string& key, const std::string& json);
    std::string Str() const { return "{" + body_ + "}"; }

private:
    void Key(const std::string& key);
    std::string body_;
};
std::string JsonString(const std::string& text);
std::string JsonArray(const std::vector<std::string>& items);

}  // namespace kanvel::cli
