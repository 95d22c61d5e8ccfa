// ALSA arrival stamps against the monotonic clock over a long run: a note
// goes out to "Midi Through" every 100 ms and comes back to our own input,
// stamped by the sequencer's queue as it arrives. Each stamp less the
// CLOCK_MONOTONIC instant just before the send is the way's delay plus
// whatever the queue's clock has drifted from the monotonic one; the least of
// each 10-second window takes the delay's noise out. The drift is how far
// those minima wander from the first window's. Needs a sequencer with Midi
// Through (the ALSA guest: ../shared/alsa-vm/run-in-alsa-vm.sh).
//
//   alsa_stamps [seconds]     (default 600)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devices/midi_device.h"
#include "platform/sync.h"
#include "platform/timer.h"

namespace {

std::atomic<int64_t> arrived{0};
std::atomic<int> count{0};

void heard(MidiHandle*, unsigned msg, uintptr_t, uintptr_t, uintptr_t) {
    if (msg != MIM_DATA) return;
    arrived.store(midi_in_arrival_ns());
    count.fetch_add(1);
}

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

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 600;
    if (seconds < 20) seconds = 20;
    setenv("ZINDO_MIDI", "alsa", 1);
    midi_devices_refresh();
    unsigned in_dev = find(true, "Midi Through Port-0"), out_dev = find(false, "Midi Through Port-0");
    if (in_dev >= midiInGetNumDevs() || out_dev >= midiOutGetNumDevs()) {
        printf("alsa_stamps: no ALSA sequencer with Midi Through here; skipped\n");
        return 0;
    }
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    if (midiInOpen(&in, in_dev, heard, 0, CALLBACK_FUNCTION) != 0 || midiInStart(in) != 0 ||
        midiOutOpen(&out, out_dev, heard, 0, CALLBACK_FUNCTION) != 0) {
        printf("alsa_stamps: cannot open Midi Through\n");
        return 1;
    }
    printf("ALSA stamps against CLOCK_MONOTONIC: a note every 100 ms for %d s over Midi Through.\n", seconds);
    printf("%8s %10s %14s\n", "window", "notes", "least delay us");
    std::vector<double> minima;
    int64_t start = monotonic_ns();
    int lost = 0;
    for (int w = 0; w < seconds / 10; ++w) {
        int64_t least = INT64_MAX;
        int got = 0;
        for (int k = 0; k < 100; ++k) {
            int before = count.load();
            int64_t sent = monotonic_ns();
            midiOutShortMsg(out, 0x404090u);
            for (int t = 0; t < 90 && count.load() == before; ++t) sleep_ms(1);
            if (count.load() == before) {
                ++lost;
            } else {
                least = std::min(least, arrived.load() - sent);
                ++got;
            }
            int64_t due = start + (int64_t(w) * 100 + k + 1) * 100000000;
            int64_t now = monotonic_ns();
            if (due > now) sleep_ms(uint32_t((due - now) / 1000000));
        }
        if (got == 0) continue;
        minima.push_back(double(least) / 1000.0);
        printf("%6d s %10d %14.1f\n", (w + 1) * 10, got, minima.back());
        fflush(stdout);
    }
    midiOutClose(out);
    midiInStop(in);
    midiInClose(in);
    double drift = 0;
    for (double m : minima) drift = std::max(drift, std::fabs(m - minima.front()));
    double span = minima.empty() ? 0 : minima.back() - minima.front();
    printf("\nnotes not heard back: %d\n", lost);
    printf("drift over %d s: largest distance from the first window %.1f us, last minus first %.1f us "
           "(target 50 us): %s\n",
           seconds, drift, span, drift <= 50.0 ? "met" : "MISSED");
    return 0;
}
