// What a run on a set of terminals shows: each terminal's slot as its worker fills it,
// the console of lines while they run (standard error on a terminal), and the summary
// at the end, as text or one JSON object per terminal.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace kanvel::cli {

enum class SlotState : int { Waiting, Running, Done };

// One terminal of the set. Its worker writes the atomics as the call goes on (the
// console reads them meanwhile) and the rest before the state becomes Done.
struct Slot {
    std::string name;
    std::string host_file;   // the host file of its call, when the set gives one
    std::string shown_file;  // the host file written for it, named in the summary
    std::atomic<SlotState> state{SlotState::Waiting};
    std::atomic<bool> connected{false};
    std::atomic<int> refusals{0};  // connection attempts refused and tried again
    std::atomic<long> bytes{0};    // of the transfer so far
    std::atomic<int64_t> started_ms{0};
    std::atomic<int64_t> ended_ms{0};
    int code = 0;
    std::string explanation;  // of a failure, as a single call explains it
    std::string output;       // what the call printed on standard output
    std::string warnings;     // and on standard error
};

// Milliseconds on a monotonic clock.
int64_t NowMs();

// The lines on standard error while the set runs, redrawn in place; nothing when
// standard error is no terminal (`draw` false), except a line when Ctrl-C comes.
class Console {
public:
    Console(const std::vector<Slot>& slots, int64_t began, bool draw)
        : slots_(slots), began_(began), draw_(draw) {}
    void Tick();
    // Takes the lines away again, so that the summary stands alone.
    void End();

private:
    std::vector<std::string> Lines(int64_t now) const;

    const std::vector<Slot>& slots_;
    int64_t began_;
    bool draw_;
    int drawn_ = 0;  // lines on the screen now
    bool told_interrupt_ = false;
};

// Prints each terminal's output and the summary on standard output: per terminal its
// code, the code's name, the explanation of a failure, seconds and bytes. With `json`
// one object per terminal, one per line; `results_are_json` when the subcommand's own
// output is a JSON object, which the terminal's object then holds as "result". The
// exit status of the set.
int Summarize(const std::vector<Slot>& slots, int64_t began, int64_t ended, bool json,
              bool results_are_json);

// The explanation as the summary shows it: without the command's name and the code
// and name that the summary shows in their own columns.
std::string ExplanationDetail(const std::string& line);

}  // namespace kanvel::cli
