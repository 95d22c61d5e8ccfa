// The JACK backend: every MIDI port of other JACK clients as a numbered device
// (their outputs are our inputs and the other way round), then Zindo's own two
// ports "in" and "out", so that a patchbay or jack_connect can wire anything to
// Zindo. One client, "Zindo Pelkwin", holds every port: the two of its own and
// one more per opened device ("in 1", "out 1", ...), connected to that device.
// ZINDO_CLIENT_NAME gives the client another name, for two Zindos side by side.
//
// It talks to libjack directly. RtMidi opens one JACK client per port object,
// which JACK then renames ("Zindo Pelkwin-01:out"), and it cannot stamp an
// event with the frame it belongs to.
//
// Threads: the main thread enumerates, registers, connects and closes; senders
// (any thread, under the service's big lock) queue messages in a per-port
// SpscRing, taking turns on the port's `producer` lock; JACK's process thread
// drains the rings into the port buffers and delivers input. The process
// thread takes no lock, allocates nothing and prints nothing: what it has to
// say it counts, and the device layer's notice thread says it. Closing waits
// on `cycle`, an RtGate the process callback passes once a cycle.
//
// A server that goes away (killed, crashed) takes the client with it: JACK
// calls on_shutdown, the layer is told (one Warning, with the devices lost),
// sends to the lost ports fail with MIDIERR_NODEVICE, and the next refresh
// that finds a server answering, once the lost devices are closed, closes the
// dead client and opens a new one with its two ports.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/losses.h"
#include "devices/midi_backend.h"
#include "devices/alsa/alsa_backend.h"
#include "platform/rt_gate.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/timer.h"

namespace {

// Ports per direction, ours included. A parser opens one of each; the rest is
// room for tests, for programs that open and close repeatedly, and for the
// ports of a lost client still held open.
constexpr int max_ports = 16;

// A message queued for sending is one or more chunks in the port's ring: the
// first holds the frame it was queued at and the message's size, the next
// ones (size 0) the rest of its bytes. A long send is one chunk, `long_send`
// in place of the size, naming the header: its bytes stay in the sender's
// buffer, and the process thread writes them from there, as many as a
// period's buffer takes, over as many periods as they need.
constexpr uint32_t chunk_bytes = 24;
constexpr uint32_t long_send = 0xFFFFFFFFu;
struct OutChunk {
    jack_nframes_t frame;   // jack_frame_time() when it was queued
    uint32_t size;  // bytes of the message; 0 in a continuation; long_send
    uint8_t bytes[chunk_bytes];
    int64_t number;  // the layer's number of the message, for its leave time
};
struct LongRef {  // in a long send's chunk
    MIDIHDR* header;
    MidiHandle* handle;
};
static_assert(sizeof(LongRef) <= chunk_bytes, "a long send's chunk names its header");
using OutRing = SpscRing<OutChunk, 4096>;  // 96 KiB of messages a port
uint32_t chunks_for(uint32_t n) { return (n + chunk_bytes - 1) / chunk_bytes; }
// The shortest piece of a long send worth an event at the end of a full buffer.
constexpr size_t least_piece = 16;

struct InSlot {
    std::atomic<jack_port_t*> port{nullptr};  // null: free
    std::atomic<MidiHandle*> handle{nullptr};   // null while nobody listens
    bool own = false;                           // "in" itself: never unregistered
    std::atomic<uint32_t> generation{0};  // of the client the port belongs to
    std::string short_name;  // ours, to register it again with a new client
    std::string peer;  // the other client's port it is connected from (under `graph`)
    std::atomic<bool> absent{false};  // the peer went; connected again when it returns
};

struct OutSlot {
    std::atomic<jack_port_t*> port{nullptr};  // null: free
    std::atomic<bool> open{false};
    bool own = false;
    std::atomic<uint32_t> generation{0};
    jack_client_t* client = nullptr;  // for jack_frame_time; set with the port
    OutRing* ring = nullptr;  // allocated with the slot, before the port is published
    std::mutex producer;  // senders take turns; never the process thread
    MidiHandle* handle = nullptr;  // for MOM_DONE; set by open
    // The long send at the ring's front: bytes out so far (process thread,
    // or a closer holding the ring).
    uint32_t long_sent = 0;
    // Bytes written to the port so far, for a closer that waits while the
    // queue flows.
    std::atomic<uint64_t> written{0};
    // A closer that gives up on the queue holds the ring: the process thread
    // leaves it alone meanwhile.
    std::atomic<bool> held{false};
    std::atomic<MidiHandle*> leave_to{nullptr};  // for leave times; while open
    std::string short_name;
    std::string peer;  // the other client's port it is connected to (under `graph`)
    std::atomic<bool> absent{false};
};

struct Device {
    std::string port_name;   // the other client's port, or ours
    std::string name;        // as listed, at most 31 characters
    bool own;
};

// Process callback durations, in microseconds, for the benchmarks
// (ZINDO_JACK_PROFILE names a file that gets them at exit).
constexpr int profile_bins = 4096;

// One instance for the program, never destroyed: JACK's threads may still run
// while static destructors do.
struct Jack {
    std::atomic<jack_client_t*> client{nullptr};
    std::atomic<bool> gone{false};  // the server shut the client down
    std::atomic<uint32_t> generation{0};  // one more for each client opened
    std::string name;  // the client's, as the server gave it
    InSlot in[max_ports];
    OutSlot out[max_ports];
    int own_in = -1;
    int own_out = -1;
    std::atomic<int> in_used{0};  // slots 0 .. used - 1 may hold a port
    std::atomic<int> out_used{0};
    RtGate cycle;  // passed by every process cycle
    // Held by the main thread while it opens or closes the client or a
    // device's port, and by the notice thread while it connects again the
    // ports whose peers came back (graph_changed).
    std::mutex graph;
    int retries = 40;  // graph_changed's calls left for a peer not ready yet
    int watch = -1;  // inotify on the servers' directory, once a server went away
    std::vector<Device> inputs;
    std::vector<Device> outputs;
    int next_port_number = 1;
    jack_status_t last_status = jack_status_t(0);
    // The largest message an empty port buffer surely takes (the buffer's
    // size less room for its bookkeeping): a longer one is refused when it is
    // sent, never dropped after it was reported sent.
    // Process thread only (read at exit, once the client is closed).
    uint32_t profile[profile_bins + 1] = {};
    uint64_t profile_max = 0;
};

Jack& jack() {
    static Jack* j = new Jack;
    return *j;
}

const MidiBackend& backend_table();

bool slot_lost(uint32_t generation) {
    Jack& j = jack();
    return j.gone.load() || generation != j.generation.load();
}

// ---- the process thread ----

// Writes what of the long send at the front fits this period's buffer, from
// frame `at` on; true once all of it is out. A message that fits an empty
// buffer goes in one event (it waits for the next period rather than be cut);
// a longer one goes in pieces, each as large as the buffer still takes.
bool write_long(OutSlot& s, void* buffer, const LongRef& ref, jack_nframes_t at, size_t empty_room) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ref.header->data);
    uint32_t total = ref.header->buffer_length;
    while (s.long_sent < total) {
        uint32_t left = total - s.long_sent;
        size_t room = jack_midi_max_event_size(buffer);
        if (room < left && (s.long_sent == 0 ? left <= empty_room : false)) return false;
        if (room < left && room < least_piece) return false;
        uint32_t k = uint32_t(std::min<size_t>(left, room));
        jack_midi_data_t* dest = jack_midi_event_reserve(buffer, at, k);
        if (dest == nullptr) return false;
        std::memcpy(dest, p + s.long_sent, k);
        s.long_sent += k;
        s.written.fetch_add(k, std::memory_order_relaxed);
    }
    return true;
}

