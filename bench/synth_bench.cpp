// The synthesizer's cost to the scheduler, and where its notes land.
//
// 1. Scheduler lateness with "Zindo Synth" playing a dense score beside the
//    same run into the virtual loopback, in one process: a function task every
//    millisecond (measured against CLOCK_MONOTONIC, as bench/scheduler_lateness
//    does) that sends a note on and releases the note of 150 ms before, so some
//    150 voices sound. The synthesizer plays through whatever audio answers
//    (ZINDO_SYNTH_AUDIO; bench/synth.sh gives it a JACK dummy server of its
//    own) or, with ZINDO_SYNTH_FILE, renders into a file. The two take turns,
//    ROUNDS times. Target: the median p99 with the synthesizer at most 1.1
//    times that without.
// 2. Send to onset in the rendered file: single wood-block strokes a little
//    over 150 ms apart, recorded; each onset found from the take's energy envelope minus
//    the instant the note was sent. p50, p99, max.
//
//   synth_bench [SECONDS of each lateness run, default 5] [NOTES, default 60] [ROUNDS, default 5]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/zindo.h"
#include "midi/nodes.h"
#include "devices/midi_backend.h"
#include "platform/sync.h"
#include "platform/timer.h"
#include "tests/synth/synth_tap.h"
#include "timing/clock.h"

