// The ALSA sequencer backend: every port of other sequencer clients as a
// numbered device (ports that can be read from are inputs, ports that can be
// written to are outputs), then Zindo's own two ports "in" and "out", so that
// `aconnect` or a patchbay can wire a keyboard or a synthesizer to Zindo. One
// client, "Zindo Pelkwin", holds every port: port 0 "in", port 1 "out", and one
// more per opened device ("in 2", "out 3", ...), subscribed to that device.
// ZINDO_CLIENT_NAME gives the client another name, for two Zindos side by side.
//
// It talks to libasound directly. RtMidi opens one sequencer client per port
// object, so Zindo's two ports would belong to two clients of the same name
// and "Zindo Pelkwin:1" would name nothing.
//
// Threads: the main thread enumerates, creates ports and subscribes; senders
// (any thread, under the service's big lock) encode and write directly, taking
// turns on `output_lock`; one reader thread of ours polls the client and
// delivers input, each event stamped at the moment it was read. The reader
// takes no lock and prints nothing (an overflow of the sequencer's queue is
// counted and handed on as MIM_ERROR); closing an input waits on `batch`, an
// RtGate the reader passes for each batch of events, and the reader is
// stopped at exit through an eventfd in its poll set.
#include "devices/alsa/alsa_backend.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devices/midi_backend.h"
#include "platform/rt_gate.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

const char client_name[] = "Zindo Pelkwin";

constexpr int max_ports = 16;  // per direction, ours included
constexpr uint32_t sysex_chunk = 256;         // bytes per sequencer event when sending

