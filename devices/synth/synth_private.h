// What the synthesizer backend's files share: its state and the ring from
// the senders to the reader. synth_render.cpp is the reader (the audio
// driver's callback, or the render thread of a take: every message applied
// at its place in the stream, the fade at the close, the WAV file);
// synth_backend.cpp is the lifecycle (building and probing, the node's
// opening, sending into the ring, closing) and the backend's table.
#pragma once

#include <fluidsynth.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "devices/midi_backend.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace synth_backend {

constexpr char node_name[] = "Zindo Synth";
constexpr char default_soundfont[] = "/usr/share/sounds/sf2/default-GM.sf2";
constexpr int sample_rate = 48000;
constexpr int period_frames = 256;  // asked of the drivers that take it (JACK sets its own)
constexpr int file_block = 512;  // frames rendered at a time when recording
constexpr int fluid_block = 64;  // fluidsynth's own block of frames
constexpr int64_t file_margin_ns = 20000000;  // how far behind the clock the recording renders
constexpr uint32_t sysex_max = 1u << 16;  // longest system exclusive passed on
constexpr int max_channels = 16;  // audio buffers a driver may hand over
// At the close the notes are released and their sound, reverb included, dies
// away: it is over once no voice sounds and the level stays below quiet_level.
// A sound that lasts longer than fade_most_frames is faded out over
// fade_ramp_frames, so that it ends without a click either way.
constexpr float quiet_level = 1.0f / 1024;  // -60 dB
constexpr int64_t fade_most_frames = sample_rate * 3 / 2;
constexpr int64_t fade_ramp_frames = sample_rate / 10;
constexpr int header_every_frames = sample_rate;  // a take's header is brought up to date each second

// One record of the ring: a short message, or a piece of a system exclusive
// (long ones take several records, pushed together).
struct Item {
    int64_t ns;  // when it was sent
    uint8_t kind;  // item_short, or item_sysex with the piece flags
    uint8_t length;  // bytes used in data
    uint8_t data[22];
};
constexpr uint8_t item_short = 0;
constexpr uint8_t item_sysex = 1;
constexpr uint8_t item_first = 2;
constexpr uint8_t item_last = 4;
constexpr uint8_t item_fade = 8;  // the node was closed: every note released, the sound dies away
constexpr uint8_t item_resume = 16;  // the node was opened again: the sound no longer muted
constexpr uint32_t ring_items = 8192;
constexpr int placements_kept = 256;

struct Synth {
    SpscRing<Item, ring_items> ring;
    std::mutex producer;

    // Main thread.
    std::string config;  // what the current state was built from
    std::string failure;  // why it offers no device, or empty
    std::string warned;  // the failure last reported
    bool offered = false;
    bool open = false;
    MidiHandle* handle = nullptr;  // for MOM_DONE
    bool recording = false;
    std::string file_path;
    std::string audio_name;  // the driver that answered
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    fluid_audio_driver_t* driver = nullptr;  // under driver_lock
    // JACK as the driver: its client's server went away (fluidsynth's word,
    // on libjack's thread), then the driver closed for it (LibjackOpening's
    // closer, on the main or the notice thread, under driver_lock).
    std::mutex driver_lock;
    std::atomic<bool> jack_lost{false};
    std::atomic<bool> driver_gone{false};
    bool lost_told = false;
    uint64_t dropped_reported = 0;

    // The reader (audio callback or render thread).
    int64_t window_end = 0;  // the instant the last rendered period ended
    uint8_t sysex[sysex_max];
    uint32_t sysex_length = 0;
    bool sysex_open = false;
    std::atomic<int> period{0};  // frames of the last callback
    std::atomic<uint64_t> late{0};  // recording: messages that reached the file late
    std::atomic<int64_t> late_most_ns{0};
    bool fading = false;  // the close's release is dying away
    bool muted = false;  // it has: nothing sounds until the next opening
    int64_t fade_frames = 0;  // rendered since the release
    std::atomic<bool> faded{true};  // the close's sound is over (read by the closing thread)
    std::atomic<uint64_t> sysex_too_long{0};
    uint64_t frames_played = 0;  // live: frames handed to the driver so far
    // Where the last messages went: the stream's frame each was applied at,
    // beside its send instant. The reader writes, a test reads it once the
    // node is closed (synth_placements).
    SynthPlacement placed[placements_kept];
    std::atomic<int> placed_count{0};

    // Recording.
    Thread render;
    Event render_wake;
    std::atomic<bool> render_stop{false};
    std::atomic<int64_t> render_until{0};  // the closing instant, once stopping
    FILE* file = nullptr;
    int64_t origin_ns = 0;  // the instant of the file's first frame
    uint64_t frames_written = 0;
    uint64_t header_frames = 0;  // what the header on disk says
    bool write_failed = false;
};

inline Synth& state() {
    static Synth* s = new Synth;
    return *s;
}

// ---- synth_render.cpp ----

// The audio driver's callback: renders one period, applying what the ring
// holds at its place in it.
int audio_callback(void* data, int len, int nfx, float* fx[], int nout, float* out[]);
// Recording: opens the take's file and starts the render thread (main
// thread); false, with the failure noted, when it cannot.
bool start_recording(Synth& s);
// Renders up to now, the fade included, and closes the take (main thread).
void finish_recording(Synth& s);

}  // namespace synth_backend
