// The demimillisecond clock: its start, its pace, last_reading across threads,
// and readings across the 32-bit wrap.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "timing/clock.h"

TEST(Clock, StartsAtZeroAndCountsDemimilliseconds) {
    clock_init(nullptr);
    EXPECT_EQ(clock_last_reading(), 0);
    int32_t first = clock_now();
    EXPECT_GE(first, 0);
    EXPECT_LE(first, 20);
    // The clock counts two units to the millisecond and reads in whole milliseconds, so a reading
    // taken from a zero start is even.
    EXPECT_EQ(first % 2, 0);
    sleep_ms(10);
    int32_t later = clock_now();
    // Ten milliseconds of sleep are 20 units.
    EXPECT_GE(later - first, 20);
    EXPECT_LT(later - first, 20 + 400);   // generous: shared machines
    EXPECT_EQ(clock_last_reading(), later);
}

TEST(Clock, ReadingsWithinOneMillisecondAreEqual) {
    clock_init(nullptr);
    for (int tries = 0; tries < 100; ++tries) {
        uint32_t before = timeGetTime();
        int32_t a = clock_now();
        int32_t b = clock_now();
        // If the millisecond turned over during the two readings they may rightly differ, so the
        // try is dropped and made again.
        if (timeGetTime() != before) continue;
        EXPECT_EQ(a, b);
        return;
    }
    FAIL() << "never read twice within one millisecond";
}

TEST(Clock, LastReadingIsSeenOnOtherThreads) {
    clock_init(nullptr);
    sleep_ms(3);
    struct Ctx { std::atomic<int32_t> seen{-1}; int32_t taken = 0; } ctx;
    Thread t;
    ASSERT_TRUE(t.start([](void* a) { static_cast<Ctx*>(a)->taken = clock_now(); }, &ctx,
                        ThreadPriority::normal));
    // The join comes before ctx is read: taken is a plain int, and ctx lives on this stack.
    ASSERT_TRUE(t.join(10000));
    // The 3 ms sleep puts the reading near 6, apart from the initial 0.
    EXPECT_GT(ctx.taken, 0);
    EXPECT_EQ(clock_last_reading(), ctx.taken);
}

// Near the top of the signed range the readings go negative and on upwards;
// differences stay right.
TEST(Clock, ReadingsRunOnAcrossTheWrap) {
    // The wrap is 20 ms away: 40 ms of sleep add 80 units, ending near INT32_MIN + 39.
    clock_init_at(INT32_MAX - 40, nullptr);
    int32_t before = clock_now();
    EXPECT_GT(before, INT32_MAX - 100);
    sleep_ms(40);
    int32_t after = clock_now();
    EXPECT_LT(after, 0);
    EXPECT_GE(time_diff(after, before), 80);
    EXPECT_TRUE(time_before(before, after));
    EXPECT_FALSE(time_before(after, before));
    EXPECT_EQ(time_add(INT32_MAX, 1), INT32_MIN);
    clock_init(nullptr);
}
