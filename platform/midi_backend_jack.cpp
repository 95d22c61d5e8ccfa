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
// (any thread, under the service's big lock) queue bytes in a per-port ring;
// JACK's process thread drains the rings into the port buffers and delivers
// input. It never allocates, never takes a lock of ours, and is the only
// caller of the delivery functions.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi_backend.h"
#include "platform/midi_backend_alsa.h"
#include "platform/timer.h"

namespace {

const char client_name[] = "Zindo Pelkwin";

// Ports per direction, ours included. A parser opens one of each; the rest is
// room for tests and for programs that open and close repeatedly.
constexpr int max_ports = 16;
constexpr uint32_t ring_bytes = 1u << 16;    // per output: a power of two
constexpr uint32_t sysex_bytes = 1u << 16;   // largest system exclusive received

// The records of an output ring: a header, then the bytes.
struct RecordHead {
    uint32_t size;
    jack_nframes_t frame;   // jack_frame_time() when it was queued
};

// One writer (senders take turns under `producer`) and one reader (the process
// thread); indexes grow without bound and are taken modulo the size.
struct OutRing {
    uint8_t data[ring_bytes];
    std::atomic<uint32_t> head{0};
    std::atomic<uint32_t> tail{0};
    std::mutex producer;

    uint32_t used() const { return head.load(std::memory_order_acquire) - tail.load(std::memory_order_acquire); }
    void copy_in(uint32_t at, const void* p, uint32_t n) {
        const uint8_t* s = static_cast<const uint8_t*>(p);
        for (uint32_t i = 0; i < n; ++i) data[(at + i) % ring_bytes] = s[i];
    }
    void copy_out(uint32_t at, void* p, uint32_t n) const {
        uint8_t* d = static_cast<uint8_t*>(p);
        for (uint32_t i = 0; i < n; ++i) d[i] = data[(at + i) % ring_bytes];
    }
};

struct InSlot {
    std::atomic<jack_port_t*> port{nullptr};
    std::atomic<MidiHandle*> handle{nullptr};   // null while nobody listens
    bool own = false;                           // "in" itself: never unregistered
    // Process thread only.
    uint8_t running = 0;
    uint8_t* sysex = nullptr;                   // sysex_bytes, allocated with the slot
    uint32_t sysex_length = 0;
    bool sysex_open = false;
};

struct OutSlot {
    std::atomic<jack_port_t*> port{nullptr};
    std::atomic<bool> open{false};
    bool own = false;
    OutRing* ring = nullptr;
    MidiHandle* handle = nullptr;   // for MOM_DONE; set by open
};

struct Device {
    std::string port_name;   // the other client's port, or ours
    std::string name;        // as listed, at most 31 characters
    bool own;
};

// One instance for the program, never destroyed: JACK's threads may still run
// while static destructors do.
struct Jack {
    jack_client_t* client = nullptr;
    std::atomic<bool> gone{false};   // the server shut us down
    InSlot in[max_ports];
    OutSlot out[max_ports];
    std::atomic<int> in_used{1};    // slots 0 .. used - 1 may hold a port
    std::atomic<int> out_used{1};
    std::atomic<uint64_t> cycles_begun{0};
    std::atomic<uint64_t> cycles_done{0};
    std::vector<Device> inputs;
    std::vector<Device> outputs;
    int next_port_number = 1;
};

Jack& jack() {
    static Jack* j = new Jack;
    return *j;
}

// ---- the process thread ----

void deliver_sysex_byte(InSlot& s, MidiHandle* h, uint8_t b) {
    if (!s.sysex_open) return;
    if (s.sysex_length < sysex_bytes) {
        s.sysex[s.sysex_length++] = b;
    } else {
        // Longer than we hold: say so once and drop the message.
        s.sysex_open = false;
        midi_in_long_error(h);
        return;
    }
    if (b == 0xF7) {
        s.sysex_open = false;
        midi_in_sysex(h, s.sysex, s.sysex_length);
    }
}

// One JACK event may hold one message, a piece of a system exclusive, or
// (from lenient senders) several messages under running status.
void deliver_event(InSlot& s, MidiHandle* h, const uint8_t* p, size_t n, uint32_t stamp) {
    if (n >= 2 && p[0] == 0xF0 && p[n - 1] == 0xF7) {
        s.sysex_open = false;
        midi_in_sysex(h, p, uint32_t(n));
        return;
    }
    size_t i = 0;
    while (i < n) {
        uint8_t b = p[i];
        if (b >= 0xF8) {   // real time, even in the middle of a system exclusive
            midi_in_short(h, b, stamp);
            ++i;
            continue;
        }
        if (b == 0xF0) {
            s.sysex_open = true;
            s.sysex_length = 0;
            s.running = 0;
            deliver_sysex_byte(s, h, b);
            ++i;
            continue;
        }
        if (s.sysex_open && (b < 0x80 || b == 0xF7)) {
            deliver_sysex_byte(s, h, b);
            ++i;
            continue;
        }
        s.sysex_open = false;
        uint8_t status = b;
        if (b & 0x80) {
            ++i;
            s.running = b < 0xF0 ? b : 0;
        } else if (s.running != 0) {
            status = s.running;
        } else {
            ++i;   // a data byte with no status to go with it
            continue;
        }
        int len = midi_message_length(status);
        uint32_t word = status;
        for (int k = 1; k < len && i < n; ++k) word |= uint32_t(p[i++]) << (8 * k);
        midi_in_short(h, word, stamp);
    }
}

void drain_output(OutSlot& s, jack_nframes_t nframes, jack_nframes_t cycle_start) {
    jack_port_t* port = s.port.load(std::memory_order_acquire);
    if (port == nullptr) return;
    void* buffer = jack_port_get_buffer(port, nframes);
    jack_midi_clear_buffer(buffer);
    if (s.ring == nullptr) return;
    OutRing& r = *s.ring;
    jack_nframes_t last = 0;
    bool wrote = false;
    uint32_t tail = r.tail.load(std::memory_order_relaxed);
    while (r.head.load(std::memory_order_acquire) != tail) {
        RecordHead head;
        r.copy_out(tail, &head, sizeof head);
        // Every message leaves exactly one period after it was queued, at the
        // same place within its period: a constant latency and no jitter
        // instead of bunching at the start of the cycle.
        int32_t offset = int32_t(head.frame + nframes - cycle_start);
        if (offset >= int32_t(nframes)) {
            if (offset < 2 * int32_t(nframes)) break;   // due next cycle
            offset = 0;   // the frame clock jumped (an xrun): send it now
        }
        jack_nframes_t at = offset < 0 ? 0 : jack_nframes_t(offset);
        if (at < last) at = last;
        jack_midi_data_t* dest = jack_midi_event_reserve(buffer, at, head.size);
        if (dest == nullptr && wrote) break;   // the buffer is full: next cycle
        if (dest != nullptr) r.copy_out(tail + sizeof head, dest, head.size);
        // A message that does not fit an empty buffer can never go: dropped.
        wrote = true;
        last = at;
        tail += sizeof head + head.size;
        r.tail.store(tail, std::memory_order_release);
    }
}

int process(jack_nframes_t nframes, void*) {
    Jack& j = jack();
    j.cycles_begun.fetch_add(1);
    jack_nframes_t cycle_start = jack_last_frame_time(j.client);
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
        uint32_t stamp = midi_in_elapsed_ms(h);
        jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buffer, i) == 0)
                deliver_event(s, h, ev.buffer, ev.size, stamp);
        }
    }
    int out_used = j.out_used.load(std::memory_order_acquire);
    for (int k = 0; k < out_used; ++k) drain_output(j.out[k], nframes, cycle_start);
    j.cycles_done.fetch_add(1);
    return 0;
}

