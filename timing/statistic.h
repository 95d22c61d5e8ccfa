// Statistics: everything that reports into the run log registers itself in one
// process-wide list (newest first), is reset when a parser run starts and
// prints itself into the log entry when the run ends. UsageCounter is the
// simplest: a capacity, a count and its high-water mark.
#pragma once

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
    // Raises count by one and the high-water mark with it.
    void raise() {
        ++count;
        if (count > high_water) high_water = count;
    }
    void lower() { --count; }

    int capacity;
    int count = 0;
    int high_water = 0;
    const char* name;
};
