// The synthesizer backend: one output device, "Zindo Synth", that plays what it
// is sent through a General MIDI SoundFont with libfluidsynth, so that the
// program makes sound on a machine with no MIDI gear at all.
//
// Where the sound goes: fluidsynth's own audio drivers, the first of PipeWire,
// PulseAudio, JACK (only when a server answers: never started), ALSA and OSS
// that opens, or the one ZINDO_SYNTH_AUDIO names. The SoundFont is
// ZINDO_SOUNDFONT, by default Debian's default-GM.sf2. With ZINDO_SYNTH_FILE
// set it plays nowhere: it renders what it is sent into that WAV file instead,
// each message placed at the instant it was sent, from the node's opening to
// its closing; the file's header is brought up to date every second, so that
// a take cut short by a kill or a crash reads back up to its last second.
//
// At the closing (the program's end, however it ends) every note is released
// and its sound dies away, reverb included, before the node closes: live, the
// closing waits for it (at most fade_most_frames and a short fade); a take
// renders it at once.
//
// When it cannot sound (no SoundFont, a file that is not one, no audio output,
// a file it cannot write) it offers no device. Named plainly in ZINDO_MIDI it
// says why in one Warning; otherwise ("synth?", or ZINDO_MIDI unset) in one
// Info line, which also says what plays instead.
//
// Threads: senders (any thread, typically the scheduler under the service's
// big lock) only copy the message and its send time into a ring and return;
// they take turns under `producer`, a lock no other thread takes. The audio
// driver's thread (or, recording, a render thread of ours) is the ring's one
// reader and the only caller of the synthesizer once the SoundFont is loaded.
// A message is applied at its place in the stream: the audio for the period
// before the callback is rendered then, so every message sounds one period
// after it was sent (the stated latency), at the same place within it. What
// goes wrong on those threads is counted and turned into Warnings by collect on
// the main thread; fluidsynth's own log is kept off the console likewise.
#include <dlfcn.h>
#include <fluidsynth.h>
#include <sys/stat.h>
#include <unistd.h>

#include <alsa/asoundlib.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/losses.h"
#include "devices/midi_backend.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

const char node_name[] = "Zindo Synth";
const char default_soundfont[] = "/usr/share/sounds/sf2/default-GM.sf2";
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
    fluid_audio_driver_t* driver = nullptr;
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

Synth& state() {
    static Synth* s = new Synth;
    return *s;
}

// ---- fluidsynth's log: counted, never printed ----

std::atomic<bool> log_quiet{false};  // while probing: failures are ours to word
std::atomic<uint32_t> log_problems{0};
std::atomic<int> log_claim{0};  // 0 free, 1 being written, 2 written
char log_first[160];

void log_to_counter(int level, const char* message, void*) {
    if (level > FLUID_WARN || log_quiet.load()) return;
    log_problems.fetch_add(1);
    int expected = 0;
    if (log_claim.compare_exchange_strong(expected, 1)) {
        size_t i = 0;
        for (; message != nullptr && message[i] != '\0' && i + 1 < sizeof log_first; ++i)
            log_first[i] = message[i];
        log_first[i] = '\0';
        log_claim.store(2);
    }
}

void quiet_logs() {
    static bool done = false;
    if (done) return;
    done = true;
    for (int level = 0; level < LAST_LOG_LEVEL; ++level) fluid_set_log_function(level, log_to_counter, nullptr);
}

void alsa_silent(const char*, int, const char*, int, const char*, ...) {}
void jack_silent(const char*) {}

// ---- the reader's side ----