void on_shutdown(void*) { jack().gone.store(true); }

// Waits until no process cycle that may have seen a slot's old contents is
// still running. Bounded: a server that stopped calling us never finishes one.
void wait_for_cycle() {
    Jack& j = jack();
    uint64_t begun = j.cycles_begun.load();
    for (int i = 0; i < 500 && j.cycles_done.load() < begun && !j.gone.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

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
    Jack& j = jack();
    list->clear();
    bool skip_bridged = alsa_backend_active();
    if (const char** names = jack_get_ports(j.client, nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
        for (const char** p = names; *p != nullptr; ++p) {
            jack_port_t* port = jack_port_by_name(j.client, *p);
            if (port == nullptr || jack_port_is_mine(j.client, port)) continue;
            if (skip_bridged && bridged_from_alsa(port, *p)) continue;
            list->push_back({*p, device_name(*p), false});
        }
        jack_free(names);
    }
}

void silent(const char*) {}

// Opens the client and its two ports once; false when no server answers. Never
// starts a server and prints nothing.
bool connect_client() {
    Jack& j = jack();
    if (j.client != nullptr && !j.gone.load()) return true;
    if (j.client != nullptr) return false;   // shut down: stays gone until restart
    jack_set_error_function(silent);
    jack_set_info_function(silent);
    jack_status_t status;
    std::string name = client_name;
    if (const char* chosen = std::getenv("ZINDO_CLIENT_NAME"); chosen != nullptr && *chosen != '\0') name = chosen;
    j.client = jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackUseExactName), &status);
    // The name is taken (a second Zindo): JACK appends a number.
    if (j.client == nullptr && !(status & JackServerFailed))
        j.client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (j.client == nullptr) return false;
    jack_port_t* in = jack_port_register(j.client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    jack_port_t* out = jack_port_register(j.client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (in == nullptr || out == nullptr) {
        jack_client_close(j.client);
        j.client = nullptr;
        return false;
    }
    j.in[0].own = true;
    j.in[0].sysex = new uint8_t[sysex_bytes];
    j.in[0].port.store(in);
    j.out[0].own = true;
    j.out[0].ring = new OutRing;
    j.out[0].port.store(out);
    jack_set_process_callback(j.client, process, nullptr);
    jack_on_shutdown(j.client, on_shutdown, nullptr);
    if (jack_activate(j.client) != 0) {
        j.in[0].port.store(nullptr);
        j.out[0].port.store(nullptr);
        jack_client_close(j.client);
        j.client = nullptr;
        return false;
    }
    return true;
}

// Closes the client at exit, after the service has closed its devices, so that
// the server drops our ports at once instead of when it notices the socket.
struct ClientCloser {
    ~ClientCloser() {
        Jack& j = jack();
        if (j.client != nullptr && !j.gone.load()) {
            jack_deactivate(j.client);
            jack_client_close(j.client);
        }
        j.client = nullptr;
    }
} closer;

// ---- the backend's operations ----

int jack_refresh() {
    Jack& j = jack();
    j.inputs.clear();
    j.outputs.clear();
    if (!connect_client()) return 0;
    list_ports(JackPortIsOutput, &j.inputs);
    list_ports(JackPortIsInput, &j.outputs);
    // Ours after the other clients', so that node 0 is a real device.
    j.inputs.push_back({jack_port_name(j.in[0].port.load()), "", true});
    j.inputs.back().name = device_name(j.inputs.back().port_name);
    j.outputs.push_back({jack_port_name(j.out[0].port.load()), "", true});
    j.outputs.back().name = device_name(j.outputs.back().port_name);
    return 1;
}

unsigned jack_input_count() { return unsigned(jack().inputs.size()); }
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

MMRESULT jack_open_input(unsigned index, MidiHandle* handle, void** port) {
    Jack& j = jack();
    if (index >= j.inputs.size()) return MMSYSERR_BADDEVICEID;
    if (j.client == nullptr || j.gone.load()) return MIDIERR_NODEVICE;
    const Device& d = j.inputs[index];
    InSlot* slot = nullptr;
    if (d.own) {
        slot = &j.in[0];
        if (slot->handle.load() != nullptr) return MMSYSERR_ALLOCATED;
    } else {
        for (int i = 1; i < max_ports && slot == nullptr; ++i)
            if (j.in[i].port.load() == nullptr) slot = &j.in[i];
        if (slot == nullptr) return MMSYSERR_NOMEM;
        std::string name = next_port_short_name("in");
        jack_port_t* p = jack_port_register(j.client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (p == nullptr) return MMSYSERR_ERROR;
        if (jack_connect(j.client, d.port_name.c_str(), jack_port_name(p)) != 0) {
            jack_port_unregister(j.client, p);
            return MIDIERR_NODEVICE;
        }
        if (slot->sysex == nullptr) slot->sysex = new uint8_t[sysex_bytes];
        slot->port.store(p, std::memory_order_release);
        int used = int(slot - j.in) + 1;
        if (used > j.in_used.load()) j.in_used.store(used, std::memory_order_release);
    }
    slot->running = 0;
    slot->sysex_open = false;
    slot->sysex_length = 0;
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
    slot->handle.store(nullptr);
    jack_port_t* p = slot->own ? nullptr : slot->port.exchange(nullptr);
    wait_for_cycle();   // the handle is deleted once we return
    if (p != nullptr && !j.gone.load()) jack_port_unregister(j.client, p);
    return MMSYSERR_NOERROR;
}

MMRESULT jack_open_output(unsigned index, MidiHandle* handle, void** port) {
    Jack& j = jack();
    if (index >= j.outputs.size()) return MMSYSERR_BADDEVICEID;
    if (j.client == nullptr || j.gone.load()) return MIDIERR_NODEVICE;
    const Device& d = j.outputs[index];
    OutSlot* slot = nullptr;
    if (d.own) {
        slot = &j.out[0];
        if (slot->open.load()) return MMSYSERR_ALLOCATED;
    } else {
        for (int i = 1; i < max_ports && slot == nullptr; ++i)
            if (j.out[i].port.load() == nullptr) slot = &j.out[i];
        if (slot == nullptr) return MMSYSERR_NOMEM;
        std::string name = next_port_short_name("out");
        jack_port_t* p = jack_port_register(j.client, name.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (p == nullptr) return MMSYSERR_ERROR;
        if (jack_connect(j.client, jack_port_name(p), d.port_name.c_str()) != 0) {
            jack_port_unregister(j.client, p);
            return MIDIERR_NODEVICE;
        }
        if (slot->ring == nullptr) slot->ring = new OutRing;
        // A reused ring may hold what the last owner queued: start empty.
        slot->ring->tail.store(slot->ring->head.load());
        slot->port.store(p, std::memory_order_release);
        int used = int(slot - j.out) + 1;
        if (used > j.out_used.load()) j.out_used.store(used, std::memory_order_release);
    }
    slot->handle = handle;
    slot->open.store(true);
    *port = slot;
    return MMSYSERR_NOERROR;
}

// Queues one record; the process thread sends it one period later.
MMRESULT queue(OutSlot* slot, const uint8_t* bytes, uint32_t n) {
    Jack& j = jack();
    if (j.gone.load()) return MIDIERR_NODEVICE;
    if (n == 0 || n > ring_bytes / 2) return MMSYSERR_INVALPARAM;
    OutRing& r = *slot->ring;
    std::lock_guard<std::mutex> g(r.producer);
    if (ring_bytes - r.used() < sizeof(RecordHead) + n) return MMSYSERR_NOMEM;
    RecordHead head{n, jack_frame_time(j.client)};
    uint32_t at = r.head.load(std::memory_order_relaxed);
    r.copy_in(at, &head, sizeof head);
    r.copy_in(at + sizeof head, bytes, n);
    r.head.store(at + uint32_t(sizeof head) + n, std::memory_order_release);
    return MMSYSERR_NOERROR;
}

// The layer gives the complete message, its status byte restored when the
// service left it out under running status: JACK carries whole messages.
MMRESULT jack_send_short(void* port, uint32_t, const uint8_t* bytes, int n) {
    if (n <= 0) return MMSYSERR_INVALPARAM;   // data bytes with no status known
    return queue(static_cast<OutSlot*>(port), bytes, uint32_t(n));
}

// The bytes are copied into the ring, so the header is done at once: nothing
// of it is touched after this returns, however late the server runs.
MMRESULT jack_send_long(void* port, MIDIHDR* header) {
    OutSlot* slot = static_cast<OutSlot*>(port);
    MMRESULT r = queue(slot, reinterpret_cast<const uint8_t*>(header->data), header->buffer_length);
    if (r != MMSYSERR_NOERROR) return r;
    midi_out_done(slot->handle, header);
    return MMSYSERR_NOERROR;
}

MMRESULT jack_close_output(void* port) {
    Jack& j = jack();
    OutSlot* slot = static_cast<OutSlot*>(port);
    slot->open.store(false);
    if (slot->own) return MMSYSERR_NOERROR;   // "out" stays for the next opener
    jack_port_t* p = slot->port.exchange(nullptr);
    wait_for_cycle();
    if (p != nullptr && !j.gone.load()) jack_port_unregister(j.client, p);
    return MMSYSERR_NOERROR;
}

const MidiBackend backend = {
    "jack", 20,
    jack_refresh, jack_input_count, jack_output_count, jack_input_caps, jack_output_caps,
    jack_open_input, jack_start_input, jack_stop_input, jack_close_input,
    jack_open_output, jack_send_short, jack_send_long, jack_close_output,
    nullptr,
};

MidiBackendRegistration registration(&backend);

}  // namespace
