// The connection table: which terminal of this process has which socket. Changes are
// serialised through the machine-wide lock "KANVEL2"; a process-local mutex guards
// the table memory itself, so the lock-free status scan never sees a torn entry.
// KanvelPurge closes the lock while other threads may be using it: it cancels their
// waits and closes the handle only once the last of them has given it back.
#include "core/connection_table.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <utility>

#include "core/codes.h"
#include "core/fields.h"
#include "core/locks.h"
#include "core/state.h"
#include "log/log.h"
#include "platform/platform.h"

namespace kanvel {

namespace {

using Entry = ConnectionEntry;

CoreState::Table& Table() { return GetCoreState().table; }

// Fork: the child has no call under way, so it holds no connection and no lock.
void PrepareFork() { Table().mutex.lock(); }
void AfterForkParent() { Table().mutex.unlock(); }
void AfterForkChild() {
    CoreState::Table& t = Table();
    for (auto& e : t.entries) e.busy = false;
    t.lock_users = 0;
    // Waiters of the parent's threads would stay counted in them for ever.
    new (&t.entry_released) std::condition_variable;
    new (&t.lock_unused) std::condition_variable;
    t.mutex.unlock();
}
const platform::ForkHandlers kForkHandlers{platform::ForkStage::ConnectionTable, PrepareFork,
                                           AfterForkParent, AfterForkChild};
const platform::ForkRegistration g_fork_registration{&kForkHandlers};

bool SameName(const Entry& e, const char* name) {
    return std::strncmp(e.name, name, kTerminalNameSize) == 0;
}

// The entries a walk from the first needs to look at (under the table's mutex).
std::span<Entry> WalkedEntries() {
    constexpr size_t kEntries = kConnectionTableSize;
    CoreState::Table& t = Table();
    size_t end = t.written < kEntries ? t.written + 1 : kEntries;
    return std::span<Entry>(t.entries, end);
}

void ClearTable() {
    std::memset(Table().entries, 0, sizeof Table().entries);
    Table().written = 0;
}

void DumpName(const char* name, const char* marker) {
    DumpData(name, static_cast<int>(std::strlen(name)), marker);
}

enum class TableLock { Held, Failed, Gone };

// Ends a thread's use of the table's lock; true when KanvelPurge has closed it.
bool StopUsingTableLock() {
    CoreState::Table& t = Table();
    std::lock_guard<std::mutex> guard(t.mutex);
    if (--t.lock_users == 0 && t.lock_closed) t.lock_unused.notify_all();
    return t.lock_closed;
}

// Takes the machine-wide table lock; the local mutex follows it. Gone: KanvelPurge
// has closed the lock, or cut this wait for it short.
TableLock LockTable(platform::NamedLock** held) {
    platform::NamedLock* lock;
    {
        CoreState::Table& t = Table();
        std::lock_guard<std::mutex> guard(t.mutex);
        lock = t.lock;
        if (lock == nullptr && t.lock_closed) return TableLock::Gone;
        if (lock != nullptr) ++t.lock_users;
    }
    if (lock == nullptr) {
        // A handle that was never opened fails with its own reason.
        platform::AcquireNamedLock(nullptr, kLockTimeoutMs);
        return TableLock::Failed;
    }
    if (platform::AcquireNamedLock(lock, kLockTimeoutMs)) {
        *held = lock;
        return TableLock::Held;
    }
    return StopUsingTableLock() ? TableLock::Gone : TableLock::Failed;
}

bool UnlockTable(platform::NamedLock* held) {
    bool released = platform::ReleaseNamedLock(held);
    StopUsingTableLock();
    return released;
}

// The code of a table operation whose lock was not taken: 02 once KanvelPurge has
// closed it (nothing to report, the library was released), else `code` with the
// record of why the lock failed.
Rc TableLockRefusal(TableLock got, const char* function, Rc code) {
    if (got == TableLock::Gone) return Rc::LibraryPurged;
    ReportLockFailure(function, code, "KANVEL2");
    return code;
}

// The code of a table operation whose lock failed, with the record of why.
Rc TableLockFailure(const char* function, Rc code) {
    return TableLockRefusal(TableLock::Failed, function, code);
}

// A table operation's failure as its callers take it: false, and the code in `rc`.
bool Refuse(Rc code, int* rc) {
    *rc = ToInt(code);
    return false;
}

}  // namespace

bool GetSocketHandle(const char* name, int* socket, int* rc) {
    DumpName(name, "*** GetSocketHandle ***");
    platform::NamedLock* held = nullptr;
    if (TableLock got = LockTable(&held); got != TableLock::Held)
        return Refuse(TableLockRefusal(got, "GetSocketHandle", Rc::TableLockLookup), rc);
    *socket = -1;
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(Table().mutex);
        for (const auto& e : WalkedEntries()) {
            if (SameName(e, name)) {
                *socket = e.socket;
                found = true;
                break;
            }
        }
    }
    if (!UnlockTable(held))
        return Refuse(TableLockFailure("GetSocketHandle", Rc::TableUnlockLookup), rc);
    *rc = ToInt(found ? Rc::Ok : Rc::TableNameMissing);
    return found;
}

