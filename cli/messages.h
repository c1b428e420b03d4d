// What the command says: the one line that explains a failure (what failed and why),
// numbers with thousands separators, the host-file checks behind those lines, and
// small JSON objects for --json.
#pragma once
#include <string>
#include <vector>

#include "cli/trace.h"

namespace kanvel::cli {

// What a subcommand was doing, so that a failure can name its subject.
struct CallContext {
    std::string terminal;
    std::string input_file;   // a host file the call reads (download, program, system)
    std::string output_file;  // a host file the call writes (upload, dir, reader, page)
    long max_diff = -1;       // the clock difference allowed, in minutes (clock sync)
};

// "kanvel: 07 ConnectTimeout: T1 at 127.0.0.1 port 2323: no connection within 25 s
// (last error: Connection refused)"; empty for code 0.
std::string ExplainFailure(int code, const CallContext& context, const SessionFacts& facts);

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

// Why a host file cannot be read: missing, a directory, empty, or the system's reason.
std::string InputFileReason(const std::string& path);
// Why a host file cannot be written.
std::string OutputFileReason(const std::string& path);

// The terminal.ini the library reads (TERMINI or the current directory), as an
// absolute path.
std::string TerminalIniPath();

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
