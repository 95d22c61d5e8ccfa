// The RtGate's bounded drain: a thread that never leaves the gate (one that
// died inside) holds the closer no longer than the limit, and the give-up is
// said through the hook; a thread that leaves lets the closer go at once.
#include "platform/rt_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<int> give_ups{0};
void count_give_up(int) { give_ups.fetch_add(1); }

TEST(RtGate, ADrainGivesUpOnAThreadThatNeverLeavesAndSaysSo) {
    rt_gate_give_up_hook.store(count_give_up);
    RtGate gate;
    gate.pass();  // and never leaves
    EXPECT_FALSE(gate.close());
    EXPECT_EQ(give_ups.load(), 1);

    // One that leaves: drained, nothing said.
    RtGate other;
    ASSERT_TRUE(other.enter());
    std::thread leaver([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        other.leave();
    });
    EXPECT_TRUE(other.close());
    leaver.join();
    EXPECT_EQ(give_ups.load(), 1);
    EXPECT_FALSE(other.enter());
    rt_gate_give_up_hook.store(nullptr);
}

}  // namespace
