// The seam between the MIDI device layer (devices/midi_device.cpp and the
// device_*.cpp beside it) and the backends behind it: ALSA's sequencer and
// JACK (each through its own library), the synthesizer (libfluidsynth), the
// virtual loopback, and the fake of the tests (tests/support/midi_fake.h). Each backend is one table of
// operations, registered at start-up by a static MidiBackendRegistration in
// its own source file. midi_devices_refresh() concatenates the registered
// backends' devices into the numbered lists: real backends first, "virtual"
// last, ZINDO_MIDI (a comma list of backend names) narrowing them. A test that
// installs a backend with midi_backend_override() lists its devices alone.
//
// Guide for whoever writes a backend
// ----------------------------------
// The layer does the driver's share of the work, so that a backend stays small.
// It owns every open device's MidiHandle, its callback and instance value, the
// input's start time and the receive buffers the service adds; it checks
// handles, open and started state and arguments before calling a backend; it
// drops input that arrives while an input is not started; and it keeps the
// running status of the way out: send_short always gets the complete message
// as bytes, and as `word` its wire form (shortened under running status when
// the service asked for it).
//
// Operations, who calls them and what they may do:
// - refresh, input_count, output_count, input_caps, output_caps: main thread,
//   from midi_devices_refresh() only, never while a device is open. refresh
//   may block briefly (probing for a server) and must stay quiet on a bare
//   machine; it returns 0 when the backend has nothing to offer. The counts
//   and capabilities then stay fixed until the next refresh. A caps operation
//   fills product_name (NUL-terminated, at most 31 characters; the layer
//   clears the record first and makes the name visible) and returns a code.
// - open_input, open_output: main thread. index is the backend's own device
//   number (0 .. count - 1). The backend keeps `handle` for delivering input
//   or completions and stores its private state in *port.
// - start_input, stop_input, close_input, close_output: main thread. After
//   stop_input returns the backend delivers nothing more to that handle; after
//   a close it forgets the handle. These may wait for the backend's own thread
//   to finish a delivery; they never call the callback themselves.
// - send_short, send_long: any thread, typically the scheduler thread under
//   the service's big lock. They must not block or allocate: queue the bytes
//   (or hand them to the server) and return, whatever the size of a long
//   one. A message that can never go out is refused here with a code, never
//   dropped after it was accepted. send_long keeps the header, and reads its
//   bytes where they are, until they have gone out, and then calls
//   midi_out_done(handle, header) from any thread of its own (or from within
//   send_long itself); a send that cannot complete (the device went away)
//   ends with midi_out_failed instead, which counts the loss, and the service
//   says it once. Whatever is sent to the same device after a long send leaves
//   after it.
// - close_output: lets the queue go out first (waiting while it flows, a
//   bounded time when it does not) and hands every long send it holds back,
//   done or failed, before it returns (see the life of a long send, below).
//   At the program's end its wait also stops once midi_out_end_overdue()
//   says so, and what is still queued then is given up on.
// - collect: optional. Main thread, before the service prints the notices:
//   turns what the backend's own threads counted into notices.
// - fault: optional, null in real backends. The layer asks it before every
//   operation of devices/midi_device.h that the backend stands behind; a
//   non-zero result makes that operation fail with the returned code, without
//   effect. The fake backend uses it for failures on demand.
//
// The life of a long send
// ------------------------
//
//   midiOutLongMsg --> queued --> going out --> done    (midi_out_done)
//        |               |            |
//        | refused       +------------+-------> failed  (midi_out_failed,
//        v                                               with the bytes that went)
//   the caller's again, with a code
//
// - queued: the layer marks the header MHDR_INQUEUE and counts it among the
//   handle's outstanding sends; send_long has taken it (or refused it with a
//   code, and it is the caller's again at once).
// - going out: its bytes leave from the caller's buffer, where they stay.
//   One thread reads a backend's queue at a time (JACK: the process callback,
//   or a thread that took the ring from it; see devices/jack/jack_private.h).
// - done or failed: the backend calls midi_out_done or midi_out_failed once,
//   and only then is the header the caller's again. A send whose peer went
//   fails with the bytes that went out before, rather than going nowhere; the
//   next one after the peer is back goes whole, from its first byte.
// Whoever drops what is queued (a close, a server's return, a reopen, a gone
// peer, the end of the program) hands every long send back failed through
// the backend's one function for it (JACK's drop_sends, the ALSA writer's
// drop_front, the loopback thread's give-up), and resets the count of
// bytes the one going out had sent. Nothing clears a queue that holds
// headers, so no header is stranded and midiOutClose finds none outstanding
// once close_output has returned.
//
// Delivering input (any thread of the backend, JACK's process callback
// included). Hand every byte received to midi_in_bytes(), one call per event
// as the backend gets them (a JACK event, a piece of ALSA's system exclusive,
// a serial read), with the instant it arrived on monotonic_ns(). The input's
// one decoder (devices/midi_bytes.h) keeps its state across calls: running
// status, a message split over events, real time anywhere (delivered at once),
// system exclusive in pieces, written once into the receive buffers. Never
// parse bytes in the backend. midi_in_short() delivers a word that is already
// a whole message (tests, drivers that decode themselves); midi_in_error() and
// midi_in_long_error() report errors. All of these call the service's
// callback before they return, take no lock and allocate nothing; midiInStop
// waits (on an RtGate, platform/rt_gate.h) for a delivery under way. Call them
// without holding any lock that an operation above takes. On a thread marked
// with midi_backend_realtime_thread() errors are kept and delivered by the
// layer's notice thread, so that the callback's Warning never waits there.
//
// Words for the user and losses. A backend never prints. From its main-thread
// operations (refresh, open, close, collect) and from graph_changed (the
// layer's notice thread) it calls midi_backend_notice(): during a refresh and
// on the notice thread the words go out at once, otherwise the service prints
// them as Warnings after the next refresh or at the end of the parser run. On its
// own threads it only records: midi_backend_lost() when its server went away,
// count_loss() (platform/losses.h) for whatever it drops, midi_host_error()
// for a library's error text; collect turns its own counts into words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "devices/midi_device.h"

