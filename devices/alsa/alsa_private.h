// What the ALSA backend's files share: the slots of its ports, the one
// sequencer client and its threads. alsa_reader.cpp is the reader thread
// (real-time, as the writer, a step below the scheduler thread: every event
// read handed to the layer's decoder, and the stamping queue's clock tied to
// the monotonic clock every two seconds);
// alsa_writer.cpp the way out (senders queue, the writer thread writes to
// the sequencer); alsa_graph.cpp follows the sequencer's graph on the notice
// thread; alsa_client.cpp is the lifecycle (the client, the lists, opening
// and closing) and the table.
//
// Threads: the main thread enumerates, creates ports and subscribes; senders
// (any thread, under the service's big lock) only push their message or
// long send into the output's ring, taking turns on its `producer` lock for
// the push alone; the writer thread (real-time, runs while an output is
// open) is the only one that writes events to the sequencer, in each ring's
// order, and completes long sends. One reader thread of ours polls the
// client and delivers input, each event stamped at the moment it was read.
// The reader and the writer take no lock and print nothing (an overflow of
// the sequencer's queue is counted and handed on as MIM_ERROR); closing an
// input waits on `batch`, an RtGate the reader passes for each batch of
// events, and the reader is stopped at exit through an eventfd in its poll
// set.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "devices/alsa/alsa_pacing.h"
#include "devices/midi_backend.h"
#include "platform/rt_gate.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace alsa_backend {

constexpr char client_name[] = "Zindo Pelkwin";

constexpr int max_ports = 16;  // per direction, ours included
constexpr uint32_t sysex_chunk = 256;  // bytes per sequencer event when sending

struct InSlot {
    std::atomic<int> port{-1};  // our port number, -1 when free
    std::atomic<MidiHandle*> handle{nullptr};  // null while nobody listens
    bool own = false;
    snd_seq_addr_t source{};  // the subscribed device
    std::string peer;  // its "client:port" names (under `graph`)
    std::atomic<bool> absent{false};  // it went; subscribed again when it returns
    // Reader thread only.
    snd_midi_event_t* decoder = nullptr;
};

// A send queued for the writer thread: a long send, or a short message
// already encoded.
struct Send {
    MIDIHDR* header;  // null for a short message
    snd_seq_event_t event;  // the short message
    uint32_t bytes;  // its size on a cable
};
constexpr uint32_t send_slots = 1024;

// A peer's address packed for the reader ((client << 8) | port), or none.
constexpr uint32_t no_peer = 0xFFFFFFFF;
inline uint32_t packed(const snd_seq_addr_t& a) { return uint32_t(a.client) << 8 | a.port; }

struct OutSlot {
    int port = -1;  // set by the main thread before any send can reach the slot
    bool open = false;
    bool own = false;
    snd_seq_addr_t dest{};  // under `graph`
    std::string peer;  // under `graph`
    std::atomic<bool> absent{false};
    // The peer's address as the reader sees it (written with dest, no_peer
    // while there is none), and how often the peer was seen to go: the
    // reader counts the system client's word that its client or port went,
    // graph_changed a peer it finds gone or at a new address. A long send
    // that sees the count move fails (see the writer's take_turn).
    std::atomic<uint32_t> peer_addr{no_peer};
    std::atomic<uint32_t> departures{0};
    uint32_t followed = 0;  // the departures graph_changed has handled (under `graph`)
    MidiHandle* handle = nullptr;  // for MOM_DONE; set by open
    // Senders encode and push here in turn under `producer`, held for that
    // alone (never across a write to the sequencer); the writer thread pops.
    std::mutex producer;
    snd_midi_event_t* encoder = nullptr;  // under producer
    SpscRing<Send, send_slots> sends;
    // Set by a closer that gives up on what is left: the writer hands the
    // long sends back failed instead of writing them, and tries each short
    // message once (what the sequencer does not take counted lost).
    std::atomic<bool> give_up{false};
    std::atomic<uint64_t> written{0};  // events written, for a closer that waits
    // Whether the peer is a hardware port, its long sends paced at the
    // cable's rate (alsa_pacing.h): decided under `graph` from the peer's
    // port and client types when the port is subscribed to it (opened, or
    // subscribed again as it came back), read by the writer.
    std::atomic<bool> paced{false};
    // The writer thread's own: the bytes of the ring's first long send that
    // are out, and the departures counted when its first byte went.
    uint32_t long_sent = 0;
    uint32_t long_departures = 0;
    // While paced: the instant up to which the cable's time is spent by what
    // was written (never kept more than a piece's time behind the clock).
    int64_t cable_spent_ns = 0;
};

