// The seam between the MIDI device layer (platform/midi_device.cpp) and the
// backends that stand behind it: ALSA's sequencer and JACK (each through its
// own library), the synthesizer (libfluidsynth), the virtual loopback, and the
// fake of the tests. Each backend is one table of operations,
// registered at start-up by a static MidiBackendRegistration in its own source
// file; midi_devices_refresh() concatenates the devices of the registered
// backends into the numbered lists: real backends first, "virtual" last, the
// environment variable ZINDO_MIDI (a comma list of backend names) narrowing
// them. A test that installs the fake backend (tests/support/midi_fake.h) replaces
// the whole list with the fake's devices.
//
// Guide for whoever writes a backend
// ----------------------------------
// The layer does the driver's share of the work, so a backend stays small:
// - It owns the MidiHandle of every open device, its callback and instance
//   value, the input's start time, and the receive buffers the service adds.
//   A backend never sees a MIDIHDR of input; it hands over complete system
//   exclusive with midi_in_sysex() and the layer cuts it into the 128-byte
//   buffers and returns them one by one through MIM_LONGDATA.
// - It checks started/open state and argument errors before calling a backend,
//   and drops input that arrives while an input is not started.
// - It restores the status byte of a word sent under running status, so that
//   send_short always gets the complete message as bytes (and the raw word).
//
// Operations, who calls them and what they may do:
// - refresh, input_count, output_count, input_caps, output_caps: main thread,
//   from midi_devices_refresh() only, never while a device is open. refresh
//   may block briefly (probing for a server) and must stay quiet on a bare
//   machine; it returns 0 when the backend has nothing to offer. The counts
//   and capabilities then stay fixed until the next refresh. A caps operation
//   fills product_name (NUL-terminated, at most 31 characters; the layer
//   clears the record first) and returns MMSYSERR_NOERROR or a failure code.
// - open_input, open_output: main thread. index is the backend's own device
//   number (0 .. count - 1). The backend keeps `handle` for delivering input
//   or completions and stores its private state in *port. Return a code.
// - start_input, stop_input, close_input, close_output: main thread. After
//   stop_input returns the backend delivers nothing more to that handle; after
//   a close it forgets the handle. These may wait for the backend's own thread
//   to finish a delivery; they never call the callback themselves.
// - send_short, send_long: any thread, typically the scheduler thread under
//   the service's big lock. They must not block or allocate: queue the bytes
//   (or hand them to the server) and return. send_long keeps the header until
//   its bytes have gone out and then calls midi_out_done(handle, header) from
//   any thread of its own (or from within send_long itself).
// - collect: optional. Main thread, before the service prints the notices
//   (below): turns what the backend's own threads counted into notices.
// - fault: optional, null in real backends. The layer asks it before every
//   operation of platform/midi_device.h that the backend stands behind; a
//   non-zero result makes that operation fail with the returned code, without
//   effect. The fake backend uses it for failures on demand.
//
// Delivering input (any thread of the backend, typically one of its own):
// midi_in_short, midi_in_sysex, midi_in_error and midi_in_long_error call the
// service's callback before they return. Call them without holding any lock
// that an operation above takes (stop_input may be waiting for you). They do
// nothing for an input that is not started.
//
// Telling the user (a SoundFont that is missing, messages lost on an audio
// thread): midi_backend_notice() from the main-thread operations above, or
// from collect. The service prints each notice as a Warning after a refresh
// and at the end of every parser run. A backend's own threads never call it
// (it allocates): they count, and collect turns the counts into words.
//
// service's callback before they return. They take no lock and allocate
// nothing, so JACK's process callback calls them directly; midiInStop waits
// (on an RtGate, platform/rt_gate.h) for a delivery under way. Call them
// without holding any lock that an operation above takes. They do nothing for
// an input that is not started.
//
// Words for the user: a backend never prints. During refresh (main thread)
// it may call midi_backend_say; on its own threads, JACK's process callback
// included, it only records: midi_backend_lost when its server went away,
// the loss counters, midi_host_error for a library's error text. The layer's
// notice thread turns a loss into one Warning.
#pragma once

#include <cstdint>

