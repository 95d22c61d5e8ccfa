// The scheduler thread against the real clock: due times, ordering, the pool,
// cancelling across threads, statistics, and the clock's wrap. Tests wait for
// conditions with generous deadlines and check order and due times, not
// microseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/text_win.h"
#include "platform/sync.h"
#include "timing/clock.h"
#include "scheduler/scheduler.h"
#include "tests/support/capture.h"

namespace {

// Everything a task records, written on the scheduler thread and read by the
// test once `count` says it is there.
struct Log {
    static constexpr int capacity = 64;
    int32_t at[capacity] = {};
    int id[capacity] = {};
    std::atomic<int> count{0};

    void add(int which) {
        int k = count.load(std::memory_order_relaxed);
        if (k >= capacity) return;
        at[k] = clock_now();
        id[k] = which;
        count.store(k + 1, std::memory_order_release);
    }
    bool wait_for(int n, int timeout_ms = 10000) {
        for (int waited = 0; waited < timeout_ms; waited += 2) {
            if (count.load(std::memory_order_acquire) >= n) return true;
            sleep_ms(2);
        }
        return false;
    }
};

using test_support::capture_hook;

class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::clear_captured();
        window.open(capture_hook);
        clock_init(nullptr);
    }
    void TearDown() override { window.close(); }

    // The reports so far, once the window has written them out.
    std::string captured() {
        window.close();
        return test_support::captured();
    }

    // Lets a task that has logged its last run finish: the thread holds the big
    // lock while it runs one, so taking the lock waits for the run's end and
    // makes what the thread wrote visible here.
    void settle(uint32_t ms = 20) {
        sleep_ms(ms);
        CriticalSection::Guard guard(big_lock);
    }
    int in_use(Scheduler& s) {
        CriticalSection::Guard guard(big_lock);
        return s.task_pool.count;
    }
    int free_records(Scheduler& s) {
        CriticalSection::Guard guard(big_lock);
        return s.pool.free_count();
    }

    static Task func_task(int32_t time, TaskFunc f, void* arg) {
        Task t;
        t.kind = functask;
        t.time = time;
        t.func = f;
        t.arg = arg;
        return t;
    }

    Settings settings;
    CriticalSection big_lock;
    text_win window;
    text_win* window_ptr = &window;
    text_win** sink = &window_ptr;
};

struct Periodic {
    Log log;
    int period = 20;
    int runs = 0;
    int busy_ms = 0;
};

int periodic(void* arg) {
    auto* p = static_cast<Periodic*>(arg);
    p->log.add(0);
    if (p->busy_ms) sleep_ms(uint32_t(p->busy_ms));
    return ++p->runs < 12 ? p->period : -1;
}

}  // namespace

// Each run is due a period after the previous due time, not after the moment
// it ran: 4 ms spent inside every run (8 demimilliseconds) must not pile up.
TEST_F(SchedulerTest, FunctionTaskRunsOnItsDueTimesWithoutDrift) {
    Scheduler s(&settings, &big_lock, sink);
    Periodic p;
    p.busy_ms = 4;
    int32_t start = time_add(clock_now(), 100);
    ASSERT_EQ(s.insert(func_task(start, periodic, &p)), 0);
    ASSERT_TRUE(p.log.wait_for(12));
    for (int k = 0; k < 12; ++k) {
        int32_t due = time_add(start, k * p.period);
        // Whole-millisecond waits may end a demimillisecond early.
        EXPECT_GE(time_diff(p.log.at[k], due), -1) << "run " << k;
    }
    // With drift the last run would be 11 x 8 = 88 late at the least.
    EXPECT_LT(time_diff(p.log.at[11], time_add(start, 11 * p.period)), 60);
    settle(30);
    EXPECT_EQ(p.log.count.load(), 12);   // -1 ended it
    EXPECT_EQ(in_use(s), 0);
    EXPECT_EQ(free_records(s), Scheduler::pool_size);
}

struct Countdown {
    Log log;
    int results[3];
    int next = 0;
};

int countdown(void* arg) {
    auto* c = static_cast<Countdown*>(arg);
    c->log.add(c->next);
    return c->results[c->next++];
}

