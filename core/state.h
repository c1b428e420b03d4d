// Inside the frame, the terminal directory and the connection table: everything they
// keep for the life of the process, in one object, made on first use.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/connection_table.h"
#include "core/fields.h"
#include "core/terminal_directory.h"
#include "platform/platform.h"

namespace kanvel {

// One entry of the connection table.
struct ConnectionEntry {
    char name[kTerminalNameSize];  // at most 15 characters and zero bytes
    int32_t socket;
    uint32_t generation;  // counts registrations, so that a stale hold is never released
    bool busy;            // a call holds the connection
};

// A test's, run each time a call begins to wait for a connection that another call
// holds, with the table's mutex held.
using HoldWaitHook = void (*)();

// terminal.ini is read in chunks of this size.
inline constexpr size_t kIniChunkSize = 16384;

struct CoreState {
    // The frame (frame.cpp): `first_call` is set at load and cleared once by the first
    // admission attempt that opens "KANVEL2"; `purged` is set by KanvelPurge, for good.
    struct Frame {
        std::atomic<bool> first_call{true};
        std::atomic<bool> purged{false};
    } frame;

    // The connection table (connection_table.cpp): the entries under `mutex`.
    struct Table {
        ConnectionEntry entries[kConnectionTableSize] = {};
        std::mutex mutex;
        // Entries from this index on have not been written since the table was last
        // cleared: they are all zero bytes. A walk stops one entry past it, which gives
        // what a walk of all entries gives: no name can match beyond, and the empty name
        // matches the first free entry, which is at the latest that one.
        size_t written = 0;
        std::condition_variable entry_released;  // a hold ended or an entry went
        uint32_t generation = 0;
        platform::NamedLock* lock = nullptr;  // "KANVEL2", open until KanvelPurge
        std::atomic<HoldWaitHook> hold_wait_hook{nullptr};
        // Threads between the start of their wait for `lock` and its release: the
        // handle is closed only when there are none.
        int lock_users = 0;
        std::condition_variable lock_unused;
        bool lock_closed = false;  // KanvelPurge closed it: none is opened again
    } table;

    // The terminal directory (terminal_directory.cpp). The live directory is replaced
    // whole, under `mutex`, once a load has finished: a lookup in another thread never
    // sees a table that is cleared or half filled. `filled`: the entries of `live` that
    // may be filled; all after them are zero bytes. A load fills `scratch` from
    // `chunk`; loads of one process follow one another under `load_mutex`.
    struct Directory {
        std::array<TerminalEntry, kDirectorySize> live{};
        std::mutex mutex;
        size_t filled = 0;
        std::array<TerminalEntry, kDirectorySize> scratch{};
        std::array<char, kIniChunkSize> chunk{};
        std::mutex load_mutex;
    } directory;
};
CoreState& GetCoreState();

}  // namespace kanvel