void apply_short(fluid_synth_t* fs, const uint8_t* b, int n) {
    uint8_t status = b[0];
    int channel = status & 0x0F;
    int d1 = n > 1 ? b[1] & 0x7F : 0;
    int d2 = n > 2 ? b[2] & 0x7F : 0;
    switch (status & 0xF0) {
    case 0x80: fluid_synth_noteoff(fs, channel, d1); break;
    case 0x90:
        if (d2 == 0)
            fluid_synth_noteoff(fs, channel, d1);
        else
            fluid_synth_noteon(fs, channel, d1, d2);
        break;
    case 0xA0: fluid_synth_key_pressure(fs, channel, d1, d2); break;
    case 0xB0: fluid_synth_cc(fs, channel, d1, d2); break;
    case 0xC0: fluid_synth_program_change(fs, channel, d1); break;
    case 0xD0: fluid_synth_channel_pressure(fs, channel, d1); break;
    case 0xE0: fluid_synth_pitch_bend(fs, channel, d1 | (d2 << 7)); break;
    default:
        if (status == 0xFF) fluid_synth_system_reset(fs);  // other system messages mean nothing to it
        break;
    }
}

void apply(Synth& s, const Item& it) {
    if (it.kind == item_short) {
        apply_short(s.synth, it.data, it.length);
        return;
    }
    if (it.kind & item_fade) {
        // Pedals up first: a held pedal would keep the released notes sounding.
        for (int channel = 0; channel < 16; ++channel) {
            fluid_synth_cc(s.synth, channel, 64, 0);
            fluid_synth_cc(s.synth, channel, 66, 0);
        }
        fluid_synth_all_notes_off(s.synth, -1);
        s.sysex_open = false;
        s.fading = !s.muted;
        s.fade_frames = 0;
        if (!s.fading) s.faded.store(true);
        return;
    }
    if (it.kind & item_resume) {
        s.muted = false;
        return;
    }
    if (it.kind & item_first) {
        s.sysex_open = true;
        s.sysex_length = 0;
    }
    if (!s.sysex_open) return;
    if (s.sysex_length + it.length > sysex_max) {
        s.sysex_open = false;
        s.sysex_too_long.fetch_add(1);
        count_loss(LossKind::synth);
        return;
    }
    std::memcpy(s.sysex + s.sysex_length, it.data, it.length);
    s.sysex_length += it.length;
    if (!(it.kind & item_last)) return;
    s.sysex_open = false;
    // fluidsynth takes the bytes between F0 and F7.
    uint32_t n = s.sysex_length;
    if (n >= 2 && s.sysex[0] == 0xF0 && s.sysex[n - 1] == 0xF7)
        fluid_synth_sysex(s.synth, reinterpret_cast<const char*>(s.sysex + 1), int(n - 2), nullptr, nullptr,
                          nullptr, 0);
}

// Renders frames [from, from + n) of the buffers.
void render_part(Synth& s, int from, int n, int nfx, float* fx[], int nout, float* out[]) {
    if (n <= 0) return;
    float* o[max_channels];
    float* f[max_channels];
    if (nout > max_channels) nout = max_channels;
    if (nfx > max_channels) nfx = max_channels;
    for (int i = 0; i < nout; ++i) o[i] = out[i] + from;
    if (nfx == 0) {
        // No effect buffers of their own: reverb and chorus (a stereo pair
        // each) go into the outputs.
        int pairs = 0;
        for (; pairs < 2 * nout && pairs < max_channels; ++pairs) f[pairs] = o[pairs % nout];
        fluid_synth_process(s.synth, n, pairs, f, nout, o);
    } else {
        for (int i = 0; i < nfx; ++i) f[i] = fx[i] + from;
        fluid_synth_process(s.synth, n, nfx, f, nout, o);
    }
}

void scale(int len, int n, float* buffers[], int from, float gain) {
    for (int i = 0; i < n; ++i)
        for (int k = from; k < len; ++k) buffers[i][k] *= gain;
}

