// WakeFd as a non-blocking eventfd: a write adds to its counter (a full
// counter means a waiter is due to wake anyway), a read takes it whole.
#include "platform/wake_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

WakeFd::WakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
    if (fd_ >= 0) close(fd_);
}

void WakeFd::signal() {
    uint64_t one = 1;
    if (fd_ >= 0 && write(fd_, &one, sizeof one) < 0) {
        // EAGAIN: the counter is full, the waiter wakes anyway.
    }
}

bool WakeFd::take() {
    uint64_t count = 0;
    return fd_ >= 0 && read(fd_, &count, sizeof count) == ssize_t(sizeof count) && count > 0;
}
