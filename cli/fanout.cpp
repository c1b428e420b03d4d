// One subcommand on a set of terminals: the set, the host files it needs, the pool of
// workers and what they report.
#include "cli/fanout.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "api/tools.h"
#include "cli/args.h"
#include "cli/console.h"
#include "cli/fanout_report.h"
#include "cli/messages.h"
#include "cli/trace.h"
#include "kanvel_codes.h"

namespace kanvel::cli {

namespace {

// The terminal.ini the library reads (TERMINI or the current directory), as an
// absolute path.
std::string TerminalIniPath() {
    std::string path;
    if (!tools::GetTerminalIniPath(path)) return "terminal.ini (TERMINI too long)";
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

constexpr int kUsageInvalid = 105;  // as the parser's validation errors
constexpr std::string_view kTerminalMark = "{terminal}";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// One [...] of a pattern at `p` (just after the '['): whether `c` is in it, and where
// the pattern goes on; nullopt when no ']' closes it (the '[' is then a character).
std::optional<std::pair<bool, size_t>> MatchClass(std::string_view pattern, size_t p, char c) {
    bool negated = false;
    if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
        negated = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    while (p < pattern.size() && (first || pattern[p] != ']')) {
        first = false;
        char low = Lower(pattern[p]);
        char high = low;
        if (p + 2 < pattern.size() && pattern[p + 1] == '-' && pattern[p + 2] != ']') {
            high = Lower(pattern[p + 2]);
            p += 2;
        }
        if (low <= c && c <= high) found = true;
        ++p;
    }
    if (p >= pattern.size()) return std::nullopt;
    return std::make_pair(found != negated, p + 1);
}

// A message for a usage error of the set, with the parser's status.
int UsageError(const std::string& text) {
    std::fprintf(stderr, "kanvel: %s\n", text.c_str());
    return kUsageInvalid;
}

// ---- The set ------------------------------------------------------------------

// The terminals of the set in their order, each once; 0 or the exit status of a
// set that cannot be made.
int ResolveSet(const Invocation& run, std::vector<std::string>& names) {
    std::vector<std::string> given;
    if (!run.set.all && run.set.match.empty()) {
        size_t begin = 0;
        for (;;) {
            const size_t end = run.terminal.find(',', begin);
            given.push_back(run.terminal.substr(begin, end - begin));
            if (end == std::string::npos) break;
            begin = end + 1;
        }
    } else {
        const std::string what = run.set.all ? std::string("--all") : "--match " + run.set.match;
        std::vector<tools::DirectorySection> sections;
        switch (tools::ListTerminalDirectory(sections)) {
        case tools::DirectoryListing::NoFile:
            std::fprintf(stderr, "kanvel: %s takes the terminals of terminal.ini: there is no %s\n",
                         what.c_str(), TerminalIniPath().c_str());
            return kExitNoTerminals;
        case tools::DirectoryListing::LoadFailed:
            std::fprintf(stderr, "kanvel: %s exists but could not be loaded\n",
                         TerminalIniPath().c_str());
            return kExitNoTerminals;
        case tools::DirectoryListing::Listed: break;
        }
        for (const auto& section : sections) {
            if (section.adapter) continue;
            if (!run.set.match.empty() && !MatchesPattern(run.set.match, section.name)) continue;
            given.push_back(section.name);
        }
        if (given.empty()) {
            std::fprintf(stderr, "kanvel: %s: %s names no terminal%s\n", what.c_str(),
                         TerminalIniPath().c_str(), run.set.all ? "" : " that the pattern matches");
            return kExitNoTerminals;
        }
    }
    // One terminal has one connection: a name given twice (in any case) runs once.
    for (const std::string& name : given) {
        const auto same = [&](const std::string& n) { return SameName(n, name); };
        if (std::find_if(names.begin(), names.end(), same) != names.end()) {
            std::fprintf(stderr, "kanvel: %s is named more than once; it runs once\n",
                         Printable(name).c_str());
            continue;
        }
        names.push_back(name);
    }
    return 0;
}

// ---- Host files -----------------------------------------------------------------

// What every terminal is reported when the file to send cannot be sent at all.
struct Refusal {
    int code = 0;
    std::string explanation;  // what every terminal is told
};

// What every terminal's call is given as its host file; 0, or the exit status of a
// usage error. A file written gets a name for each terminal; a file sent is copied
// once, and when that fails, `refused` says what every terminal is then reported.

int PrepareHostFiles(const Invocation& run, const std::vector<std::string>& names,
                     tools::PrivateCopy& copy, std::vector<std::string>& files, Refusal& refused) {
    const HostFileNeeds& needs = run.host_file_needs;
    files.assign(names.size(), std::string());
    if (needs.path == nullptr || needs.path->empty()) return 0;
    const std::string& path = *needs.path;
    if (needs.use == HostFileUse::Writes) {
        if (path.find(kTerminalMark) == std::string::npos)
            return UsageError("the host file " + path +
                              " would be written by every terminal of the set: put {terminal} "
                              "in its name for the terminal's name (" +
                              path + ".{terminal})");
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i].find_first_of("/\\") != std::string::npos)
                return UsageError("the terminal name " + Printable(names[i]) +
                                  " holds a path separator and cannot name a host file");
            files[i] = ForTerminal(path, names[i]);
            if (needs.field) {
                const std::string fault = CheckPathField(files[i]);
                if (!fault.empty()) return UsageError(fault);
            }
        }
        return 0;
    }
    if (needs.use != HostFileUse::Sends) return 0;
    if (needs.warn != nullptr) needs.warn(path);
    int error = 0;
    std::string where;
    switch (copy.Make(path, error, where)) {
    case tools::PrivateCopy::Outcome::Made: break;
    case tools::PrivateCopy::Outcome::SourceFailed:
        // No call reads the file, so the command says what the download's would.
        refused.code = KANVEL_RC_HOST_FILE_EMPTY;
        refused.explanation = "host file " + path + ": " + tools::ErrorText(error);
        return 0;
    case tools::PrivateCopy::Outcome::CopyFailed:
        refused.code = KANVEL_RC_HOST_FILE_OPEN_FAILED;
        refused.explanation = "no private copy of " + path + " could be made (" + where + ": " +
                              tools::ErrorText(error) + "), so that nothing was sent";
        return 0;
    }
    if (copy.Size() == 0) {
        refused.code = KANVEL_RC_HOST_FILE_EMPTY;
        refused.explanation = "host file " + path + " is empty (0 bytes)";
        return 0;
    }
    if (needs.field) {
        const std::string fault = CheckPathField(copy.Path());
        if (!fault.empty()) {
            refused.code = KANVEL_RC_HOST_FILE_OPEN_FAILED;
            refused.explanation = "the private copy of " + path + ": " + fault +
                                  "; TMPDIR can name another directory";
            return 0;
        }
    }
    files.assign(names.size(), copy.Path());
    return 0;
}

