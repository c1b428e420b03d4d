// Feeds arbitrary peer bytes to the exchanges. The exchange throws away whatever is
// already waiting before it writes a request, so the peer must answer after each
// request: a helper process, forked once at start, plays the terminal on a fresh socket
// pair per input (handed over with its input; no listening socket, no threads). After
// the first request it sends the first part of the input, after the second request the
// rest; whenever a part is shorter than an answer it shuts its sending side, so that no
// read has to wait for the receive timeout.
//
// Input: byte 0 selects the exchange (and the trace switch), bytes 1..2 the split point,
// the rest is what the peer sends.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "api/test_seams.h"
#include "log/log.h"
#include "protocol/records.h"

namespace {

std::string g_dir;
std::string g_log_path;

void RemoveDir() {
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
}

void SetTrace(bool on) {
    kanvel::ResetLogForTest();
    if (on && kanvel::TcpcomInitLog(g_log_path.c_str(), 9999, 256) == 1) kanvel::TcpcomSetTrace();
}

// Reads one request of `length` bytes; false at end of input or after 2 s of silence.
bool ReadRequest(int fd, size_t length) {
    char buf[4096];
    size_t got = 0;
    while (got < length) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1) return false;
        size_t want = length - got < sizeof buf ? length - got : sizeof buf;
        ssize_t n = read(fd, buf, want);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

void WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void RunPeer(int fd, size_t request, size_t answer, const uint8_t* data, size_t size,
             size_t split) {
    const uint8_t* part[2] = {data, data + split};
    const size_t part_size[2] = {split, size - split};
    for (int i = 0; i < 2; ++i) {
        if (!ReadRequest(fd, request)) break;
        WriteAll(fd, part[i], part_size[i]);
        if (part_size[i] < answer || i == 1) {
            shutdown(fd, SHUT_WR);
            break;
        }
    }
    // Take in whatever else comes until the exchange side closes.
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) != 1 || read(fd, buf, sizeof buf) <= 0) break;
    }
}

struct Job {
    uint32_t request;
    uint32_t answer;
    uint32_t size;
    uint32_t split;
};

int g_control = -1;  // to the helper

bool ReadFull(int fd, void* buf, size_t len) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = read(fd, p, len);
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// The helper: one job at a time, until the fuzzer's side of the control socket closes.
[[noreturn]] void RunHelper(int control) {
    static uint8_t input[16384];
    for (;;) {
        Job job{};
        char fdbuf[CMSG_SPACE(sizeof(int))];
        iovec iov{&job, sizeof job};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = fdbuf;
        msg.msg_controllen = sizeof fdbuf;
        if (recvmsg(control, &msg, MSG_WAITALL) != static_cast<ssize_t>(sizeof job)) _exit(0);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        if (c == nullptr || c->cmsg_type != SCM_RIGHTS) _exit(0);
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        if (job.size > sizeof input || !ReadFull(control, input, job.size)) _exit(0);
        RunPeer(fd, job.request, job.answer, input, job.size, job.split);
        close(fd);
        char done = 1;
        if (write(control, &done, 1) != 1) _exit(0);
    }
}

// Hands the peer end and the input to the helper.
bool StartPeer(int peer, size_t request, size_t answer, const uint8_t* data, size_t size,
               size_t split) {
    Job job{static_cast<uint32_t>(request), static_cast<uint32_t>(answer),
            static_cast<uint32_t>(size), static_cast<uint32_t>(split)};
    char fdbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&job, sizeof job};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = fdbuf;
    msg.msg_controllen = sizeof fdbuf;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &peer, sizeof peer);
    if (sendmsg(g_control, &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof job)) return false;
    WriteAll(g_control, data, size);
    return true;
}

// Waits (bounded) until the helper has finished with the input. libFuzzer's own
// timer signal may cut a wait short: that is no failure of the helper.
void WaitPeer() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) __builtin_trap();
        pollfd p{g_control, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        char done;
        ssize_t n = ready == 1 ? read(g_control, &done, 1) : -1;
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) __builtin_trap();
        return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("KANVEL_TIMEOUT", "1", 1);
    char dir[] = "/tmp/kanvel-fuzz-XXXXXX";
    if (mkdtemp(dir) != nullptr) {
        setenv("KANVEL_LOCK_DIR", dir, 1);
        g_dir = dir;
        g_log_path = g_dir + "/fuzz.log";
    }
    int control[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) abort();
    if (fork() == 0) {
        close(control[0]);
        RunHelper(control[1]);
    }
    close(control[1]);
    g_control = control[0];
    if (!g_dir.empty()) atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kanvel;
    if (size < 3 || size > 12000) return 0;
    const uint8_t mode = data[0];
    const size_t split_at = static_cast<size_t>(data[1]) | (static_cast<size_t>(data[2]) << 8);
    data += 3;
    size -= 3;
    const size_t split = split_at % (size + 1);

    const int kind = mode % 3;  // 0 command record, 1 Mivra form, 2 adapter form
    const size_t length = kind == 0   ? kCommandRecordSize
                          : kind == 1 ? kMivraSize
                                      : kControlRecordSize;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    bool started = StartPeer(sv[1], 4 + length, length, data, size, split);
    close(sv[1]);
    if (!started) __builtin_trap();
    const int client = sv[0];

    SetTrace((mode & 0x80) != 0 && !g_log_path.empty());

    if (kind == 0) {
        CommandRecord request;
        InitCommandRecord(request);
        PutField(request, cmd::kCommandName, "QDIRINFOS");
        PutField(request, cmd::kProgram, kHandlerUpload);
        CommandRecord answer;
        answer.fill(' ');
        if (ExchangeCommandRecord(client, request, &answer)) {
            int code = AnswerReturnCode(answer.data() + cmd::kReturnCode.offset);
            if (code < -9 || code > 99) __builtin_trap();
            if (answer[1917] != kAnswerEnd[0] || answer[1918] != kAnswerEnd[1]) __builtin_trap();
            // A second exchange on the same connection.
            ExchangeCommandRecord(client, request, nullptr);
        }
    } else {
        ControlRecord request;
        if (kind == 1) {
            InitMivraRecord(request, (mode & 0x40) ? kMivraSystemInit : kMivraTypeQuery);
        } else {
            InitAdapterRecord(request);
            PutField(request, ctl::kAdapterCommand, "ST");
        }
        ControlRecord answer;
        answer.fill(' ');
        if (ExchangeControlRecord(client, request, &answer)) {
            if (answer[1] != kAnswerEnd[0] || answer[2] != kAnswerEnd[1]) __builtin_trap();
            if (kind == 2) {
                int code = AnswerReturnCode(answer.data() + ctl::kAdapterCommand.offset);
                if (code < -9 || code > 99) __builtin_trap();
            }
            ExchangeControlRecord(client, request, nullptr);
        }
    }
    close(client);
    WaitPeer();
    return 0;
}
