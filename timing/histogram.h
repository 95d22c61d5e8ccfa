// Histogram: counts integer samples into fixed bins and draws itself as a text
// bar chart in the run log. Adding a sample is allocation-free, since it
// happens on the time-critical thread.
#pragma once

#include <cstdio>

#include "timing/statistic.h"

using EdgeFunc = int (*)(int i);

class Histogram : public Statistic {
public:
    struct Bin {
        int lower;
        int hits;
    };

    Histogram(unsigned bin_count, EdgeFunc edge, const char* name);
    ~Histogram() override;

    void add(int x);
    void reset() override;
    void print(FILE* f) override;

    Bin* bins;              // highest lower bound first
    unsigned bin_count;
    const char* name;
    int maximum = 0;
};
