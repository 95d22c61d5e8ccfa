// The one ring of the time-critical hand-offs, and the event that wakes its
// reader: a writer and a reader hammering them from two threads (the case
// ThreadSanitizer is run over), and the ring's contract at its edges.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/spsc_ring.h"
#include "platform/sync.h"

namespace {

struct Item {
    uint64_t sequence;
    uint64_t check;  // derived from sequence: a torn slot shows
};

TEST(SpscRing, FullRefusesAndCountsAndAMarkLimitsTheReader) {
    SpscRing<int, 4> ring;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(ring.push(i));
    EXPECT_FALSE(ring.push(99));
    EXPECT_EQ(ring.dropped(), 1u);
    EXPECT_EQ(ring.size(), 4u);
    int v = -1;
    ASSERT_TRUE(ring.try_pop(&v));
    EXPECT_EQ(v, 0);
    uint32_t mark = ring.write_mark();
    EXPECT_TRUE(ring.push(4));  // after the mark
    int taken = 0;
    while (ring.before_mark(mark)) {
        ring.pop();
        ++taken;
    }
    EXPECT_EQ(taken, 3);
    ASSERT_NE(ring.front(), nullptr);
    EXPECT_EQ(*ring.front(), 4);
    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.try_pop(&v));
}

// A writer pushing as fast as it can, a reader taking in order and waiting
// on the event when the ring is empty: every item arrives whole and in order
// or is counted as dropped, and no wake-up is lost.
TEST(SpscRing, OneWriterOneReaderUnderStress) {
    constexpr uint64_t items = 200000;
    static SpscRing<Item, 256> ring;
    Event wake;
    std::atomic<bool> done{false};
    uint64_t refused = 0;
    std::thread writer([&] {
        for (uint64_t i = 0; i < items; ++i) {
            if (!ring.push(Item{i, i * 2654435761u + 1})) ++refused;
            wake.set();
        }
        done.store(true);
        wake.set();
    });
    uint64_t received = 0;
    uint64_t last = 0;
    bool ordered = true, whole = true;
    for (;;) {
        Item it;
        if (ring.try_pop(&it)) {
            if (received > 0 && it.sequence <= last) ordered = false;
            if (it.check != it.sequence * 2654435761u + 1) whole = false;
            last = it.sequence;
            ++received;
            continue;
        }
        if (done.load() && ring.empty()) break;
        // Never a spin: the reader sleeps until the writer signals.
        wake.wait(100);
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(whole);
    EXPECT_EQ(received + refused, items);
    EXPECT_EQ(ring.dropped(), refused);
}

// set() from one thread, wait() on another, many times over: a waiter never
// sleeps through a signal (each round trip ends well before its time-out).
TEST(Event, PingPongLosesNoSignal) {
    Event ping, pong;
    constexpr int rounds = 20000;
    std::atomic<int> timeouts{0};
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            if (ping.wait(5000) != WaitResult::signalled) timeouts.fetch_add(1);
            pong.set();
        }
    });
    for (int i = 0; i < rounds; ++i) {
        ping.set();
        if (pong.wait(5000) != WaitResult::signalled) timeouts.fetch_add(1);
    }
    other.join();
    EXPECT_EQ(timeouts.load(), 0);
}

}  // namespace
