// Connect and disconnect. A terminal is reached directly on its own address or, when
// its class is ISDN, through the first adapter of the directory that dials it; either
// way the connection is registered under the terminal's name, so that every later
// operation and the disconnect find it without knowing the route. APSTS00B tells
// whether a terminal is connected.
#include "api/connect.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "core/connection_table.h"
#include "core/frame.h"
#include "core/terminal_directory.h"
#include "kanvel.h"
#include "log/explain.h"
#include "log/log.h"
#include "platform/platform.h"
#include "protocol/isdn.h"
#include "transport/tcpcom.h"

namespace kanvel {

namespace {

void DumpText(const char* text, const char* marker) {
    DumpData(text, static_cast<int>(std::strlen(text)), marker);
}

// terminal.ini's path for the explanation of a connect that failed on it.
void NoteIniPath(const IniPresence& ini) {
    explain::CopyText(explain::Current().ini.path, ini.Path());
    explain::Mark(explain::kIni);
}

// Why a terminal (or an adapter) has no address, for the explanation of the connect.
void NoteAddress(explain::AddressFault fault, const IniPresence& ini,
                 const TerminalEntry* entry = nullptr) {
    explain::AddressFacts& a = explain::Current().address;
    a.fault = fault;
    std::memset(a.ip, 0, sizeof a.ip);
    if (entry != nullptr)
        std::memcpy(a.ip, entry->Field(entry::kIp),
                    strnlen(entry->Field(entry::kIp), entry::kIp.width));
    explain::Mark(explain::kAddress);
    NoteIniPath(ini);
}

// What went wrong with the adapter tried last, the `tried`th of the walk.
void NoteAdapter(explain::AdapterStep step, const char* adapter, int tried = 0) {
    explain::AdapterFacts& a = explain::Current().adapter;
    a.step = step;
    a.tried = tried;
    explain::CopyText(a.name, adapter);
    explain::Mark(explain::kAdapter);
}

// A socket from TcpcomClientOpen, closed through TcpcomClose (and its records) unless
// it is handed on.
bool CloseThroughTransport(int socket) { return TcpcomClose(socket) == TransportCode::Ok; }
platform::UniqueSocket TransportSocket(int socket) {
    return platform::UniqueSocket(socket, CloseThroughTransport);
}

void DumpAddressAndPort(uint32_t address, int port) {
    DumpData(&address, 4, "*** CONNECT: IP ***");
    uint16_t port16 = static_cast<uint16_t>(port);
    DumpData(&port16, 2, "*** CONNECT: PORT ***");
}

int ConnectDirect(const char* name, IniPresence& ini) {
    DumpText(name, "*** Terminalname ***");
    int port = 0;
    uint32_t address = 0;
    if (!ResolveDirectAddress(name, &port, &address, ini)) return ToInt(Rc::NoAddress);
    DumpAddressAndPort(address, port);
    int socket = -1;
    return ConnectAndRegister(&socket, name, port, address, GetTimeoutMs());
}

// Tries the adapters of the directory in file order. An adapter whose address,
// port or connection fails, or which reports its line busy (68) or its line status
// unusable (65), gives way to the next; any other dialling failure ends the connect.
int ConnectThroughAdapter(const char* name, const IniPresence& ini) {
    int tried = 0;
    for (int i = 0; i < kDirectorySize; ++i) {
        TerminalEntry entry;
        if (!DirectoryEntry(i, &entry)) break;
        if (!CompareNoCase(entry.Field(entry::kKlasse), "ADPT", 4)) continue;
        ++tried;

        char adapter[kTerminalNameSize] = {};
        NormalizeBdeName(entry.bytes.data(), adapter);
        DumpText(adapter, "*** Adaptername ***");
        std::optional<uint32_t> address = ReadIpField(entry);
        if (!address) {
            NoteAddress(explain::AddressFault::IpNotAddress, ini, &entry);
            NoteAdapter(explain::AdapterStep::Address, adapter, tried);
            continue;
        }
        // Without a port this adapter cannot be reached; never connect on a port
        // that was not looked up.
        int port = 0;
        if (TcpcomConnectPort(&port) != TransportCode::Ok) {
            NoteAdapter(explain::AdapterStep::Port, adapter, tried);
            continue;
        }
        DumpAddressAndPort(*address, port);

        int socket = -1;
        if (ConnectAndRegister(&socket, name, port, *address, GetTimeoutMs()) != 0) {
            NoteAdapter(explain::AdapterStep::Connect, adapter, tried);
            continue;
        }
        // The connection is listed from here on: another thread's call on the terminal
        // waits until the dialling is over. A dial that fails leaves it to the guard,
        // which closes the socket and removes the entry before the hold ends.
        TableEntryGuard connection(name, TransportSocket(socket));
        connection.Hold();
        int code = DialISDNTerminal(name, adapter, connection.Socket());
        if (code == 0) {
            connection.Keep();
            return 0;
        }
        NoteAdapter(explain::AdapterStep::Dial, adapter, tried);
        if (code == ToInt(Rc::AdapterLineStatusFailed) || code == ToInt(Rc::AdapterLineBusy))
            continue;
        NoteIniPath(ini);
        return code;
    }
    NoteIniPath(ini);
    return ToInt(Rc::NoAdapterConnected);
}

}  // namespace

bool IniPresence::Exists() {
    if (known_) return *known_;
    if (!GetTerminalIniPath(path_)) return false;
    known_ = platform::FileExists(path_.data());
    return *known_;
}

bool QueryISDNAdapter(const char* name, IniPresence& ini) {
    DumpText(name, "*** QueryISDNAdapter ***");
    if (!ini.Exists()) return false;
    TerminalEntry entry;
    if (!FindTerminalEntry(name, &entry)) return false;
    return CompareNoCase(entry.Field(entry::kKlasse), "ISDN", 4);
}

bool ResolveDirectAddress(const char* name, int* port, uint32_t* address, IniPresence& ini) {
    uint32_t resolved = 0;
    if (ini.Exists()) {
        TerminalEntry entry;
        if (!FindTerminalEntry(name, &entry)) {
            NoteAddress(explain::AddressFault::NotListed, ini);
            return false;
        }
        std::optional<uint32_t> ip = ReadIpField(entry);
        if (!ip) {
            NoteAddress(explain::AddressFault::IpNotAddress, ini, &entry);
            return false;
        }
        resolved = *ip;
    } else if (SocketResolveHost(name, &resolved) != TransportCode::Ok) {
        NoteAddress(explain::AddressFault::NotResolved, ini);
        return false;
    }
    int looked_up = 0;
    if (TcpcomConnectPort(&looked_up) != TransportCode::Ok) {
        NoteAddress(explain::AddressFault::NoPort, ini);
        return false;
    }
    *port = looked_up;
    *address = resolved;
    return true;
}

int ConnectAndRegister(int* socket, const char* name, int port, uint32_t address,
                       std::chrono::milliseconds timeout) {
    unsigned char bytes[4];
    std::memcpy(bytes, &address, 4);  // network order: the first number first
    char text[20];
    std::snprintf(text, sizeof text, "%hu.%hu.%hu.%hu", static_cast<unsigned short>(bytes[0]),
                  static_cast<unsigned short>(bytes[1]), static_cast<unsigned short>(bytes[2]),
                  static_cast<unsigned short>(bytes[3]));
    int opened_socket = -1;
    TransportCode code = TcpcomClientOpen(&opened_socket, text, port & 0xFFFF, timeout);
    // The connect's failures carry the numbers of the library's codes for them.
    static_assert(ToInt(TransportCode::SocketsStartFailed) == ToInt(Rc::SocketsStartFailed) &&
                  ToInt(TransportCode::HostUnknown) == ToInt(Rc::HostNotResolved) &&
                  ToInt(TransportCode::NoSocket) == ToInt(Rc::NoAddress) &&
                  ToInt(TransportCode::ConnectTimeout) == ToInt(Rc::ConnectTimeout) &&
                  ToInt(TransportCode::NodelayFailed) == ToInt(Rc::NodelayOrOutputCreateFailed));
    if (code != TransportCode::Ok) return ToInt(code);
    platform::UniqueSocket opened = TransportSocket(opened_socket);
    int rc = 0;
    if (!SetSocketHandle(name, opened.Get(), &rc)) {
        // When only giving back the table's lock failed (28) the entry was made; it
        // must not stay behind with a closed socket, whose number the system hands
        // out again to the next descriptor opened. Otherwise only the socket closes.
        if (rc == ToInt(Rc::TableUnlockRegister)) {
            TableEntryGuard made(name, std::move(opened));
        }
        return rc;
    }
    *socket = opened.Release();
    return 0;
}

}  // namespace kanvel