#include "platform/midi_device.h"

// The operations of platform/midi_device.h, as named by fault hooks.
enum class MidiOp {
    in_caps, in_open, in_prepare, in_add_buffer, in_start, in_stop, in_reset,
    in_unprepare, in_close,
    out_caps, out_open, out_short, out_prepare, out_long, out_unprepare, out_close,
    count
};

struct MidiBackend {
    const char* name;   // "virtual", "alsa", "jack", "fake": the names of ZINDO_MIDI
    int rank;           // list order: lower first; real backends < 100 <= virtual

    int (*refresh)();
    unsigned (*input_count)();
    unsigned (*output_count)();
    MMRESULT (*input_caps)(unsigned index, MIDIINCAPS* caps);
    MMRESULT (*output_caps)(unsigned index, MIDIOUTCAPS* caps);

    MMRESULT (*open_input)(unsigned index, MidiHandle* handle, void** port);
    MMRESULT (*start_input)(void* port);
    MMRESULT (*stop_input)(void* port);
    MMRESULT (*close_input)(void* port);

    MMRESULT (*open_output)(unsigned index, MidiHandle* handle, void** port);
    // word: as given to midiOutShortMsg; bytes, n: the complete message it
    // stands for (1 to 3 bytes, status first). n is 0 for data bytes with no
    // running status to continue: a wire would carry them and every receiver
    // ignore them, so a real backend sends nothing.
    MMRESULT (*send_short)(void* port, uint32_t word, const uint8_t* bytes, int n);
    MMRESULT (*send_long)(void* port, MIDIHDR* header);
    MMRESULT (*close_output)(void* port);

    MMRESULT (*fault)(MidiOp op);
    void (*collect)() = nullptr;

    // Optional (null: the caps' product name). What identifies the device of
    // this index across refreshes: JACK's full port name, ALSA's "client:port"
    // names. Main thread, from refresh only; the text lives until the next
    // refresh.
    const char* (*input_key)(unsigned index) = nullptr;
    const char* (*output_key)(unsigned index) = nullptr;
    // Optional. Called on the layer's notice thread after the backend said
    // midi_backend_graph_changed(): connects again the open devices whose
    // peer came back, and notes those that went (port_absent). May take the
    // backend's own locks and call its library; may call midi_backend_say.
    // Non-zero asks to be called again in about 50 ms (a peer listed but not
    // ready yet).
    int (*graph_changed)() = nullptr;
    // Optional. Non-zero while the peer of an open device is away. Any
    // thread, no lock, no allocation.
    int (*port_absent)(void* port) = nullptr;
    // Optional. A descriptor the notice thread adds to its poll set (-1:
    // none now), asked before each wait; once it is readable graph_changed is
    // called, which reads it.
    int (*watch_fd)() = nullptr;
    // Optional. Opens a device of the lists that is gone now, by its key (as
    // input_key or output_key gave it): the backend keeps what it needs to
    // connect it, marks it absent (port_absent), and graph_changed connects
    // it when it comes back. Main thread. Without it, opening a gone device
    // fails with MIDIERR_NODEVICE.
    MMRESULT (*open_absent)(const char* key, bool is_input, MidiHandle* handle, void** port) = nullptr;
};

// The server said that ports or clients came or went. Any thread, JACK's
// notification thread and the ALSA reader included: no lock, no allocation.
// The notice thread calls the backend's graph_changed soon after.
void midi_backend_graph_changed(const MidiBackend* backend);

// Registers a backend; every backend's source file holds one of these.
struct MidiBackendRegistration {
    explicit MidiBackendRegistration(const MidiBackend* backend);
};

// Test aid: with a backend installed, midi_devices_refresh() lists its devices
// alone, whatever is registered and whatever ZINDO_MIDI says; null restores the
// registered list. Call while no device is open, then refresh.
void midi_backend_override(const MidiBackend* backend);

// Whether ZINDO_MIDI lets the backend of this name in (it does when unset or
// empty). A name with a question mark ("synth?") lets it in as an option: the
// backend is used when it answers and says nothing when it does not, as when
// ZINDO_MIDI is unset.
bool midi_backend_chosen(const char* name);
// Whether ZINDO_MIDI names the backend plainly: the user asked for it, so a
// backend that cannot work says why.
bool midi_backend_required(const char* name);

