// Pools, usage counters and the statistics list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "timing/pool.h"
#include "timing/statistic.h"

// Runs f with a memory stream and returns what it wrote.
template <typename F>
static std::string capture(F f) {
    char* data = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&data, &size);
    f(stream);
    fclose(stream);
    std::string text(data, size);
    free(data);
    return text;
}

TEST(Pool, AllocatesUntilEmptyAndRefusesBadReleases) {
    Pool<int> pool(3, "");
    EXPECT_EQ(pool.free_count(), 3);
    EXPECT_EQ(pool.usage.high_water, 3);
    int* a = pool.allocate();
    int* b = pool.allocate();
    int* c = pool.allocate();
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(b == a + 1 && c == b + 1);
    EXPECT_EQ(pool.allocate(), nullptr);
    EXPECT_EQ(pool.free_count(), 0);

    int outside = 0;
    EXPECT_EQ(pool.release(&outside), 1);
    EXPECT_EQ(pool.release(a - 1), 1);
    EXPECT_EQ(pool.release(c + 1), 1);   // elements are handed out in array order
    EXPECT_EQ(pool.release(reinterpret_cast<int*>(reinterpret_cast<char*>(b) + 1)), 1);
    EXPECT_EQ(pool.free_count(), 0);

    EXPECT_EQ(pool.release(b), 0);
    EXPECT_EQ(pool.allocate(), b);
    EXPECT_EQ(pool.release(a), 0);
    EXPECT_EQ(pool.release(b), 0);
    EXPECT_EQ(pool.release(c), 0);
    EXPECT_EQ(pool.free_count(), 3);
    // A fourth release finds the ring full and changes nothing.
    EXPECT_EQ(pool.release(a), 2);
    EXPECT_EQ(pool.free_count(), 3);
    for (int i = 0; i < 3; ++i) EXPECT_NE(pool.allocate(), nullptr);
    EXPECT_EQ(pool.allocate(), nullptr);
}

// The ring wraps: many rounds of allocate and release keep handing out only
// the pool's own elements.
TEST(Pool, RingWrapsAround) {
    Pool<int> pool(2, "");
    for (int round = 0; round < 7; ++round) {
        int* x = pool.allocate();
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(pool.release(x), 0);
    }
    EXPECT_EQ(pool.free_count(), 2);
}

TEST(UsageCounter, PrintsHighWaterAndResetsOnlyIt) {
    UsageCounter tasks(1000, "task pool");
    for (int i = 0; i < 7; ++i) tasks.raise();
    tasks.lower();
    EXPECT_EQ(capture([&](FILE* f) { tasks.print(f); }), "task pool: 7 of 1000 used\n\n");
    tasks.reset();
    EXPECT_EQ(tasks.count, 6);
    EXPECT_EQ(capture([&](FILE* f) { tasks.print(f); }), "task pool: 0 of 1000 used\n\n");
    tasks.raise();
    EXPECT_EQ(capture([&](FILE* f) { tasks.print(f); }), "task pool: 7 of 1000 used\n\n");

    UsageCounter unnamed(10, "");
    unnamed.raise();
    EXPECT_EQ(capture([&](FILE* f) { unnamed.print(f); }), "");
}

// Other statistics of the program live in the list too; the test looks only
// at the order of its own.
TEST(StatisticList, NewestFirstAndUnlinkedOnDestruction) {
    auto* a = new UsageCounter(1, "stat A");
    auto* b = new UsageCounter(1, "stat B");
    auto* c = new UsageCounter(1, "stat C");
    a->raise();
    b->raise();
    c->raise();
    std::string all = capture(print_all);
    size_t pa = all.find("stat A"), pb = all.find("stat B"), pc = all.find("stat C");
    ASSERT_NE(pa, std::string::npos);
    EXPECT_LT(pc, pb);
    EXPECT_LT(pb, pa);

    delete b;   // from the middle
    reset_all();
    all = capture(print_all);
    EXPECT_EQ(all.find("stat B"), std::string::npos);
    EXPECT_NE(all.find("stat A: 0 of 1 used"), std::string::npos);
    EXPECT_NE(all.find("stat C: 0 of 1 used"), std::string::npos);
    delete c;   // the front
    delete a;
    all = capture(print_all);
    EXPECT_EQ(all.find("stat "), std::string::npos);
}