// JACK's microsecond clock and ours, read together at the start of a cycle:
// a frame becomes a time on JACK's clock (jack_frames_to_time), and that an
// instant of monotonic_ns().
struct CycleClock {
    jack_client_t* client;
    jack_nframes_t start;
    int64_t jack_to_ns;
    int64_t ns_of(jack_nframes_t offset) const {
        return int64_t(jack_frames_to_time(client, start + offset)) * 1000 + jack_to_ns;
    }
};

void drain_output(OutSlot& s, jack_nframes_t nframes, const CycleClock& clock) {
    jack_nframes_t cycle_start = clock.start;
    jack_port_t* port = s.port.load(std::memory_order_acquire);
    if (port == nullptr) return;
    void* buffer = jack_port_get_buffer(port, nframes);
    jack_midi_clear_buffer(buffer);
    if (s.ring == nullptr || s.held.load()) return;
    size_t empty_room = jack_midi_max_event_size(buffer);
    OutRing& r = *s.ring;
    jack_nframes_t last = 0;
    while (OutChunk* first = r.front()) {
        uint32_t size = first->size;
        uint32_t k = size == long_send ? 1 : chunks_for(size);
        if (size == 0 || r.size() < k) break;  // the sender is still writing it
        jack_nframes_t at = last;
        if (size != long_send || s.long_sent == 0) {
            // Every message leaves exactly one period after it was queued, at
            // the same place within its period: a constant latency and no
            // jitter instead of bunching at the start of the cycle. The rest
            // of a long send goes on from the start of each period.
            int32_t offset = int32_t(first->frame + nframes - cycle_start);
            if (offset >= int32_t(nframes)) {
                if (offset < 2 * int32_t(nframes)) break;  // due next cycle
                offset = 0;  // the frame clock jumped (an xrun): send it now
            }
            at = offset < 0 ? 0 : jack_nframes_t(offset);
            if (at < last) at = last;
        }
        if (size == long_send) {
            LongRef ref;
            std::memcpy(&ref, first->bytes, sizeof ref);
            bool whole = write_long(s, buffer, ref, at, empty_room);
            if (s.long_sent > 0) last = at;
            if (!whole) break;  // the buffer is full: the rest next period
            // It has left once its last piece has.
            midi_out_left(s.leave_to.load(std::memory_order_acquire), first->number, clock.ns_of(last));
            r.pop();
            s.long_sent = 0;
            midi_out_done(ref.handle, ref.header);
            continue;
        }
        // Short messages only: one always fits an empty buffer, and one that
        // finds this one full waits for the next.
        jack_midi_data_t* dest = jack_midi_event_reserve(buffer, at, size);
        if (dest == nullptr) break;
        // It leaves at that frame.
        midi_out_left(s.leave_to.load(std::memory_order_acquire), first->number, clock.ns_of(at));
        for (uint32_t c = 0, done = 0; c < k; ++c) {
            OutChunk* chunk = r.front();
            uint32_t m = std::min(chunk_bytes, size - done);
            std::memcpy(dest + done, chunk->bytes, m);
            done += m;
            r.pop();
        }
        s.written.fetch_add(size, std::memory_order_relaxed);
        last = at;
    }
}