// -1 ends a task after one run; 0 and other negatives make it due at once.
TEST_F(SchedulerTest, ResultsOfFunctionTasks) {
    Scheduler s(&settings, &big_lock, sink);
    struct Case { int results[3]; int runs; };
    for (Case c : {Case{{-1, 0, 0}, 1}, Case{{0, -1, 0}, 2}, Case{{-5, 0, -1}, 3}}) {
        Countdown cd;
        for (int i = 0; i < 3; ++i) cd.results[i] = c.results[i];
        ASSERT_EQ(s.insert(func_task(clock_now(), countdown, &cd)), 0);
        ASSERT_TRUE(cd.log.wait_for(c.runs));
        settle(30);
        EXPECT_EQ(cd.log.count.load(), c.runs);
        if (c.runs > 1) {
            EXPECT_LT(time_diff(cd.log.at[c.runs - 1], cd.log.at[0]), 40);
        }
    }
    EXPECT_EQ(in_use(s), 0);
}

struct Tagged {
    Log* log;
    int id;
    int reschedule = -1;
};

int tagged(void* arg) {
    auto* t = static_cast<Tagged*>(arg);
    t->log->add(t->id);
    int r = t->reschedule;
    t->reschedule = -1;
    return r;
}

// Tasks due at the same time run in the order they were pushed onto the list,
// whether by insert or by rescheduling.
TEST_F(SchedulerTest, EqualDueTimesRunInPushOrder) {
    Scheduler s(&settings, &big_lock, sink);
    Log log;
    int32_t now = clock_now();
    int32_t due = time_add(now, 60);
    Tagged first{&log, 1}, rescheduled{&log, 2, 40}, third{&log, 3}, fourth{&log, 4};
    {
        // Hold the lock so the thread sees all four at once.
        CriticalSection::Guard guard(big_lock);
        ASSERT_EQ(s.insert(func_task(due, tagged, &first)), 0);
        // Due at 20 and rescheduled by 40 to 60, after the others were pushed.
        ASSERT_EQ(s.insert(func_task(time_add(now, 20), tagged, &rescheduled)), 0);
        ASSERT_EQ(s.insert(func_task(due, tagged, &third)), 0);
        ASSERT_EQ(s.insert(func_task(due, tagged, &fourth)), 0);
    }
    ASSERT_TRUE(log.wait_for(5));
    std::vector<int> order(log.id, log.id + 5);
    EXPECT_EQ(order, (std::vector<int>{2, 1, 3, 4, 2}));
}

// An insert from another thread wakes the scheduler from a long wait, so that
// an earlier task is not missed.
TEST_F(SchedulerTest, InsertFromAnotherThreadInterruptsALongerWait) {
    Scheduler s(&settings, &big_lock, sink);
    Log log;
    Tagged late{&log, 1}, early{&log, 2};
    TaskHandle late_handle = nullptr;
    ASSERT_EQ(s.insert(func_task(time_add(clock_now(), 20000), tagged, &late), &late_handle), 0);
    sleep_ms(10);   // the thread now waits for the late task
    int32_t due = time_add(clock_now(), 20);
    ASSERT_EQ(s.insert(func_task(due, tagged, &early)), 0);
    ASSERT_TRUE(log.wait_for(1));
    EXPECT_EQ(log.id[0], 2);
    EXPECT_GE(time_diff(log.at[0], due), -1);
    EXPECT_EQ(s.cancel(late_handle), 0);
}

TEST_F(SchedulerTest, PoolOfAThousandRecords) {
    Scheduler s(&settings, &big_lock, sink);
    CriticalSection::Guard guard(big_lock);   // the thread runs nothing meanwhile
    Log log;
    Tagged never{&log, 0};
    std::vector<TaskHandle> handles(Scheduler::pool_size);
    int32_t far = time_add(clock_now(), 1000000);
    for (TaskHandle& h : handles) ASSERT_EQ(s.insert(func_task(far, tagged, &never), &h), 0);
    EXPECT_EQ(s.insert(func_task(far, tagged, &never)), 1);
    Message m;
    EXPECT_EQ(s.play_note(m, 100), 1);
    EXPECT_EQ(s.task_pool.count, Scheduler::pool_size);
    EXPECT_EQ(s.task_pool.high_water, Scheduler::pool_size);
    for (TaskHandle h : handles) ASSERT_EQ(s.cancel(h), 0);
    EXPECT_EQ(s.task_pool.count, 0);
    EXPECT_EQ(s.task_pool.high_water, Scheduler::pool_size);
    EXPECT_EQ(s.pool.free_count(), Scheduler::pool_size);
    EXPECT_EQ(log.count.load(), 0);
}