using namespace kanvel;

extern "C" int APALC00B(const char* terminal, const char* typ, char* rc) {
    ApCall call(ApIndex::APALC00B, terminal, rc);
    char typ_text[3];
    NormalizeField(typ, typ_text, sizeof typ_text);
    call.Text().Format("Terminal=%s Typ=%s", call.Name(), typ_text);
    IniPresence ini;
    if (ini.Exists() && !LoadTerminalDirectory()) {
        NoteIniPath(ini);
        return call.Finish(Rc::DirectoryLoadFailed);
    }
    if (!call.Admit()) return call.Code();
    int code = QueryISDNAdapter(call.Name(), ini) ? ConnectThroughAdapter(call.Name(), ini)
                                                  : ConnectDirect(call.Name(), ini);
    return call.Finish(code);
}

extern "C" int APDLC00B(const char* terminal, const char* typ, char* rc) {
    ApCall call(ApIndex::APDLC00B, terminal, rc);
    char typ_text[3];
    NormalizeField(typ, typ_text, sizeof typ_text);
    call.Text().Format("Terminal=%s Typ=%s", call.Name(), typ_text);
    if (!call.Admit()) return call.Code();
    // Every admitted way out closes the socket and removes the entry: what a failure
    // leaves undone, the guard does after the call record.
    TableEntryGuard connection(call.Name(), TransportSocket(call.Socket()));
    IniPresence ini;
    if (QueryISDNAdapter(call.Name(), ini)) {
        int code = HangUpISDNAdapter(connection.Socket());
        if (code != 0) {
            NoteAdapter(explain::AdapterStep::HangUp, "");
            return call.Finish(code);
        }
    }
    if (!connection.CloseSocket()) return call.Finish(Rc::CloseOrCreateFailed);
    int release_rc = 0;
    if (!connection.Remove(&release_rc)) return call.Finish(release_rc);
    return call.Finish(Rc::Ok);
}

extern "C" KANVEL_API int APSTS00B(const char* terminal, const char* typ, const char* cls,
                                   char* status, char* rc) {
    using namespace kanvel;
    char name[kTerminalNameSize];
    char typ_text[3], cls_text[3];
    NormalizeBdeName(terminal, name);
    NormalizeField(typ, typ_text, sizeof typ_text);
    NormalizeField(cls, cls_text, sizeof cls_text);
    char value[5];
    std::memcpy(value, TableHasName(name) ? "00060" : "00050", sizeof value);
    if (status != nullptr) std::memcpy(status, value, sizeof value);
    ParamText text;
    text.Format("Terminal=%s Typ=%s Class=%s Status=%.*s", name, typ_text, cls_text, 5, value);
    SetCobolReturnCode(ToInt(ApIndex::APSTS00B), 0, rc, text.c_str());
    return 0;
}
