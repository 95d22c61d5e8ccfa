// A recorder of MIDI clock over ALSA, for bench/alsa_clock.sh in the ALSA
// guest: listens on "Midi Through Port-0" and prints the arrival of every
// clock (F8) as the sequencer's queue stamped it, in ms on monotonic_ns()
// ("12345.678901 F8", one a line, as bench/beat_timing.py reads them).
//
//   alsa_clock SECONDS            record what others send to Midi Through
//   alsa_clock SECONDS BPM        the baseline: also send F8 to Midi Through
//                                 from a plain timer loop (absolute deadlines
//                                 on the monotonic clock) at that tempo, and
//                                 say on standard error how late the loop woke
//
// Prints "ready" on standard error once it listens.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "devices/midi_device.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "tests/devices/alsa_through.h"

namespace {

constexpr int kMost = 1 << 16;
int64_t stamps[kMost];
std::atomic<int> count{0};

void heard(MidiHandle*, unsigned msg, uintptr_t, uintptr_t data, uintptr_t) {
    if (msg != MIM_DATA || (data & 0xFF) != 0xF8) return;
    int k = count.load(std::memory_order_relaxed);
    if (k >= kMost) return;
    stamps[k] = midi_in_arrival_ns();
    count.store(k + 1, std::memory_order_release);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: alsa_clock SECONDS [BPM]\n");
        return 2;
    }
    double seconds = std::atof(argv[1]);
    double bpm = argc > 2 ? std::atof(argv[2]) : 0.0;
    alsa_through::Ports through{};
    if (!alsa_through::find(&through)) {
        std::fprintf(stderr, "alsa_clock: no ALSA sequencer with Midi Through here\n");
        return 1;
    }
    HMIDIIN in = nullptr;
    if (midiInOpen(&in, through.in, heard, 0, CALLBACK_FUNCTION) != 0 || midiInStart(in) != 0) {
        std::fprintf(stderr, "alsa_clock: cannot open Midi Through for input\n");
        return 1;
    }
    HMIDIOUT out = nullptr;
    if (bpm > 0) {
        if (midiOutOpen(&out, through.out, heard, 0, CALLBACK_FUNCTION) != 0) {
            std::fprintf(stderr, "alsa_clock: cannot open Midi Through for output\n");
            return 1;
        }
    }
    std::fprintf(stderr, "ready\n");
    std::fflush(stderr);
    int64_t start = monotonic_ns() + 100000000;
    int64_t end = start + int64_t(seconds * 1e9);
    std::vector<double> late_ms;
    if (out != nullptr) {
        double period_ns = 60e9 / (24 * bpm);
        late_ms.reserve(size_t(seconds * 24 * bpm / 60) + 16);
        for (int64_t k = 0;; ++k) {
            int64_t due = start + int64_t(double(k) * period_ns);
            if (due > end) break;
            sleep_until_ns(due);
            late_ms.push_back(double(monotonic_ns() - due) / 1e6);
            midiOutShortMsg(out, 0xF8u);
        }
    } else {
        sleep_until_ns(end);
    }
    sleep_ms(200);
    if (out != nullptr) midiOutClose(out);
    midiInStop(in);
    midiInClose(in);
    int n = count.load(std::memory_order_acquire);
    for (int k = 0; k < n; ++k) std::printf("%.6f F8\n", double(stamps[k]) / 1e6);
    if (!late_ms.empty()) {
        std::sort(late_ms.begin(), late_ms.end());
        std::fprintf(stderr, "timer loop: %zu clocks sent, lateness p50 %.4f ms p99 %.4f ms max %.4f ms\n",
                     late_ms.size(), late_ms[late_ms.size() / 2], late_ms[(late_ms.size() * 99) / 100],
                     late_ms.back());
    }
    return 0;
}
