// Feeds arbitrary byte streams to the simulator's side of the wire: cutting requests
// out of a connection's input and answering each one as a terminal or an adapter.
//
// Input: what a connection receives. A fresh terminal (with an empty store) and
// adapter answer each input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/internal.h"

namespace {

std::string g_store;

void RemoveStore() {
    std::error_code ec;
    std::filesystem::remove_all(g_store, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/kanvel-fuzz-store-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    g_store = dir;
    atexit(RemoveStore);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel::sim;
    using namespace kanvel::sim::detail;
    if (size > 40000) return 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(g_store, ec))
        std::filesystem::remove_all(e.path(), ec);

    TerminalConfig tc;
    tc.capacity_units = 40;
    TerminalImpl terminal(tc, g_store, false);
    AdapterConfig ac;
    AdapterImpl adapter(ac);
    Transfer transfer;

    Bytes in(data, data + size);
    while (!in.empty()) {
        const Cut cut = CutRecord(in);
        if (cut.what == Cut::What::NeedMore) break;
        // Every step takes bytes off the front, so the loop ends.
        if (cut.length == 0 || cut.length > in.size()) __builtin_trap();
        if (cut.what == Cut::What::Record) {
            if (cut.offset != (cut.had_prefix ? 4u : 0u) || cut.offset + cut.record != cut.length)
                __builtin_trap();
            Bytes request(in.begin() + static_cast<ptrdiff_t>(cut.offset),
                          in.begin() + static_cast<ptrdiff_t>(cut.length));
            std::string note, command;
            Bytes answer;
            size_t expected = 0;
            switch (cut.kind) {
            case RecordKind::Command:
                if (request.size() != kCommandSize) __builtin_trap();
                answer = terminal.AnswerCommand(request, transfer, note);
                expected = kCommandSize;
                break;
            case RecordKind::Mivra:
                if (request.size() != kMivraSize) __builtin_trap();
                answer = terminal.AnswerMivra(request);
                expected = kMivraSize;
                break;
            case RecordKind::Adapter: {
                if (request.size() != kControlSize) __builtin_trap();
                bool hang_up = false;
                answer = adapter.Answer(
                    request, command, [](const std::string& digits) { return digits == "0815"; },
                    hang_up);
                expected = kControlSize;
                break;
            }
            }
            if (answer.size() != expected) __builtin_trap();
        }
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(cut.length));
    }
    return 0;
}
