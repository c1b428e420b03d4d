// Waiting for input on a descriptor (a socket or a pipe), for the tests that run on
// POSIX only: the event a test waits for is that bytes have arrived, not a time.
#pragma once
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

namespace kanvel::test {

// Waits until at least `bytes` bytes are waiting to be read on `fd` (bounded: 5 s);
// false when they did not come, or the other side closed first.
inline bool WaitForInput(int fd, int bytes) {
    const int64_t until = platform::MonotonicMs() + 5000;
    bool readable = false;
    for (;;) {
        int waiting = 0;
        if (ioctl(fd, FIONREAD, &waiting) != 0) return false;
        if (waiting >= bytes) return true;
        if (waiting == 0 && readable) return false;  // readable with nothing: closed
        const int64_t left = until - platform::MonotonicMs();
        if (left <= 0) return false;
        if (waiting == 0) {
            pollfd p{fd, POLLIN, 0};
            readable = poll(&p, 1, static_cast<int>(left)) == 1;
        } else {
            usleep(1000);  // a part is there; the rest follows in a moment
        }
    }
}

}  // namespace kanvel::test
