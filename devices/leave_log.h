// LeaveLog: when the last messages sent to one output left, by their number.
// The sender numbers each message it hands to the output and writes its entry
// first; a backend that learns the leave time later (JACK, in the process
// callback that writes the message) fills the entry in. Readers (any thread)
// get the time, "not yet", or "forgotten" once 64 later messages took the
// place. No lock and no allocation anywhere, so every thread may use it.
//
// Each entry is one atomic word: the low 16 bits of the message's number and
// its state (unknown, pending, or the leave time in microseconds of the
// monotonic clock, 48 bits: nine years of uptime). The backend fills an entry
// in with a compare-and-swap on the whole word, so news of a message whose
// place a later one has taken meanwhile is dropped, never put on the later
// one; times are kept to the microsecond.
#pragma once

#include <atomic>
#include <cstdint>

class LeaveLog {
public:
    static constexpr int size = 64;
    static constexpr int64_t pending = 0;  // numbered, not left yet
    static constexpr int64_t unknown = -1;  // never numbered, refused, or forgotten

    // The sender, before handing message `number` over: ns is when it leaves
    // when known now, else pending. One sender at a time (the service's big lock).
    void begin(int64_t number, int64_t ns) {
        entry(number).store(pack(number, ns), std::memory_order_release);
        last_.store(number, std::memory_order_release);
    }
    // The backend, once the message went out; dropped when the entry has been
    // taken by a later message since.
    void left(int64_t number, int64_t ns) { settle(number, pack(number, ns)); }
    // The sender, when the output refused the message after all.
    void refused(int64_t number) { settle(number, pack(number, unknown)); }

    // The number of the last message begun, -1 before the first.
    int64_t last() const { return last_.load(std::memory_order_acquire); }
    int64_t next() const { return last() + 1; }
    // Its leave time (monotonic ns, whole microseconds), pending, or unknown.
    int64_t leave_ns(int64_t number) const {
        int64_t newest = last();
        if (number < 0 || number > newest || newest - number >= size) return unknown;
        uint64_t w = entries_[number % size].load(std::memory_order_acquire);
        if ((w >> 48) != tag(number)) return unknown;
        uint64_t state = w & state_mask;
        if (state == 0) return unknown;
        if (state == 1) return pending;
        return int64_t(state - 2) * 1000;
    }

private:
    static constexpr uint64_t state_mask = (uint64_t(1) << 48) - 1;
    static uint64_t tag(int64_t number) { return uint64_t(number) & 0xFFFF; }
    static uint64_t pack(int64_t number, int64_t ns) {
        uint64_t state = ns == unknown ? 0 : ns == pending ? 1 : (uint64_t(ns / 1000) & (state_mask >> 1)) + 2;
        return tag(number) << 48 | state;
    }
    std::atomic<uint64_t>& entry(int64_t number) { return entries_[number % size]; }
    void settle(int64_t number, uint64_t desired) {
        std::atomic<uint64_t>& e = entry(number);
        uint64_t w = e.load(std::memory_order_acquire);
        while ((w >> 48) == tag(number) && !e.compare_exchange_weak(w, desired, std::memory_order_acq_rel)) {
        }
    }

    std::atomic<uint64_t> entries_[size] = {};
    std::atomic<int64_t> last_{-1};
};
