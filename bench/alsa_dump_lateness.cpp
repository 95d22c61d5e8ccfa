// Scheduler lateness while a 1 MiB system exclusive dump goes out over ALSA,
// beside the same run with nothing flowing. A periodic function task (1 ms)
// on the scheduler thread, at real-time priority, records how late it ran
// (CLOCK_MONOTONIC against the due instant) and, in the dump case, sends a
// note to "Midi Through" every run and queues the dump again as soon as the
// last one is done, so that a dump is going out all the time. The cases
// alternate, a few rounds each; a second pair of rows has our own input on
// Midi Through too, so that the reader takes the dump back as well. Needs a
// sequencer with Midi Through (the ALSA guest: timing there is emulated, so
// only the ratio within one run means anything).
//
//   alsa_dump_lateness [samples per round]     (default 1000, ten rounds a case)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/settings.h"
#include "devices/midi_device.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "scheduler/scheduler.h"
#include "timing/clock.h"

namespace {

int64_t init_clock() {
    for (;;) {
        int64_t before = monotonic_ns();
        clock_init(nullptr);
        int64_t after = monotonic_ns();
        if (before / 1000000 == after / 1000000) return before / 1000000 * 1000000;
    }
}

struct Run {
    std::vector<int64_t>* late = nullptr;
    int samples = 0;
    int count = 0;
    int64_t first_due_ns = 0;
    HMIDIOUT out = nullptr;
    MIDIHDR* dump = nullptr;  // null: nothing flows
    int dumps = 0;
    std::atomic<bool> done{false};
};

int tick(void* arg) {
    auto* r = static_cast<Run*>(arg);
    int64_t now = monotonic_ns();
    r->late->push_back(now - (r->first_due_ns + int64_t(r->count) * 1000000));
    if (r->dump != nullptr) {
        uint32_t flags = __atomic_load_n(&r->dump->flags, __ATOMIC_ACQUIRE);
        if (!(flags & MHDR_INQUEUE) && midiOutLongMsg(r->out, r->dump, sizeof(MIDIHDR)) == 0) ++r->dumps;
        midiOutShortMsg(r->out, (r->count & 1) ? 0x003C90u : 0x403C90u);
    }
    if (++r->count == r->samples) {
        r->done.store(true);
        return -1;
    }
    return 2;  // demimilliseconds
}

void quiet(MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {}

unsigned find(bool input, const char* name) {
    unsigned n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
    for (unsigned i = 0; i < n; ++i) {
        std::string product;
        if (input) {
            MIDIINCAPS caps;
            if (midiInGetDevCapsA(i, &caps, sizeof caps) == 0) product = caps.product_name;
        } else {
            MIDIOUTCAPS caps;
            if (midiOutGetDevCapsA(i, &caps, sizeof caps) == 0) product = caps.product_name;
        }
        if (product.find(name) != std::string::npos) return i;
    }
    return n;
}

// One round on a fresh scheduler; returns the dumps queued.
int round_of(int samples, HMIDIOUT out, MIDIHDR* dump, std::vector<int64_t>* late) {
    int64_t zero_ns = init_clock();
    Settings settings;
    CriticalSection big_lock;
    text_win* no_window = nullptr;
    auto s = std::make_unique<Scheduler>(&settings, &big_lock, &no_window);
    Run r;
    r.late = late;
    r.samples = samples;
    r.out = out;
    r.dump = dump;
    int32_t first_due = time_add(clock_now(), 100);
    r.first_due_ns = zero_ns + int64_t(first_due) * 500000;
    Task t;
    t.kind = functask;
    t.time = first_due;
    t.func = tick;
    t.arg = &r;
    if (s->insert(t) != 0) {
        fprintf(stderr, "insert failed\n");
        exit(1);
    }
    while (!r.done.load()) sleep_ms(20);
    s.reset();
    // Let the dump in flight finish before the next round.
    if (dump != nullptr)
        for (int k = 0; k < 5000 && (__atomic_load_n(&dump->flags, __ATOMIC_ACQUIRE) & MHDR_INQUEUE); ++k)
            sleep_ms(1);
    return r.dumps;
}

double p(std::vector<int64_t> v, double q) {
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(double(v.size()) * q))]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    int samples = argc > 1 ? atoi(argv[1]) : 1000;
    if (samples < 100) samples = 1000;
    setenv("ZINDO_MIDI", "alsa", 1);
    midi_devices_refresh();
    unsigned in_dev = find(true, "Midi Through Port-0"), out_dev = find(false, "Midi Through Port-0");
    if (in_dev >= midiInGetNumDevs() || out_dev >= midiOutGetNumDevs()) {
        printf("alsa_dump_lateness: no ALSA sequencer with Midi Through here; skipped\n");
        return 0;
    }
    HMIDIOUT out = nullptr;
    if (midiOutOpen(&out, out_dev, quiet, 0, CALLBACK_FUNCTION) != 0) {
        printf("alsa_dump_lateness: cannot open Midi Through\n");
        return 1;
    }
    std::vector<uint8_t> bytes(1 << 20);
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = uint8_t(k & 0x7F);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    MIDIHDR dump = {};
    dump.data = reinterpret_cast<char*>(bytes.data());
    dump.buffer_length = uint32_t(bytes.size());
    midiOutPrepareHeader(out, &dump, sizeof dump);

    constexpr int rounds = 10;
    printf("Scheduler lateness (1 ms task, %d runs a round, %d rounds a case, alternating), microseconds late.\n",
           samples, rounds);
    printf("%-34s %8s %8s %8s %6s\n", "case", "p50", "p99", "max", "dumps");
    for (bool with_input : {false, true}) {
        HMIDIIN in = nullptr;
        if (with_input && (midiInOpen(&in, in_dev, quiet, 0, CALLBACK_FUNCTION) != 0 || midiInStart(in) != 0)) {
            printf("alsa_dump_lateness: cannot open Midi Through's input\n");
            return 1;
        }
        std::vector<int64_t> idle, busy;
        idle.reserve(size_t(samples) * rounds);
        busy.reserve(size_t(samples) * rounds);
        int dumps = 0;
        for (int round = 0; round < rounds; ++round) {
            round_of(samples, out, nullptr, &idle);
            dumps += round_of(samples, out, &dump, &busy);
        }
        const char* where = with_input ? "out and back in" : "out";
        printf("nothing flowing (%-15s)         %8.1f %8.1f %8.1f %6s\n", where, p(idle, 0.5), p(idle, 0.99),
               p(idle, 1.0), "-");
        printf("1 MiB dump + a note a run (%-6s) %8.1f %8.1f %8.1f %6d\n", with_input ? "in+out" : "out",
               p(busy, 0.5), p(busy, 0.99), p(busy, 1.0), dumps);
        double ratio = p(busy, 0.99) / std::max(p(idle, 0.99), 1.0);
        printf("p99 ratio, dump / nothing (%s): %.2f (target 1.1 at most): %s\n\n", where, ratio,
               ratio <= 1.1 ? "met" : "MISSED");
        if (in != nullptr) {
            midiInStop(in);
            midiInClose(in);
        }
    }
    midiOutUnprepareHeader(out, &dump, sizeof dump);
    midiOutClose(out);
    return 0;
}