// monotonic_ns() less JACK's clock (jack_get_time, which need not be
// CLOCK_MONOTONIC: jackd may run on the raw clock) in nanoseconds. Taken from a
// pair of our readings around one of JACK's no more than 10 µs apart, so that
// a thread preempted between them keeps the last good figure instead; the two
// clocks part by a few ppm at most, far below a microsecond between cycles.
int64_t jack_clock_offset() {
    static int64_t offset = 0;  // process thread only
    static bool known = false;
    int64_t before = monotonic_ns();
    int64_t jack_ns = int64_t(jack_get_time()) * 1000;
    int64_t after = monotonic_ns();
    if (!known || after - before <= 10000) {
        offset = before + (after - before) / 2 - jack_ns;
        known = true;
    }
    return offset;
}

int process(jack_nframes_t nframes, void* arg) {
    Jack& j = jack();
    j.cycle.pass();
    midi_backend_realtime_thread();
    jack_client_t* client = static_cast<jack_client_t*>(arg);
    int64_t began = monotonic_ns();
    jack_nframes_t cycle_start = jack_last_frame_time(client);
    CycleClock clock{client, cycle_start, jack_clock_offset()};
    // Idle, this loop and the next are all a period costs beyond JACK's own
    // wake-up: only the slots ever used are visited, and inputs nobody
    // listens to are not even looked at.
    int in_used = j.in_used.load(std::memory_order_acquire);
    for (int k = 0; k < in_used; ++k) {
        InSlot& s = j.in[k];
        MidiHandle* h = s.handle.load(std::memory_order_acquire);
        jack_port_t* port = s.port.load(std::memory_order_acquire);
        if (h == nullptr || port == nullptr) continue;
        void* buffer = jack_port_get_buffer(port, nframes);
        jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buffer, i) != 0) continue;
            // The input's decoder joins what events split and keeps running
            // status across them.
            midi_in_bytes(h, ev.buffer, ev.size, clock.ns_of(ev.time));
        }
    }
    int out_used = j.out_used.load(std::memory_order_acquire);
    for (int k = 0; k < out_used; ++k) drain_output(j.out[k], nframes, clock);
    uint64_t us = uint64_t(monotonic_ns() - began) / 1000;
    ++j.profile[us < profile_bins ? us : profile_bins];
    if (us > j.profile_max) j.profile_max = us;
    j.cycle.leave();
    return 0;
}

// Called by libjack on one of its threads, as a signal handler would be: it
// only records.
void on_shutdown(void*) {
    jack().gone.store(true);
    midi_backend_lost(&backend_table());
    midi_backend_graph_changed(&backend_table());  // the notice thread waits for its return
}

// Ports or clients came or went: the notice thread looks (graph_changed).
// libjack's notification thread: records only.
void on_port_registration(jack_port_id_t, int, void*) { midi_backend_graph_changed(&backend_table()); }
void on_client_registration(const char*, int, void*) { midi_backend_graph_changed(&backend_table()); }
// A client's activation reorders the graph: a peer that registered its port
// before it was active can be connected now.
int on_graph_order(void*) {
    midi_backend_graph_changed(&backend_table());
    return 0;
}

// Waits until no process cycle that may have seen a slot's old contents is
// still running.
void wait_for_cycle() { jack().cycle.drain(); }

// ---- names ----

// What a user calls a port: its full JACK name, except that the ALSA bridges'
// decorations ("a2j:Keystation [20] (capture): Keystation MIDI 1") give way to
// the ALSA port name they carry.
std::string device_name(const std::string& full) {
    std::string name = full;
    bool bridge = full.compare(0, 4, "a2j:") == 0 || full.compare(0, 12, "Midi-Bridge:") == 0;
    size_t tail = full.find("): ");
    if (bridge && tail != std::string::npos) name = full.substr(tail + 3);
    if (name.size() > 31) name.resize(31);
    return name;
}

// Ports that only mirror ALSA sequencer ports, which the ALSA backend lists
// already: a2jmidid's, PipeWire's bridge, and jackd's own ALSA MIDI driver.
bool bridged_from_alsa(jack_port_t* port, const std::string& full) {
    if (full.compare(0, 4, "a2j:") == 0 || full.compare(0, 12, "Midi-Bridge:") == 0) return true;
    char a[2][512];
    char* aliases[2] = {a[0], a[1]};
    int n = jack_port_get_aliases(port, aliases);
    for (int i = 0; i < n; ++i)
        if (std::strncmp(aliases[i], "alsa_pcm:", 9) == 0 || std::strncmp(aliases[i], "alsa:", 5) == 0)
            return true;
    return false;
}

void list_ports(unsigned long flags, std::vector<Device>* list) {
    jack_client_t* c = jack().client.load();
    list->clear();
    bool skip_bridged = alsa_backend_active();
    if (const char** names = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
        for (const char** p = names; *p != nullptr; ++p) {
            jack_port_t* port = jack_port_by_name(c, *p);
            if (port == nullptr || jack_port_is_mine(c, port)) continue;
            if (skip_bridged && bridged_from_alsa(port, *p)) continue;
            list->push_back({*p, device_name(*p), false});
        }
        jack_free(names);
    }
}

