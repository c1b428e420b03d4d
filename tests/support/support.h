// Shared test fixtures: a private directory per test, environment control, reset of
// the library's process-wide state, and a guard page behind caller fields.
#pragma once
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kanvel::test {

// Creates a fresh temporary directory, makes it the current directory, points the
// lock directory, the log and terminal.ini into it, and resets the library's
// process-wide state. Removes the directory again at the end.
class TestDir {
public:
    explicit TestDir(const char* debug_level = "2");
    ~TestDir();
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    std::string LogPath() const { return File("kanvel.log"); }

private:
    std::string path_;
    std::string old_cwd_;
};

// Resets the first-call flag, connection table, log settings, trace switch, timeout
// cache, terminal directory, injected lock failures and the calling thread's
// explanation of its last failure.
void ResetLibraryState();

void SetEnv(const char* name, const std::string& value);
void UnsetEnv(const char* name);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
std::vector<std::string> ReadLines(const std::string& path);  // CR LF or LF, without ends
bool Exists(const std::string& path);

// A field of `width` bytes whose last byte stands right before an inaccessible page:
// any read or write past the field faults.
class GuardedField {
public:
    explicit GuardedField(size_t width, char fill = ' ');
    GuardedField(const std::string& text, size_t width, char fill = ' ');
    ~GuardedField();
    char* data() { return field_; }
    const char* c() const { return field_; }
    std::string str() const { return std::string(field_, width_); }

private:
    void* map_ = nullptr;
    size_t map_size_ = 0;
    char* field_ = nullptr;
    size_t width_ = 0;
};

// Log lines whose function field equals `function` (field 3).
std::vector<std::string> LogRecords(const std::string& log_path, const std::string& function);
// Split a log line into its ';' fields.
std::vector<std::string> SplitRecord(const std::string& line);

// Counts the library's pauses, through the sleep seam, while it lives. With `take`
// the pauses are still taken (a retry loop that runs until a time has passed needs
// them), else they cost nothing.
class PauseCounter {
public:
    explicit PauseCounter(bool take = false);
    ~PauseCounter();
    PauseCounter(const PauseCounter&) = delete;
    PauseCounter& operator=(const PauseCounter&) = delete;
    int Pauses() const;
};

}  // namespace kanvel::test