// After the close: lets the released sound die away, watches for its end, and
// mutes what is left once it is over.
void shape_end(Synth& s, int len, int nfx, float* fx[], int nout, float* out[]) {
    if (nout > max_channels) nout = max_channels;
    if (nfx > max_channels) nfx = max_channels;
    if (s.muted) {
        for (int i = 0; i < nout; ++i) std::memset(out[i], 0, sizeof(float) * size_t(len));
        for (int i = 0; i < nfx; ++i) std::memset(fx[i], 0, sizeof(float) * size_t(len));
        return;
    }
    if (!s.fading) return;
    bool over = false;
    if (s.fade_frames + len > fade_most_frames) {
        // Too long: a straight fade to nothing.
        for (int k = 0; k < len; ++k) {
            int64_t into = s.fade_frames + k - fade_most_frames;
            if (into < 0) continue;
            float gain = into >= fade_ramp_frames ? 0.0f : 1.0f - float(into) / float(fade_ramp_frames);
            for (int i = 0; i < nout; ++i) out[i][k] *= gain;
            for (int i = 0; i < nfx; ++i) fx[i][k] *= gain;
            if (gain == 0.0f) over = true;
        }
    } else {
        float peak = 0;
        for (int i = 0; i < nout; ++i)
            for (int k = 0; k < len; ++k) peak = std::max(peak, std::fabs(out[i][k]));
        for (int i = 0; i < nfx; ++i)
            for (int k = 0; k < len; ++k) peak = std::max(peak, std::fabs(fx[i][k]));
        over = peak < quiet_level && fluid_synth_get_active_voice_count(s.synth) == 0;
        if (over) {
            // What is left is below the quiet level: it goes without a step.
            scale(len, nout, out, 0, 0.0f);
            scale(len, nfx, fx, 0, 0.0f);
        }
    }
    s.fade_frames += len;
    if (!over) return;
    fluid_synth_all_sounds_off(s.synth, -1);
    s.fading = false;
    s.muted = true;
    s.faded.store(true);
}

// Renders len frames that stand for the instants [start, start + len / rate),
// applying every message sent before the end at its place; a message sent
// before the start (it came too late for its place) goes at the first frame.
// Returns the number of such late messages.
uint64_t render_window(Synth& s, int64_t start, uint64_t first_frame, int len, int nfx, float* fx[], int nout,
                       float* out[]) {
    for (int i = 0; i < nout; ++i) std::memset(out[i], 0, sizeof(float) * size_t(len));
    for (int i = 0; i < nfx; ++i) std::memset(fx[i], 0, sizeof(float) * size_t(len));
    int64_t end = start + int64_t(len) * 1000000000 / sample_rate;
    int done = 0;
    uint64_t late = 0;
    while (Item* it = s.ring.front()) {
        if (it->ns >= end) break;
        int at = 0;
        if (it->ns >= start) {
            at = int((it->ns - start) * sample_rate / 1000000000);
        } else if (it->kind == item_short || (it->kind & item_first)) {
            ++late;
            int64_t by = start - it->ns;
            if (by > s.late_most_ns.load(std::memory_order_relaxed))
                s.late_most_ns.store(by, std::memory_order_relaxed);
        }
        // fluidsynth renders in blocks of 64 frames and a message takes effect
        // at a block's start: the nearest one, when the buffers keep to the
        // blocks (the recording does; drivers' periods are multiples of 64).
        at = (at + fluid_block / 2) / fluid_block * fluid_block;
        if (at > len) at = len;
        if (at < done) at = done;
        render_part(s, done, at - done, nfx, fx, nout, out);
        done = at;
        int k = s.placed_count.load(std::memory_order_relaxed);
        if (k < placements_kept && (it->kind & (item_fade | item_resume)) == 0) {  // messages sent only
            s.placed[k] = {it->ns, int64_t(first_frame) + at};
            s.placed_count.store(k + 1, std::memory_order_release);
        }
        apply(s, *it);
        s.ring.pop();
    }
    render_part(s, done, len - done, nfx, fx, nout, out);
    shape_end(s, len, nfx, fx, nout, out);
    return late;
}

