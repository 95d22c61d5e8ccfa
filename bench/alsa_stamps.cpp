// ALSA arrival stamps against the monotonic clock over a long run: a note
// goes out to "Midi Through" every 100 ms and comes back to our own input,
// stamped by the sequencer's queue as it arrives. Each stamp less the
// CLOCK_MONOTONIC instant just before the send is the way's delay (the
// writer thread's wake-up and the write through the kernel) plus whatever
// the stamps have drifted from the monotonic clock; the tenth
// percentile of each 10-second window takes most of the delay's noise out.
// The drift is the median of the last minute's windows less the first
// minute's; beside it, the farthest any window strayed from the first
// minute's median (noise and drift together). Needs a sequencer with Midi
// Through (the ALSA guest: ../shared/alsa-vm/run-in-alsa-vm.sh).
//
//   alsa_stamps [seconds]     (default 600)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "devices/midi_device.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "tests/devices/alsa_through.h"

namespace {

std::atomic<int64_t> arrived{0};
std::atomic<int> count{0};

void heard(MidiHandle*, unsigned msg, uintptr_t, uintptr_t, uintptr_t) {
    if (msg != MIM_DATA) return;
    arrived.store(midi_in_arrival_ns());
    count.fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 600;
    if (seconds < 20) seconds = 20;
    alsa_through::Ports through{};
    if (!alsa_through::find(&through)) {
        printf("alsa_stamps: no ALSA sequencer with Midi Through here; skipped\n");
        return 0;
    }
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    if (midiInOpen(&in, through.in, heard, 0, CALLBACK_FUNCTION) != 0 || midiInStart(in) != 0 ||
        midiOutOpen(&out, through.out, heard, 0, CALLBACK_FUNCTION) != 0) {
        printf("alsa_stamps: cannot open Midi Through\n");
        return 1;
    }
    printf("ALSA stamps against CLOCK_MONOTONIC: a note every 100 ms for %d s over Midi Through.\n", seconds);
    printf("%8s %10s %14s\n", "window", "notes", "p10 delay us");
    std::vector<double> minima;
    int64_t start = monotonic_ns();
    int lost = 0;
    for (int w = 0; w < seconds / 10; ++w) {
        std::vector<int64_t> delays;
        int got = 0;
        for (int k = 0; k < 100; ++k) {
            int before = count.load();
            int64_t sent = monotonic_ns();
            midiOutShortMsg(out, 0x404090u);
            for (int t = 0; t < 90 && count.load() == before; ++t) sleep_ms(1);
            if (count.load() == before) {
                ++lost;
            } else {
                delays.push_back(arrived.load() - sent);
                ++got;
            }
            int64_t due = start + (int64_t(w) * 100 + k + 1) * 100000000;
            int64_t now = monotonic_ns();
            if (due > now) sleep_ms(uint32_t((due - now) / 1000000));
        }
        if (got == 0) continue;
        std::sort(delays.begin(), delays.end());
        minima.push_back(double(delays[delays.size() / 10]) / 1000.0);
        printf("%6d s %10d %14.1f\n", (w + 1) * 10, got, minima.back());
        fflush(stdout);
    }
    midiOutClose(out);
    midiInStop(in);
    midiInClose(in);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : (v[(v.size() - 1) / 2] + v[v.size() / 2]) / 2;
    };
    size_t minute = std::min<size_t>(6, minima.size());
    double first = median(std::vector<double>(minima.begin(), minima.begin() + long(minute)));
    double last = median(std::vector<double>(minima.end() - long(minute), minima.end()));
    double farthest = 0;
    for (double m : minima) farthest = std::max(farthest, std::fabs(m - first));
    printf("\nnotes not heard back: %d\n", lost);
    printf("drift over %d s: last minute's median less the first's %.1f us (target 50 us at most): %s\n", seconds,
           last - first, std::fabs(last - first) <= 50.0 ? "met" : "MISSED");
    printf("farthest a 10-second window strayed from the first minute's median: %.1f us\n", farthest);
    return 0;
}