// The operations of devices/midi_device.h, as named by fault hooks.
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
    // True when the backend tells the layer itself when each message leaves
    // (midi_out_left, below); otherwise a message leaves when send_short or
    // send_long is called with it.
    bool leave_times = false;

    // Optional (null: the caps' product name). What identifies the device of
    // this index across refreshes: JACK's full port name, ALSA's "client:port"
    // names. Main thread, from refresh only; the text lives until the next
    // refresh.
    const char* (*input_key)(unsigned index) = nullptr;
    const char* (*output_key)(unsigned index) = nullptr;
    // Optional. Called on the layer's notice thread after the backend said
    // midi_backend_graph_changed(): connects again the open devices whose
    // peer came back, and notes those that went (port_absent). May take the
    // backend's own locks and call its library; may call midi_backend_notice (said at once there).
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
    // Optional, both or neither. send_short as above, for a message meant
    // to leave at at_ns (monotonic_ns()): kept until then and written at that
    // instant, or as soon as it can when it is past; in order with every
    // other send of the port (what comes after it waits for it). Same
    // threads and rules as send_short. send_ahead_ns: how long before its
    // instant a timed send must come for it to leave then (any thread, no
    // lock, no allocation); -1 when it cannot be placed now.
    MMRESULT (*send_short_at)(void* port, uint32_t word, const uint8_t* bytes, int n, int64_t at_ns) = nullptr;
    int64_t (*send_ahead_ns)(void* port) = nullptr;
    // Optional. The clock the device plays on (an audio server's frames):
    // a recent instant of monotonic_ns() and the device clock's reading then,
    // in nominal nanoseconds of its own; 0 when it has none now. Any thread,
    // no lock, no allocation.
    int (*clock)(void* port, int64_t* at_ns, int64_t* clock_ns) = nullptr;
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