struct InSlot {
    std::atomic<int> port{-1};                  // our port number, -1 when free
    std::atomic<MidiHandle*> handle{nullptr};   // null while nobody listens
    bool own = false;
    snd_seq_addr_t source{};                    // the subscribed device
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
    snd_midi_event_t* encoder = nullptr;        // under output_lock
    MidiHandle* handle = nullptr;               // for MOM_DONE; set by open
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
    std::string name;                          // our client's
    bool failed = false;                       // tried once and found no sequencer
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

Alsa& alsa() {
    static Alsa* a = new Alsa;
    return *a;
}

// libasound prints its errors on standard error unless told otherwise; every
// failure here becomes a return code instead.
void silent(const char*, int, const char*, int, const char*, ...) {}

InSlot* input_slot_of_port(int port) {
    for (InSlot& s : alsa().in)
        if (s.port == port) return &s;
    return nullptr;
}

// ---- the reader thread ----

// When the event arrived: the sequencer's real-time stamp from our queue,
// turned into an instant of monotonic_ns(), or the moment it was read when it
// carries none (or one that cannot be right: later than the read).
int64_t arrival_of(const snd_seq_event_t* ev, int64_t read_ns) {
    Alsa& a = alsa();
    if (a.queue < 0 || ev->queue != a.queue || (ev->flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL)
        return read_ns;
    int64_t ns = a.queue_origin_ns.load(std::memory_order_relaxed) + int64_t(ev->time.time.tv_sec) * 1000000000 +
                 int64_t(ev->time.time.tv_nsec);
    return ns <= read_ns ? ns : read_ns;
}

void deliver(snd_seq_event_t* ev, int64_t read_ns) {
    switch (ev->type) {
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_EXIT:
    case SND_SEQ_EVENT_PORT_CHANGE:
        // The system client's announcement: the notice thread looks.
        if (ev->source.client == SND_SEQ_CLIENT_SYSTEM) midi_backend_graph_changed(&backend_table());
        return;
    default: break;
    }
    int64_t stamp = arrival_of(ev, read_ns);
    InSlot* s = input_slot_of_port(ev->dest.port);
    if (s == nullptr) return;
    MidiHandle* h = s->handle.load(std::memory_order_acquire);
    if (h == nullptr) return;
    // Everything goes through the input's decoder, so that a message cuts a
    // system exclusive whose pieces are still coming, as on a cable.
    if (ev->type == SND_SEQ_EVENT_SYSEX) {
        // Long messages come in pieces; the pieces of one message are in order.
        midi_in_bytes(h, static_cast<const uint8_t*>(ev->data.ext.ptr), ev->data.ext.len, stamp);
        return;
    }
    unsigned char bytes[12];
    long n = snd_midi_event_decode(s->decoder, bytes, sizeof bytes, ev);
    if (n <= 0 || !(bytes[0] & 0x80)) return;   // not a MIDI message (announcements)
    midi_in_bytes(h, bytes, size_t(n), stamp);
}

void reader_main(void*) {
    Alsa& a = alsa();
    midi_backend_realtime_thread();
    int n = snd_seq_poll_descriptors_count(a.seq, POLLIN);
    std::vector<pollfd> fds(size_t(n > 0 ? n : 0) + 1);
    n = snd_seq_poll_descriptors(a.seq, fds.data(), unsigned(fds.size() - 1), POLLIN);
    fds[size_t(n)] = pollfd{a.stop_fd, POLLIN, 0};
    for (;;) {
        if (poll(fds.data(), nfds_t(n + 1), -1) < 0 && errno != EINTR) {
            sleep_ms(100);
            continue;
        }
        if (a.stopping.load()) return;
        a.batch.pass();
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            int r = snd_seq_event_input(a.seq, &ev);
            int64_t read_ns = monotonic_ns();
            if (r == -EAGAIN || r == -EINTR) break;
            if (r == -ENOSPC) {
                // The kernel's queue overflowed: events were lost.
                midi_count_input_overrun();
                for (InSlot& s : a.in)
                    if (MidiHandle* h = s.handle.load()) midi_in_error(h);
                continue;
            }
            if (r < 0 || ev == nullptr) {
                // A failing client (the sequencer went away): do not spin.
                a.batch.leave();
                sleep_ms(50);
                a.batch.pass();
                break;
            }
            deliver(ev, read_ns);
        }
        a.batch.leave();
    }
}

// Waits until the reader has finished any delivery that may have seen a
// slot's old handle.
void wait_for_reader() { alsa().batch.drain(); }

// ---- names and enumeration ----

// A port as a user knows it from `aconnect -l`: its port name, which for most
// hardware already starts with the device's name ("Keystation 49 MIDI 1"),
// else "client:port" ("Zindo Pelkwin:in", "Client-130:Port 1") where that fits
// the 31 characters of a device name, else the port name alone ("VirMIDI 0-0"
// rather than "Virtual Raw MIDI 0-0:VirMIDI 0-").
std::string device_name(const char* client, const char* port) {
    std::string name = port;
    std::string both = std::string(client) + ":" + port;
    if (name.compare(0, std::strlen(client), client) != 0 && both.size() <= 31) name = both;
    if (name.size() > 31) name.resize(31);
    return name;
}

void enumerate() {
    Alsa& a = alsa();
    a.inputs.clear();
    a.outputs.clear();
    snd_seq_client_info_t* ci;
    snd_seq_port_info_t* pi;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(a.seq, ci) >= 0) {
        int c = snd_seq_client_info_get_client(ci);
        const char* cname = snd_seq_client_info_get_name(ci);
        // The system client (timer, announcements) carries no MIDI; PipeWire's
        // own clients only feed its graph, which the JACK backend shows.
        if (c == SND_SEQ_CLIENT_SYSTEM || c == a.client) continue;
        if (std::strncmp(cname, "PipeWire-", 9) == 0) continue;
        snd_seq_port_info_set_client(pi, c);
        snd_seq_port_info_set_port(pi, -1);
        while (snd_seq_query_next_port(a.seq, pi) >= 0) {
            unsigned caps = snd_seq_port_info_get_capability(pi);
            unsigned type = snd_seq_port_info_get_type(pi);
            if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) continue;
            if (!(type & (SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH |
                          SND_SEQ_PORT_TYPE_APPLICATION)))
                continue;
            snd_seq_addr_t addr{uint8_t(c), uint8_t(snd_seq_port_info_get_port(pi))};
            std::string name = device_name(cname, snd_seq_port_info_get_name(pi));
            unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
            unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
            std::string key = std::string(cname) + ":" + snd_seq_port_info_get_name(pi);
            if ((caps & readable) == readable) a.inputs.push_back({addr, name, false, key});
            if ((caps & writable) == writable) a.outputs.push_back({addr, name, false, key});
        }
    }
    // Ours after the other clients', so that node 0 is a real device.
    a.inputs.push_back(
        {{uint8_t(a.client), uint8_t(a.in[0].port)}, device_name(a.name.c_str(), "in"), true, a.name + ":in"});
    a.outputs.push_back(
        {{uint8_t(a.client), uint8_t(a.out[0].port)}, device_name(a.name.c_str(), "out"), true, a.name + ":out"});
}