void silent(const char*) {}

const char* server_name() {
    const char* s = std::getenv("JACK_DEFAULT_SERVER");
    return s != nullptr && *s != '\0' ? s : "default";
}

template <typename Slot>
int free_slot(Slot (&slots)[max_ports]) {
    for (int i = 0; i < max_ports; ++i)
        if (slots[i].port.load() == nullptr) return i;
    return -1;
}

// The process callback visits slots 0 .. used - 1.
void note_used(std::atomic<int>& used, int i) {
    if (i + 1 > used.load()) used.store(i + 1, std::memory_order_release);
}

// A client the server shut down: closed once none of its ports is held open
// (closing joins libjack's threads, so nothing of it runs afterwards), and
// every slot freed for the next client. False while a lost port is held.
bool close_dead_client() {
    Jack& j = jack();
    for (InSlot& s : j.in)
        if (s.handle.load() != nullptr) return false;
    for (OutSlot& s : j.out)
        if (s.open.load()) return false;
    jack_client_t* c = j.client.exchange(nullptr);
    if (c != nullptr) jack_client_close(c);
    for (InSlot& s : j.in) {
        s.port.store(nullptr);
        s.own = false;
    }
    for (OutSlot& s : j.out) {
        s.port.store(nullptr);
        s.own = false;
        s.client = nullptr;
    }
    j.own_in = j.own_out = -1;
    return true;
}

// The client name to ask for, cut to what JACK allows (with a Warning, once).
std::string wanted_name() {
    std::string name = midi_client_name_wanted();
    // jack_client_name_size() counts the terminator and one more: the server
    // refuses a name of that size less one.
    size_t most = size_t(jack_client_name_size()) - 2;
    if (name.size() > most) {
        static bool said = false;
        std::string cut = name.substr(0, most);
        if (!said)
            midi_backend_notice("ZINDO_CLIENT_NAME is longer than the %zu characters JACK allows; using \"%s\"",
                                most, cut.c_str());
        said = true;
        name = cut;
    }
    return name;
}

// What a client of ours is called for: each period, the server's end, and
// every change of the graph (handled off the process thread).
void set_callbacks(jack_client_t* c) {
    jack_set_process_callback(c, process, c);
    jack_on_shutdown(c, on_shutdown, nullptr);
    jack_set_port_registration_callback(c, on_port_registration, nullptr);
    jack_set_client_registration_callback(c, on_client_registration, nullptr);
    jack_set_graph_order_callback(c, on_graph_order, nullptr);
}

// Opens the client and its two ports; false when no server answers. Never
// starts a server, and prints nothing but the Warnings about its name.
bool connect_client() {
    Jack& j = jack();
    if (j.client.load() != nullptr && !j.gone.load()) return true;
    if (j.client.load() != nullptr && !close_dead_client()) return false;
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_status_t status;
    std::string name = wanted_name();
    jack_client_t* c = jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackUseExactName), &status);
    // The name is taken (a second Zindo): JACK appends a number.
    if (c == nullptr && !(status & JackServerFailed))
        c = jack_client_open(name.c_str(), JackNoStartServer, &status);
    j.last_status = status;
    if (c == nullptr) return false;
    int ki = free_slot(j.in), ko = free_slot(j.out);
    jack_port_t* in = ki < 0 ? nullptr : jack_port_register(c, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_port_t* out = ko < 0 ? nullptr
                              : jack_port_register(c, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (in == nullptr || out == nullptr) {
        jack_client_close(c);
        return false;
    }
    uint32_t generation = j.generation.load() + 1;
    InSlot& si = j.in[ki];
    si.own = true;
    si.short_name = "in";
    si.generation = generation;
    si.port.store(in);
    OutSlot& so = j.out[ko];
    so.own = true;
    so.short_name = "out";
    so.generation.store(generation);
    so.client = c;
    if (so.ring == nullptr) so.ring = new OutRing;
    so.ring->clear();
    so.port.store(out, std::memory_order_release);
    j.own_in = ki;
    j.own_out = ko;
    note_used(j.in_used, ki);
    note_used(j.out_used, ko);
    set_callbacks(c);
    j.generation.store(generation);
    j.gone.store(false);
    j.client.store(c);
    if (jack_activate(c) != 0) {
        j.client.store(nullptr);
        jack_client_close(c);
        si.port.store(nullptr);
        so.port.store(nullptr);
        j.own_in = j.own_out = -1;
        return false;
    }
    j.name = jack_get_client_name(c);
    if (j.name != name)
        midi_backend_notice(
            "JACK named this client \"%s\", since \"%s\" is taken (another Zindo?); "
            "set ZINDO_CLIENT_NAME to choose a name",
            j.name.c_str(), name.c_str());
    midi_backend_client_name(name.c_str(), j.name.c_str());
    return true;
}

void write_profile() {
    const char* path = std::getenv("ZINDO_JACK_PROFILE");
    if (path == nullptr || *path == '\0') return;
    Jack& j = jack();
    uint64_t n = 0;
    for (uint32_t c : j.profile) n += c;
    if (n == 0) return;
    auto percentile = [&](double q) {
        uint64_t want = uint64_t(q * double(n - 1)) + 1, seen = 0;
        for (int i = 0; i <= profile_bins; ++i)
            if ((seen += j.profile[i]) >= want) return i;
        return profile_bins;
    };
    if (FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "cycles %llu p50_us %d p99_us %d max_us %llu\n", (unsigned long long)n, percentile(0.5),
                     percentile(0.99), (unsigned long long)j.profile_max);
        std::fclose(f);
    }
}

