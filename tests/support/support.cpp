/*
 * Gives a test its own directory, environment and library state, and reads back what the library
 * left there. TestDir creates and enters the directory, sets the variables, then resets the
 * library; its destructor resets again before it leaves and deletes the directory. LogRecords
 * builds on ReadLines and SplitRecord to pick log lines by function. PauseCounter keeps its count
 * and the replaced sleeper in file-wide variables, so two of them must not overlap.
 */
#include "tests/support/support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/test_seams.h"
#include "core/connection_table.h"
#include "core/frame.h"
#include "core/terminal_directory.h"
#include "log/log.h"
#include "platform/platform.h"
#include "transport/tcpcom.h"

namespace kanvel::test {

void ResetLibraryState() {
    platform::ResetPlatformForTest();
    ResetLogForTest();
    ResetTransportForTest();
    ResetCoreForTest();
}

TestDir::TestDir(const char* debug_level) {
    char tmpl[] = "/tmp/kanvel-test-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) old_cwd_ = cwd;
    if (chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
    SetEnv("KANVEL_LOCK_DIR", path_);
    SetEnv("DEBUG_FILE", LogPath());
    if (debug_level != nullptr) SetEnv("DEBUG_LEVEL", debug_level);
    else UnsetEnv("DEBUG_LEVEL");
    UnsetEnv("DEBUG_SIZE");
    UnsetEnv("DEBUG_TCPCOM");
    SetEnv("TERMINI", path_);
    UnsetEnv("KANVEL_TIMEOUT");
    // Last, after the variables are set, so that log settings or a timeout cached under an earlier
    // test's environment do not stay in force.
    ResetLibraryState();
}

TestDir::~TestDir() {
    ResetLibraryState();
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
    }
    // With an error_code remove_all reports a failure instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
void UnsetEnv(const char* name) { unsetenv(name); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::string all = ReadFile(path), line;
    std::istringstream in(all);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

GuardedField::GuardedField(size_t width, char fill) : width_(width) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Whole pages for the field plus one for the guard: with pages of 4096 bytes a width of 30
    // takes two, and the field starts at offset 4066, ending where the guard page begins.
    size_t pages = (width + page - 1) / page + 1;
    map_size_ = pages * page;
    map_ = mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    char* base = static_cast<char*>(map_);
    mprotect(base + map_size_ - page, page, PROT_NONE);
    field_ = base + map_size_ - page - width;
    std::memset(field_, fill, width);
}

GuardedField::GuardedField(const std::string& text, size_t width, char fill)
    : GuardedField(width, fill) {
    // A longer text is cut at width; after a shorter one the fill stays.
    std::memcpy(field_, text.data(), text.size() < width ? text.size() : width);
}

GuardedField::~GuardedField() { munmap(map_, map_size_); }

namespace {

std::atomic<int> g_pauses{0};
platform::Sleeper g_real_sleep = nullptr;

void CountPause(int) { ++g_pauses; }
void CountAndTakePause(int ms) {
    ++g_pauses;
    g_real_sleep(ms);
}

}  // namespace

PauseCounter::PauseCounter(bool take) {
    g_pauses = 0;
    // The sleeper replaced here is the one CountAndTakePause calls and the destructor puts back.
    g_real_sleep = platform::ReplaceSleeper(take ? &CountAndTakePause : &CountPause);
}

PauseCounter::~PauseCounter() { platform::ReplaceSleeper(g_real_sleep); }

int PauseCounter::Pauses() const { return g_pauses; }

std::vector<std::string> SplitRecord(const std::string& line) {
    std::vector<std::string> fields;
    std::string cur;
    for (char c : line) {
        if (c == ';') {
            fields.push_back(cur);
            cur.clear();
        } else cur += c;
    }
    // What follows the last ';' counts as a field even when empty: "a;b;" gives three.
    fields.push_back(cur);
    return fields;
}

std::vector<std::string> LogRecords(const std::string& log_path, const std::string& function) {
    std::vector<std::string> out;
    for (const auto& line : ReadLines(log_path)) {
        auto f = SplitRecord(line);
        // Lines with fewer than three fields are no records and are passed over.
        if (f.size() >= 3 && f[2] == function) out.push_back(line);
    }
    return out;
}

}  // namespace kanvel::test