// The audio driver's callback. The buffer stands for the period that ended at
// this callback; the clock of those periods follows the callbacks smoothly, so
// that a driver calling a little early or late moves no message.
int audio_callback(void* data, int len, int nfx, float* fx[], int nout, float* out[]) {
    Synth& s = *static_cast<Synth*>(data);
    s.period.store(len, std::memory_order_relaxed);
    int64_t now = monotonic_ns();
    int64_t period_ns = int64_t(len) * 1000000000 / sample_rate;
    int64_t end = s.window_end + period_ns;
    int64_t error = now - end;
    if (s.window_end == 0 || error > period_ns || error < -period_ns)
        end = now;  // first call, or after a stall
    else
        end += error / 16;
    if (end > now) end = now;
    s.window_end = end;
    render_window(s, end - period_ns, s.frames_played, len, nfx, fx, nout, out);
    s.frames_played += uint64_t(len);
    return FLUID_OK;
}

// ---- recording ----

void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// A 16-bit stereo WAV header for the given number of frames.
void wav_header(uint8_t (&h)[44], uint64_t frames) {
    uint64_t bytes64 = frames * 4;
    uint32_t bytes = bytes64 > 0xFFFFFFF0u ? 0xFFFFFFF0u : uint32_t(bytes64);
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);  // PCM
    put16(h + 22, 2);  // stereo
    put32(h + 24, sample_rate);
    put32(h + 28, sample_rate * 4);
    put16(h + 32, 4);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, bytes);
}

int16_t to_s16(float v) {
    if (v > 1.0f) v = 1.0f;
    if (v < -1.0f) v = -1.0f;
    return int16_t(v * 32767.0f);
}

// Writes the header for the frames written so far at the file's start, after
// the frames themselves: a take cut short by a kill or a crash reads back
// whole up to the last such update.
void update_header(Synth& s) {
    uint8_t h[44];
    wav_header(h, s.frames_written);
    if (std::fflush(s.file) != 0 || ::pwrite(fileno(s.file), h, sizeof h, 0) != ssize_t(sizeof h))
        s.write_failed = true;
    s.header_frames = s.frames_written;
}

// Renders everything up to the instant until (in blocks) into the file.
void render_to(Synth& s, int64_t until, bool final) {
    static float left[file_block], right[file_block];
    static int16_t frames[2 * file_block];
    float* out[2] = {left, right};
    int64_t target = (until - s.origin_ns) * sample_rate / 1000000000;
    if (!final) target -= target % fluid_block;  // whole blocks, until the end
    while (int64_t(s.frames_written) < target) {
        int n = int(target - int64_t(s.frames_written) < file_block ? target - int64_t(s.frames_written)
                                                                    : file_block);
        int64_t start = s.origin_ns + int64_t(s.frames_written) * 1000000000 / sample_rate;
        s.late.fetch_add(render_window(s, start, s.frames_written, n, 0, nullptr, 2, out));
        for (int i = 0; i < n; ++i) {
            frames[2 * i] = to_s16(left[i]);
            frames[2 * i + 1] = to_s16(right[i]);
        }
        if (!s.write_failed && std::fwrite(frames, 4, size_t(n), s.file) != size_t(n)) s.write_failed = true;
        s.frames_written += uint64_t(n);
        if (!s.write_failed && s.frames_written - s.header_frames >= uint64_t(header_every_frames))
            update_header(s);
    }
}

void render_main(void* arg) {
    Synth& s = *static_cast<Synth*>(arg);
    while (!s.render_stop.load()) {
        s.render_wake.wait(10);
        if (s.render_stop.load()) break;
        render_to(s, monotonic_ns() - file_margin_ns, false);
    }
    int64_t until = s.render_until.load();
    render_to(s, until, true);
    // The close's release dies away in the take, rendered as fast as it goes.
    constexpr int64_t block_ns = int64_t(file_block) * 1000000000 / sample_rate;
    for (int64_t k = 0; !s.faded.load() && k < (fade_most_frames + fade_ramp_frames) / file_block + 2; ++k) {
        until += block_ns;
        render_to(s, until, true);
    }
}

