// The session trace of the command: every record sent and received, decoded into
// one line each (kanvel --trace), fed live by the transport's hook or read back from
// a log written at DEBUG_LEVEL 2 (kanvel trace LOG).
#pragma once
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kanvel::cli {

// Text from a terminal (or a log) as the command shows it: every byte that is no
// printable ASCII character, control bytes above all, becomes '.', so that what a
// terminal sends never drives the console.
std::string Printable(std::string_view text);

enum class RecordKind { Prefix, Command, Mivra, Adapter, Unknown };

// What the bytes of one record say. Fields the known bytes do not reach stay empty.
struct RecordView {
    RecordKind kind = RecordKind::Unknown;
    bool answer = false;
    bool complete = false;  // every byte of the record is known
    int length = 0;         // bytes known (or, for a request seen only in part, sent)
    int size = 0;           // the size of a whole record of its kind
    std::string command;    // a nine-character command, an adapter command, a Mivra code
    std::string file;       // terminal file or program name
    char file_kind = 0;     // 'D' data file, 'P' program
    std::string handler;    // handler program name
    std::string status;     // two characters, or the Mivra status word in hex
    std::string option;     // request option of a request ("40", "42")
    std::string text;       // argument or answer text of an adapter record
    int data_length = -1;   // bytes of data in the data area, -1 when unknown
    bool marker_ok = true;  // the answer's end or start marker is right
};

// Decodes `length` known bytes of a record; `size_hint` is the record's full length
// when only its first bytes are known (a request in the log).
RecordView DecodeRecord(const unsigned char* data, int length, bool answer, int size_hint = 0);

// Prints the lines of a session and keeps the per-connection state that they need:
// block numbers (the records carry none) and which request an answer belongs to.
class Tracer {
public:
    Tracer(std::FILE* out, bool hex) : out_(out), hex_(hex) {}

    void SetStamp(std::string stamp) { stamp_ = std::move(stamp); }
    // `fresh`: the socket starts a connection of its own (false when the log shows a
    // connect on a socket number another session still holds).
    void Connect(const std::string& host, int port, int socket, int code, int error,
                 bool fresh = true);
    // A write of `length` bytes, of which `known` are given (all of them when live).
    void Sent(int socket, const unsigned char* data, int known, int length, int code);
    // A read that asked for `requested` bytes and got `length`; `code` 15 when
    // nothing arrived in time, -1 when not known.
    void Received(int socket, const unsigned char* data, int length, int requested, int code,
                  const std::string& note = "");
    void Closed(int socket);
    // A call record of the log: the call's name, code and parameters.
    void Call(const std::string& function, int code, const std::string& parameters);
    void Line(const std::string& text);
    // A line about a connection ("[5] ..."): what the log does not tell of it.
    void Note(int socket, const std::string& text);
    // Something of the connection is not known from here back (an answer that cannot
    // be told apart, records not shown): a transfer going on is shown as continuing.
    void Unknown(int socket, const std::string& text);

private:
    struct Connection {
        bool prefix = false;          // the screen-clear prefix went out before the record
        RecordView request;           // the last request
        bool request_in_part = true;  // only its first bytes are known (nothing yet)
        std::string transfer;         // "download NAME handler" or "upload NAME" in progress
        int block = 0;
        std::string last_status;   // status of the last answer of the transfer
        bool closing = false;      // the last request was an upload's closing request
        bool start_seen = false;   // everything since the connect is known
        bool sends_known = false;  // whether the prefix went out before a record is known
        bool continuing = false;   // the transfer began before what is known: blocks ?, ?+1...
    };
    static void Classify(const RecordView& r, bool option_known, Connection& c);
    std::string Describe(const RecordView& r, Connection& c, bool request_in_part);
    void Hex(const unsigned char* data, int length);

    std::FILE* out_;
    bool hex_;
    std::string stamp_;
    std::map<int, Connection> connections_;
};

// Installs the transport hook for the command: every connect, read and write goes to
// `tracer` when one is given, and the directory answer that `dir` lists is kept.
struct SessionFacts {
    RecordView last_request;
    std::vector<unsigned char> directory_answer;  // the last QDIRINFOS answer
};
void WatchTransport(SessionFacts* facts, Tracer* tracer);
// The facts of the calls that the calling thread makes, in place of those given to
// WatchTransport, and `connected` set once one of them has a connection (another
// thread may read it); nullptr gives those back.
void WatchThisThread(SessionFacts* facts, std::atomic<bool>* connected);
void StopWatchingTransport();

// Decodes the log files in order (a backup before the log itself) into `tracer`.
// The log names no process: where records of several writers could each be the one
// a line needs (two reads waiting at once, two sessions on one socket number), or a
// session began before the first record read, the trace says so in a line of its
// own instead of choosing. False with `error` set when a file cannot be read.
bool TraceLog(const std::vector<std::string>& paths, Tracer& tracer, std::string& error);

}  // namespace kanvel::cli
