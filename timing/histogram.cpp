// Histograms and their text charts. The chart scales the bars so that a bin
// holding the mean number of hits gets 20 stars, and cuts any row that would
// run past 70 characters, marking the cut with "+".
#include "timing/histogram.h"

#include <string>
#include <vector>

Histogram::Histogram(unsigned bin_count_, EdgeFunc edge, const char* name_)
    : bins(new Bin[bin_count_ ? bin_count_ : 1]), bin_count(bin_count_), name(name_) {
    for (unsigned j = 0; j < bin_count; ++j) {
        int i = int(bin_count - 1 - j);
        bins[j].lower = edge ? edge(i) : i;
    }
    reset();
}

Histogram::~Histogram() { delete[] bins; }

void Histogram::add(int x) {
    if (x > maximum.load(std::memory_order_relaxed)) maximum.store(x, std::memory_order_relaxed);
    for (unsigned j = 0; j < bin_count; ++j) {
        if (bins[j].lower <= x) {
            bins[j].hits.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

void Histogram::reset() {
    for (unsigned j = 0; j < bin_count; ++j) bins[j].hits.store(0, std::memory_order_relaxed);
    maximum.store(0, std::memory_order_relaxed);
}

void Histogram::print(FILE* f) {
    // One snapshot of the hits, so that the bars add up to the total used.
    std::vector<int> hits(bin_count);
    long total = 0;
    for (unsigned j = 0; j < bin_count; ++j) {
        hits[j] = bins[j].hits.load(std::memory_order_relaxed);
        total += hits[j];
    }
    if (total == 0 && quiet_when_empty) return;
    fprintf(f, "%s:\n", name);
    double scale = total > 0 ? 20.0 / (double(total) / bin_count) : 0.0;

    std::vector<std::string> labels(bin_count);
    size_t width = 0;
    for (unsigned j = 0; j < bin_count; ++j) {
        char text[64];
        int a = bins[j].lower;
        if (j == 0)
            snprintf(text, sizeof text, "  %d & up ", a);
        else if (bins[j - 1].lower - a == 1)
            snprintf(text, sizeof text, "  %d ", a);
        else
            snprintf(text, sizeof text, "  %d - %d ", a, bins[j - 1].lower - 1);
        labels[j] = text;
        if (labels[j].size() > width) width = labels[j].size();
    }

    for (unsigned j = bin_count; j-- > 0;) {
        fprintf(f, "%*s%s |", int(width - labels[j].size()), "", labels[j].c_str());
        long bar = total > 0 ? long(hits[j] * scale + 0.5) : 0;
        bool cut = bar + long(width) > 70;
        if (cut) bar = 70 - long(width);
        for (long k = 0; k < bar; ++k) fputc('*', f);
        if (cut) fputc('+', f);
        if (hits[j] > 0)
            fprintf(f, "   %d\n", hits[j]);
        else
            fputc('\n', f);
    }
    fprintf(f, "  (maximum = %d)\n\n", maximum.load(std::memory_order_relaxed));
}
