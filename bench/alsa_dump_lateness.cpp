// Scheduler lateness while a 1 MiB system exclusive dump goes out over ALSA,
// beside the same run with nothing flowing. A periodic function task (1 ms)
// on the scheduler thread, at real-time priority, records how late it ran
// (CLOCK_MONOTONIC against the due instant). Time goes in cycles of 1.2 s:
// at a cycle's start the task sends the dump to "Midi Through" (it takes
// half a second at 2 KiB a millisecond), and a note every run for the first
// 600 ms; the runs between 20 and 500 ms into a cycle count as "dump going
// out", those between 620 and 1100 ms as "nothing flowing". The cases are
// told apart by the clock alone, so that a stall of the machine falls on
// both alike (a dump it held up does not stretch the busy case); a cycle
// whose dump was still going out in its quiet part is left out whole. A
// second pair of rows has our own input on Midi Through too, so that the
// reader takes the dump back as well, into receive buffers as a parser that
// keeps dumps gives them, with what that input lost (the sequencer's queue
// for it overflowing, a dump with no buffer) beside it. Needs a sequencer
// with Midi Through (the ALSA guest: timing there is emulated, so only the
// ratio within one run means anything).
//
//   alsa_dump_lateness [seconds per case]     (default 60)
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

constexpr int64_t cycle_ns = 1200000000;
constexpr int64_t busy_from_ns = 20000000, busy_to_ns = 500000000;
constexpr int64_t notes_to_ns = 600000000;
constexpr int64_t idle_from_ns = 620000000, idle_to_ns = 1100000000;

struct Run {
    std::vector<int64_t> idle, busy;  // the cycles kept
    std::vector<int64_t> cycle_idle, cycle_busy;  // this cycle's
    int samples = 0;
    int count = 0;
    int64_t first_due_ns = 0;
    HMIDIOUT out = nullptr;
    MIDIHDR* dump = nullptr;
    int dumps = 0;
    int64_t cycle = -1;
    bool overran = false;  // this cycle's dump went on into its quiet part
    int left_out = 0;  // cycles
    bool due_at_half = false;  // the task's runs fall half into each millisecond
    std::atomic<bool> done{false};
};

bool dump_going(const Run* r) { return __atomic_load_n(&r->dump->flags, __ATOMIC_ACQUIRE) & MHDR_INQUEUE; }

void end_cycle(Run* r) {
    if (r->overran) {
        ++r->left_out;
    } else {
        r->busy.insert(r->busy.end(), r->cycle_busy.begin(), r->cycle_busy.end());
        r->idle.insert(r->idle.end(), r->cycle_idle.begin(), r->cycle_idle.end());
    }
    r->cycle_busy.clear();
    r->cycle_idle.clear();
    r->overran = false;
}

int tick(void* arg) {
    auto* r = static_cast<Run*>(arg);
    int64_t now = monotonic_ns();
    int64_t late = now - (r->first_due_ns + int64_t(r->count) * 1000000);
    int64_t since = now - r->first_due_ns;
    int64_t cycle = since / cycle_ns, at = since % cycle_ns;
    if (cycle != r->cycle) {
        if (r->cycle >= 0) end_cycle(r);
        r->cycle = cycle;
        if (dump_going(r))
            r->overran = true;
        else if (midiOutLongMsg(r->out, r->dump, sizeof(MIDIHDR)) == 0)
            ++r->dumps;
    }
    if (at >= busy_from_ns && at < busy_to_ns) r->cycle_busy.push_back(late);
    if (at >= idle_from_ns && at < idle_to_ns) {
        r->cycle_idle.push_back(late);
        if (dump_going(r)) r->overran = true;
    }
    if (at < notes_to_ns) midiOutShortMsg(r->out, (r->count & 1) ? 0x003C90u : 0x403C90u);
    if (++r->count == r->samples) {
        end_cycle(r);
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
    r->due_at_half = (r->first_due_ns / 500000) % 2 != 0;
    // Nothing allocated on the scheduler thread.
    r->idle.reserve(size_t(r->samples));
    r->busy.reserve(size_t(r->samples));
    r->cycle_idle.reserve(size_t(cycle_ns / 1000000));
    r->cycle_busy.reserve(size_t(cycle_ns / 1000000));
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
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    if (seconds < 5) seconds = 60;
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
        "Scheduler lateness (1 ms task, %d s a case, a dump and nothing in turn by the clock), microseconds "
        "late.\n",
        seconds);
    printf("%-34s %8s %8s %8s %7s\n", "case", "p50", "p99", "max", "runs");
    for (bool with_input : {false, true}) {
        HMIDIIN in = nullptr;
        Receive receive;
        int most_dumps = int(int64_t(seconds) * 1000000000 / cycle_ns) + 2;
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
        printf(
            "p99 ratio, dump / nothing (%s): %.2f (target 1.1 at most): %s; %d dumps, %d cycles left out, the "
            "task due at .%d ms\n",
            where, ratio, ratio <= 1.1 ? "met" : "MISSED", r.dumps, r.left_out, r.due_at_half ? 5 : 0);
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