// An input port is stamped by the queue, as events reach it.
int create_port(const char* name, unsigned caps) {
    Alsa& a = alsa();
    bool input = (caps & SND_SEQ_PORT_CAP_WRITE) != 0;
    if (!input || a.queue < 0)
        return snd_seq_create_simple_port(a.seq, name, caps,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_port_info_t* pi;
    snd_seq_port_info_alloca(&pi);
    snd_seq_port_info_set_name(pi, name);
    snd_seq_port_info_set_capability(pi, caps);
    snd_seq_port_info_set_type(pi, SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    snd_seq_port_info_set_timestamping(pi, 1);
    snd_seq_port_info_set_timestamp_real(pi, 1);
    snd_seq_port_info_set_timestamp_queue(pi, a.queue);
    int e = snd_seq_create_port(a.seq, pi);
    return e < 0 ? e : snd_seq_port_info_get_port(pi);
}

// Where the queue's time 0 lies on the monotonic clock: its reading between
// two of ours. Again at every opening of an input, so that a queue timer that
// runs a little fast or slow is caught up with.
void sync_queue_clock() {
    Alsa& a = alsa();
    if (a.queue < 0) return;
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    int64_t before = monotonic_ns();
    if (snd_seq_get_queue_status(a.seq, a.queue, status) < 0) return;
    int64_t after = monotonic_ns();
    const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
    int64_t queue_ns = int64_t(t->tv_sec) * 1000000000 + int64_t(t->tv_nsec);
    a.queue_origin_ns.store(before + (after - before) / 2 - queue_ns, std::memory_order_relaxed);
}

// The stamping queue, started; without one, events are stamped when read.
void start_queue() {
    Alsa& a = alsa();
    a.queue = snd_seq_alloc_named_queue(a.seq, "Zindo Pelkwin stamps");
    if (a.queue < 0) return;
    if (snd_seq_start_queue(a.seq, a.queue, nullptr) < 0 || snd_seq_drain_output(a.seq) < 0) {
        snd_seq_free_queue(a.seq, a.queue);
        a.queue = -1;
        return;
    }
    sync_queue_clock();
}

bool prepare_input_slot(InSlot& s) {
    if (s.decoder == nullptr && snd_midi_event_new(16, &s.decoder) < 0) return false;
    snd_midi_event_no_status(s.decoder, 1);   // every message with its status byte
    snd_midi_event_reset_decode(s.decoder);
    return true;
}

bool prepare_output_slot(OutSlot& s) {
    if (s.encoder == nullptr && snd_midi_event_new(16, &s.encoder) < 0) return false;
    return true;
}

// Opens the client and its two ports once; false when there is no sequencer.
// Quiet on a machine without one.
bool connect_client() {
    Alsa& a = alsa();
    if (a.seq != nullptr) return true;
    if (a.failed) return false;
    a.failed = true;
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) return false;
    snd_lib_error_set_handler(silent);
    if (snd_seq_open(&a.seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
        a.seq = nullptr;
        return false;
    }
    a.name = midi_client_name_wanted();
    // The sequencer keeps 63 characters of a client's name.
    if (a.name.size() > 63) {
        a.name.resize(63);
        midi_backend_notice("ZINDO_CLIENT_NAME is longer than the 63 characters ALSA allows; using \"%s\"",
                            a.name.c_str());
    }
    snd_seq_set_client_name(a.seq, a.name.c_str());
    // A dump from another client reaches us as a stream of pieces, each held
    // in the kernel's input pool for this client until the reader takes it;
    // the default pool of 200 events overflows while a busy reader is held
    // up for a moment. The largest pool the sequencer allows holds ten times
    // as much (best effort: an older kernel keeps its default).
    snd_seq_set_client_pool_input(a.seq, 2000);
    a.client = snd_seq_client_id(a.seq);
    start_queue();
    a.in[0].own = true;
    a.in[0].port = create_port("in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
    a.out[0].own = true;
    a.out[0].port = create_port("out", SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
    // Clients and ports that come and go, from the system client's announce
    // port, on a port of ours that nobody else sees.
    a.notices_port = create_port("notices", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT);
    if (a.notices_port >= 0)
        snd_seq_connect_from(a.seq, a.notices_port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE);
    a.stop_fd = eventfd(0, EFD_CLOEXEC);
    if (a.client < 0 || a.in[0].port < 0 || a.out[0].port < 0 || a.stop_fd < 0 || !prepare_input_slot(a.in[0]) ||
        !prepare_output_slot(a.out[0]) || !a.reader.start(reader_main, nullptr, ThreadPriority::time_critical)) {
        snd_seq_close(a.seq);
        a.seq = nullptr;
        if (a.stop_fd >= 0) close(a.stop_fd);
        a.stop_fd = -1;
        return false;
    }
    a.failed = false;
    return true;
}

// Stops the reader at exit, through its poll set, and closes the client.
struct ClientCloser {
    ~ClientCloser() {
        Alsa& a = alsa();
        if (a.seq == nullptr || !a.reader.running()) return;
        a.stopping.store(true);
        uint64_t one = 1;
        if (write(a.stop_fd, &one, sizeof one) != sizeof one) return;
        if (!a.reader.join(1000)) return;
        snd_seq_close(a.seq);
        a.seq = nullptr;
    }
} closer;

// ---- the backend's operations ----

int alsa_refresh() {
    Alsa& a = alsa();
    std::lock_guard<std::mutex> g(a.graph);
    a.active = connect_client();
    if (!a.active) {
        a.inputs.clear();
        a.outputs.clear();
        return 0;
    }
    enumerate();
    return 1;
}

unsigned alsa_input_count() { return unsigned(alsa().inputs.size()); }

const char* alsa_input_key(unsigned index) {
    return index < alsa().inputs.size() ? alsa().inputs[index].key.c_str() : nullptr;
}
const char* alsa_output_key(unsigned index) {
    return index < alsa().outputs.size() ? alsa().outputs[index].key.c_str() : nullptr;
}
unsigned alsa_output_count() { return unsigned(alsa().outputs.size()); }

MMRESULT alsa_input_caps(unsigned index, MIDIINCAPS* caps) {
    if (index >= alsa().inputs.size()) return MMSYSERR_BADDEVICEID;
    std::strncpy(caps->product_name, alsa().inputs[index].name.c_str(), sizeof caps->product_name - 1);
    return MMSYSERR_NOERROR;
}

MMRESULT alsa_output_caps(unsigned index, MIDIOUTCAPS* caps) {
    if (index >= alsa().outputs.size()) return MMSYSERR_BADDEVICEID;
    std::strncpy(caps->product_name, alsa().outputs[index].name.c_str(), sizeof caps->product_name - 1);
    caps->technology = 1;   // a MIDI port
    caps->channel_mask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

MMRESULT alsa_open_input(unsigned index, MidiHandle* handle, void** port) {
    Alsa& a = alsa();
    if (index >= a.inputs.size()) return MMSYSERR_BADDEVICEID;
    std::lock_guard<std::mutex> g(a.graph);
    const Device& d = a.inputs[index];
    InSlot* slot = nullptr;
    if (d.own) {
        slot = &a.in[0];
        if (slot->handle.load() != nullptr) return MMSYSERR_ALLOCATED;
    } else {
        for (int i = 1; i < max_ports && slot == nullptr; ++i)
            if (a.in[i].port < 0) slot = &a.in[i];
        if (slot == nullptr) return MMSYSERR_NOMEM;
        if (!prepare_input_slot(*slot)) return MMSYSERR_NOMEM;
        std::string name = "in " + std::to_string(slot - a.in + 1);
        int p = create_port(name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        if (p < 0) return midi_host_error(snd_strerror(p));
        if (int e = snd_seq_connect_from(a.seq, p, d.addr.client, d.addr.port); e < 0) {
            snd_seq_delete_simple_port(a.seq, p);
            return midi_host_error(snd_strerror(e));
        }
        slot->source = d.addr;
        slot->peer = d.key;
        slot->absent.store(false);
        slot->port = p;
    }
    prepare_input_slot(*slot);
    sync_queue_clock();
    // Input before midiInStart is dropped by the layer, so the handle can be
    // published now.
    slot->handle.store(handle, std::memory_order_release);
    *port = slot;
    return MMSYSERR_NOERROR;
}

MMRESULT alsa_start_input(void*) { return MMSYSERR_NOERROR; }
MMRESULT alsa_stop_input(void*) { return MMSYSERR_NOERROR; }

MMRESULT alsa_close_input(void* port) {
    Alsa& a = alsa();
    InSlot* slot = static_cast<InSlot*>(port);
    std::lock_guard<std::mutex> g(a.graph);
    slot->handle.store(nullptr);
    wait_for_reader();   // the handle is deleted once we return
    slot->peer.clear();
    slot->absent.store(false);
    if (!slot->own) {
        snd_seq_disconnect_from(a.seq, slot->port, slot->source.client, slot->source.port);
        snd_seq_delete_simple_port(a.seq, slot->port);
        slot->port = -1;
    }
    return MMSYSERR_NOERROR;
}

void writer_main(void*);

MMRESULT alsa_open_output(unsigned index, MidiHandle* handle, void** port) {
    Alsa& a = alsa();
    if (index >= a.outputs.size()) return MMSYSERR_BADDEVICEID;
    std::lock_guard<std::mutex> graph(a.graph);
    const Device& d = a.outputs[index];
    OutSlot* slot = nullptr;
    if (d.own) {
        slot = &a.out[0];
        if (slot->open) return MMSYSERR_ALLOCATED;
    } else {
        for (int i = 1; i < max_ports && slot == nullptr; ++i)
            if (a.out[i].port < 0) slot = &a.out[i];
        if (slot == nullptr || !prepare_output_slot(*slot)) return MMSYSERR_NOMEM;
        std::string name = "out " + std::to_string(slot - a.out + 1);
        int p = create_port(name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        if (p < 0) return midi_host_error(snd_strerror(p));
        if (int e = snd_seq_connect_to(a.seq, p, d.addr.client, d.addr.port); e < 0) {
            snd_seq_delete_simple_port(a.seq, p);
            return midi_host_error(snd_strerror(e));
        }
        std::lock_guard<std::mutex> g(a.output_lock);
        slot->dest = d.addr;
        slot->peer = d.key;
        slot->absent.store(false);
        slot->port = p;
    }
    if (!a.writer.running()) {
        a.writer_stopping.store(false);
        if (!a.writer.start(writer_main, nullptr, ThreadPriority::normal)) return MMSYSERR_NOMEM;
    }
    std::lock_guard<std::mutex> g(a.output_lock);
    slot->open = true;
    slot->handle = handle;
    slot->first = slot->count = 0;
    slot->long_sent = 0;
    *port = slot;
    return MMSYSERR_NOERROR;
}

// Writes one event to every subscriber of the slot's port, at once; -EAGAIN
// when the kernel's pool is full.
int write_event(OutSlot* slot, snd_seq_event_t* ev) {
    snd_seq_ev_set_source(ev, uint8_t(slot->port));
    snd_seq_ev_set_subs(ev);
    snd_seq_ev_set_direct(ev);
    return snd_seq_event_output_direct(alsa().seq, ev);
}

MMRESULT pool_full() {
    midi_count_output_full();
    static const MMRESULT full = midi_host_error("the ALSA sequencer's output pool is full.");
    return full;
}

int write_short(OutSlot* slot, const uint8_t* bytes, int n) {
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    snd_midi_event_reset_encode(slot->encoder);
    long used = snd_midi_event_encode(slot->encoder, bytes, n, &ev);
    if (used < 0 || ev.type == SND_SEQ_EVENT_NONE) return -EINVAL;
    return write_event(slot, &ev);
}

// Writes the pieces of a long send from byte *sent on, as the pool takes
// them: 0 once all are out, -EAGAIN when the pool is full, another error.
int write_long(OutSlot* slot, MIDIHDR* header, uint32_t* sent) {
    while (*sent < header->buffer_length) {
        uint32_t n = std::min(sysex_chunk, header->buffer_length - *sent);
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_sysex(&ev, n, header->data + *sent);
        if (int r = write_event(slot, &ev); r < 0) return r;
        *sent += n;
        ++slot->written;
    }
    return 0;
}

bool enqueue(OutSlot* slot, const Waiting& w) {
    if (slot->count == waiting_slots) return false;
    slot->waiting[(slot->first + slot->count++) % waiting_slots] = w;
    return true;
}

// Long sends finished or given up on by a pass of the writer, for
// midi_out_done / midi_out_failed once output_lock is let go.
struct Finished {
    MidiHandle* handle;
    MIDIHDR* header;
    uint32_t sent;
    bool failed;
};

// Sends what waits on one slot until the pool is full again; output_lock
// held. Returns the number of entries added to `done`.
int drain_waiting(OutSlot* slot, Finished* done, int room) {
    int k = 0;
    while (slot->count > 0 && k < room) {
        Waiting& w = slot->waiting[slot->first];
        int r;
        if (w.header != nullptr) {
            r = write_long(slot, w.header, &slot->long_sent);
            if (r == -EAGAIN) return k;
            done[k++] = {slot->handle, w.header, slot->long_sent, r < 0};
            slot->long_sent = 0;
        } else {
            r = write_short(slot, w.bytes, w.n);
            if (r == -EAGAIN) return k;
            if (r < 0) midi_count_output_full();
            ++slot->written;
        }
        slot->first = (slot->first + 1) % waiting_slots;
        --slot->count;
    }
    return k;
}

void finish(const Finished* done, int k) {
    for (int i = 0; i < k; ++i) {
        if (done[i].failed)
            midi_out_failed(done[i].handle, done[i].header, done[i].sent);
        else
            midi_out_done(done[i].handle, done[i].header);
    }
}

// The writer thread: while sends wait, tries again every millisecond (the
// sequencer says nothing when its pool has room again); otherwise sleeps
// until a send is left waiting.
void writer_main(void*) {
    Alsa& a = alsa();
    while (!a.writer_stopping.load()) {
        Finished done[64];
        int k = 0;
        bool waiting = false;
        {
            std::lock_guard<std::mutex> g(a.output_lock);
            for (OutSlot& slot : a.out) {
                if (slot.count == 0) continue;
                k += drain_waiting(&slot, done + k, 64 - k);
                waiting = waiting || slot.count > 0;
            }
        }
        finish(done, k);
        a.writer_wake.wait(waiting ? 1 : wait_infinite);
    }
}

// The layer gives the complete message, its status byte restored when the
// service left it out under running status: a sequencer event is a whole
// message, so there is no running status to keep here. Behind a long send
// that waits for room, it waits too.
MMRESULT alsa_send_short(void* port, uint32_t, const uint8_t* bytes, int n) {
    if (n <= 0) return MMSYSERR_INVALPARAM;   // data bytes with no status known
    OutSlot* slot = static_cast<OutSlot*>(port);
    std::lock_guard<std::mutex> g(alsa().output_lock);
    if (slot->count > 0) {
        Waiting w{nullptr, {}, n};
        std::memcpy(w.bytes, bytes, size_t(std::min(n, 3)));
        return enqueue(slot, w) ? MMSYSERR_NOERROR : pool_full();
    }
    int r = write_short(slot, bytes, n);
    if (r == -EINVAL) return MMSYSERR_INVALPARAM;
    if (r == -EAGAIN) return pool_full();
    return r < 0 ? midi_host_error(snd_strerror(r)) : MMSYSERR_NOERROR;
}

// Sent in pieces of sysex_chunk bytes, as the sequencer's own tools do, as
// many as the kernel's pool takes now; the rest (and whatever is sent after
// it) the writer thread sends as the pool makes room. The header is done
// once its last piece is written, since the kernel then holds the bytes.
MMRESULT alsa_send_long(void* port, MIDIHDR* header) {
    Alsa& a = alsa();
    OutSlot* slot = static_cast<OutSlot*>(port);
    uint32_t sent = 0;
    int r;
    {
        std::lock_guard<std::mutex> g(a.output_lock);
        if (slot->count > 0) {
            if (!enqueue(slot, Waiting{header, {}, 0})) return pool_full();
            return MMSYSERR_NOERROR;
        }
        r = write_long(slot, header, &sent);
        if (r == -EAGAIN) {
            enqueue(slot, Waiting{header, {}, 0});  // the queue was empty
            slot->long_sent = sent;
            a.writer_wake.set();
            return MMSYSERR_NOERROR;
        }
        if (r < 0 && sent == 0) return midi_host_error(snd_strerror(r));
    }
    if (r < 0)
        midi_out_failed(slot->handle, header, sent);  // cut off: the sequencer refused the rest
    else
        midi_out_done(slot->handle, header);
    return MMSYSERR_NOERROR;
}

bool any_output_open() {
    for (const OutSlot& s : alsa().out)
        if (s.open) return true;
    return false;
}

// What waits goes out first, for as long as the pool keeps taking it (a
// quarter of a second without a piece taken ends the wait); what is left
// then is given up on: long sends handed back failed, all of it counted.
void let_waiting_drain(OutSlot* slot) {
    Alsa& a = alsa();
    uint64_t seen = 0;
    for (int idle = 0; idle < 250; ++idle) {
        {
            std::lock_guard<std::mutex> g(a.output_lock);
            if (slot->count == 0) return;
            if (slot->written != seen) idle = 0;
            seen = slot->written;
        }
        a.writer_wake.set();
        sleep_ms(1);
    }
    Finished done[waiting_slots];
    int k = 0;
    {
        std::lock_guard<std::mutex> g(a.output_lock);
        for (; slot->count > 0; --slot->count) {
            Waiting& w = slot->waiting[slot->first];
            if (w.header != nullptr)
                done[k++] = {slot->handle, w.header, slot->long_sent, true};
            else
                midi_count_output_full();
            slot->long_sent = 0;
            slot->first = (slot->first + 1) % waiting_slots;
        }
    }
    finish(done, k);
}

MMRESULT alsa_close_output(void* port) {
    Alsa& a = alsa();
    OutSlot* slot = static_cast<OutSlot*>(port);
    let_waiting_drain(slot);
    {
        std::lock_guard<std::mutex> graph(a.graph);
        std::lock_guard<std::mutex> g(a.output_lock);
        slot->open = false;
        slot->peer.clear();
        slot->absent.store(false);
        if (!slot->own) {
            snd_seq_disconnect_to(a.seq, slot->port, slot->dest.client, slot->dest.port);
            snd_seq_delete_simple_port(a.seq, slot->port);
            slot->port = -1;
        }
    }
    if (!any_output_open() && a.writer.running()) {
        a.writer_stopping.store(true);
        a.writer_wake.set();
        a.writer.join(wait_infinite);
    }
    return MMSYSERR_NOERROR;
}

// A device the lists know, gone since: a port of ours waits for it, absent,
// and graph_changed subscribes it when it comes back under the same names.
MMRESULT alsa_open_absent(const char* key, bool is_input, MidiHandle* handle, void** port) {
    Alsa& a = alsa();
    std::lock_guard<std::mutex> graph(a.graph);
    if (a.seq == nullptr || key == nullptr || key == a.name + ":in" || key == a.name + ":out")
        return MIDIERR_NODEVICE;
    if (is_input) {
        InSlot* slot = nullptr;
        for (int i = 1; i < max_ports && slot == nullptr; ++i)
            if (a.in[i].port < 0) slot = &a.in[i];
        if (slot == nullptr || !prepare_input_slot(*slot)) return MMSYSERR_NOMEM;
        std::string name = "in " + std::to_string(slot - a.in + 1);
        int p = create_port(name.c_str(), SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE);
        if (p < 0) return midi_host_error(snd_strerror(p));
        slot->source = snd_seq_addr_t{};
        slot->peer = key;
        slot->absent.store(true);
        slot->port = p;
        slot->handle.store(handle, std::memory_order_release);
        *port = slot;
    } else {
        OutSlot* slot = nullptr;
        for (int i = 1; i < max_ports && slot == nullptr; ++i)
            if (a.out[i].port < 0) slot = &a.out[i];
        if (slot == nullptr || !prepare_output_slot(*slot)) return MMSYSERR_NOMEM;
        std::string name = "out " + std::to_string(slot - a.out + 1);
        int p = create_port(name.c_str(), SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        if (p < 0) return midi_host_error(snd_strerror(p));
        std::lock_guard<std::mutex> g(a.output_lock);
        slot->dest = snd_seq_addr_t{};
        slot->peer = key;
        slot->absent.store(true);
        slot->port = p;
        slot->open = true;
        slot->handle = handle;
        *port = slot;
    }
    midi_backend_graph_changed(&backend_table());  // it may be back already
    return MMSYSERR_NOERROR;
}

// The address of the port of these "client:port" names now; false when there
// is none.
bool find_port(const std::string& key, snd_seq_addr_t* addr) {
    Alsa& a = alsa();
    snd_seq_client_info_t* ci;
    snd_seq_port_info_t* pi;
    snd_seq_client_info_alloca(&ci);
    snd_seq_port_info_alloca(&pi);
    snd_seq_client_info_set_client(ci, -1);
    while (snd_seq_query_next_client(a.seq, ci) >= 0) {
        int c = snd_seq_client_info_get_client(ci);
        std::string cname = snd_seq_client_info_get_name(ci);
        if (c == a.client || key.compare(0, cname.size() + 1, cname + ":") != 0) continue;
        snd_seq_port_info_set_client(pi, c);
        snd_seq_port_info_set_port(pi, -1);
        while (snd_seq_query_next_port(a.seq, pi) >= 0)
            if (cname + ":" + snd_seq_port_info_get_name(pi) == key) {
                *addr = snd_seq_addr_t{uint8_t(c), uint8_t(snd_seq_port_info_get_port(pi))};
                return true;
            }
    }
    return false;
}

// The notice thread, after clients or ports came or went: an open device that
// went is noted (its node is away); one that came back under the same client
// and port names (a new client number, most likely) is subscribed again to
// the same port of ours.
int alsa_graph_changed() {
    Alsa& a = alsa();
    std::lock_guard<std::mutex> g(a.graph);
    if (a.seq == nullptr) return 0;
    auto follow = [&](const std::string& peer, int ours, snd_seq_addr_t& at, std::atomic<bool>& absent,
                      bool input) {
        if (peer.empty() || ours < 0) return;
        const char* what = input ? "input from" : "output to";
        snd_seq_addr_t now{};
        if (!find_port(peer, &now)) {
            if (!absent.exchange(true))
                midi_backend_notice(
                    "the ALSA port \"%s\" has gone away; Zindo's %s it is connected again when it "
                    "comes back",
                    peer.c_str(), what);
            return;
        }
        if (!absent.load() && now.client == at.client && now.port == at.port) return;
        int e = input ? snd_seq_connect_from(a.seq, ours, now.client, now.port)
                      : snd_seq_connect_to(a.seq, ours, now.client, now.port);
        if (e < 0 && e != -EBUSY) return;  // another notice follows
        if (input) {
            at = now;
        } else {
            std::lock_guard<std::mutex> o(a.output_lock);
            at = now;
        }
        if (absent.exchange(false))
            midi_backend_notice("the ALSA port \"%s\" is back; Zindo's %s it is connected again", peer.c_str(),
                                what);
    };
    for (int i = 1; i < max_ports; ++i) {
        InSlot& s = a.in[i];
        if (s.handle.load() != nullptr) follow(s.peer, s.port.load(), s.source, s.absent, true);
        OutSlot& o = a.out[i];
        if (o.open) follow(o.peer, o.port, o.dest, o.absent, false);
    }
    return 0;
}

int alsa_port_absent(void* port) {
    Alsa& a = alsa();
    for (InSlot& s : a.in)
        if (&s == port) return s.absent.load() ? 1 : 0;
    return static_cast<OutSlot*>(port)->absent.load() ? 1 : 0;
}

MidiBackend make_backend() {
    MidiBackend b = {
        "alsa",
        10,
        alsa_refresh,
        alsa_input_count,
        alsa_output_count,
        alsa_input_caps,
        alsa_output_caps,
        alsa_open_input,
        alsa_start_input,
        alsa_stop_input,
        alsa_close_input,
        alsa_open_output,
        alsa_send_short,
        alsa_send_long,
        alsa_close_output,
        nullptr,
    };
    b.input_key = alsa_input_key;
    b.output_key = alsa_output_key;
    b.graph_changed = alsa_graph_changed;
    b.port_absent = alsa_port_absent;
    b.open_absent = alsa_open_absent;
    return b;
}

const MidiBackend backend = make_backend();

const MidiBackend& backend_table() { return backend; }

const char* alsa_absent() {
    return access("/dev/snd/seq", F_OK) != 0 ? "this machine has no ALSA sequencer (/dev/snd/seq)"
                                             : "the ALSA sequencer (/dev/snd/seq) does not answer";
}

int alsa_port_lost(void*) { return 0; }

const MidiBackendServer server = {&backend, "ALSA sequencer", alsa_absent, alsa_port_lost};

MidiBackendRegistration registration(&backend);
MidiServerRegistration server_registration(&server);

}  // namespace

// ZINDO_MIDI may leave ALSA out; its last refresh then says nothing.
bool alsa_backend_active() { return alsa().active && midi_backend_chosen("alsa"); }