// Closes the client at exit, after the service has closed its devices, so that
// the server drops our ports at once instead of when it notices the socket. A
// client the server shut down is closed too: closing joins libjack's thread,
// which may otherwise still be running while the program's statics go.
struct ClientCloser {
    ~ClientCloser() {
        Jack& j = jack();
        jack_client_t* c = j.client.exchange(nullptr);
        if (c == nullptr) return;
        if (!j.gone.load()) jack_deactivate(c);
        jack_client_close(c);
        write_profile();
    }
} closer;

// ---- the backend's operations ----

int jack_refresh() {
    Jack& j = jack();
    j.inputs.clear();
    j.outputs.clear();
    std::lock_guard<std::mutex> g(j.graph);
    if (!connect_client()) return 0;
    list_ports(JackPortIsOutput, &j.inputs);
    list_ports(JackPortIsInput, &j.outputs);
    // Ours after the other clients', so that node 0 is a real device.
    j.inputs.push_back({jack_port_name(j.in[j.own_in].port.load()), "", true});
    j.inputs.back().name = device_name(j.inputs.back().port_name);
    j.outputs.push_back({jack_port_name(j.out[j.own_out].port.load()), "", true});
    j.outputs.back().name = device_name(j.outputs.back().port_name);
    return 1;
}

unsigned jack_input_count() { return unsigned(jack().inputs.size()); }

// A port is known by its full name across refreshes.
const char* jack_input_key(unsigned index) {
    return index < jack().inputs.size() ? jack().inputs[index].port_name.c_str() : nullptr;
}
const char* jack_output_key(unsigned index) {
    return index < jack().outputs.size() ? jack().outputs[index].port_name.c_str() : nullptr;
}
unsigned jack_output_count() { return unsigned(jack().outputs.size()); }

MMRESULT jack_input_caps(unsigned index, MIDIINCAPS* caps) {
    if (index >= jack().inputs.size()) return MMSYSERR_BADDEVICEID;
    std::strncpy(caps->product_name, jack().inputs[index].name.c_str(), sizeof caps->product_name - 1);
    return MMSYSERR_NOERROR;
}