bool SetSocketHandle(const char* name, int socket, int* rc) {
    DumpName(name, "*** SetSocketHandle ***");
    platform::NamedLock* held = nullptr;
    if (TableLock got = LockTable(&held); got != TableLock::Held)
        return Refuse(TableLockRefusal(got, "SetSocketHandle", Rc::TableLockRegister), rc);
    Rc result = Rc::TableFull;
    {
        CoreState::Table& t = Table();
        std::lock_guard<std::mutex> guard(t.mutex);
        for (auto& e : WalkedEntries()) {
            if (SameName(e, name)) {
                result = Rc::AlreadyRegistered;
                break;
            }
            if (e.name[0] == 0) {
                size_t index = static_cast<size_t>(&e - t.entries);
                if (index >= t.written) t.written = index + 1;
                std::memset(&e, 0, sizeof e);
                std::snprintf(e.name, sizeof e.name, "%s", name);
                e.socket = socket;
                if (++t.generation == 0) ++t.generation;
                e.generation = t.generation;
                result = Rc::Ok;
                break;
            }
        }
    }
    bool released = UnlockTable(held);
    if (result == Rc::AlreadyRegistered) return Refuse(result, rc);
    if (!released) return Refuse(TableLockFailure("SetSocketHandle", Rc::TableUnlockRegister), rc);
    *rc = ToInt(result);
    return result == Rc::Ok;
}

namespace {

// Clears the entry of `name`; false when there is none.
bool RemoveEntry(const char* name) {
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(Table().mutex);
        for (auto& e : WalkedEntries()) {
            if (SameName(e, name)) {
                std::memset(&e, 0, sizeof e);
                found = true;
                break;
            }
        }
    }
    // A call waiting for this connection learns that it is gone.
    if (found) Table().entry_released.notify_all();
    return found;
}

}  // namespace

bool ReleaseSocketHandle(const char* name, int* rc) {
    DumpName(name, "*** ReleaseSocketHandle ***");
    platform::NamedLock* held = nullptr;
    if (TableLock got = LockTable(&held); got != TableLock::Held) {
        // A disconnect that KanvelPurge overtook has closed its socket all the same:
        // its entry must not stay behind as an open connection.
        if (got == TableLock::Gone) RemoveEntry(name);
        return Refuse(TableLockRefusal(got, "ReleaseSocketHandle", Rc::TableLockRelease), rc);
    }
    bool found = RemoveEntry(name);
    if (!UnlockTable(held))
        return Refuse(TableLockFailure("ReleaseSocketHandle", Rc::TableUnlockRelease), rc);
    *rc = ToInt(found ? Rc::Ok : Rc::TableReleaseMissing);
    return found;
}

TableEntryGuard::TableEntryGuard(const char* name, platform::UniqueSocket socket)
    : socket_(std::move(socket)) {
    std::snprintf(name_.data(), name_.size(), "%s", name);
}

TableEntryGuard::~TableEntryGuard() {
    socket_.Reset();
    if (listed_) {
        int rc = 0;
        ReleaseSocketHandle(name_.data(), &rc);
    }
    ReleaseConnection(&hold_);
}

bool TableEntryGuard::Hold() { return HoldConnection(name_.data(), socket_.Get(), &hold_); }

bool TableEntryGuard::Remove(int* rc) {
    listed_ = false;
    return ReleaseSocketHandle(name_.data(), rc);
}

void TableEntryGuard::Keep() {
    socket_.Release();
    listed_ = false;
    ReleaseConnection(&hold_);
}

bool HoldConnection(const char* name, int socket, ConnectionHold* hold) {
    if (name == nullptr || name[0] == 0) return false;
    CoreState::Table& t = Table();
    std::unique_lock<std::mutex> guard(t.mutex);
    for (;;) {
        int index = -1;
        const int walked = static_cast<int>(WalkedEntries().size());
        for (int i = 0; i < walked; ++i) {
            if (SameName(t.entries[i], name) && t.entries[i].socket == socket) {
                index = i;
                break;
            }
        }
        if (index < 0) return false;
        Entry& e = t.entries[index];
        if (!e.busy) {
            e.busy = true;
            *hold = ConnectionHold{index, e.generation};
            return true;
        }
        if (HoldWaitHook hook = t.hold_wait_hook.load()) hook();
        t.entry_released.wait(guard);
    }
}

void ReleaseConnection(ConnectionHold* hold) {
    if (hold->index < 0) return;
    CoreState::Table& t = Table();
    {
        std::lock_guard<std::mutex> guard(t.mutex);
        Entry& e = t.entries[hold->index];
        if (e.generation == hold->generation) e.busy = false;
    }
    *hold = ConnectionHold{};
    t.entry_released.notify_all();
}

bool InitConnectionTable() {
    if (TableLockClosed()) return false;
    platform::NamedLock* lock = platform::CreateNamedLock("KANVEL2");
    CoreState::Table& t = Table();
    std::lock_guard<std::mutex> guard(t.mutex);
    if (t.lock_closed) {  // KanvelPurge came meanwhile
        platform::CloseNamedLock(lock);
        return false;
    }
    ClearTable();
    if (lock == nullptr) return false;
    if (t.lock != nullptr) platform::CloseNamedLock(t.lock);
    t.lock = lock;
    return true;
}

bool CloseTableLock() {
    platform::NamedLock* lock;
    {
        CoreState::Table& t = Table();
        std::unique_lock<std::mutex> guard(t.mutex);
        t.lock_closed = true;
        lock = t.lock;
        t.lock = nullptr;
        if (lock != nullptr) {
            // Waits for the lock give up now; a thread that holds it gives it back at
            // the end of its scan.
            platform::CancelNamedLockWaits(lock);
            t.lock_unused.wait(guard, [&t] { return t.lock_users == 0; });
        }
    }
    return platform::CloseNamedLock(lock);
}

bool TableLockClosed() {
    std::lock_guard<std::mutex> guard(Table().mutex);
    return Table().lock_closed;
}

bool TableHasName(const char* name) {
    // The empty name is never a connection, although it equals every free entry.
    if (name == nullptr || name[0] == 0) return false;
    std::lock_guard<std::mutex> guard(Table().mutex);
    for (const auto& e : WalkedEntries()) {
        if (SameName(e, name)) return true;
    }
    return false;
}

}  // namespace kanvel