bool start_recording(Synth& s) {
    s.origin_ns = monotonic_ns();  // the opening is the take's first frame
    s.file = std::fopen(s.file_path.c_str(), "wb");
    if (s.file == nullptr) return false;
    uint8_t h[44];
    wav_header(h, 0);
    if (std::fwrite(h, 1, sizeof h, s.file) != sizeof h) {
        std::fclose(s.file);
        s.file = nullptr;
        return false;
    }
    s.frames_written = 0;
    s.header_frames = 0;
    s.write_failed = false;
    s.sysex_open = false;
    s.fading = false;
    s.muted = false;
    s.faded.store(true);
    s.ring.clear();
    fluid_synth_system_reset(s.synth);
    s.render_stop.store(false);
    s.render_wake.reset();
    if (!s.render.start(render_main, &s, ThreadPriority::normal)) {
        std::fclose(s.file);
        s.file = nullptr;
        return false;
    }
    return true;
}

void finish_recording(Synth& s) {
    s.render_until.store(monotonic_ns());
    s.render_stop.store(true);
    s.render_wake.set();
    s.render.join(wait_infinite);
    if (!s.write_failed) update_header(s);
    if (std::fclose(s.file) != 0) s.write_failed = true;
    s.file = nullptr;
    if (s.write_failed) midi_backend_notice("Zindo Synth: writing \"%s\" failed", s.file_path.c_str());
}

// ---- building and probing (main thread) ----

void tear_down(Synth& s) {
    if (s.driver != nullptr) delete_fluid_audio_driver(s.driver);  // the callback has returned for good
    if (s.synth != nullptr) delete_fluid_synth(s.synth);
    if (s.settings != nullptr) delete_fluid_settings(s.settings);
    s.driver = nullptr;
    s.synth = nullptr;
    s.settings = nullptr;
    s.offered = false;
    s.recording = false;
    s.window_end = 0;
    s.frames_played = 0;
    s.period.store(0);
    s.ring.clear();
}

struct Closer {
    ~Closer() {
        Synth& s = state();
        if (s.file != nullptr) finish_recording(s);
        tear_down(s);
    }
} closer;

void collect_option(void* data, const char*, const char* option) {
    static_cast<std::vector<std::string>*>(data)->push_back(option);
}

std::vector<std::string> audio_drivers(fluid_settings_t* settings) {
    std::vector<std::string> all;
    fluid_settings_foreach_option(settings, "audio.driver", &all, collect_option);
    return all;
}

bool jack_answers() {
    jack_set_error_function(jack_silent);
    jack_set_info_function(jack_silent);
    jack_status_t status;
    jack_client_t* c = jack_client_open("Zindo Synth probe", JackNoStartServer, &status);
    if (c == nullptr) return false;
    jack_client_close(c);
    return true;
}

// Opens the first driver that answers; the failure's words otherwise.
std::string open_audio(Synth& s) {
    std::vector<std::string> built = audio_drivers(s.settings);
    auto has = [&](const std::string& d) {
        for (const std::string& b : built)
            if (b == d) return true;
        return false;
    };
    std::vector<std::string> tries;
    std::string missing;  // drivers of the list this FluidSynth was built without
    const char* chosen = std::getenv("ZINDO_SYNTH_AUDIO");
    if (chosen != nullptr && *chosen != '\0') {
        if (!has(chosen)) {
            std::string list;
            for (const std::string& b : built) list += (list.empty() ? "" : ", ") + b;
            return "no audio driver \"" + std::string(chosen) + "\" in this FluidSynth (it has " + list + ")";
        }
        tries.push_back(chosen);
    } else {
        for (const char* d : {"pipewire", "pulseaudio", "jack", "alsa", "oss"}) {
            if (has(d))
                tries.push_back(d);
            else
                missing += std::string(missing.empty() ? "" : ", ") + d;
        }
    }
    snd_lib_error_set_handler(alsa_silent);
    std::string tried;
    for (const std::string& d : tries) {
        tried += (tried.empty() ? "" : ", ") + d;
        if (d == "jack" && !jack_answers()) continue;  // fluidsynth would try to start a server
        fluid_settings_setstr(s.settings, "audio.driver", d.c_str());
        s.window_end = 0;
        s.driver = new_fluid_audio_driver2(s.settings, audio_callback, &s);
        if (s.driver != nullptr) {
            s.audio_name = d;
            return "";
        }
    }
    if (!missing.empty()) tried += "; this FluidSynth has no " + missing + " driver";
    return "no audio output answers (tried " + tried + ")";
}

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