// ---- The workers ----------------------------------------------------------------

thread_local Slot* t_slot = nullptr;

void OnProgress(long done, long, void*) {
    if (t_slot != nullptr) t_slot->bytes.store(done);
}

void OnConnectWait(const tools::ConnectWait&, void*) {
    if (t_slot != nullptr) t_slot->refusals.fetch_add(1);
}

// What a thread writes to its standard output and error while it runs one terminal.
class Capture {
public:
    Capture() : stream_(open_memstream(&data_, &size_)) {}
    ~Capture() {
        if (stream_ != nullptr) std::fclose(stream_);
        std::free(data_);
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::FILE* Stream() const { return stream_; }
    std::string Take() {
        if (stream_ == nullptr) return {};
        std::fclose(stream_);
        stream_ = nullptr;
        return std::string(data_ != nullptr ? data_ : "", size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* stream_;
};

// The one line that explains a failure, as a single terminal's call says it: the
// library's explanation of this thread's last call.
std::string Explanation(int code) { return ExplainFailure(code); }

void RunTerminal(Invocation& run, Slot& slot) {
    Call call;
    call.terminal = slot.name;
    call.in_set = true;
    call.host_file = slot.host_file;
    Capture out, err;
    t_slot = &slot;
    WatchThisThread(&call.facts, &slot.connected);
    SetThreadStreams(out.Stream(), err.Stream());
    slot.started_ms.store(NowMs());
    slot.state.store(SlotState::Running);
    const int code = run.terminal_action(call);
    SetThreadStreams(nullptr, nullptr);
    WatchThisThread(nullptr, nullptr);
    t_slot = nullptr;
    slot.code = code;
    if (code != 0) slot.explanation = Explanation(code);
    slot.output = out.Take();
    slot.warnings = err.Take();
    slot.ended_ms.store(NowMs());
    slot.state.store(SlotState::Done);
}

// The workers take the terminals in order, one at a time each, until none is left
// or Ctrl-C came.
class Pool {
public:
    Pool(Invocation& run, std::vector<Slot>& slots) : run_(run), slots_(slots) {}

    // Starts up to `workers` threads; false when none could be started.
    bool Start(int workers) {
        // The threads never take Ctrl-C: the signal only sets the flag, on this one.
        tools::HoldInterrupts(true);
        for (int i = 0; i < workers; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++active_;
            }
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                std::lock_guard<std::mutex> lock(mutex_);
                --active_;
                break;
            }
        }
        tools::HoldInterrupts(false);
        return !threads_.empty();
    }

    // Waits until every worker has ended, calling `tick` now and then meanwhile.
    template <typename Tick>
    void Wait(Tick tick) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            lock.unlock();
            tick();
            lock.lock();
            if (active_ == 0) break;
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        lock.unlock();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    // Without threads, the calling thread works through the set.
    void WorkHere() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++active_;
        }
        Work();
    }

