// The synthesizer's tap for tests and benchmarks: a backend that stands in
// front of the synthesizer backend, forwarding everything to it and noting
// the instant of every send (and of the opening, the recording's origin). It
// also offers one input, "Keys", that a test plays into as a device would.
// And the reading of a recorded take: its level over a span and its note
// onsets, found from the energy envelope.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "devices/midi_backend.h"
#include "platform/timer.h"

namespace synth_tap {

namespace fs = std::filesystem;

struct Sent {
    int64_t ns;
    uint8_t status, data1, data2;
    bool is_long;
};

struct Tap {
    std::mutex lock;
    std::vector<Sent> sent;
    int64_t opened_before = 0, opened_after = 0;
    MidiHandle* keys = nullptr;
};

inline Tap& tap() {
    static Tap t;
    return t;
}

inline const MidiBackend& synth() { return *synth_midi_backend(); }

inline int tap_refresh() {
    synth().refresh();
    return 1;
}
inline unsigned one() { return 1; }
inline unsigned tap_outputs() { return synth().output_count(); }
inline MMRESULT tap_input_caps(unsigned, MIDIINCAPS* caps) {
    std::snprintf(caps->product_name, sizeof caps->product_name, "Keys");
    return MMSYSERR_NOERROR;
}
inline MMRESULT tap_output_caps(unsigned i, MIDIOUTCAPS* caps) { return synth().output_caps(i, caps); }
inline MMRESULT tap_open_input(unsigned, MidiHandle* h, void** port) {
    tap().keys = h;
    *port = &tap();
    return MMSYSERR_NOERROR;
}
inline MMRESULT nothing(void*) { return MMSYSERR_NOERROR; }
inline MMRESULT tap_close_input(void*) {
    tap().keys = nullptr;
    return MMSYSERR_NOERROR;
}
inline MMRESULT tap_open_output(unsigned i, MidiHandle* h, void** port) {
    tap().opened_before = monotonic_ns();
    MMRESULT r = synth().open_output(i, h, port);
    tap().opened_after = monotonic_ns();
    return r;
}
inline MMRESULT tap_send_short(void* port, uint32_t word, const uint8_t* bytes, int n) {
    {
        std::lock_guard<std::mutex> g(tap().lock);
        tap().sent.push_back(
            {monotonic_ns(), bytes[0], uint8_t(n > 1 ? bytes[1] : 0), uint8_t(n > 2 ? bytes[2] : 0), false});
    }
    return synth().send_short(port, word, bytes, n);
}
inline MMRESULT tap_send_long(void* port, MIDIHDR* header) {
    {
        std::lock_guard<std::mutex> g(tap().lock);
        tap().sent.push_back({monotonic_ns(), 0xF0, 0, 0, true});
    }
    return synth().send_long(port, header);
}
inline MMRESULT tap_close_output(void* port) { return synth().close_output(port); }

inline const MidiBackend tap_backend = {
    "tap",
    0,
    tap_refresh,
    one,
    tap_outputs,
    tap_input_caps,
    tap_output_caps,
    tap_open_input,
    nothing,
    nothing,
    tap_close_input,
    tap_open_output,
    tap_send_short,
    tap_send_long,
    tap_close_output,
    nullptr,
};

// ---- the file ----

// The WAV's frames as mono samples in -1 .. 1, and its rate.
struct Take {
    std::vector<float> x;
    int rate = 0;
};

inline uint32_t le(const std::string& b, size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(b[at + size_t(i)]);
    return v;
}

inline Take read_wav(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Take t;
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return t;
    int channels = int(le(b, 22, 2));
    t.rate = int(le(b, 24, 4));
    uint32_t bytes = le(b, 40, 4);
    if (le(b, 34, 2) != 16 || channels < 1 || 44 + size_t(bytes) > b.size()) return Take{};
    size_t frames = bytes / (2 * size_t(channels));
    t.x.resize(frames);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += float(int16_t(le(b, 44 + 2 * (f * size_t(channels) + size_t(c)), 2)));
        t.x[f] = sum / float(channels) / 32768.0f;
    }
    return t;
}

// The level in dB of full scale over [from_ms, to_ms) (mean square).
inline double level_db(const Take& t, double from_ms, double to_ms) {
    long a = std::max(0L, long(from_ms * t.rate / 1000.0));
    long e = std::min(long(t.x.size()), long(to_ms * t.rate / 1000.0));
    if (e <= a) return -200;
    double s = 0;
    for (long i = a; i < e; ++i) s += double(t.x[size_t(i)]) * t.x[size_t(i)];
    return 10 * std::log10(s / double(e - a) + 1e-20);
}

// Onsets, from the energy envelope: where the level of the next 10 ms stands
// 20 dB or more above that of the 30 ms before and is loud enough for a note;
// the onset is the first 1 ms window (every 0.5 ms) 10 dB above the level
// before.
inline std::vector<double> onsets(const Take& t) {
    std::vector<double> found;
    double length = 1000.0 * double(t.x.size()) / t.rate;
    for (double ms = 30; ms + 10 < length; ms += 0.5) {
        double before = level_db(t, ms - 30, ms - 3);
        double after = level_db(t, ms, ms + 10);
        if (after < -50 || after - before < 20) continue;
        double at = ms - 10;
        while (at < ms + 10 && level_db(t, at, at + 1) < before + 10) at += 0.5;
        found.push_back(at);
        ms += 100;  // one note at a time
    }
    return found;
}

}  // namespace synth_tap
