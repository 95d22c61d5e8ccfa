// Scheduler lateness measured outside the system's own clock: for every run of
// a periodic function task, the CLOCK_MONOTONIC instant at which it ran minus
// the real instant of its due time (rebuilt from the clock's base). Beside it,
// a baseline thread of the same priority sleeps with an absolute
// clock_nanosleep to the same instants: the best the kernel offers. Both run at
// the same time, idle and with every core kept busy by spinning threads, with
// and without real-time priority.
//
//   scheduler_lateness [samples]     (default 5000 per case)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "timing/clock.h"
#include "scheduler/scheduler.h"

namespace {

// The instant of clock reading 0, in monotonic nanoseconds. The clock counts
// from the millisecond in which it was initialised; that millisecond is known
// when the timer did not tick during clock_init.
int64_t init_clock() {
    for (;;) {
        int64_t before = monotonic_ns();
        clock_init(nullptr);
        int64_t after = monotonic_ns();
        if (before / 1000000 == after / 1000000) return before / 1000000 * 1000000;
    }
}

struct Samples {
    std::vector<int64_t> late_ns;
    int64_t first_due_ns = 0;
    int64_t period_ns = 0;
    int count = 0;
    std::atomic<bool> done{false};
};

struct TaskState {
    Samples samples;
    int period = 0;   // demimilliseconds
};

int record_run(void* arg) {
    auto* t = static_cast<TaskState*>(arg);
    Samples& s = t->samples;
    int64_t now = monotonic_ns();
    s.late_ns[size_t(s.count)] = now - (s.first_due_ns + s.count * s.period_ns);
    if (++s.count == int(s.late_ns.size())) {
        s.done.store(true);
        return -1;
    }
    return t->period;
}

void baseline_main(void* arg) {
    auto* s = static_cast<Samples*>(arg);
    for (size_t k = 0; k < s->late_ns.size(); ++k) {
        int64_t due = s->first_due_ns + int64_t(k) * s->period_ns;
        sleep_until_ns(due);
        s->late_ns[k] = monotonic_ns() - due;
    }
    s->done.store(true);
}

std::atomic<bool> spinning{false};

void spin_main(void*) {
    volatile uint64_t x = 0;
    while (spinning.load(std::memory_order_relaxed)) x = x * 6364136223846793005u + 1;
}

struct Figures {
    double p50, p99, max;
};

Figures figures(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return {v[n / 2] / 1000.0, v[std::min(n - 1, n * 99 / 100)] / 1000.0, v[n - 1] / 1000.0};
}

struct Result {
    Figures scheduler, baseline;
    bool granted;
};

Result measure(int period, int samples, bool realtime) {
    set_realtime_priority_disabled(!realtime);
    int64_t zero_ns = init_clock();
    Settings settings;
    CriticalSection big_lock;
    text_win* no_window = nullptr;
    auto s = std::make_unique<Scheduler>(&settings, &big_lock, &no_window);

    TaskState task;
    task.period = period;
    task.samples.late_ns.assign(size_t(samples), 0);
    task.samples.period_ns = int64_t(period) * 500000;
    int32_t first_due = time_add(clock_now(), 100);   // 50 ms from now
    task.samples.first_due_ns = zero_ns + int64_t(first_due) * 500000;

    Samples base;
    base.late_ns.assign(size_t(samples), 0);
    base.period_ns = task.samples.period_ns;
    base.first_due_ns = task.samples.first_due_ns;
    Thread baseline;
    baseline.start(baseline_main, &base, ThreadPriority::time_critical);

    Task t;
    t.kind = functask;
    t.time = first_due;
    t.func = record_run;
    t.arg = &task;
    if (s->insert(t) != 0) {
        fprintf(stderr, "insert failed\n");
        exit(1);
    }
    while (!task.samples.done.load() || !base.done.load()) sleep_ms(20);
    baseline.join(wait_infinite);
    Result r{figures(task.samples.late_ns), figures(base.late_ns), s->thread.priority_granted()};
    s.reset();
    set_realtime_priority_disabled(false);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? atoi(argv[1]) : 5000;
    if (samples < 1) samples = 5000;
    unsigned cores = std::max(1u, unsigned(std::thread::hardware_concurrency()));

    printf("Scheduler lateness: %d samples per case, %u spinning threads when loaded.\n",
           samples, cores);
    printf("Microseconds after the due instant (CLOCK_MONOTONIC).\n\n");
    printf("%-7s %-7s %-10s | %28s | %28s\n", "period", "load", "priority",
           "scheduler  p50    p99    max", "baseline  p50    p99    max");
    bool ok = true;
    for (bool loaded : {false, true}) {
        std::vector<std::unique_ptr<Thread>> load;
        if (loaded) {
            spinning.store(true);
            for (unsigned i = 0; i < cores; ++i) {
                load.push_back(std::make_unique<Thread>());
                load.back()->start(spin_main, nullptr, ThreadPriority::normal);
            }
        }
        for (bool realtime : {true, false}) {
            for (int period : {2, 14}) {
                Result r = measure(period, samples, realtime);
                const char* prio = !realtime ? "default" : r.granted ? "SCHED_FIFO" : "refused";
                printf("%-7s %-7s %-10s | %9.1f %6.1f %7.1f | %9.1f %6.1f %7.1f\n",
                       period == 2 ? "1 ms" : "7 ms", loaded ? "busy" : "idle", prio,
                       r.scheduler.p50, r.scheduler.p99, r.scheduler.max, r.baseline.p50,
                       r.baseline.p99, r.baseline.max);
                fflush(stdout);
                if (realtime && r.granted &&
                    (r.scheduler.p99 > 250.0 || r.scheduler.p99 > 2 * std::max(r.baseline.p99, 1.0)))
                    ok = false;
            }
        }
        spinning.store(false);
        for (auto& t : load) t->join(wait_infinite);
    }
    printf("\nTarget with real-time priority: p99 within 250 us and at most twice the "
           "baseline's: %s\n", ok ? "met" : "MISSED");
    return 0;
}
