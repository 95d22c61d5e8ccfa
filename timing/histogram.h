// Histogram: counts integer samples into fixed bins and draws itself as a text
// bar chart in the run log. Adding a sample is allocation-free, since it
// happens on the time-critical thread.
#pragma once

#include <atomic>
#include <cstdio>

#include "timing/statistic.h"

using EdgeFunc = int (*)(int i);

class Histogram : public Statistic {
public:
    // hits and maximum are written by the scheduler thread while the main
    // thread may reset or print: relaxed atomics keep that race harmless (a
    // sample added at that moment may or may not be counted).
    struct Bin {
        int lower = 0;
        std::atomic<int> hits{0};
    };

    // A null edge function gives the bounds 0, 1, 2, ...
    Histogram(unsigned bin_count, EdgeFunc edge, const char* name);
    ~Histogram() override;

    void add(int x);
    void reset() override;
    void print(FILE* f) override;

    Bin* bins;              // highest lower bound first
    unsigned bin_count;
    const char* name;
    std::atomic<int> maximum{0};
    // Prints nothing for a run without a sample (an input queue that received
    // nothing has no usage to tell).
    bool quiet_when_empty = false;
};
