// LeaveLog: when the last messages sent to one output left, by their number.
// The sender numbers each message it hands to the output and writes its entry
// first; a backend that learns the leave time later (JACK, in the process
// callback that writes the message) fills the entry in. Readers (any thread)
// get the time, "not yet", or "forgotten" once 64 later messages took the
// place. No lock and no allocation anywhere, so every thread may use it.
#pragma once

#include <atomic>
#include <cstdint>

class LeaveLog {
public:
    static constexpr int size = 64;
    static constexpr int64_t pending = 0;    // numbered, not left yet
    static constexpr int64_t unknown = -1;   // never numbered, failed, or forgotten

    // The sender, before handing message `number` over: ns is when it leaves
    // when known now, else pending. One sender at a time (the service's big lock).
    void begin(int64_t number, int64_t ns) {
        Entry& e = entries_[number % size];
        e.number.store(-1, std::memory_order_relaxed);
        e.ns.store(ns, std::memory_order_relaxed);
        e.number.store(number, std::memory_order_release);
        last_.store(number, std::memory_order_release);
    }
    // The backend, once the message went out; ignored when the entry has been
    // taken by a later message since.
    void left(int64_t number, int64_t ns) {
        Entry& e = entries_[number % size];
        if (e.number.load(std::memory_order_acquire) == number) e.ns.store(ns, std::memory_order_release);
    }
    // The sender, when the output refused the message after all.
    void refused(int64_t number) { left(number, unknown); }

    // The number of the last message begun, -1 before the first.
    int64_t last() const { return last_.load(std::memory_order_acquire); }
    int64_t next() const { return last() + 1; }
    // Its leave time (monotonic ns), pending, or unknown.
    int64_t leave_ns(int64_t number) const {
        if (number < 0) return unknown;
        const Entry& e = entries_[number % size];
        if (e.number.load(std::memory_order_acquire) != number) return unknown;
        int64_t ns = e.ns.load(std::memory_order_acquire);
        return e.number.load(std::memory_order_acquire) == number ? ns : unknown;
    }

private:
    struct Entry {
        std::atomic<int64_t> number{-1};
        std::atomic<int64_t> ns{unknown};
    };
    Entry entries_[size];
    std::atomic<int64_t> last_{-1};
};
