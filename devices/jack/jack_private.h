// What the JACK backend's files share: the slots of its ports, their send
// rings and the one client. jack_process.cpp is the process callback (JACK's
// real-time thread: the rings drained into the port buffers, input handed to
// the layer); jack_graph.cpp follows the server's graph (libjack's
// notifications, the notice thread's graph_changed and the rejoining of a
// server that came back); jack_client.cpp is the lifecycle (the client, the
// lists, opening, sending into the rings, closing) and the backend's table.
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
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "devices/midi_backend.h"
#include "platform/rt_gate.h"
#include "platform/spsc_ring.h"

namespace jack_backend {

// Ports per direction, ours included. A parser opens one of each; the rest is
// room for tests, for programs that open and close repeatedly, and for the
// ports of a lost client still held open.
constexpr int max_ports = 16;

// A message queued for sending is one or more chunks in the port's ring: the
// first holds the frame it was queued at (or the instant it is meant for) and
// the message's size, the next
// ones (size 0) the rest of its bytes. A long send is one chunk, `long_send`
// in place of the size, naming the header: its bytes stay in the sender's
// buffer, and the process thread writes them from there, as many as a
// period's buffer takes, over as many periods as they need.
constexpr uint32_t chunk_bytes = 24;
constexpr uint32_t long_send = 0xFFFFFFFFu;
struct OutChunk {
    jack_nframes_t frame;  // jack_frame_time() when it was queued
    uint32_t size;  // bytes of the message; 0 in a continuation; long_send
    uint8_t bytes[chunk_bytes];
    int64_t number;  // the layer's number of the message, for its leave time
    // A short message meant for an instant (monotonic_ns()); 0: one period
    // after it was queued.
    int64_t at_ns;
};
struct LongRef {  // in a long send's chunk
    MIDIHDR* header;
    MidiHandle* handle;
};
static_assert(sizeof(LongRef) <= chunk_bytes, "a long send's chunk names its header");
using OutRing = SpscRing<OutChunk, 4096>;  // 96 KiB of messages a port
inline uint32_t chunks_for(uint32_t n) { return (n + chunk_bytes - 1) / chunk_bytes; }
// The shortest piece of a long send worth an event at the end of a full buffer.
constexpr size_t least_piece = 16;

struct InSlot {
    std::atomic<jack_port_t*> port{nullptr};  // null: free
    std::atomic<MidiHandle*> handle{nullptr};  // null while nobody listens
    bool own = false;  // "in" itself: never unregistered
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
    // The long send at the ring's front: bytes out so far. The ring's reader's
    // (see "The ring's reader" below).
    uint32_t long_sent = 0;
    // Bytes written to the port so far, for a closer that waits while the
    // queue flows.
    std::atomic<uint64_t> written{0};
    // Set by a thread that takes the ring's reading end from the process
    // callback (drop_sends): the callback leaves the ring alone meanwhile.
    std::atomic<bool> held{false};
    std::atomic<MidiHandle*> leave_to{nullptr};  // for leave times; while open
    std::string short_name;
    std::string peer;  // the other client's port it is connected to (under `graph`)
    std::atomic<bool> absent{false};
};

struct Device {
    std::string port_name;  // the other client's port, or ours
    std::string name;  // as listed, at most 31 characters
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
    std::atomic<uint64_t> cycles_done{0};  // process cycles ended (process thread)
    // Held by the main thread while it opens or closes the client or a
    // device's port, and by the notice thread while it connects again the
    // ports whose peers came back (graph_changed).
    std::mutex graph;
    int retries = 40;  // graph_changed's calls left for a peer not ready yet
    int watch = -1;  // inotify on the servers' directory, once a server went away
    std::vector<Device> inputs;
    std::vector<Device> outputs;
    jack_status_t last_status = jack_status_t(0);
    // The largest message an empty port buffer surely takes (the buffer's
    // size less room for its bookkeeping): a longer one is refused when it is
    // sent, never dropped after it was reported sent.
    // Process thread only (read at exit, once the client is closed).
    uint32_t profile[profile_bins + 1] = {};
    uint64_t profile_max = 0;
    // The server's frame clock beside ours, for what keeps time on the frames
    // (the beat clock's own beats): at the start of the last cycle, the
    // instant (monotonic_ns, by JACK's smoothed time of the cycle) and the
    // frames since the client's first cycle as nominal nanoseconds. Written
    // by the process thread under a sequence count (odd while it writes),
    // read by any thread, which tries again when it raced the writer.
    std::atomic<uint32_t> clock_seq{0};
    std::atomic<int64_t> clock_at_ns{0};
    std::atomic<int64_t> clock_frames_ns{0};
    jack_client_t* clock_client = nullptr;  // process thread only, below
    jack_nframes_t clock_last_start = 0;
    uint64_t clock_frames = 0;
};

inline Jack& jack() {
    static Jack* j = new Jack;
    return *j;
}

const MidiBackend& backend_table();

inline bool slot_lost(uint32_t generation) {
    Jack& j = jack();
    return j.gone.load() || generation != j.generation.load();
}

// ---- jack_process.cpp ----

// The process callback; arg is the client.
int process(jack_nframes_t nframes, void* arg);

// The ring's reader. A send ring has one reader at a time: the process
// callback, while the slot's port is published and `held` is clear; or a
// thread holding `graph` that has taken it from the callback (drop_sends:
// `held` set and a cycle waited for) or found no callback that could read it
// (the client closed, its ports unpublished). The main thread's close and
// the notice thread's rejoin both hold `graph`, so they never read one ring
// together.
//
// A long send's life here: queued (its chunk in the ring), going out (at the
// front, long_sent of its bytes written), then done (the process callback
// wrote its last byte: midi_out_done) or failed (fail_front: its peer is
// away, or drop_sends: the queue is given up on at a close, at the server's
// return, at the end of the program). Nothing else takes a long send out of
// the ring, so every header comes back once.

// The long send at the front of the ring fails, with the bytes of it that
// went; the next one starts from its first byte. The ring's reader only.
void fail_front(OutSlot& s);
// Everything queued is given up on: each long send failed (fail_front), each
// short message counted as lost. Takes the ring from the process callback
// for the time it takes, and the senders' `producer` lock, so that no
// message is half pushed. A thread holding `graph`, never the callback.
void drop_sends(OutSlot& s);
// Waits until no process cycle that may have seen a slot's old contents is
// still running.
inline void wait_for_cycle() { jack().cycle.drain(); }

// ---- jack_graph.cpp ----

// Called by libjack on one of its threads, as a signal handler would be: it
// only records.
void on_shutdown(void*);
void on_port_registration(jack_port_id_t, int, void*);
void on_client_registration(const char*, int, void*);
int on_graph_order(void*);
// The server's xrun notice: recorded for the process callback, which counts
// the periods missed (jack_process.cpp).
int on_xrun(void*);
inline std::atomic<bool> xrun_noticed{false};
// Set when a client is activated: its frame clock starts afresh.
inline std::atomic<bool> frames_restart{true};
int jack_graph_changed();
int jack_port_absent(void* port);

// ---- jack_client.cpp ----

// What a client of ours is called for: each period, the server's end, and
// every change of the graph (handled off the process thread).
void set_callbacks(jack_client_t* c);
// The client name to ask for, cut to what JACK allows (with a Warning, once).
std::string wanted_name();
// JACK_DEFAULT_SERVER, or "default".
const char* server_name();

}  // namespace jack_backend
