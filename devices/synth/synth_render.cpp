// The synthesizer backend's reader, the only caller of the synthesizer once
// the SoundFont is loaded: the audio driver's thread (live), or the render
// thread of a take. It applies each message of the ring at its place in the
// stream, shapes the end of the sound at a close, and writes a take's WAV
// file. It takes no lock and prints nothing: what goes wrong is counted, and
// collect (main thread) words it.
#include <fluidsynth.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "devices/midi_backend.h"
#include "devices/synth/synth_private.h"
#include "platform/losses.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace synth_backend {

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

}  // namespace synth_backend