MMRESULT jack_output_caps(unsigned index, MIDIOUTCAPS* caps) {
    if (index >= jack().outputs.size()) return MMSYSERR_BADDEVICEID;
    std::strncpy(caps->product_name, jack().outputs[index].name.c_str(), sizeof caps->product_name - 1);
    caps->technology = 1;   // a MIDI port
    caps->channel_mask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

std::string next_port_short_name(const char* prefix) {
    return std::string(prefix) + " " + std::to_string(jack().next_port_number++);
}

MMRESULT refused(const char* what) { return midi_host_error(what); }

// A port of ours for the other client's port `peer`, connected to it now
// (connect) or, absent, once it is there (graph_changed). Under `graph`.
MMRESULT open_peer_input(jack_client_t* c, const std::string& peer, bool connect, MidiHandle* handle,
                         void** port) {
    Jack& j = jack();
    int k = free_slot(j.in);
    if (k < 0) return MMSYSERR_NOMEM;
    InSlot* slot = &j.in[k];
    std::string name = next_port_short_name("in");
    jack_port_t* p = jack_port_register(c, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (p == nullptr) return refused("JACK refused to register a port.");
    if (connect && jack_connect(c, peer.c_str(), jack_port_name(p)) != 0) {
        jack_port_unregister(c, p);
        return refused("JACK refused to connect the port (has it gone?).");
    }
    slot->own = false;
    slot->generation = j.generation.load();
    slot->short_name = name;
    slot->peer = peer;
    slot->absent.store(!connect);
    slot->port.store(p, std::memory_order_release);
    note_used(j.in_used, k);
    slot->handle.store(handle, std::memory_order_release);
    *port = slot;
    return MMSYSERR_NOERROR;
}

MMRESULT open_peer_output(jack_client_t* c, const std::string& peer, bool connect, MidiHandle* handle,
                          void** port) {
    Jack& j = jack();
    int k = free_slot(j.out);
    if (k < 0) return MMSYSERR_NOMEM;
    OutSlot* slot = &j.out[k];
    std::string name = next_port_short_name("out");
    jack_port_t* p = jack_port_register(c, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (p == nullptr) return refused("JACK refused to register a port.");
    if (connect && jack_connect(c, jack_port_name(p), peer.c_str()) != 0) {
        jack_port_unregister(c, p);
        return refused("JACK refused to connect the port (has it gone?).");
    }
    if (slot->ring == nullptr) slot->ring = new OutRing;
    // A reused ring may hold what the last owner queued: start empty. The
    // process thread does not read it while the port is null.
    slot->ring->clear();
    slot->own = false;
    slot->client = c;
    slot->short_name = name;
    slot->peer = peer;
    slot->absent.store(!connect);
    slot->generation.store(j.generation.load());
    slot->port.store(p, std::memory_order_release);
    note_used(j.out_used, k);
    slot->handle = handle;
    slot->leave_to.store(handle, std::memory_order_release);
    slot->open.store(true);
    *port = slot;
    return MMSYSERR_NOERROR;
}

MMRESULT jack_open_input(unsigned index, MidiHandle* handle, void** port) {
    Jack& j = jack();
    if (index >= j.inputs.size()) return MMSYSERR_BADDEVICEID;
    std::lock_guard<std::mutex> g(j.graph);
    jack_client_t* c = j.client.load();
    if (c == nullptr || j.gone.load()) return MIDIERR_NODEVICE;
    const Device& d = j.inputs[index];
    if (!d.own) return open_peer_input(c, d.port_name, true, handle, port);
    InSlot* slot = &j.in[j.own_in];
    if (slot->handle.load() != nullptr) return MMSYSERR_ALLOCATED;
    // Input before midiInStart is dropped by the layer, so the handle can be
    // published now.
    slot->handle.store(handle, std::memory_order_release);
    *port = slot;
    return MMSYSERR_NOERROR;
}

MMRESULT jack_start_input(void*) { return MMSYSERR_NOERROR; }
MMRESULT jack_stop_input(void*) { return MMSYSERR_NOERROR; }

MMRESULT jack_close_input(void* port) {
    Jack& j = jack();
    InSlot* slot = static_cast<InSlot*>(port);
    std::lock_guard<std::mutex> g(j.graph);
    slot->handle.store(nullptr);
    slot->peer.clear();
    slot->absent.store(false);
    bool lost = slot_lost(slot->generation);
    jack_port_t* p = slot->own ? nullptr : slot->port.load();
    wait_for_cycle();   // the handle is deleted once we return
    if (p != nullptr && !lost) jack_port_unregister(j.client.load(), p);
    if (!slot->own) slot->port.store(nullptr);
    return MMSYSERR_NOERROR;
}

MMRESULT jack_open_output(unsigned index, MidiHandle* handle, void** port) {
    Jack& j = jack();
    if (index >= j.outputs.size()) return MMSYSERR_BADDEVICEID;
    std::lock_guard<std::mutex> g(j.graph);
    jack_client_t* c = j.client.load();
    if (c == nullptr || j.gone.load()) return MIDIERR_NODEVICE;
    const Device& d = j.outputs[index];
    if (!d.own) return open_peer_output(c, d.port_name, true, handle, port);
    OutSlot* slot = &j.out[j.own_out];
    if (slot->open.load()) return MMSYSERR_ALLOCATED;
    slot->handle = handle;
    slot->leave_to.store(handle, std::memory_order_release);
    slot->open.store(true);
    *port = slot;
    return MMSYSERR_NOERROR;
}

// A device the lists know, gone since: its port of ours waits, absent, and is
// connected when the device comes back under the same name.
MMRESULT jack_open_absent(const char* key, bool is_input, MidiHandle* handle, void** port) {
    Jack& j = jack();
    std::lock_guard<std::mutex> g(j.graph);
    jack_client_t* c = j.client.load();
    if (c == nullptr || j.gone.load() || key == nullptr) return MIDIERR_NODEVICE;
    if (jack_port_t* p = jack_port_by_name(c, key); p != nullptr && jack_port_is_mine(c, p))
        return MIDIERR_NODEVICE;
    MMRESULT r = is_input ? open_peer_input(c, key, false, handle, port)
                          : open_peer_output(c, key, false, handle, port);
    if (r == MMSYSERR_NOERROR) midi_backend_graph_changed(&backend_table());  // it may be back already
    return r;
}

// Queues one chunk or more; the process thread sends them one period later.
// `chunk` fills chunk number c.
template <typename Fill>
MMRESULT queue(OutSlot* slot, uint32_t size, uint32_t k, Fill fill) {
    if (slot_lost(slot->generation.load())) return MIDIERR_NODEVICE;
    OutRing& r = *slot->ring;
    std::lock_guard<std::mutex> g(slot->producer);
    if (OutRing::capacity - r.size() < k) {
        midi_count_output_full();
        static const MMRESULT full = midi_host_error("Zindo's queue for this JACK port is full.");
        return full;
    }
    jack_nframes_t frame = jack_frame_time(slot->client);
    int64_t number = midi_out_number();
    for (uint32_t c = 0; c < k; ++c) {
        OutChunk chunk{frame, c == 0 ? size : 0, {}, number};
        fill(c, chunk.bytes);
        r.push(chunk);  // room was counted above, and only we push
    }
    return MMSYSERR_NOERROR;
}

// The layer gives the complete message, its status byte restored when the
// service left it out under running status: JACK carries whole messages.
MMRESULT jack_send_short(void* port, uint32_t, const uint8_t* bytes, int n) {
    if (n <= 0 || n > int(chunk_bytes)) return MMSYSERR_INVALPARAM;  // data bytes with no status known
    return queue(static_cast<OutSlot*>(port), uint32_t(n), 1,
                 [&](uint32_t, uint8_t* to) { std::memcpy(to, bytes, size_t(n)); });
}

// Only the header goes into the ring, in order with the short messages: the
// process thread writes the bytes from the header's buffer over as many
// periods as they take, and then calls midi_out_done.
MMRESULT jack_send_long(void* port, MIDIHDR* header) {
    OutSlot* slot = static_cast<OutSlot*>(port);
    if (header->buffer_length == 0) return MMSYSERR_INVALPARAM;
    LongRef ref{header, slot->handle};
    return queue(slot, long_send, 1, [&](uint32_t, uint8_t* to) { std::memcpy(to, &ref, sizeof ref); });
}

// What was queued last (the releases sent as the program ends, above all)
// goes out before the port does: the process thread writes each message one
// period after it was queued, and a long send over as many periods as it
// needs, so this waits as long as the bytes flow. A server that is gone, or
// that has let a quarter of a second pass without taking a byte, is given up
// on.
void let_queue_drain(OutSlot* slot) {
    Jack& j = jack();
    uint64_t seen = slot->written.load();
    for (int idle = 0; idle < 250 && slot->ring != nullptr && !slot->ring->empty(); ++idle) {
        if (j.gone.load() || slot_lost(slot->generation.load())) return;
        sleep_ms(1);
        uint64_t now = slot->written.load();
        if (now != seen) idle = 0;
        seen = now;
    }
}

// What is still queued once the closer stops waiting: the long sends among it
// are handed back failed (counted), the short messages dropped (counted).
void give_up_queue(OutSlot* slot) {
    if (slot->ring == nullptr) return;
    slot->held.store(true);
    wait_for_cycle();  // from here on the closer is the ring's reader
    OutRing& r = *slot->ring;
    while (OutChunk* c = r.front()) {
        if (c->size == long_send) {
            LongRef ref;
            std::memcpy(&ref, c->bytes, sizeof ref);
            midi_out_failed(ref.handle, ref.header, slot->long_sent);
            slot->long_sent = 0;
        } else if (c->size != 0) {
            midi_count_output_full();
        }
        r.pop();
    }
    slot->held.store(false);
}

MMRESULT jack_close_output(void* port) {
    Jack& j = jack();
    OutSlot* slot = static_cast<OutSlot*>(port);
    let_queue_drain(slot);
    give_up_queue(slot);
    std::lock_guard<std::mutex> g(j.graph);
    slot->open.store(false);
    slot->peer.clear();
    slot->absent.store(false);
    slot->leave_to.store(nullptr);
    wait_for_cycle();  // no cycle still tells the handle, deleted once we return
    if (slot->own) return MMSYSERR_NOERROR;   // "out" stays for the next opener
    bool lost = slot_lost(slot->generation.load());
    jack_port_t* p = slot->port.load();
    slot->port.store(nullptr);
    wait_for_cycle();
    if (p != nullptr && !lost) jack_port_unregister(j.client.load(), p);
    return MMSYSERR_NOERROR;
}

// The server's socket, which it makes as it starts.
bool server_socket_there() {
    char path[300];
    std::snprintf(path, sizeof path, "/dev/shm/jack_%s_%u_0", server_name(), unsigned(getuid()));
    return access(path, F_OK) == 0;
}

// The notice thread, while the server that took the client is away: watches
// the servers' directory (inotify, no polling), and once the server's socket
// is there again closes the dead client and opens a new one with the same
// ports, Zindo's own and those of the open devices, connected again to the
// peers that are back. The handles stay good: their slots now belong to the
// new client. False while the server is not (yet) there.
bool rejoin() {
    Jack& j = jack();
    bool changed = false;
    if (j.watch < 0) {
        j.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (j.watch >= 0) inotify_add_watch(j.watch, "/dev/shm", IN_CREATE | IN_MOVED_TO);
        changed = true;
    }
    char events[4096];
    while (j.watch >= 0 && read(j.watch, events, sizeof events) > 0) changed = true;
    // A socket that a killed server left behind answers nothing: two seconds
    // of tries after each change of the directory, then the next change.
    if (changed) j.retries = 40;
    if (!server_socket_there() || j.retries <= 0) return true;
    --j.retries;
    // The dead client goes first (libjack wants it closed before another
    // one opens): its process thread ended with its server, none of its
    // ports is published once the slots are emptied, and closing joins what
    // is left of its threads.
    for (InSlot& s : j.in) s.port.store(nullptr);
    for (OutSlot& s : j.out) s.port.store(nullptr);
    if (jack_client_t* old = j.client.exchange(nullptr)) jack_client_close(old);
    jack_status_t status;
    std::string name = j.name.empty() ? wanted_name() : j.name;
    jack_client_t* c = jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackUseExactName), &status);
    if (c == nullptr) return false;
    uint32_t generation = j.generation.load() + 1;
    std::vector<std::pair<jack_port_t*, std::atomic<jack_port_t*>*>> publish;
    std::vector<std::pair<std::string, std::string>> connections;  // from, to
    bool ok = true;
    for (int k = 0; k < max_ports && ok; ++k) {
        InSlot& s = j.in[k];
        if (!(s.own || s.handle.load() != nullptr)) continue;
        jack_port_t* p = jack_port_register(c, s.short_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ok = p != nullptr;
        if (!ok) break;
        s.generation = generation;
        publish.push_back({p, &s.port});
        if (!s.own) {
            connections.push_back({s.peer, jack_port_name(p)});
            s.absent.store(true);
        }
    }
    for (int k = 0; k < max_ports && ok; ++k) {
        OutSlot& s = j.out[k];
        if (!(s.own || s.open.load())) continue;
        jack_port_t* p = jack_port_register(c, s.short_name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        ok = p != nullptr;
        if (!ok) break;
        {
            std::lock_guard<std::mutex> producer(s.producer);
            s.client = c;
            if (s.ring != nullptr) s.ring->clear();  // what was queued for the dead server
        }
        s.generation.store(generation);
        publish.push_back({p, &s.port});
        if (!s.own) {
            connections.push_back({jack_port_name(p), s.peer});
            s.absent.store(true);
        }
    }
    if (!ok) {
        jack_client_close(c);
        return false;
    }
    for (auto& [port, slot] : publish) slot->store(port, std::memory_order_release);
    set_callbacks(c);
    j.generation.store(generation);
    j.client.store(c);
    j.gone.store(false);
    if (jack_activate(c) != 0) {
        j.gone.store(true);
        return false;
    }
    for (auto& [from, to] : connections)
        if (jack_connect(c, from.c_str(), to.c_str()) == 0) {
            for (InSlot& s : j.in)
                if (!s.own && s.handle.load() != nullptr && s.peer == from) s.absent.store(false);
            for (OutSlot& s : j.out)
                if (!s.own && s.open.load() && s.peer == to) s.absent.store(false);
        }
    j.retries = 40;
    midi_backend_notice(
        "the JACK server is back: Zindo's ports are there again, connected to the devices it had open "
        "as they come back");
    midi_backend_graph_changed(&backend_table());  // the peers not back yet are followed
    return true;
}

// The notice thread, after ports or clients came or went: an open device's
// peer that went is noted (its node is away), one that came back under the
// same full name is connected again to the same port of ours. A peer that
// registers its port before it activates cannot be connected yet: asked again
// for a while (the graph-order notice of its activation also comes).
int jack_graph_changed() {
    Jack& j = jack();
    std::lock_guard<std::mutex> g(j.graph);
    if (j.gone.load()) return rejoin() ? 0 : 1;
    jack_client_t* c = j.client.load();
    if (c == nullptr) return 0;
    bool waiting = false;
    auto follow = [&](const std::string& peer, jack_port_t* ours, std::atomic<bool>& absent, bool input) {
        if (peer.empty() || ours == nullptr) return;
        const char* what = input ? "input from" : "output to";
        if (jack_port_by_name(c, peer.c_str()) == nullptr) {
            if (!absent.exchange(true))
                midi_backend_notice(
                    "the JACK port \"%s\" has gone away; Zindo's %s it is connected again when it "
                    "comes back",
                    peer.c_str(), what);
            return;
        }
        if (!absent.load()) return;  // there all along: a connection the user took away stays away
        const char* mine = jack_port_name(ours);
        int e = input ? jack_connect(c, peer.c_str(), mine) : jack_connect(c, mine, peer.c_str());
        if (e == 0 || e == EEXIST) {
            absent.store(false);
            midi_backend_notice("the JACK port \"%s\" is back; Zindo's %s it is connected again", peer.c_str(),
                                what);
        } else {
            waiting = true;
        }
    };
    int in_used = j.in_used.load();
    for (int k = 0; k < in_used; ++k) {
        InSlot& s = j.in[k];
        if (s.handle.load() != nullptr && !s.own) follow(s.peer, s.port.load(), s.absent, true);
    }
    int out_used = j.out_used.load();
    for (int k = 0; k < out_used; ++k) {
        OutSlot& s = j.out[k];
        if (s.open.load() && !s.own) follow(s.peer, s.port.load(), s.absent, false);
    }
    if (!waiting) {
        j.retries = 40;  // two seconds of retries for the next one
        return 0;
    }
    return --j.retries > 0 ? 1 : 0;
}

int jack_port_absent(void* port) {
    Jack& j = jack();
    for (InSlot& s : j.in)
        if (&s == port) return s.absent.load() ? 1 : 0;
    return static_cast<OutSlot*>(port)->absent.load() ? 1 : 0;
}

MidiBackend make_backend() {
    MidiBackend b = {
        "jack",
        20,
        jack_refresh,
        jack_input_count,
        jack_output_count,
        jack_input_caps,
        jack_output_caps,
        jack_open_input,
        jack_start_input,
        jack_stop_input,
        jack_close_input,
        jack_open_output,
        jack_send_short,
        jack_send_long,
        jack_close_output,
        nullptr,
    };
    b.input_key = jack_input_key;
    b.output_key = jack_output_key;
    b.graph_changed = jack_graph_changed;
    b.port_absent = jack_port_absent;
    b.watch_fd = [] { return jack().watch; };
    b.open_absent = jack_open_absent;
    b.leave_times = true;
    return b;
}

const MidiBackend backend = make_backend();

const MidiBackend& backend_table() { return backend; }

const char* jack_absent() {
    static char text[200];
    Jack& j = jack();
    if (j.gone.load() && j.client.load() != nullptr)
        std::snprintf(text, sizeof text, "the JACK server \"%s\" has gone away and not come back", server_name());
    else if (j.last_status & JackServerFailed || j.last_status == 0)
        std::snprintf(text, sizeof text, "the JACK server \"%s\" is not running", server_name());
    else
        std::snprintf(text, sizeof text, "the JACK server \"%s\" refused Zindo's client (status 0x%x)",
                      server_name(), unsigned(j.last_status));
    return text;
}

int jack_port_lost(void* port) {
    Jack& j = jack();
    for (InSlot& s : j.in)
        if (&s == port) return slot_lost(s.generation);
    return slot_lost(static_cast<OutSlot*>(port)->generation.load());
}

const MidiBackendServer server = {&backend, "JACK server", jack_absent, jack_port_lost};

MidiBackendRegistration registration(&backend);
MidiServerRegistration server_registration(&server);

}  // namespace
