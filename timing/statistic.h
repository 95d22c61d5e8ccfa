// Statistics: everything that reports into the run log registers itself in one
// process-wide list (newest first), is reset when a parser run starts and
// prints itself into the log entry when the run ends. UsageCounter is the
// simplest: a capacity, a count and its high-water mark.
#pragma once

#include <atomic>
#include <cstdio>

class Statistic {
public:
    Statistic();
    virtual ~Statistic();
    Statistic(const Statistic&) = delete;
    Statistic& operator=(const Statistic&) = delete;

    virtual void reset() = 0;
    virtual void print(FILE* f) = 0;

    Statistic* prev = nullptr;
    Statistic* next = nullptr;
};

void reset_all();
void print_all(FILE* f);

class UsageCounter : public Statistic {
public:
    UsageCounter(int capacity, const char* name);
    void reset() override;
    void print(FILE* f) override;
    // Raises count by one and the high-water mark with it. The count is changed
    // on one thread (or under the big lock) while reset and print run on the
    // main thread between runs, so both are relaxed atomics: a change made
    // during a reset may or may not count, and nothing tears.
    void raise() {
        int now = count.load(std::memory_order_relaxed) + 1;
        count.store(now, std::memory_order_relaxed);
        if (now > high_water.load(std::memory_order_relaxed))
            high_water.store(now, std::memory_order_relaxed);
    }
    void lower() { count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed); }

    int capacity;
    std::atomic<int> count{0};
    std::atomic<int> high_water{0};
    const char* name;
};