struct Device {
    snd_seq_addr_t addr;
    std::string name;
    bool own;
    std::string key;  // "client:port", the names whole: the same device when it returns
};

// One instance for the program, never destroyed: the reader thread runs until
// the process ends.
struct Alsa {
    snd_seq_t* seq = nullptr;
    int client = -1;
    std::string name;  // our client's
    bool failed = false;  // tried once and found no sequencer
    InSlot in[max_ports];
    OutSlot out[max_ports];
    RtGate batch;  // passed by the reader for each wake-up
    int stop_fd = -1;  // eventfd: the reader ends when it is written
    std::atomic<bool> stopping{false};
    Thread reader;
    // The writer: writes what the senders queued; runs while an output is
    // open (main thread starts and stops it).
    Thread writer;
    Event writer_wake;
    std::atomic<bool> writer_stopping{false};
    std::vector<Device> inputs;
    std::vector<Device> outputs;
    bool active = false;
    // The real-time queue that stamps every event reaching one of our input
    // ports as it arrives (-1: none, events are stamped when read), and the
    // monotonic instant of the queue's time 0: set when the client starts,
    // then brought up to date by the reader every two seconds
    // (sync_queue_clock), so that a queue timer running a little fast or
    // slow does not carry the stamps away over hours.
    int queue = -1;
    std::atomic<int64_t> queue_origin_ns{0};
    std::atomic<int64_t> queue_synced_ns{0};  // when queue_origin_ns was last checked
    // The origins the last ties found (sync_queue_clock): the main
    // thread's at the start, then the reader's only.
    static constexpr uint32_t sync_window = 8;
    int64_t queue_bounds[sync_window] = {};
    uint32_t queue_ties = 0;
    // Held by the main thread while it opens or closes a device's port, and
    // by the notice thread while it subscribes again the ports whose devices
    // came back (graph_changed).
    std::mutex graph;
    int notices_port = -1;  // subscribed to the announcements of the system client
};

const MidiBackend& backend_table();

inline Alsa& alsa() {
    static Alsa* a = new Alsa;
    return *a;
}

// ---- alsa_reader.cpp ----

// The reader thread's body (started with the client, ended at exit).
void reader_main(void*);
// Waits until the reader has finished any delivery that may have seen a
// slot's old handle.
inline void wait_for_reader() { alsa().batch.drain(); }
// Ties the queue's clock to the monotonic clock again (see
// alsa_reader.cpp), from the least of `readings` readings. The main thread
// when the client starts (sixteen readings over eight milliseconds), then
// the reader every two seconds (two).
void sync_queue_clock(int readings);

// ---- alsa_writer.cpp ----

// The writer thread's body (runs while an output is open).
void writer_main(void*);
MMRESULT alsa_send_short(void* port, uint32_t, const uint8_t* bytes, int n);
MMRESULT alsa_send_long(void* port, MIDIHDR* header);
// What is queued goes out first, for as long as the sequencer keeps taking
// it (a quarter of a second without an event taken ends the wait); what is
// left then is given up on: long sends handed back failed, all of it
// counted. The writer must be running.
void let_waiting_drain(OutSlot* slot);
// Whether a test asked for every output to be paced (test_pace_all_outputs).
bool pacing_all_outputs();

// ---- the sequencer's ports ----

// Calls visit(client number, client name, port info) for each port of every
// client but ours and the system client (the timer and the announcements,
// no MIDI), until it returns true; true when one did. A thread holding `graph`.
template <typename Visit>
bool for_each_port(Visit visit) {
    Alsa& a = alsa();
    snd_seq_client_info_t* ci;
    snd_seq_port_info_t* pi;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(a.seq, ci) >= 0) {
        int c = snd_seq_client_info_get_client(ci);
        if (c == SND_SEQ_CLIENT_SYSTEM || c == a.client) continue;
        const char* cname = snd_seq_client_info_get_name(ci);
        snd_seq_port_info_set_client(pi, c);
        snd_seq_port_info_set_port(pi, -1);
        while (snd_seq_query_next_port(a.seq, pi) >= 0)
            if (visit(c, cname, pi)) return true;
    }
    return false;
}

// ---- alsa_graph.cpp ----

int alsa_graph_changed();
// Whether the port at `peer` is to be paced at the cable's rate (its types,
// or the tests' word); a thread holding `graph`.
bool peer_paced(const snd_seq_addr_t& peer);
int alsa_port_absent(void* port);

}  // namespace alsa_backend
