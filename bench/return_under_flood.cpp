// Return to the menu under a full input flood: the time from the main
// thread's call of install_parser with the empty handle until the parser is
// gone (current_parser null), for PingParser and print_parser fed by a
// device thread that injects as fast as it can through the fake
// backend, and for print_parser with the console stalled (the output hook
// holds the writer thread until the run ends). Beside each, the same Return
// with no input at all: the ratio says what the flood costs.
//
//   return_under_flood [runs]     (default 40 per case)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/zindo.h"
#include "tests/support/midi_fake.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

std::mutex console_mutex;
std::condition_variable console_changed;
bool console_stalled = false;

int console(const char*, int) {
    std::unique_lock<std::mutex> lock(console_mutex);
    console_changed.wait(lock, [] { return !console_stalled; });
    return 0;
}

void stall(bool on) {
    std::lock_guard<std::mutex> lock(console_mutex);
    console_stalled = on;
    console_changed.notify_all();
}

ParserFactory factory_of(const char* name) {
    for (int i = 0; i < parser_count(); ++i)
        if (std::strcmp(parser_name(i), name) == 0) return parser_factory(i);
    return nullptr;
}

struct Figures {
    double p50, p99, max;
    int timed_out;
};

Figures figures(std::vector<double> ms, int timed_out) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) {
        return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))];
    };
    return Figures{at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), timed_out};
}

// One Return: ms from the call until the parser is gone, or -1 after 15 s.
double one_return(Zindo& z, const char* name, bool flood, bool stalled) {
    z.install_parser(ParserHandle(factory_of(name)(&z)), name);
    z.midi.open_input(false);
    std::atomic<bool> flooding{flood};
    std::thread device;
    if (flood) {
        // At the default priority: a real-time thread that never sleeps
        // would keep ordinary threads off its core (the watcher, the main
        // thread) and measure the kernel, not the program.
        device = std::thread([&] {
            uint32_t n = 0;
            while (flooding.load()) {
                ++n;
                fake_inject_short(0, 0x409090u | (n & 0x7F) << 8, n / 1000);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stalled) stall(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<int64_t> gone_ns{0};
    int64_t began = monotonic_ns();
    std::thread watcher([&] {
        while (current_parser.load() != nullptr && monotonic_ns() - began < 15000000000LL)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        gone_ns.store(monotonic_ns());
        // The main thread may wait for the console now, as it is allowed to.
        stall(false);
        flooding.store(false);
    });
    z.install_parser(ParserHandle(), "");
    watcher.join();
    if (device.joinable()) device.join();
    z.midi.close_inputs();
    if (current_parser.load() != nullptr) return -1;
    double ms = double(gone_ns.load() - began) / 1e6;
    return ms >= 15000 ? -1 : ms;
}

Figures run(Zindo& z, const char* name, bool flood, bool stalled, int runs) {
    std::vector<double> ms;
    int timed_out = 0;
    for (int i = 0; i < runs; ++i) {
        double t = one_return(z, name, flood, stalled);
        if (t < 0) {
            ++timed_out;
            break;  // a Return that never happens is not worth repeating
        }
        ms.push_back(t);
    }
    return figures(ms, timed_out);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 40;
    Settings settings;
    settings.output_hook = console;
    settings.log_statistics = 1;
    copy_setting_name(settings.input_name, "bench in");
    copy_setting_name(settings.output_name, "bench out");
    fake_midi_install({"bench in"}, {"bench out"});
    bool all_met = true;
    {
        Zindo z(settings);
        struct Case {
            const char* parser;
            bool stalled;
            const char* label;
        } cases[] = {
            {"PingParser", false, "PingParser"},
            {"print_parser", false, "print_parser"},
            {"print_parser", true, "print_parser, console stalled"},
        };
        std::printf("Return to menu: ms from install_parser(empty) until the parser is gone, %d runs per case\n",
                    runs);
        for (const Case& c : cases) {
            Figures idle = run(z, c.parser, false, c.stalled, runs);
            Figures flood = run(z, c.parser, true, c.stalled, runs);
            bool met = flood.timed_out == 0 && flood.p99 < 100;
            all_met = all_met && met;
            std::printf(
                "%-32s idle p50 %7.2f p99 %7.2f | flood p50 %7.2f p99 %7.2f max %7.2f%s | p99 %.1f x idle"
                " (target < 100 ms: %s)\n",
                c.label, idle.p50, idle.p99, flood.p50, flood.p99, flood.max,
                flood.timed_out ? "  ** NOT WITHIN 15 s **" : "", idle.p99 > 0 ? flood.p99 / idle.p99 : 0.0,
                met ? "met" : "NOT met");
        }
    }
    fake_midi_remove();
    return all_met ? 0 : 1;
}