// Cancelling the task the thread is waiting for: it never runs, the next one
// runs on time, and a second cancel of the same handle is refused.
TEST_F(SchedulerTest, CancelFromAnotherThreadWhileTheThreadWaitsForIt) {
    Scheduler s(&settings, &big_lock, sink);
    Log log;
    Tagged victim{&log, 1}, next{&log, 2};
    TaskHandle victim_handle = nullptr;
    int32_t now = clock_now();
    int32_t next_due = time_add(now, 120);
    ASSERT_EQ(s.insert(func_task(time_add(now, 60), tagged, &victim), &victim_handle), 0);
    ASSERT_EQ(s.insert(func_task(next_due, tagged, &next)), 0);
    sleep_ms(10);
    EXPECT_EQ(s.cancel(victim_handle), 0);
    ASSERT_TRUE(log.wait_for(1));
    settle();
    EXPECT_EQ(log.count.load(), 1);
    EXPECT_EQ(log.id[0], 2);
    EXPECT_GE(time_diff(log.at[0], next_due), -1);
    EXPECT_LT(time_diff(log.at[0], next_due), 200);
    EXPECT_EQ(in_use(s), 0);

    EXPECT_EQ(s.cancel(victim_handle), 1);
    EXPECT_EQ(in_use(s), 0);
    EXPECT_EQ(free_records(s), Scheduler::pool_size);
    EXPECT_NE(captured().find("Warning: failed attempt to cancel task -- Event not found!\n"),
              std::string::npos);
}

TEST_F(SchedulerTest, LatenessIsRecordedOnlyWithStatisticsOn) {
    for (int on : {0, 1}) {
        settings.log_statistics = on;
        Scheduler s(&settings, &big_lock, sink);
        Log log;
        Tagged a{&log, 1}, b{&log, 2};
        ASSERT_EQ(s.insert(func_task(clock_now(), tagged, &a)), 0);
        ASSERT_EQ(s.insert(func_task(time_add(clock_now(), 10), tagged, &b)), 0);
        ASSERT_TRUE(log.wait_for(2));
        settle(5);
        int hits = 0;
        for (unsigned j = 0; j < s.lateness.bin_count; ++j) hits += s.lateness.bins[j].hits;
        EXPECT_EQ(hits, on ? 2 : 0) << "log_statistics " << on;
    }
}

// The clock starts a second before its signed wrap; tasks due on both sides of
// it run in due order and on time.
TEST_F(SchedulerTest, TasksRunInOrderAcrossTheClockWrap) {
    clock_init_at(INT32_MAX - 2000, nullptr);
    Scheduler s(&settings, &big_lock, sink);
    Periodic p;
    p.period = 400;   // 12 runs over 2.2 s, crossing the wrap at about the fifth
    int32_t start = time_add(clock_now(), 100);
    Log log;
    Tagged before{&log, 1}, after{&log, 2};
    {
        CriticalSection::Guard guard(big_lock);
        ASSERT_EQ(s.insert(func_task(start, periodic, &p)), 0);
        // Inserted first but due after the wrap, when readings are negative.
        ASSERT_EQ(s.insert(func_task(time_add(start, 2500), tagged, &after)), 0);
        ASSERT_EQ(s.insert(func_task(time_add(start, 1500), tagged, &before)), 0);
    }
    ASSERT_TRUE(p.log.wait_for(12, 20000));
    ASSERT_TRUE(log.wait_for(2));
    EXPECT_GT(start, 0);
    EXPECT_LT(p.log.at[11], 0);
    for (int k = 0; k < 12; ++k) {
        int32_t due = time_add(start, k * p.period);
        EXPECT_GE(time_diff(p.log.at[k], due), -1) << "run " << k;
        EXPECT_LT(time_diff(p.log.at[k], due), 200) << "run " << k;
    }
    EXPECT_EQ(log.id[0], 1);
    EXPECT_EQ(log.id[1], 2);
    EXPECT_GE(time_diff(log.at[1], time_add(start, 2500)), -1);
    clock_init(nullptr);
}
