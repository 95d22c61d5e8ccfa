// A serial line whose far side never reads, for the tests of stalled
// MIDIator lines: the slave side of a pseudo-terminal is filled until it has
// stayed unwritable for a while, so that the line takes nothing more.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace test_support {

// Fills the pty's slave side at path through a descriptor of its own (raw,
// non-blocking, close-on-exec so that a program started later does not hold
// it) and returns that descriptor, for the caller to close after the test;
// -1 when it could not. The pty moves what it holds on to the master's side
// in the background: full is when it has stayed unwritable for 300 ms.
inline int fill_until_stalled(const std::string& slave) {
    int filler = ::open(slave.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (filler < 0) return -1;
    termios raw{};
    if (tcgetattr(filler, &raw) != 0) {
        ::close(filler);
        return -1;
    }
    cfmakeraw(&raw);
    tcsetattr(filler, TCSANOW, &raw);
    std::vector<unsigned char> junk(4096, 0xFE);
    for (;;) {
        if (::write(filler, junk.data(), junk.size()) > 0) continue;
        pollfd p{filler, POLLOUT, 0};
        if (poll(&p, 1, 300) == 0) break;
    }
    return filler;
}

}  // namespace test_support
