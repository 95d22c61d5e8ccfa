// Scheduler lateness while a 1 MiB system exclusive dump goes out over ALSA,
// beside the same run with nothing flowing. A periodic function task (1 ms)
// on the scheduler thread, at real-time priority, records how late it ran
// (CLOCK_MONOTONIC against the due instant). It sends the dump to "Midi
// Through", and a note every run while the dump goes out; once the dump is
// done it waits half a second, as long as a dump takes, and sends it again.
// Each run counts as "dump going out" or "nothing flowing" by what it found,
// so that the two cases alternate every half second and whatever else the
// machine does in the meantime falls on both alike; the runs of the first
// 20 ms after a dump's end count as neither. A second pair of rows has our
// own input on Midi Through too, so that the reader takes the dump back as
// well, into receive buffers as a parser that keeps dumps gives them, with
// what that input lost (the sequencer's queue for it overflowing, a dump
// with no buffer) beside it. Needs a sequencer with Midi Through (the ALSA
// guest: timing there is emulated, so only the ratio within one run means
// anything).
//
//   alsa_dump_lateness [seconds per case]     (default 20)
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/settings.h"
#include "devices/midi_device.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "scheduler/scheduler.h"
#include "tests/devices/alsa_through.h"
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

constexpr int64_t pause_ns = 500000000;  // nothing flowing between dumps
constexpr int64_t guard_ns = 20000000;  // after a dump's end: neither case

struct Run {
    std::vector<int64_t> idle, busy;
    int samples = 0;
    int count = 0;
    int64_t first_due_ns = 0;
    HMIDIOUT out = nullptr;
    MIDIHDR* dump = nullptr;
    int dumps = 0;
    bool in_flight = false;
    int64_t resend_ns = 0;  // when the dump goes again
    int64_t guard_end_ns = 0;
    std::atomic<bool> done{false};
};

int tick(void* arg) {
    auto* r = static_cast<Run*>(arg);
    int64_t now = monotonic_ns();
    int64_t late = now - (r->first_due_ns + int64_t(r->count) * 1000000);
    if (r->in_flight && !(__atomic_load_n(&r->dump->flags, __ATOMIC_ACQUIRE) & MHDR_INQUEUE)) {
        r->in_flight = false;
        r->resend_ns = now + pause_ns;
        r->guard_end_ns = now + guard_ns;
    }
    if (r->in_flight)
        r->busy.push_back(late);
    else if (now >= r->guard_end_ns)
        r->idle.push_back(late);
    if (!r->in_flight && now >= r->resend_ns && midiOutLongMsg(r->out, r->dump, sizeof(MIDIHDR)) == 0) {
        r->in_flight = true;
        ++r->dumps;
    }
    if (r->in_flight) midiOutShortMsg(r->out, (r->count & 1) ? 0x003C90u : 0x403C90u);
    if (++r->count == r->samples) {
        r->done.store(true);
        return -1;
    }
    return 2;  // demimilliseconds
}

