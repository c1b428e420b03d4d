// Checks of the command's arguments, made before anything is sent: each gives an
// empty text when the argument is fine, else what is wrong with it.
#pragma once
#include <string>

namespace kanvel::cli {

// At most 10 characters, or 15 for a dotted IPv4 address; no blank (the library
// would end the name there).
std::string CheckTerminalName(const std::string& name);
// A terminal file name: at most 8 characters (the field the terminal keeps), no
// blank (the library would end the name there), not empty.
std::string CheckTerminalFile(const std::string& name);
// A host path that the library reads as a field (a program, an operating-system
// file, the directory's output file): it ends there at the first blank and keeps at
// most 259 characters, so either would send or write another file than the one named.
std::string CheckPathField(const std::string& path);
// HHMMSSDDMMYY naming a real time and date, or *SYSVAL.
std::string CheckClockTime(const std::string& text);
// A timestamp YYYYMMDDhhmmss or a prefix of one, each complete part in range.
std::string CheckReportTime(const std::string& text);
// A whole number of seconds, 1 to 86400.
std::string CheckTimeout(const std::string& text);
// A whole number of minutes, 0 or more.
std::string CheckMaxDiff(const std::string& text);
// The bytes of the version answer to read: a whole number from 0 to 1792.
std::string CheckVersionLength(const std::string& text);
// The terminals of a set run at once: a whole number from 1 to the connections a
// process can hold.
std::string CheckParallel(const std::string& text);

}  // namespace kanvel::cli
