// LeaveLog: leave times by message number, written by a sender and filled in
// later by a backend's thread, read from a third, none of them locking.
#include "devices/leave_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(LeaveLog, TimesByNumberUntilSixtyFourLaterMessagesTakeThePlace) {
    LeaveLog log;
    EXPECT_EQ(log.last(), -1);
    EXPECT_EQ(log.leave_ns(0), LeaveLog::unknown);
    log.begin(0, 1000);  // left at the hand-over
    log.begin(1, LeaveLog::pending);  // left later: the backend says when
    EXPECT_EQ(log.last(), 1);
    EXPECT_EQ(log.leave_ns(0), 1000);
    EXPECT_EQ(log.leave_ns(1), LeaveLog::pending);
    log.left(1, 2000);
    EXPECT_EQ(log.leave_ns(1), 2000);
    log.begin(2, LeaveLog::pending);
    log.refused(2);
    EXPECT_EQ(log.leave_ns(2), LeaveLog::unknown);
    EXPECT_EQ(log.leave_ns(3), LeaveLog::unknown);  // not numbered yet
    log.begin(3, 7999);  // kept to the microsecond
    EXPECT_EQ(log.leave_ns(3), 7000);
    for (int64_t n = 4; n <= 64; ++n) log.begin(n, 5000 + 1000 * n);
    EXPECT_EQ(log.leave_ns(0), LeaveLog::unknown);  // its place went to 64
    EXPECT_EQ(log.leave_ns(1), 2000);
    EXPECT_EQ(log.leave_ns(64), 69000);
    log.left(0, 9000);  // late news of a forgotten one: dropped
    EXPECT_EQ(log.leave_ns(64), 69000);
}

// A sender numbers messages as fast as it can, a backend thread reports each
// one's leave time (its number times ten) as it catches up, and a reader asks
// at random: whatever it gets is pending, unknown or that message's own time
// (a backend filling in an entry that a later message has just taken must not
// give the later one its time).
TEST(LeaveLog, AReaderNeverGetsAnotherMessagesTime) {
    LeaveLog log;
    constexpr int64_t messages = 200000;
    std::atomic<int64_t> begun{-1};
    std::atomic<bool> bad{false};
    std::atomic<int64_t> settled{-1};
    std::thread backend([&] {
        for (int64_t n = 0; n < messages;) {
            if (begun.load(std::memory_order_acquire) < n) {
                std::this_thread::yield();
                continue;
            }
            log.left(n, n * 1000 + 1000);
            settled.store(n, std::memory_order_release);
            ++n;
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < messages; ++i) {
            int64_t n = log.last();
            if (n < 0) continue;
            int64_t k = n - i % 8;
            int64_t ns = log.leave_ns(k);
            if (ns != LeaveLog::pending && ns != LeaveLog::unknown && ns != k * 1000 + 1000) bad.store(true);
        }
    });
    // The sender runs far ahead of the backend, so entries are taken again
    // while the backend is filling them in; but no further than a backend's
    // queue holds (JACK's: 4096 messages; the entries' tags tell 65536 apart).
    for (int64_t n = 0; n < messages; ++n) {
        while (n - settled.load(std::memory_order_acquire) > 4096) std::this_thread::yield();
        log.begin(n, LeaveLog::pending);
        begun.store(n, std::memory_order_release);
    }
    backend.join();
    reader.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(log.leave_ns(messages - 1), messages * 1000);
}

}  // namespace
