// The clock: every time in the system is a signed 32-bit count of
// demimilliseconds (0.5 ms) since the clock was initialised, read from the
// platform's millisecond timer. Readings wrap after 2^32 demimilliseconds
// (about 24.8 days): compare two times by their difference (time_before), never
// by < on the values themselves.
#pragma once

#include <cstdint>

#include "base/text_win.h"

void clock_init(text_win** sink);
// Test aid: initialises the clock so that the first reading is about start.
void clock_init_at(int32_t start, text_win** sink);
int32_t clock_now();
int32_t clock_last_reading();
// The reading the clock gives (gave, or will give) during a millisecond of
// the platform's timer (a timeGetTime value).
int32_t clock_at_timer(uint32_t timer_ms);
// Microseconds on the program's clock: the same origin as the readings (the
// instant the clock read 0), from CLOCK_MONOTONIC without the timer's
// millisecond grid and without a wrap. Arrival and leave times of messages
// are given in this unit (Message::arrival_us).
int64_t clock_us_at_ns(int64_t ns);  // an instant of the platform's monotonic_ns()
int64_t clock_now_us();
// The instant of monotonic_ns() at microsecond us of the program's clock.
int64_t clock_ns_at_us(int64_t us);
// Ends the 1 ms timer period that clock_init began.
void clock_end();

// a - b on the wrapping clock: negative when a lies before b.
inline int32_t time_diff(int32_t a, int32_t b) {
    return int32_t(uint32_t(a) - uint32_t(b));
}
inline bool time_before(int32_t a, int32_t b) { return time_diff(a, b) < 0; }
inline int32_t time_add(int32_t a, int32_t d) { return int32_t(uint32_t(a) + uint32_t(d)); }