// Builds the synthesizer for the current settings; the failure's words, or "".
std::string build(Synth& s, const std::string& soundfont) {
    if (!exists(soundfont))
        return "no SoundFont \"" + soundfont + "\" (install timgm6mb-soundfont, or name one in ZINDO_SOUNDFONT)";
    if (!fluid_is_soundfont(soundfont.c_str())) return "\"" + soundfont + "\" is not a SoundFont";
    s.settings = new_fluid_settings();
    if (s.settings == nullptr) return "FluidSynth could not start";
    fluid_settings_setnum(s.settings, "synth.sample-rate", sample_rate);
    fluid_settings_setint(s.settings, "synth.lock-memory", 0);
    fluid_settings_setnum(s.settings, "synth.gain", 0.5);
    fluid_settings_setint(s.settings, "audio.period-size", period_frames);
    fluid_settings_setint(s.settings, "audio.periods", 3);
    fluid_settings_setstr(s.settings, "audio.jack.id", node_name);
    fluid_settings_setint(s.settings, "audio.jack.autoconnect", 1);
    fluid_settings_setstr(s.settings, "audio.pulseaudio.media-role", "music");
    s.synth = new_fluid_synth(s.settings);
    if (s.synth == nullptr) return "FluidSynth could not start";
    if (s.recording) {
        // Written at each opening; here only whether it can be.
        FILE* f = std::fopen(s.file_path.c_str(), "ab");
        if (f == nullptr) return "can't write \"" + s.file_path + "\"";
        std::fclose(f);
    } else {
        // The audio first: where nothing answers, the SoundFont is not even
        // loaded. Until it is, the callback renders silence; fluidsynth
        // renders while a SoundFont loads, as its own programs do.
        std::string failure = open_audio(s);
        if (!failure.empty()) return failure;
    }
    // fluidsynth loads SoundFonts with OpenMP, whose pool would keep a thread
    // per core for the rest of the program: this thread loads it alone.
    using set_threads = void (*)(int);
    if (auto set = reinterpret_cast<set_threads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) set(1);
    if (fluid_synth_sfload(s.synth, soundfont.c_str(), 1) == FLUID_FAILED)
        return "\"" + soundfont + "\" is not a SoundFont FluidSynth can read";
    return "";
}

int synth_refresh() {
    Synth& s = state();
    quiet_logs();
    std::string soundfont = env_or("ZINDO_SOUNDFONT", default_soundfont);
    std::string file = env_or("ZINDO_SYNTH_FILE", "");
    std::string audio = env_or("ZINDO_SYNTH_AUDIO", "");
    std::string config = soundfont + '\n' + file + '\n' + audio;
    // A synthesizer that sounds stays; one that failed is tried again (the
    // SoundFont may have been installed, a sound server started).
    if (!(s.offered && config == s.config)) {
        tear_down(s);
        s.config = config;
        s.recording = !file.empty();
        s.file_path = file;
        log_quiet.store(true);
        s.failure = build(s, soundfont);
        log_quiet.store(false);
        s.offered = s.failure.empty();
        if (!s.offered) tear_down(s);
    }
    if (s.offered) {
        s.warned.clear();
        return 1;
    }
    if (s.failure != s.warned) {
        if (midi_backend_required("synth"))
            midi_backend_notice("Zindo Synth left out: %s", s.failure.c_str());
        else
            // An option that cannot sound: one word of why, and where the sound goes.
            midi_backend_info("Zindo Synth left out: %s. The parsers play into the other output nodes instead%s.",
                              s.failure.c_str(),
                              midi_backend_chosen("virtual") ? " (the virtual loopback makes no sound)" : "");
    }
    s.warned = s.failure;
    return 0;
}

