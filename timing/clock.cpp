// The clock in demimilliseconds over the platform's millisecond timer. The
// subtraction and doubling are done on unsigned 32-bit values, so readings run
// on through the timer's wrap; past 2^31 they turn negative and go on wrapping,
// which the scheduler survives by comparing times only by their difference.
#include "timing/clock.h"

#include <atomic>

#include "platform/timer.h"

// Both are single words read from every thread without a lock; relaxed atomics
// say so to the compiler and to the race detector.
static std::atomic<uint32_t> base{0};
static std::atomic<int32_t> last_reading{0};
// The monotonic instant, in nanoseconds, of the clock's reading 0: the start of
// the timer millisecond `base`, kept in full so that microseconds do not wrap.
static std::atomic<int64_t> origin_ns{0};

static int32_t reading_at(uint32_t now) {
    return int32_t((now - base.load(std::memory_order_relaxed)) * 2u);
}

void clock_init_at(int32_t start, text_win** sink) {
    if (timeBeginPeriod(1) != 0) report_warning(sink, "Cannot set timer resolution to 1 millisecond");
    int64_t now_ms = monotonic_ns() / 1000000;
    uint32_t now = uint32_t(uint64_t(now_ms));
    base.store(now - uint32_t(start) / 2u, std::memory_order_relaxed);
    origin_ns.store((now_ms - int64_t(uint32_t(start) / 2u)) * 1000000, std::memory_order_relaxed);
    last_reading.store(reading_at(now), std::memory_order_relaxed);
}

void clock_init(text_win** sink) { clock_init_at(0, sink); }

int32_t clock_now() {
    int32_t raw = reading_at(timeGetTime());
    last_reading.store(raw, std::memory_order_relaxed);
    return raw;
}

int32_t clock_at_timer(uint32_t timer_ms) { return reading_at(timer_ms); }

int32_t clock_last_reading() { return last_reading.load(std::memory_order_relaxed); }

int64_t clock_us_at_ns(int64_t ns) {
    int64_t d = ns - origin_ns.load(std::memory_order_relaxed);
    // Rounded down, also before the origin.
    return d >= 0 ? d / 1000 : -((-d + 999) / 1000);
}

int64_t clock_now_us() { return clock_us_at_ns(monotonic_ns()); }

int64_t clock_ns_at_us(int64_t us) { return origin_ns.load(std::memory_order_relaxed) + us * 1000; }

void clock_end() { timeEndPeriod(1); }
