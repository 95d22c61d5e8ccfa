// What the ALSA backend's files share: the slots of its ports, the one
// sequencer client and its threads. alsa_reader.cpp is the reader thread
// (time-critical: every event read handed to the layer's decoder);
// alsa_writer.cpp the way out (senders writing to the sequencer, and the
// writer thread sending what waits for room in its pool); alsa_graph.cpp
// follows the sequencer's graph on the notice thread; alsa_client.cpp is the
// lifecycle (the client, the lists, opening and closing) and the table.
//
// Threads: the main thread enumerates, creates ports and subscribes; senders
// (any thread, under the service's big lock) encode and write directly, taking
// turns on `output_lock`; one reader thread of ours polls the client and
// delivers input, each event stamped at the moment it was read. The reader
// takes no lock and prints nothing (an overflow of the sequencer's queue is
// counted and handed on as MIM_ERROR); closing an input waits on `batch`, an
// RtGate the reader passes for each batch of events, and the reader is
// stopped at exit through an eventfd in its poll set.
#pragma once

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "devices/midi_backend.h"
#include "platform/rt_gate.h"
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

// A send that waits behind a long one for room in the sequencer's pool.
struct Waiting {
    MIDIHDR* header;  // a long send, or null for a short message
    uint8_t bytes[3];
    int n;
};
constexpr int waiting_slots = 1024;

struct OutSlot {
    int port = -1;
    bool open = false;
    bool own = false;
    snd_seq_addr_t dest{};
    std::string peer;  // under `graph`
    std::atomic<bool> absent{false};
    snd_midi_event_t* encoder = nullptr;  // under output_lock
    MidiHandle* handle = nullptr;  // for MOM_DONE; set by open
    // Under output_lock: the sends waiting, oldest first, from a long send
    // that found the pool full on; the writer thread sends them as room comes.
    Waiting waiting[waiting_slots];
    int first = 0;
    int count = 0;
    uint32_t long_sent = 0;  // bytes of the first one's that are out
    uint64_t written = 0;  // pieces written, for a closer that waits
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
    std::mutex output_lock;
    RtGate batch;  // passed by the reader for each wake-up
    int stop_fd = -1;  // eventfd: the reader ends when it is written
    std::atomic<bool> stopping{false};
    Thread reader;
    // The writer: sends what waits for room in the pool; runs while an
    // output is open (main thread starts and stops it).
    Thread writer;
    Event writer_wake;
    std::atomic<bool> writer_stopping{false};
    std::vector<Device> inputs;
    std::vector<Device> outputs;
    bool active = false;
    // The real-time queue that stamps every event reaching one of our input
    // ports as it arrives (-1: none, events are stamped when read), and the
    // monotonic instant of the queue's time 0.
    int queue = -1;
    std::atomic<int64_t> queue_origin_ns{0};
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

// ---- alsa_writer.cpp ----

// The writer thread's body (runs while an output is open).
void writer_main(void*);
// Ties the stamping queue's time to the monotonic clock again (an ioctl, no
// allocation: the reader thread may call it).
void sync_queue_clock();
MMRESULT alsa_send_short(void* port, uint32_t, const uint8_t* bytes, int n);
MMRESULT alsa_send_long(void* port, MIDIHDR* header);
// What waits goes out first, for as long as the pool keeps taking it (a
// quarter of a second without a piece taken ends the wait); what is left
// then is given up on: long sends handed back failed, all of it counted.
void let_waiting_drain(OutSlot* slot);

// ---- alsa_graph.cpp ----

int alsa_graph_changed();
int alsa_port_absent(void* port);

}  // namespace alsa_backend
