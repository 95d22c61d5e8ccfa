// RtGate: how a real-time thread (JACK's process callback, a backend's reader)
// and the main thread agree that the real-time side has let go of something,
// without a lock on the real-time side.
//
// The real-time thread brackets its use with enter/leave: two atomic
// operations, and a futex wake only when somebody is waiting. The closer calls
// close (no new entry succeeds, then waits until nobody is inside) or drain
// (waits until nobody is inside at some instant: enough when the closer has
// already taken away the pointer the real-time side would follow). Waiting is
// a futex wait on the count of threads inside, woken by the last one out; the
// waiter never polls. All operations are sequentially consistent, so an
// enter that comes after close has returned sees the gate closed.
//
// The count of threads inside and the count of closers waiting share one
// word, so that leave() learns from its one decrement whether to wake
// anybody and touches the gate no more after it: the closer may free the gate
// the moment the count reaches 0 (a wake on a freed address is harmless).
//
// A drain is bounded: a thread that died inside the gate (or is stopped
// there for good) would otherwise hold the closer, and the end of the
// program, for ever. After drain_limit_ms the closer goes on, drain returns
// false and the give-up hook (set by the program, any thread) says so.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <ctime>

// Called with the time waited when a drain gives up; null: said nowhere. The
// closing thread calls it, so it may print.
inline std::atomic<void (*)(int waited_ms)> rt_gate_give_up_hook{nullptr};

class RtGate {
public:
    static constexpr int drain_limit_ms = 1000;

    explicit RtGate(bool open = true) : closed_(!open) {}

    // Real-time side. False when the gate is closed (nothing to leave then).
    bool enter() {
        state_.fetch_add(1);
        if (closed_.load()) {
            leave();
            return false;
        }
        return true;
    }
    // Enters whatever the state: for a thread that only needs drain() to wait for it.
    void pass() { state_.fetch_add(1); }
    void leave() {
        int before = state_.fetch_sub(1);
        if ((before & inside_mask) == 1 && (before >> waiter_shift) != 0)
            futex(FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
    }

    // Closer's side (an ordinary thread).
    bool close() {
        closed_.store(true);
        return drain();
    }
    void open() { closed_.store(false); }
    bool is_open() const { return !closed_.load(); }
    // True once nobody was inside; false when drain_limit_ms went by first.
    bool drain() {
        state_.fetch_add(1 << waiter_shift);
        bool drained = true;
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (int v = state_.load(); (v & inside_mask) != 0; v = state_.load()) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long waited_ms = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
            if (waited_ms >= drain_limit_ms) {
                drained = false;
                break;
            }
            // The time-out guards against a wake lost to a thread that died
            // inside, and brings the limit round; the count is checked again
            // either way.
            timespec limit{0, 50 * 1000 * 1000};
            futex(FUTEX_WAIT_PRIVATE, v, &limit);
        }
        state_.fetch_sub(1 << waiter_shift);
        if (!drained) {
            if (auto hook = rt_gate_give_up_hook.load()) hook(drain_limit_ms);
        }
        return drained;
    }

private:
    long futex(int op, int value, const timespec* limit) {
        static_assert(sizeof(std::atomic<int>) == sizeof(int), "futex word");
        return syscall(SYS_futex, reinterpret_cast<int*>(&state_), op, value, limit, nullptr, 0);
    }

    // Threads inside in the low 16 bits, closers waiting above them.
    static constexpr int waiter_shift = 16;
    static constexpr int inside_mask = (1 << waiter_shift) - 1;
    std::atomic<int> state_{0};
    std::atomic<bool> closed_{false};
};
