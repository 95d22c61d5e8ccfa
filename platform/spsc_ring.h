// SpscRing: the one hand-off between two threads used on the time-critical
// paths (the input queue, buffers handed back to a device, sends queued for
// the JACK process callback, the virtual loopback, the synthesizer).
//
// The contract:
// - One writer thread calls push (and may read size/dropped); one reader
//   thread calls front/pop/try_pop. Which threads those are is the owner's
//   business; two writers must take turns under a lock of their own.
// - Capacity is fixed when the type is written (a power of two); no call
//   allocates, locks, waits or prints, so either side may be a real-time thread.
// - The writer publishes a slot with a release store of its index; the reader
//   sees it with an acquire load, so the slot's contents are complete before
//   the reader touches them. The same holds the other way for freed slots.
// - A push that finds the ring full is refused and counted in dropped(); the
//   writer decides what that loss means (most callers count it for a report).
// - Nothing ever spins: a side that finds nothing to do returns at once and
//   the owner waits on its own event or poll set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

template <typename T, uint32_t Capacity>
class SpscRing {
    static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

public:
    static constexpr uint32_t capacity = Capacity;

    // Writer side. False when full (the item is dropped and counted).
    bool push(const T& item) {
        uint32_t w = write_.load(std::memory_order_relaxed);
        if (w - read_.load(std::memory_order_acquire) >= Capacity) {
            dropped_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        slots_[w & (Capacity - 1)] = item;
        write_.store(w + 1, std::memory_order_release);
        return true;
    }

    // Reader side: the oldest item, or null when empty. It stays valid until pop.
    T* front() {
        uint32_t r = read_.load(std::memory_order_relaxed);
        if (r == write_.load(std::memory_order_acquire)) return nullptr;
        return &slots_[r & (Capacity - 1)];
    }
    void pop() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
    bool try_pop(T* out) {
        T* f = front();
        if (f == nullptr) return false;
        *out = *f;
        pop();
        return true;
    }

    // Either side: a snapshot, exact for the side that calls it about its own index.
    uint32_t size() const {
        return write_.load(std::memory_order_acquire) - read_.load(std::memory_order_acquire);
    }
    bool empty() const { return size() == 0; }
    // Items refused because the ring was full, since construction.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // A snapshot of the writer's count of pushes: a reader that notes it can
    // later take only what had been queued by then (see before_mark).
    uint32_t write_mark() const { return write_.load(std::memory_order_acquire); }
    // Reader side: true while items queued before the given mark remain.
    bool before_mark(uint32_t mark) const { return int32_t(mark - read_.load(std::memory_order_relaxed)) > 0; }

    // Reader side, with no writer running: drops everything queued.
    void clear() { read_.store(write_.load(std::memory_order_acquire), std::memory_order_release); }

private:
    T slots_[Capacity];
    alignas(64) std::atomic<uint32_t> write_{0};
    alignas(64) std::atomic<uint32_t> read_{0};
    std::atomic<uint64_t> dropped_{0};
};
