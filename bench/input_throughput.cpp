// Input throughput: short messages per second from a device thread to a
// parser's handler. First with the producer keeping the queue from filling
// (it waits while 900 records are queued), so nothing may be lost; then as a
// flood that ignores the queue, to show what a full queue drops, and that
// every drop is counted. The device thread is a time-critical thread of ours
// injecting through the fake backend.
//
//   input_throughput [messages]     (default 2000000 per case)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/zindo.h"
#include "tests/support/midi_fake.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

std::atomic<uint64_t> handled{0};
std::atomic<int64_t> last_ns{0};

void on_note(const Message*) {
    handled.fetch_add(1, std::memory_order_relaxed);
    last_ns.store(monotonic_ns(), std::memory_order_relaxed);
}

class Listener : public Parser {
public:
    explicit Listener(Zindo* r) {
        note_on = on_note;
        r->midi.open_input(false);
    }
};

int quiet(const char*, int) { return 0; }

struct Run {
    double seconds;
    uint64_t delivered;
    uint64_t dropped;
};

Run run(uint64_t n, bool paced) {
    uint64_t handled_before = handled.load();
    uint64_t dropped_before = input_queue_dropped();
    int64_t start = 0;
    std::thread device([&] {
        set_current_thread_priority(ThreadPriority::time_critical);
        start = monotonic_ns();
        for (uint64_t i = 0; i < n; ++i) {
            if (paced)
                while (i % 64 == 0 && input_queue_count() >= 900) std::this_thread::yield();
            fake_inject_short(0, 0x405090u | uint32_t(i & 0x7F) << 8, 0);
        }
    });
    device.join();
    // Wait until the handler has been quiet for a while: everything is in.
    for (uint64_t seen = handled.load();;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        uint64_t now = handled.load();
        if (now == seen) break;
        seen = now;
    }
    Run r;
    r.delivered = handled.load() - handled_before;
    r.dropped = input_queue_dropped() - dropped_before;
    r.seconds = double(last_ns.load() - start) / 1e9;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t n = argc > 1 ? uint64_t(std::atoll(argv[1])) : 2000000;
    Settings settings;
    settings.output_hook = quiet;
    settings.log_statistics = 0;
    copy_setting_name(settings.input_name, "bench in");
    copy_setting_name(settings.output_name, "bench out");
    fake_midi_install({"bench in"}, {"bench out"});
    {
        Zindo z(settings);
        z.install_parser(ParserHandle(new Listener(&z)), "Listener");
        Run paced = run(n, true);
        Run flood = run(n, false);
        std::printf("queue kept from filling: %llu of %llu delivered in %.3f s = %.0f messages/s, %llu dropped "
                    "(target >= 1000000/s, none lost)\n",
                    static_cast<unsigned long long>(paced.delivered), static_cast<unsigned long long>(n),
                    paced.seconds, double(paced.delivered) / paced.seconds,
                    static_cast<unsigned long long>(paced.dropped));
        std::printf("flood: %llu delivered + %llu dropped (counted) of %llu sent, %.0f delivered/s%s\n",
                    static_cast<unsigned long long>(flood.delivered),
                    static_cast<unsigned long long>(flood.dropped), static_cast<unsigned long long>(n),
                    double(flood.delivered) / flood.seconds,
                    flood.delivered + flood.dropped == n ? "" : "  ** MISMATCH **");
        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
    }
    fake_midi_remove();
    return 0;
}
