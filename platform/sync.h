// Locks and events that stand where the system's critical sections and
// auto-reset events stood. Every lock here is recursive, as critical sections
// are. Timed waits end on the millisecond grid of the timer (platform/timer.h),
// so a task due at a timer millisecond is woken at that instant plus the
// wake-up latency instead of up to a whole millisecond late.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// A recursive lock. enter/leave pair like a critical section; Guard is the
// scoped form.
class CriticalSection {
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter();
    void leave();
    bool try_enter();
    // Threads blocked in enter() right now: the scheduler thread looks at it
    // to let another thread in between two batches of work.
    int waiters() const { return waiters_.load(std::memory_order_relaxed); }

    class Guard {
    public:
        explicit Guard(CriticalSection& cs) : cs_(cs) { cs_.enter(); }
        ~Guard() { cs_.leave(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CriticalSection& cs_;
    };

private:
    pthread_mutex_t mutex_;
    std::atomic<int> waiters_{0};
};

constexpr uint32_t wait_infinite = 0xFFFFFFFFu;

enum class WaitResult { signalled, timed_out, failed };

// An auto-reset event, created non-signalled: set() wakes one waiter (or the
// next one to wait); a successful wait resets it. set() never blocks and takes
// no lock (a fence and a load when the event is set already; otherwise an
// atomic exchange and, only when someone waits, one futex wake), so a
// real-time thread such as the JACK process callback may call it.
class Event {
public:
    Event();
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set();
    void reset();
    // Destroys the event early, as closing its handle does; false when the
    // system refused. Nothing may wait on or set the event afterwards.
    bool close();
    // Waits up to ms milliseconds (wait_infinite: no limit). The deadline is the
    // start of the timer's current millisecond plus ms, so wait(0) only polls.
    WaitResult wait(uint32_t ms);

private:
    bool take();

    std::atomic<int> state_{0};  // 1 while signalled; the futex word
    std::atomic<int> sleepers_{0};  // threads inside the futex wait
};

// Sleeps for ms milliseconds (from now, not grid-aligned).
void sleep_ms(uint32_t ms);
// Gives up the rest of the time slice.
void yield_thread();
