// The millisecond timer over CLOCK_MONOTONIC. The count is the monotonic time in
// whole milliseconds truncated to 32 bits, so it wraps exactly as a 32-bit
// millisecond counter does, and its millisecond boundaries are the boundaries
// that the timed waits of platform/sync.cpp align to.
#include "platform/timer.h"

#include <time.h>

#include <cerrno>

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t timeGetTime() { return uint32_t(uint64_t(monotonic_ns() / 1000000)); }

unsigned timeBeginPeriod(unsigned) { return 0; }
unsigned timeEndPeriod(unsigned) { return 0; }

void sleep_until_ns(int64_t ns) {
    timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}
