// Events, locks, threads and the millisecond timer of the platform layer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

TEST(Timer, MillisecondsFollowTheMonotonicClock) {
    // Read between two readings of the clock, so that a thread preempted
    // between them (a loaded machine) still reads in order.
    int64_t before = monotonic_ns();
    uint32_t ms = timeGetTime();
    int64_t after = monotonic_ns();
    EXPECT_LE(uint32_t(ms - uint32_t(before / 1000000)), uint32_t(after / 1000000 - before / 1000000));
    EXPECT_EQ(timeBeginPeriod(1), 0u);
    EXPECT_EQ(timeEndPeriod(1), 0u);
}

TEST(Event, PollTimeoutAndAutoReset) {
    Event e;
    EXPECT_EQ(e.wait(0), WaitResult::timed_out);
    e.set();
    EXPECT_EQ(e.wait(0), WaitResult::signalled);
    EXPECT_EQ(e.wait(0), WaitResult::timed_out);   // auto-reset
    e.set();
    e.reset();
    EXPECT_EQ(e.wait(0), WaitResult::timed_out);
    e.set();
    EXPECT_EQ(e.wait(wait_infinite), WaitResult::signalled);
}

// A timed wait ends at the start of the timer millisecond `ms` after the
// current one: never before it, and, when begun late in a millisecond, sooner
// than `ms` whole milliseconds from the call.
TEST(Event, TimedWaitEndsOnTheMillisecondGrid) {
    Event e;
    for (uint32_t ms : {1u, 3u, 20u}) {
        int64_t start = monotonic_ns();
        EXPECT_EQ(e.wait(ms), WaitResult::timed_out);
        int64_t end = monotonic_ns();
        EXPECT_GE(end, (start / 1000000 + ms) * 1000000);
        EXPECT_LT(end - start, int64_t(ms + 200) * 1000000);   // generous: shared machines
    }
    int early = 0;
    for (int trial = 0; trial < 20; ++trial) {
        int64_t start;
        do start = monotonic_ns();
        while (start % 1000000 < 600000);
        e.wait(1);
        if (monotonic_ns() - start < 1000000) ++early;
    }
    EXPECT_GE(early, 1);
}

TEST(Event, SignalFromAnotherThreadWakesTheWaiter) {
    Event e;
    Thread t;
    ASSERT_TRUE(t.start([](void* a) { sleep_ms(20); static_cast<Event*>(a)->set(); }, &e,
                        ThreadPriority::normal));
    EXPECT_EQ(e.wait(10000), WaitResult::signalled);
    EXPECT_TRUE(t.join(10000));
}

TEST(CriticalSection, IsRecursiveAndExcludesOthers) {
    CriticalSection cs;
    cs.enter();
    EXPECT_TRUE(cs.try_enter());
    cs.leave();
    std::atomic<int> got{-1};
    struct Ctx { CriticalSection* cs; std::atomic<int>* got; } ctx{&cs, &got};
    Thread t;
    ASSERT_TRUE(t.start([](void* a) {
        auto* c = static_cast<Ctx*>(a);
        bool ok = c->cs->try_enter();
        if (ok) c->cs->leave();
        c->got->store(ok);
    }, &ctx, ThreadPriority::normal));
    EXPECT_TRUE(t.join(10000));
    EXPECT_EQ(got.load(), 0);
    cs.leave();
}

TEST(Thread, JoinTimesOutOnARunningThreadThenSucceeds) {
    Event stop;
    Thread t;
    ASSERT_TRUE(t.start([](void* a) { static_cast<Event*>(a)->wait(wait_infinite); }, &stop,
                        ThreadPriority::lowest));
    EXPECT_TRUE(t.running());
    EXPECT_FALSE(t.is_current());
    EXPECT_FALSE(t.join(20));
    EXPECT_TRUE(t.running());
    stop.set();
    EXPECT_TRUE(t.join(10000));
    EXPECT_FALSE(t.running());
}

TEST(Thread, IsCurrentInsideTheThread) {
    struct Ctx { Thread t; std::atomic<bool> current{false}; } ctx;
    ASSERT_TRUE(ctx.t.start([](void* a) {
        auto* c = static_cast<Ctx*>(a);
        c->current.store(c->t.is_current());
    }, &ctx, ThreadPriority::normal));
    EXPECT_TRUE(ctx.t.join(10000));
    EXPECT_TRUE(ctx.current.load());
}

// Whether SCHED_FIFO is granted depends on the machine; the thread runs either
// way, and a thread raised from outside still runs to its end.
TEST(Thread, TimeCriticalRunsWhetherOrNotGranted) {
    std::atomic<int> ran{0};
    Thread t;
    ASSERT_TRUE(t.start([](void* a) { static_cast<std::atomic<int>*>(a)->fetch_add(1); }, &ran,
                        ThreadPriority::time_critical));
    EXPECT_TRUE(t.join(10000));
    EXPECT_EQ(ran.load(), 1);
}

// A device thread is real-time where a time-critical one is, a few steps
// below it, so that the scheduler never waits for it.
TEST(Thread, DeviceRunsBelowTimeCritical) {
    struct Seen {
        int policy = -1;
        int priority = -1;
    };
    auto look = [](void* a) {
        sched_param p{};
        auto* seen = static_cast<Seen*>(a);
        pthread_getschedparam(pthread_self(), &seen->policy, &p);
        seen->priority = p.sched_priority;
    };
    Seen critical, device;
    Thread t, d;
    ASSERT_TRUE(t.start(look, &critical, ThreadPriority::time_critical));
    ASSERT_TRUE(t.join(10000));
    ASSERT_TRUE(d.start(look, &device, ThreadPriority::device));
    ASSERT_TRUE(d.join(10000));
    if (!t.priority_granted()) GTEST_SKIP() << "no real-time priority here";
    EXPECT_TRUE(d.priority_granted());
    EXPECT_EQ(device.policy, SCHED_FIFO);
    EXPECT_LT(device.priority, critical.priority);
}

TEST(Thread, SetPriorityFromAnotherThread) {
    Event stop;
    Thread t;
    ASSERT_TRUE(t.start([](void* a) { static_cast<Event*>(a)->wait(wait_infinite); }, &stop,
                        ThreadPriority::normal));
    Thread probe;
    ASSERT_TRUE(probe.start([](void*) {}, nullptr, ThreadPriority::time_critical));
    EXPECT_TRUE(probe.join(10000));
    // Raising from outside is granted exactly where asking at start is.
    EXPECT_EQ(t.set_priority(ThreadPriority::time_critical), probe.priority_granted());
    stop.set();
    EXPECT_TRUE(t.join(10000));
    EXPECT_FALSE(t.set_priority(ThreadPriority::normal));   // no thread any more
}

// A thread that never ends is left behind by the destructor instead of
// blocking it, and its ending later touches nothing that was freed.
TEST(Thread, DestructorLeavesAThreadThatHasNotEnded) {
    static Event stop;
    static std::atomic<bool> ended{false};
    {
        Thread t;
        ASSERT_TRUE(t.start([](void*) {
            stop.wait(wait_infinite);
            ended.store(true);
        }, nullptr, ThreadPriority::normal));
    }
    stop.set();
    for (int waited = 0; !ended.load() && waited < 10000; ++waited) sleep_ms(1);
    EXPECT_TRUE(ended.load());
}
