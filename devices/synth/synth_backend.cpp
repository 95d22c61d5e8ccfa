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
//
// This file is the lifecycle and the senders' side; synth_render.cpp the
// reader.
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
#include <optional>
#include <string>
#include <vector>

#include "devices/jack_words.h"
#include "devices/midi_backend.h"
#include "devices/synth/synth_private.h"
#include "platform/losses.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace synth_backend {

namespace {

// ---- fluidsynth's log: counted, never printed ----

std::atomic<bool> log_quiet{false};  // while probing: failures are ours to word
std::atomic<uint32_t> log_problems{0};
std::atomic<int> log_claim{0};  // 0 free, 1 being written, 2 written
char log_first[160];

// fluidsynth's JACK driver says so when the server shuts its client down;
// nothing else tells.
constexpr const char* jack_lost_words = "Lost the connection to the JACK server";

void log_to_counter(int level, const char* message, void*) {
    if (message != nullptr && std::strstr(message, jack_lost_words) != nullptr) state().jack_lost.store(true);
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

// ---- building and probing (main thread) ----

// A JACK driver whose server went is closed before any JACK client of the
// process opens (see LibjackOpening): libjack would free its client then,
// under fluidsynth's feet. The synthesizer stays for the node still open; it
// is built again at a refresh once the node is closed.
void close_lost_driver() {
    Synth& s = state();
    if (!s.jack_lost.load()) return;
    std::lock_guard<std::mutex> g(s.driver_lock);
    if (s.driver == nullptr) return;
    delete_fluid_audio_driver(s.driver);
    s.driver = nullptr;
    s.driver_gone.store(true);
}

LibjackCloserRegistration closer_registration(close_lost_driver);

void tear_down(Synth& s) {
    if (s.driver != nullptr) {
        // A JACK client is closed as one is opened: none opens meanwhile.
        std::optional<LibjackOpening> opening;
        if (s.audio_name == "jack") opening.emplace();
        std::lock_guard<std::mutex> g(s.driver_lock);
        if (s.driver != nullptr) delete_fluid_audio_driver(s.driver);  // the callback has returned for good
        s.driver = nullptr;
    }
    s.jack_lost.store(false);
    s.driver_gone.store(false);
    s.lost_told = false;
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

// Under a LibjackOpening.
bool jack_answers() {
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
        std::optional<LibjackOpening> opening;  // fluidsynth's JACK driver opens a client
        if (d == "jack") opening.emplace();
        if (d == "jack" && !jack_answers()) continue;  // fluidsynth would try to start a server
        fluid_settings_setstr(s.settings, "audio.driver", d.c_str());
        s.window_end = 0;
        s.jack_lost.store(false);
        std::lock_guard<std::mutex> g(s.driver_lock);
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
    // So is one whose JACK server went, once its node is closed.
    if (!(s.offered && config == s.config) || (s.driver_gone.load() && !s.open)) {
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
        // A driver closed for its lost server plays nothing more.
        int most_ms = int((fade_most_frames + fade_ramp_frames) * 1000 / sample_rate) + 500;
        for (int waited = 0; !s.faded.load() && !s.driver_gone.load() && waited < most_ms; waited += 5)
            sleep_ms(5);
    }
    if (s.recording) finish_recording(s);
    s.open = false;
    return MMSYSERR_NOERROR;
}

void collect() {
    Synth& s = state();
    if (s.driver_gone.load() && !s.lost_told) {
        s.lost_told = true;
        midi_backend_notice(
            "Zindo Synth: the JACK server it played into has gone away; it is opened again at the next "
            "look for devices once the server is back and its node is closed");
    }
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

}  // namespace synth_backend

using namespace synth_backend;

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