namespace {

namespace fs = std::filesystem;

struct Figures {
    double p50, p99, max;
};

Figures figures(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (n == 0) return {0, 0, 0};
    return {v[n / 2], v[std::min(n - 1, n * 99 / 100)], v[n - 1]};
}

int quiet_hook(const char* text, int) {
    std::fputs(text, stderr);
    return 0;
}

// ---- 1: lateness ----

struct Dense {
    Zindo* z = nullptr;
    uint8_t out = 0;
    int64_t first_due_ns = 0;
    int32_t first_due = 0;
    std::vector<double> late_us;
    size_t count = 0;
    std::atomic<bool> done{false};
};

int dense_step(void* arg) {
    Dense& d = *static_cast<Dense*>(arg);
    int64_t now = monotonic_ns();
    // The task's due time in the clock's own units: every 2 from the first.
    int64_t due_ns = d.first_due_ns + int64_t(d.count) * 1000000;
    d.late_us[d.count] = double(now - due_ns) / 1000.0;
    Message m;
    int key = 36 + int(d.count % 60);
    m.set_short(int(MessageKind::note_on), int(d.count % 8), key, 90, d.out);
    d.z->midi.send(&m);
    if (d.count >= 150) {
        int old = 36 + int((d.count - 150) % 60);
        m.set_short(int(MessageKind::note_on), int((d.count - 150) % 8), old, 0, d.out);
        d.z->midi.send(&m);
    }
    if (++d.count == d.late_us.size()) {
        d.done.store(true);
        return -1;
    }
    return 2;
}

// The clock's reading 0 in monotonic nanoseconds (as scheduler_lateness finds it).
int64_t clock_zero_ns() {
    int64_t now = monotonic_ns();
    int32_t reading = clock_now();
    return now / 1000000 * 1000000 - int64_t(reading) * 500000;
}

Figures lateness(const char* output, int seconds, bool* found) {
    Settings settings;
    copy_setting_name(settings.input_name, "virtual");
    copy_setting_name(settings.output_name, output);
    settings.log_statistics = 0;
    settings.output_hook = quiet_hook;
    auto z = std::make_unique<Zindo>(settings);
    *found = std::string(z->midi.output_node_name(chosen_output)).find(output) != std::string::npos;
    Dense d;
    d.z = z.get();
    d.out = z->midi.open_output();
    d.late_us.assign(size_t(seconds) * 1000, 0);
    {
        CriticalSection::Guard hold(z->big_lock);
        d.first_due = time_add(clock_now(), 200);
        d.first_due_ns = clock_zero_ns() + int64_t(d.first_due) * 500000;
        Task t;
        t.kind = functask;
        t.time = d.first_due;
        t.func = dense_step;
        t.arg = &d;
        z->s.insert(t);
    }
    while (!d.done.load()) sleep_ms(20);
    // Everything still sounding is released before the next run.
    Message m;
    for (int c = 0; c < 8; ++c) {
        m.set_short(int(MessageKind::control_change), c, 123, 0, d.out);
        z->midi.send(&m);
    }
    sleep_ms(300);
    z.reset();
    return figures(d.late_us);
}

// ---- 2: send to onset ----

Figures send_to_onset(int notes, const fs::path& dir) {
    using namespace synth_tap;
    fs::path file = dir / "onsets.wav";
    setenv("ZINDO_SYNTH_FILE", file.c_str(), 1);
    midi_backend_override(&tap_backend);
    midi_devices_refresh();
    std::vector<double> diffs;
    HMIDIOUT out = nullptr;
    auto callback = [](MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {};
    if (midiOutGetNumDevs() != 1 || midiOutOpen(&out, 0, callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        std::fprintf(stderr, "the synthesizer could not record into %s\n", file.c_str());
        return {0, 0, 0};
    }
    tap().sent.reserve(size_t(notes) * 2);
    int64_t origin = tap().opened_before;
    int64_t at = origin + 200000000;
    for (int i = 0; i < notes; ++i) {
        at += 150000000 + int64_t((i * 7919) % 13) * 1000000;  // 150 .. 162 ms apart
        sleep_until_ns(at);
        midiOutShortMsg(out, 0x644C99);  // a wood block of the drum channel: short, and at once
        sleep_until_ns(at + 60000000);
        midiOutShortMsg(out, 0x004C99);
    }
    sleep_until_ns(at + 400000000);
    midiOutClose(out);
    midi_backend_override(nullptr);
    unsetenv("ZINDO_SYNTH_FILE");
    Take take = read_wav(file);
    std::vector<double> found = onsets(take);
    for (const Sent& s : tap().sent) {
        if ((s.status & 0xF0) != 0x90 || s.data2 == 0) continue;
        double sent_ms = double(s.ns - origin) / 1e6;
        double best = 1e9;
        for (double o : found)
            if (std::fabs(o - sent_ms) < std::fabs(best)) best = o - sent_ms;
        if (std::fabs(best) < 50) diffs.push_back(best);
    }
    std::printf("  %zu of %d notes found in the take (%zu onsets)\n", diffs.size(), notes, found.size());
    return figures(diffs);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    int notes = argc > 2 ? std::atoi(argv[2]) : 60;
    int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
    if (rounds < 1) rounds = 5;
    if (seconds < 1) seconds = 5;
    if (notes < 1) notes = 60;
    fs::path dir = fs::temp_directory_path() / ("zindo_synth_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const char* file = std::getenv("ZINDO_SYNTH_FILE");
    std::string mode = file != nullptr && *file != '\0' ? std::string("recording into ") + file : "playing";

    // Turns about, so that the machine's other load falls on both alike: the
    // loopback runs have the synthesizer standing by, idle.
    setenv("ZINDO_MIDI", "synth,virtual", 1);
    std::printf(
        "Scheduler lateness, a note on and a release every millisecond, %d runs of %d s each way (microseconds "
        "after the due instant)\n",
        rounds, seconds);
    std::vector<double> p99_without, p99_with, p50_without, p50_with;
    double max_without = 0, max_with = 0;
    for (int round = 0; round < rounds; ++round) {
        bool found = false;
        Figures a = lateness("Zindo virtual out", seconds, &found);
        Figures b = lateness("Zindo Synth", seconds, &found);
        if (!found) {
            std::printf("  no Zindo Synth: the synthesizer cannot sound here\n");
            return 1;
        }
        std::printf(
            "  run %d: loopback p50 %6.1f p99 %6.1f max %7.1f | synthesizer p50 %6.1f p99 %6.1f max %7.1f\n",
            round + 1, a.p50, a.p99, a.max, b.p50, b.p99, b.max);
        p99_without.push_back(a.p99);
        p99_with.push_back(b.p99);
        p50_without.push_back(a.p50);
        p50_with.push_back(b.p50);
        max_without = std::max(max_without, a.max);
        max_with = std::max(max_with, b.max);
    }
    Figures without{figures(p50_without).p50, figures(p99_without).p50, max_without};
    Figures with{figures(p50_with).p50, figures(p99_with).p50, max_with};
    double latency = synth_latency_ms();
    std::printf("  medians, into the virtual loopback: p50 %6.1f  p99 %6.1f  max %7.1f\n", without.p50,
                without.p99, without.max);
    std::printf("  medians, into Zindo Synth (%s%s): p50 %6.1f  p99 %6.1f  max %7.1f\n", mode.c_str(),
                latency > 0 ? (", period " + std::to_string(latency).substr(0, 4) + " ms").c_str() : "", with.p50,
                with.p99, with.max);
    double ratio = with.p99 / std::max(without.p99, 1.0);
    std::printf("  p99 ratio %.2f: target (<= 1.1) %s\n\n", ratio, ratio <= 1.1 ? "met" : "MISSED");

    std::printf("Send to onset in the rendered file, %d single notes (ms, onset minus send)\n", notes);
    Figures onset = send_to_onset(notes, dir);
    std::printf("  p50 %6.2f  p99 %6.2f  max %6.2f\n", onset.p50, onset.p99, onset.max);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