void quiet(MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {}

std::atomic<int> dumps_back{0};
void heard(MidiHandle*, unsigned msg, uintptr_t, uintptr_t, uintptr_t) {
    if (msg == MIM_LONGDATA) dumps_back.fetch_add(1);
}

// The input's receive buffers, each as large as a dump, one for every dump
// a case can send.
struct Receive {
    std::vector<std::vector<char>> room;
    std::vector<MIDIHDR> headers;
    bool add(HMIDIIN in, int count, size_t size) {
        room.assign(size_t(count), std::vector<char>(size));
        headers.assign(size_t(count), MIDIHDR{});
        for (int i = 0; i < count; ++i) {
            headers[size_t(i)].data = room[size_t(i)].data();
            headers[size_t(i)].buffer_length = uint32_t(size);
            if (midiInPrepareHeader(in, &headers[size_t(i)], sizeof(MIDIHDR)) != 0 ||
                midiInAddBuffer(in, &headers[size_t(i)], sizeof(MIDIHDR)) != 0)
                return false;
        }
        return true;
    }
};

// One case on a fresh scheduler.
void run_case(Run* r) {
    int64_t zero_ns = init_clock();
    Settings settings;
    CriticalSection big_lock;
    text_win* no_window = nullptr;
    auto s = std::make_unique<Scheduler>(&settings, &big_lock, &no_window);
    int32_t first_due = time_add(clock_now(), 100);
    r->first_due_ns = zero_ns + int64_t(first_due) * 500000;
    r->idle.reserve(size_t(r->samples));
    r->busy.reserve(size_t(r->samples));
    Task t;
    t.kind = functask;
    t.time = first_due;
    t.func = tick;
    t.arg = r;
    if (s->insert(t) != 0) {
        fprintf(stderr, "insert failed\n");
        exit(1);
    }
    while (!r->done.load()) sleep_ms(20);
    s.reset();
    for (int k = 0; k < 5000 && (__atomic_load_n(&r->dump->flags, __ATOMIC_ACQUIRE) & MHDR_INQUEUE); ++k)
        sleep_ms(1);
}

double p(std::vector<int64_t> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, size_t(double(v.size()) * q))]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 20;
    if (seconds < 5) seconds = 20;
    alsa_through::Ports through{};
    if (!alsa_through::find(&through)) {
        printf("alsa_dump_lateness: no ALSA sequencer with Midi Through here; skipped\n");
        return 0;
    }
    HMIDIOUT out = nullptr;
    if (midiOutOpen(&out, through.out, quiet, 0, CALLBACK_FUNCTION) != 0) {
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

    printf(
        "Scheduler lateness (1 ms task, %d s a case, a dump and half a second of nothing in turn), "
        "microseconds late.\n",
        seconds);
    printf("%-34s %8s %8s %8s %7s\n", "case", "p50", "p99", "max", "runs");
    for (bool with_input : {false, true}) {
        HMIDIIN in = nullptr;
        Receive receive;
        // A dump takes half a second at least (2 KiB a millisecond).
        int most_dumps = seconds + 2;
        if (with_input && (midiInOpen(&in, through.in, heard, 0, CALLBACK_FUNCTION) != 0 ||
                           !receive.add(in, most_dumps, bytes.size()) || midiInStart(in) != 0)) {
            printf("alsa_dump_lateness: cannot open Midi Through's input\n");
            return 1;
        }
        uint64_t lost_before = 0;
        midi_device_losses(&lost_before, nullptr);
        dumps_back.store(0);
        Run r;
        r.samples = seconds * 1000;
        r.out = out;
        r.dump = &dump;
        run_case(&r);
        const char* where = with_input ? "out and back in" : "out";
        printf("nothing flowing (%-15s)  %8.1f %8.1f %8.1f %7zu\n", where, p(r.idle, 0.5), p(r.idle, 0.99),
               p(r.idle, 1.0), r.idle.size());
        printf("1 MiB dump + a note a run (%-6s)  %8.1f %8.1f %8.1f %7zu\n", with_input ? "in+out" : "out",
               p(r.busy, 0.5), p(r.busy, 0.99), p(r.busy, 1.0), r.busy.size());
        double ratio = p(r.busy, 0.99) / std::max(p(r.idle, 0.99), 1.0);
        printf("p99 ratio, dump / nothing (%s): %.2f (target 1.1 at most): %s; %d dumps\n", where, ratio,
               ratio <= 1.1 ? "met" : "MISSED", r.dumps);
        if (in != nullptr) {
            sleep_ms(200);  // the last dump's end
            uint64_t lost = 0;
            midi_device_losses(&lost, nullptr);
            printf("read back: %d of %d dumps whole, input lost %llu (target 0): %s\n", dumps_back.load(), r.dumps,
                   static_cast<unsigned long long>(lost - lost_before), lost == lost_before ? "met" : "MISSED");
            midiInStop(in);
            midiInReset(in);
            for (MIDIHDR& h : receive.headers) midiInUnprepareHeader(in, &h, sizeof h);
            midiInClose(in);
        }
        printf("\n");
    }
    midiOutUnprepareHeader(out, &dump, sizeof dump);
    midiOutClose(out);
    return 0;
}
