// SpscRing: the one hand-off between two threads used on the time-critical
// paths (the input queue, buffers handed back to a device, sends queued for
// the JACK process callback, the virtual loopback, the synthesizer).
//
// The contract:
// - One writer thread calls push/push_within (and may read size,
//   size_at_most, size_for_writer and dropped); one reader thread calls
//   front/pop/take/publish/try_pop/before_mark/clear. Which threads those are
//   is the owner's business (a side handed to another thread is handed over
//   with a lock or a join); two writers must take turns under a lock of
//   their own.
// - Capacity is fixed when the type is written (a power of two); no call
//   allocates, locks, waits or prints, so either side may be a real-time thread.
// - The writer publishes a slot with a release store of its index; the reader
//   sees it with an acquire load, so the slot's contents are complete before
//   the reader touches them. The same holds the other way for freed slots.
// - Each side keeps its own index and a copy of the other's, each on a cache
//   line of that side's: the other side's index is loaded only when the copy
//   says full (writer) or empty (reader), so a flowing ring moves a line
//   between the threads about once per batch, not per item.
// - pop() frees its slot at once; a reader taking a batch may use take()
//   and publish() instead, freeing the batch's slots with one store. Until
//   publish, the writer sees those slots as still in use.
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
    bool push(const T& item) { return push_within(item, Capacity); }
    // Writer side: as push, with the ring full at limit items (at most Capacity).
    bool push_within(const T& item, uint32_t limit) {
        uint32_t w = w_.next;
        if (w - w_.read_copy >= limit) {
            w_.read_copy = read_.load(std::memory_order_acquire);
            if (w - w_.read_copy >= limit) {
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
        }
        slots_[w & (Capacity - 1)] = item;
        w_.next = w + 1;
        write_.store(w + 1, std::memory_order_release);
        return true;
    }
    // Writer side: at least the number of items queued, from the writer's
    // copy of the read index (no load of the reader's line).
    uint32_t size_at_most() const { return w_.next - w_.read_copy; }
    // Writer side: the number queued as the reader last published it.
    uint32_t size_for_writer() {
        w_.read_copy = read_.load(std::memory_order_acquire);
        return w_.next - w_.read_copy;
    }

    // Reader side: the oldest item, or null when empty. It stays valid until pop.
    T* front() {
        uint32_t r = r_.next;
        if (r == r_.write_copy) {
            r_.write_copy = write_.load(std::memory_order_acquire);
            if (r == r_.write_copy) return nullptr;
        }
        return &slots_[r & (Capacity - 1)];
    }
    // Reader side, after front gave an item: frees its slot.
    void pop() {
        take();
        publish();
    }
    // Reader side, after front gave an item: done with it; its slot is freed
    // at the next publish (or pop).
    void take() { ++r_.next; }
    void publish() { read_.store(r_.next, std::memory_order_release); }
    bool try_pop(T* out) {
        T* f = front();
        if (f == nullptr) return false;
        *out = *f;
        pop();
        return true;
    }

    // Either side: a snapshot of the published indices; exact for the writer
    // about its own, and for a reader that has published what it took.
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
    bool before_mark(uint32_t mark) const { return int32_t(mark - r_.next) > 0; }

    // Reader side, with no writer running: drops everything queued.
    void clear() {
        r_.next = r_.write_copy = write_.load(std::memory_order_acquire);
        publish();
    }

private:
    struct WriterSide {
        uint32_t next = 0;  // the next slot to fill
        uint32_t read_copy = 0;  // read_ as last loaded: never ahead of it
    };
    struct ReaderSide {
        uint32_t next = 0;  // the next slot to take
        uint32_t write_copy = 0;  // write_ as last loaded: never ahead of it
    };

    T slots_[Capacity];
    alignas(64) std::atomic<uint32_t> write_{0};
    WriterSide w_;
    std::atomic<uint64_t> dropped_{0};
    alignas(64) std::atomic<uint32_t> read_{0};
    ReaderSide r_;
    char pad_[64 - sizeof(std::atomic<uint32_t>) - sizeof(ReaderSide)];
};
