// Input-to-handler latency: from the moment a device's thread calls the
// device callback with a note to the moment the parser's handler starts on
// the scheduler thread. The device thread is played by a time-critical thread
// of ours that injects through the fake backend (the layer calls the callback
// on it at once). The notes are spaced irregularly, so that each one finds the
// scheduler asleep. Beside it, on the same threads and priorities: a bare
// wake-up (a ring of stamps and an auto-reset event, as the input queue and the
// scheduler's wake), which is the floor the input path stands on; and the
// whole loopback, from send to the virtual output to the handler (a short
// send with nothing queued is handed over on the sender's thread, so the
// loopback's one hand-off is the input path's).
//
//   input_latency [samples]     (default 20000 per case)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "core/zindo.h"
#include "tests/support/midi_fake.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

std::atomic<int> handled{0};
std::atomic<int64_t> handled_ns{0};

void on_note(const Message*) {
    handled_ns.store(monotonic_ns());
    handled.fetch_add(1);
}

class Listener : public Parser {
public:
    Listener(Zindo* r, bool with_output) {
        note_on = on_note;
        if (with_output) r->midi.open_output();
        r->midi.open_input(false);
    }
};

int quiet(const char*, int) { return 0; }

struct Figures {
    std::vector<int64_t> ns;
    int lost = 0;
};

// Runs send() once per sample on a time-critical thread and waits for the
// handler; send returns the instant it counts from.
template <typename Send>
Figures measure(int samples, Send send) {
    Figures f;
    f.ns.reserve(size_t(samples));
    std::thread device([&] {
        set_current_thread_priority(ThreadPriority::time_critical);
        std::mt19937 random(7);
        std::uniform_int_distribution<int> gap_us(100, 1500);
        for (int i = 0; i < samples; ++i) {
            int before = handled.load();
            int64_t sent = send(i);
            int64_t deadline = sent + 1000000000;
            while (handled.load() == before && monotonic_ns() < deadline) std::this_thread::yield();
            if (handled.load() == before)
                ++f.lost;
            else
                f.ns.push_back(handled_ns.load() - sent);
            std::this_thread::sleep_for(std::chrono::microseconds(gap_us(random)));
        }
    });
    device.join();
    std::sort(f.ns.begin(), f.ns.end());
    return f;
}

double quantile(const Figures& f, double q) {
    return f.ns.empty() ? 0 : double(f.ns[size_t(q * double(f.ns.size() - 1))]) / 1e3;
}

void report(const char* what, const Figures& f) {
    std::printf("%-44s p50 %7.1f us   p99 %7.1f us   max %8.1f us   (%zu samples, %d lost)\n", what,
                quantile(f, 0.5), quantile(f, 0.99), f.ns.empty() ? 0 : double(f.ns.back()) / 1e3,
                f.ns.size(), f.lost);
}

// The bare wake-up: a ring of send stamps and an auto-reset event, consumed
// by a time-critical thread started the way the scheduler's is.
struct Bare {
    static constexpr int size = 1024;
    int64_t ring[size];
    std::atomic<int> write{0};
    std::atomic<int> read{0};
    Event wake;
    std::atomic<bool> running{true};
    Thread thread;

    static void consume(void* self) {
        Bare& b = *static_cast<Bare*>(self);
        while (b.running.load()) {
            b.wake.wait(wait_infinite);
            int r = b.read.load(std::memory_order_relaxed);
            while (r != b.write.load(std::memory_order_acquire)) {
                (void)b.ring[r % size];
                handled_ns.store(monotonic_ns());
                handled.fetch_add(1);
                b.read.store(++r, std::memory_order_release);
            }
        }
    }
    int64_t push() {
        int64_t t = monotonic_ns();
        int w = write.load(std::memory_order_relaxed);
        ring[w % size] = t;
        write.store(w + 1, std::memory_order_release);
        wake.set();
        return t;
    }
};

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? std::atoi(argv[1]) : 20000;

    Bare bare;
    bare.thread.start(Bare::consume, &bare, ThreadPriority::time_critical);
    Figures floor = measure(samples, [&](int) { return bare.push(); });
    bare.running.store(false);
    bare.wake.set();
    bare.thread.join(wait_infinite);

    Settings settings;
    settings.output_hook = quiet;
    settings.log_statistics = 0;
    copy_setting_name(settings.input_name, "bench in");
    copy_setting_name(settings.output_name, "bench out");

    Figures path;
    fake_midi_install({"bench in"}, {"bench out"});
    {
        Zindo z(settings);
        z.install_parser(ParserHandle(new Listener(&z, false)), "Listener");
        path = measure(samples, [](int i) {
            uint32_t word = 0x90 | uint32_t(i & 0x7F) << 8 | 0x40 << 16;
            int64_t t = monotonic_ns();
            fake_inject_short(0, word, 0);
            return t;
        });
        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
    }
    fake_midi_remove();

    Figures loop;
    setenv("ZINDO_MIDI", "virtual", 1);
    copy_setting_name(settings.input_name, "zindo virtual");
    copy_setting_name(settings.output_name, "zindo virtual");
    {
        Zindo z(settings);
        z.install_parser(ParserHandle(new Listener(&z, true)), "Listener");
        loop = measure(samples, [&](int i) {
            Message m;
            m.set_short(int(MessageKind::note_on), 0, i & 0x7F, 64, 0);
            int64_t t = monotonic_ns();
            z.midi.send(&m);
            return t;
        });
        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
    }

    std::printf("time-critical priority %s on this machine\n",
                set_current_thread_priority(ThreadPriority::time_critical) ? "granted" : "refused");
    report("bare wake-up (ring + event)", floor);
    report("device callback -> parser handler", path);
    report("send to virtual out -> handler (loopback)", loop);
    double p99_floor = quantile(floor, 0.99), p99_path = quantile(path, 0.99);
    std::printf("callback -> handler p99: %.1f us (target < 100 us), %.2f x the bare wake-up's (target < 1.5)\n",
                p99_path, p99_floor > 0 ? p99_path / p99_floor : 0.0);
    return 0;
}