// Words for the user, one line, a Warning (printf format; control characters
// made visible). From refresh, open, close or collect (main thread), or from
// graph_changed (the notice thread).
void midi_backend_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same, printed as an Info: news that needs no action.
void midi_backend_info(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The length in bytes of a message by its status byte: midi_status_length of
// devices/midi_bytes.h, the one table of the program.
int midi_message_length(uint8_t status);

// Input delivery, from the backend's thread (see the guide above).
// The bytes of one event through the input's decoder; stamp_ns: its arrival
// on monotonic_ns().
void midi_in_bytes(MidiHandle* handle, const uint8_t* bytes, size_t n, int64_t stamp_ns);
// A whole short message; stamp: milliseconds since midiInStart, as
// midi_in_elapsed_ms() gives it for "now".
void midi_in_short(MidiHandle* handle, uint32_t word, uint32_t stamp);
// A whole system exclusive the device assembled itself, copied as it is into
// the receive buffers (one when it fits), past the decoder; handed over whole
// or dropped whole (MIM_LONGERROR) when the buffers held are too few.
void midi_in_sysex(MidiHandle* handle, const uint8_t* bytes, uint32_t n);
// The same with the instant of arrival as monotonic_ns(), for a backend that
// knows it better than the millisecond: JACK's event frame, ALSA's time stamp.
void midi_in_short_at(MidiHandle* handle, uint32_t word, int64_t ns);
void midi_in_sysex_at(MidiHandle* handle, const uint8_t* bytes, uint32_t n, int64_t ns);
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

// Leave times, for a backend with leave_times set. While send_short or
// send_long runs, midi_out_number() is the number the layer gave the message
// (-1 elsewhere); once the message goes out, midi_out_left(handle, number, ns)
// says when (monotonic_ns()). Any thread, JACK's process callback included:
// no lock, no allocation.
int64_t midi_out_number();
void midi_out_left(MidiHandle* handle, int64_t number, int64_t ns);

// A long send has gone out: calls MOM_DONE and marks the header done. Any
// thread, real-time ones included (no lock, no allocation).
void midi_out_done(MidiHandle* handle, MIDIHDR* header);
// A long send the backend gives up on, after bytes_sent of its bytes went
// out: counted as an output loss, the header marked failed, then done.
void midi_out_failed(MidiHandle* handle, MIDIHDR* header, uint32_t bytes_sent);

// Sends the virtual loopback dropped because its ring was full.
uint64_t virtual_midi_dropped();

// Closes the JACK backend's client while none of its devices is open, so that
// the next refresh opens one on the server JACK_DEFAULT_SERVER names then
// (the end of the program closes it anyway; a test that moves to a server of
// its own calls it first). False, and nothing done, while a device is open.
bool jack_backend_close_client();

// The synthesizer backend's table, for tests and benchmarks that wrap it.
const MidiBackend* synth_midi_backend();
// The synthesizer's stated output latency in milliseconds: one audio period
// (0 while it is not sounding, and in recording mode, which has none).
double synth_latency_ms();
// Test aid: where the synthesizer applied the messages sent since its node
// was last opened (the first 256): each one's send instant and the frame of
// the audio stream (live) or of the take it took effect at. Read it once the
// node is closed.
struct SynthPlacement {
    int64_t ns;
    int64_t frame;
};
int synth_placements(SynthPlacement* out, int max);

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

// The backend's server went away. Any thread, JACK's included: no lock, no
// allocation, safe in a signal handler. The notice thread says it once, with
// the devices it took; a later refresh that reconnects arms it again.
void midi_backend_lost(const MidiBackend* backend);
// Loss counters (midi_device_losses, and count_loss of platform/losses.h as
// device_input and device_output); any thread, no lock.
void midi_count_input_overrun();
void midi_count_output_full();
// True once the end of the program's outputs (midi_devices_end_by) has
// passed its instant; false outside an end. Any thread, no lock.
bool midi_out_end_overdue();
// A library's error text as a code that midiOutGetErrorTextA and
// midiInGetErrorTextA turn back into those words. text must live as long as
// the program (a literal, or snd_strerror's). Any thread, no lock; returns
// MMSYSERR_ERROR in the unlikely case that the table of texts is full.
MMRESULT midi_host_error(const char* text);
// Marks the calling thread as one that must never run the service's callback
// for an error (JACK's process thread, the ALSA reader: the callback's Warning
// may wait on the console). There midi_in_error, midi_in_long_error and what
// the input's decoder drops are only kept (with their param1), and the notice
// thread delivers MIM_ERROR / MIM_LONGERROR soon after (it runs while a notice
// hook is set: the MIDI service sets one for its lifetime).
void midi_backend_realtime_thread();
// The client name asked for and the one a server gave (main thread, refresh).
void midi_backend_client_name(const char* asked, const char* given);
// The client name to ask for: ZINDO_CLIENT_NAME, or "Zindo Pelkwin".
const char* midi_client_name_wanted();