// A report for the user, printed by the service as a Warning (printf format).
// Main thread only: from refresh, open, close or collect.
void midi_backend_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The length in bytes of a message by its status byte: midi_status_length of
// platform/midi_bytes.h, the one table of the program.
int midi_message_length(uint8_t status);

// Input delivery, from the backend's thread. stamp: milliseconds since
// midiInStart, as midi_in_elapsed_ms() gives it for "now".
void midi_in_short(MidiHandle* handle, uint32_t word, uint32_t stamp);
void midi_in_sysex(MidiHandle* handle, const uint8_t* bytes, uint32_t n);
void midi_in_error(MidiHandle* handle);
void midi_in_long_error(MidiHandle* handle);
// Any code with any parameters, as a driver might send (tests).
void midi_in_raw(MidiHandle* handle, unsigned msg, uintptr_t param1, uintptr_t param2);
uint32_t midi_in_elapsed_ms(MidiHandle* handle);
// Milliseconds since midiInStart at an instant of monotonic_ns() (a backend
// that learns a message's arrival time earlier than it delivers it).
uint32_t midi_in_elapsed_ms_at(MidiHandle* handle, int64_t ns);
// Receive buffers the input holds: added and not yet returned.
int midi_in_buffers_held(MidiHandle* handle);

// A long send has gone out: marks the header done and calls MOM_DONE.
void midi_out_done(MidiHandle* handle, MIDIHDR* header);

// Sends the virtual loopback dropped because its ring was full.
uint64_t virtual_midi_dropped();

// The synthesizer backend's table, for tests and benchmarks that wrap it.
const MidiBackend* synth_midi_backend();
// The synthesizer's stated output latency in milliseconds: one audio period
// (0 while it is not sounding, and in recording mode, which has none).
double synth_latency_ms();

// What a backend that talks to a server adds to its table (optional; register
// it beside the backend). The layer uses it for the Warnings about the server
// and to close the devices a lost server took.
struct MidiBackendServer {
    const MidiBackend* backend;
    const char* server;  // "JACK server": "the JACK server has gone away"
    // Why refresh found nothing, for the Warning when ZINDO_MIDI names the
    // backend: "the JACK server \"default\" is not running". Main thread.
    const char* (*absent)();
    // Non-zero when the open device behind port went with its server. Any thread.
    int (*port_lost)(void* port);
};

struct MidiServerRegistration {
    explicit MidiServerRegistration(const MidiBackendServer* server);
};

// One line for the notice hook, at once; only from refresh (main thread) and
// from graph_changed (the notice thread).
void midi_backend_say(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The backend's server went away. Any thread, JACK's included: no lock, no
// allocation, safe in a signal handler. The notice thread says it once, with
// the devices it took; a later refresh that reconnects arms it again.
void midi_backend_lost(const MidiBackend* backend);
// Loss counters (midi_device_losses); any thread, no lock.
void midi_count_input_overrun();
void midi_count_output_full();
// A library's error text as a code that midiOutGetErrorTextA and
// midiInGetErrorTextA turn back into those words. text must live as long as
// the program (a literal, or snd_strerror's). Any thread, no lock; returns
// MMSYSERR_ERROR in the unlikely case that the table of texts is full.
MMRESULT midi_host_error(const char* text);
// Marks the calling thread as one that must never run the service's callback
// for an error (JACK's process thread, the ALSA reader: the callback's Warning
// may wait on the console). There midi_in_error and midi_in_long_error (and
// the error of a system exclusive with too few buffers) only count, and the
// notice thread delivers MIM_ERROR / MIM_LONGERROR soon after (it runs while
// a notice hook is set: the MIDI service sets one for its lifetime).
void midi_backend_realtime_thread();
// The client name asked for and the one a server gave (main thread, refresh).
void midi_backend_client_name(const char* asked, const char* given);
// The client name to ask for: ZINDO_CLIENT_NAME, or "Zindo Pelkwin".
const char* midi_client_name_wanted();