unsigned no_inputs() { return 0; }
unsigned outputs() { return state().offered ? 1 : 0; }

MMRESULT input_caps(unsigned, MIDIINCAPS*) { return MMSYSERR_BADDEVICEID; }

MMRESULT output_caps(unsigned index, MIDIOUTCAPS* caps) {
    if (index != 0 || !state().offered) return MMSYSERR_BADDEVICEID;
    std::snprintf(caps->product_name, sizeof caps->product_name, "%s", node_name);
    caps->technology = 2;  // a synthesizer
    caps->voices = uint16_t(fluid_synth_get_polyphony(state().synth));
    caps->notes = caps->voices;
    caps->channel_mask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

MMRESULT open_input(unsigned, MidiHandle*, void**) { return MMSYSERR_BADDEVICEID; }
MMRESULT no_port(void*) { return MMSYSERR_INVALHANDLE; }

MMRESULT open_output(unsigned index, MidiHandle* handle, void** port) {
    Synth& s = state();
    if (index != 0 || !s.offered) return MMSYSERR_BADDEVICEID;
    if (s.open) return MMSYSERR_ALLOCATED;
    if (s.recording && !start_recording(s)) {
        midi_backend_notice("Zindo Synth: can't write \"%s\"", s.file_path.c_str());
        return MMSYSERR_ERROR;
    }
    s.placed_count.store(0, std::memory_order_relaxed);
    if (!s.recording) {
        // Whatever a closing before muted sounds again.
        std::lock_guard<std::mutex> g(s.producer);
        Item it{};
        it.ns = monotonic_ns();
        it.kind = item_resume;
        s.ring.push(it);
    }
    s.open = true;
    s.handle = handle;
    *port = &s;
    return MMSYSERR_NOERROR;
}

MMRESULT send_short(void* port, uint32_t, const uint8_t* bytes, int n) {
    if (n <= 0) return MMSYSERR_NOERROR;  // data bytes with no status: nothing to play
    Synth& s = *static_cast<Synth*>(port);
    Item it;
    it.kind = item_short;
    it.length = uint8_t(n > 3 ? 3 : n);
    std::memcpy(it.data, bytes, it.length);
    std::lock_guard<std::mutex> g(s.producer);
    it.ns = monotonic_ns();
    // A full ring means the audio side has stalled: the message is lost, as on
    // a cable, and counted for a Warning and the run's losses.
    if (!s.ring.push(it)) count_loss(LossKind::synth);
    return MMSYSERR_NOERROR;
}

// The bytes are copied into the ring (all of them, or nothing), so the header
// is done at once: a synthesizer has no use for long dumps, and what it takes
// (resets, tunings, parameters) is short. What it refuses the sender says,
// with these words.
MMRESULT send_long(void* port, MIDIHDR* header) {
    Synth& s = *static_cast<Synth*>(port);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(header->data);
    uint32_t n = header->buffer_length;
    constexpr uint32_t piece = sizeof(Item::data);
    uint32_t pieces = (n + piece - 1) / piece;
    if (n == 0) return MMSYSERR_INVALPARAM;
    if (n > sysex_max) {
        static const MMRESULT too_long = midi_host_error(
            "Zindo Synth takes system exclusive of up to 65536 bytes.");
        return too_long;
    }
    {
        std::lock_guard<std::mutex> g(s.producer);
        if (ring_items - s.ring.size() < pieces) {
            count_loss(LossKind::synth);
            static const MMRESULT full = midi_host_error(
                "Zindo Synth's queue is full: the audio side is not keeping up.");
            return full;
        }
        int64_t ns = monotonic_ns();
        for (uint32_t k = 0; k < pieces; ++k) {
            Item it;
            it.ns = ns;
            it.kind = uint8_t(item_sysex | (k == 0 ? item_first : 0) | (k + 1 == pieces ? item_last : 0));
            it.length = uint8_t(k + 1 == pieces ? n - k * piece : piece);
            std::memcpy(it.data, p + k * piece, it.length);
            s.ring.push(it);
        }
    }
    midi_out_done(s.handle, header);
    return MMSYSERR_NOERROR;
}

MMRESULT close_output(void* port) {
    Synth& s = *static_cast<Synth*>(port);
    // Everything still sounding is released and dies away before the node is
    // closed: live, the main thread waits for it (the program ends after
    // this, and the audio with it); a take renders it at once. The main
    // thread may wait a little for room (a flood may just have filled the
    // ring); the count of losses is the senders' alone.
    bool pushed = false;
    for (int i = 0; i < 200 && !pushed; ++i) {
        {
            std::lock_guard<std::mutex> g(s.producer);
            if (s.ring.size() < ring_items) {
                Item it{};
                it.ns = monotonic_ns();
                it.kind = item_fade;
                s.faded.store(false);
                s.ring.push(it);
                pushed = true;
            }
        }
        if (!pushed) sleep_ms(1);  // without the senders' lock, so that no sender waits out the pause
    }
    if (pushed && !s.recording) {
        // The callback ends the fade after at most fade_most_frames and the
        // ramp; a stalled driver is given a little more, then left.
        int most_ms = int((fade_most_frames + fade_ramp_frames) * 1000 / sample_rate) + 500;
        for (int waited = 0; !s.faded.load() && waited < most_ms; waited += 5) sleep_ms(5);
    }
    if (s.recording) finish_recording(s);
    s.open = false;
    return MMSYSERR_NOERROR;
}

void collect() {
    Synth& s = state();
    uint64_t dropped = s.ring.dropped();
    if (dropped > s.dropped_reported) {
        midi_backend_notice("Zindo Synth: %llu messages lost, the audio side was not keeping up",
                            static_cast<unsigned long long>(dropped - s.dropped_reported));
        s.dropped_reported = dropped;
    }
    if (uint64_t late = s.late.exchange(0)) {
        midi_backend_notice(
            "Zindo Synth: %llu messages reached the recording late, up to %.1f ms after they were sent",
            static_cast<unsigned long long>(late), double(s.late_most_ns.exchange(0)) / 1e6);
    }
    if (uint64_t n = s.sysex_too_long.exchange(0))
        midi_backend_notice("Zindo Synth: %llu system exclusive messages longer than %u bytes dropped",
                            static_cast<unsigned long long>(n), sysex_max);
    if (log_claim.load() == 2) {
        uint32_t n = log_problems.exchange(0);
        midi_backend_notice("Zindo Synth: FluidSynth reported %u problem%s, the first: %s", n, n == 1 ? "" : "s",
                            log_first);
        log_claim.store(0);
    }
}

const MidiBackend backend = {
    "synth", 30,      synth_refresh, no_inputs,  outputs,   input_caps,   output_caps, open_input, no_port,
    no_port, no_port, open_output,   send_short, send_long, close_output, nullptr,     collect,
};

MidiBackendRegistration registration(&backend);

}  // namespace

const MidiBackend* synth_midi_backend() { return &backend; }

int synth_placements(SynthPlacement* out, int max) {
    Synth& s = state();
    int n = std::min(s.placed_count.load(std::memory_order_acquire), max);
    for (int i = 0; i < n; ++i) out[i] = s.placed[i];
    return n;
}

double synth_latency_ms() {
    Synth& s = state();
    if (!s.offered || s.recording) return 0;
    return double(s.period.load()) * 1000.0 / sample_rate;
}