private:
    void Work() {
        for (;;) {
            if (tools::Interrupted()) break;
            size_t i;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (next_ >= slots_.size()) break;
                i = next_++;
            }
            RunTerminal(run_, slots_[i]);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --active_;
        cv_.notify_all();
    }

    Invocation& run_;
    std::vector<Slot>& slots_;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t next_ = 0;
    int active_ = 0;
};

// The hooks of the whole run: one per process, each handing what it sees to the
// terminal of the thread it runs on.
class Hooks {
public:
    explicit Hooks(Tracer* tracer) {
        WatchTransport(nullptr, tracer);
        tools::SetTransferProgress(OnProgress, nullptr);
        tools::SetConnectWaitHook(OnConnectWait, nullptr);
    }
    ~Hooks() {
        tools::SetConnectWaitHook(nullptr, nullptr);
        tools::SetTransferProgress(nullptr, nullptr);
        StopWatchingTransport();
    }
    Hooks(const Hooks&) = delete;
    Hooks& operator=(const Hooks&) = delete;
};

}  // namespace

bool MatchesPattern(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    // Where the last '*' stood and how much of the name it took: on a mismatch, it
    // takes one character more.
    size_t star = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        const char c = Lower(name[n]);
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            star_n = n;
            continue;
        }
        if (p < pattern.size() && pattern[p] == '[') {
            if (auto cls = MatchClass(pattern, p + 1, c)) {
                if (cls->first) {
                    p = cls->second;
                    ++n;
                    continue;
                }
            } else if (c == '[') {
                ++p;
                ++n;
                continue;
            }
        } else if (p < pattern.size() && (pattern[p] == '?' || Lower(pattern[p]) == c)) {
            ++p;
            ++n;
            continue;
        }
        if (star == std::string_view::npos) return false;
        p = star;
        n = ++star_n;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::string ForTerminal(const std::string& pattern, const std::string& terminal) {
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t mark = pattern.find(kTerminalMark, at);
        out += pattern.substr(at, mark - at);
        if (mark == std::string::npos) return out;
        out += terminal;
        at = mark + kTerminalMark.size();
    }
}

bool NamesASet(const Invocation& run) {
    return run.set.all || !run.set.match.empty() || run.terminal.find(',') != std::string::npos;
}

int RunOnSet(Invocation& run) {
    std::vector<std::string> names;
    if (const int status = ResolveSet(run, names); status != 0) return status;
    tools::PrivateCopy copy;
    std::vector<std::string> files;
    Refusal refused;
    if (const int status = PrepareHostFiles(run, names, copy, files, refused); status != 0)
        return status;

    std::vector<Slot> slots(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        slots[i].name = names[i];
        slots[i].host_file = files[i];
        if (run.host_file_needs.use == HostFileUse::Writes) slots[i].shown_file = files[i];
    }
    const int64_t began = NowMs();
    if (refused.code != 0) {
        // The file cannot be sent: no terminal is called, each is told why.
        for (Slot& slot : slots) {
            slot.code = refused.code;
            slot.explanation = refused.explanation;
            slot.started_ms = slot.ended_ms = began;
            slot.state.store(SlotState::Done);
        }
    } else {
        tools::CatchInterrupts();
        Tracer tracer(stderr, run.hex);
        Hooks hooks(run.trace ? &tracer : nullptr);
        Console console(slots, began, !run.trace && StderrIsTerminal());
        Pool pool(run, slots);
        const int workers = std::min(run.parallel, static_cast<int>(slots.size()));
        if (pool.Start(workers)) {
            pool.Wait([&] { console.Tick(); });
        } else {
            pool.WorkHere();
        }
        console.End();
    }
    return Summarize(slots, began, NowMs(), run.json_summary || SubcommandJson(), SubcommandJson());
}

}  // namespace kanvel::cli
