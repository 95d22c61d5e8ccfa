// What one print costs the thread that makes it: a 40-character text printed
// from a thread of its own while the window's writer drains to /dev/null, once
// paced as a parser prints and once in a tight loop (where coalescing and,
// when the writer falls behind, the full ring's back-off show).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/text_win.h"

namespace {

std::FILE* sink_file = nullptr;

int to_null(const char* text, int) {
    std::fputs(text, sink_file);
    return 0;
}

using clock_type = std::chrono::steady_clock;

void report(const char* what, std::vector<double>& ns) {
    std::sort(ns.begin(), ns.end());
    auto at = [&](double q) { return ns[size_t(q * double(ns.size() - 1))] / 1000.0; };
    std::printf("%-28s median %.3f us  p90 %.3f us  p99 %.3f us  max %.1f us  (%zu prints)\n", what, at(0.5),
                at(0.9), at(0.99), ns.back() / 1000.0, ns.size());
}

std::vector<double> measure(text_win& w, int prints, std::chrono::microseconds pace) {
    std::vector<double> ns;
    ns.reserve(size_t(prints));
    std::thread printer([&] {
        for (int i = 0; i < prints; ++i) {
            auto start = clock_type::now();
            print(&w, "note on  channel %2d key %3d velocity %3d\n", i % 16 + 1, i % 128, 100);
            auto end = clock_type::now();
            ns.push_back(double(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()));
            while (clock_type::now() - end < pace) {
            }
        }
    });
    printer.join();
    return ns;
}

}  // namespace

int main() {
    sink_file = std::fopen("/dev/null", "w");
    if (sink_file == nullptr) return 1;
    text_win w;
    w.open(to_null);
    std::vector<double> paced = measure(w, 200000, std::chrono::microseconds(20));
    std::vector<double> burst = measure(w, 200000, std::chrono::microseconds(0));
    w.close();
    report("print, paced 20 us apart", paced);
    report("print, tight loop", burst);
    std::fclose(sink_file);
    return 0;
}
