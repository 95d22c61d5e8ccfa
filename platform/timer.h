// The millisecond timer: a count of milliseconds from CLOCK_MONOTONIC that wraps
// at 2^32, as the system's multimedia timer does. The resolution request always
// succeeds here, since the count is exact to the nanosecond clock below it.
#pragma once

#include <cstdint>

uint32_t timeGetTime();
// 0 on success (always).
unsigned timeBeginPeriod(unsigned ms);
unsigned timeEndPeriod(unsigned ms);

// Nanoseconds of CLOCK_MONOTONIC, the clock the millisecond count and the timed
// waits of platform/sync.h are both taken from.
int64_t monotonic_ns();
// Sleeps until CLOCK_MONOTONIC reaches ns (an absolute instant of monotonic_ns).
void sleep_until_ns(int64_t ns);
