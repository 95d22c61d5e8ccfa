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
// This file is the lifecycle: the client and its ports, the lists of the
// other clients' ports, opening and closing devices, the closing at exit, and
// the backend's table (see alsa_private.h for the other files).
#include "devices/alsa/alsa_client.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "devices/alsa/alsa_private.h"
#include "devices/midi_backend.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace alsa_backend {

namespace {

// libasound prints its errors on standard error unless told otherwise; every
// failure here becomes a return code instead.
void silent(const char*, int, const char*, int, const char*, ...) {}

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
    for_each_port([&](int c, const char* cname, const snd_seq_port_info_t* pi) {
        // PipeWire's own clients only feed its graph, which the JACK backend
        // shows.
        if (std::strncmp(cname, "PipeWire-", 9) == 0) return false;
        unsigned caps = snd_seq_port_info_get_capability(pi);
        unsigned type = snd_seq_port_info_get_type(pi);
        if (caps & SND_SEQ_PORT_CAP_NO_EXPORT) return false;
        if (!(type & (SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION)))
            return false;
        snd_seq_addr_t addr{uint8_t(c), uint8_t(snd_seq_port_info_get_port(pi))};
        std::string name = device_name(cname, snd_seq_port_info_get_name(pi));
        unsigned readable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
        unsigned writable = SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
        std::string key = std::string(cname) + ":" + snd_seq_port_info_get_name(pi);
        if ((caps & readable) == readable) a.inputs.push_back({addr, name, false, key});
        if ((caps & writable) == writable) a.outputs.push_back({addr, name, false, key});
        return false;
    });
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
    sync_queue_clock(16);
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
        !prepare_output_slot(a.out[0]) || !a.reader.start(reader_main, nullptr, ThreadPriority::device)) {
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
    if (alsa().inputs[index].own) caps->support |= midi_caps_own;
    return MMSYSERR_NOERROR;
}

MMRESULT alsa_output_caps(unsigned index, MIDIOUTCAPS* caps) {
    if (index >= alsa().outputs.size()) return MMSYSERR_BADDEVICEID;
    std::strncpy(caps->product_name, alsa().outputs[index].name.c_str(), sizeof caps->product_name - 1);
    if (alsa().outputs[index].own) caps->support |= midi_caps_own;
    caps->technology = 1;   // a MIDI port
    caps->channel_mask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

// The direction's own part of opening a slot, under `graph`: whether an
// opener holds it, its port's capabilities, its peer's address (absent: none
// yet) and the opening's end, the handle handed over.
bool taken(const InSlot& s) { return s.handle.load() != nullptr; }
bool taken(const OutSlot& s) { return s.open; }
bool prepare_slot(InSlot& s) { return prepare_input_slot(s); }
bool prepare_slot(OutSlot& s) { return prepare_output_slot(s); }
int subscribe(InSlot&, int p, const snd_seq_addr_t& peer) {
    return snd_seq_connect_from(alsa().seq, p, peer.client, peer.port);
}
int subscribe(OutSlot&, int p, const snd_seq_addr_t& peer) {
    return snd_seq_connect_to(alsa().seq, p, peer.client, peer.port);
}
void attach(InSlot& s, int p, const snd_seq_addr_t& peer, const std::string& key, bool absent) {
    s.source = peer;
    s.peer = key;
    s.absent.store(absent);
    s.port = p;
}
void attach(OutSlot& s, int p, const snd_seq_addr_t& peer, const std::string& key, bool absent) {
    s.dest = peer;
    s.peer = key;
    s.absent.store(absent);
    s.paced.store(!absent && peer_paced(peer), std::memory_order_release);
    s.peer_addr.store(absent ? no_peer : packed(peer), std::memory_order_release);
    s.followed = s.departures.load(std::memory_order_acquire);
    s.port = p;
}
// The writer thread, started with the first output (real-time at the
// device level, as the reader: a step below the scheduler thread, which it
// must never hold up); true when it runs.
bool start_writer() {
    Alsa& a = alsa();
    if (a.writer.running()) return true;
    a.writer_stopping.store(false);
    return a.writer.start(writer_main, nullptr, ThreadPriority::device);
}

MMRESULT publish(InSlot& s, MidiHandle* handle) {
    prepare_input_slot(s);
    // Input before midiInStart is dropped by the layer, so the handle can be
    // published now.
    s.handle.store(handle, std::memory_order_release);
    return MMSYSERR_NOERROR;
}
MMRESULT publish(OutSlot& s, MidiHandle* handle) {
    if (!start_writer()) {
        if (!s.own) {
            Alsa& a = alsa();
            if (!s.absent.load()) snd_seq_disconnect_to(a.seq, s.port, s.dest.client, s.dest.port);
            snd_seq_delete_simple_port(a.seq, s.port);
            s.port = -1;
        }
        return MMSYSERR_NOMEM;
    }
    s.open = true;
    s.handle = handle;
    return MMSYSERR_NOERROR;
}

// Opens a device, in either direction: ours (slot 0), or a port of ours
// subscribed to the device at `peer`, or, with no address (a device of the
// lists that is gone), waiting for it to come back (graph_changed). The one
// way a device is opened, under `graph`.
template <typename Slot>
MMRESULT open_port(Slot (&slots)[max_ports], bool own, const std::string& key, const snd_seq_addr_t* peer,
                   MidiHandle* handle, void** port) {
    constexpr bool input = std::is_same<Slot, InSlot>::value;
    Alsa& a = alsa();
    Slot* slot = nullptr;
    if (own) {
        slot = &slots[0];
        if (taken(*slot)) return MMSYSERR_ALLOCATED;
    } else {
        for (int i = 1; i < max_ports && slot == nullptr; ++i)
            if (slots[i].port < 0) slot = &slots[i];
        if (slot == nullptr || !prepare_slot(*slot)) return MMSYSERR_NOMEM;
        std::string name = (input ? "in " : "out ") + std::to_string(slot - slots + 1);
        int p = create_port(name.c_str(), input ? SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE
                                                : SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ);
        if (p < 0) return midi_host_error(snd_strerror(p));
        if (peer != nullptr)
            if (int e = subscribe(*slot, p, *peer); e < 0) {
                snd_seq_delete_simple_port(a.seq, p);
                return midi_host_error(snd_strerror(e));
            }
        attach(*slot, p, peer != nullptr ? *peer : snd_seq_addr_t{}, key, peer == nullptr);
    }
    if (MMRESULT r = publish(*slot, handle)) return r;
    *port = slot;
    return MMSYSERR_NOERROR;
}

// Opens the listed device of this index, in either direction.
template <typename Slot>
MMRESULT open_listed(const std::vector<Device>& list, Slot (&slots)[max_ports], unsigned index, MidiHandle* handle,
                     void** port) {
    if (index >= list.size()) return MMSYSERR_BADDEVICEID;
    std::lock_guard<std::mutex> g(alsa().graph);
    const Device& d = list[index];
    return open_port(slots, d.own, d.key, &d.addr, handle, port);
}

MMRESULT alsa_open_input(unsigned index, MidiHandle* handle, void** port) {
    return open_listed(alsa().inputs, alsa().in, index, handle, port);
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

MMRESULT alsa_open_output(unsigned index, MidiHandle* handle, void** port) {
    return open_listed(alsa().outputs, alsa().out, index, handle, port);
}

bool any_output_open() {
    for (const OutSlot& s : alsa().out)
        if (s.open) return true;
    return false;
}

MMRESULT alsa_close_output(void* port) {
    Alsa& a = alsa();
    OutSlot* slot = static_cast<OutSlot*>(port);
    let_waiting_drain(slot);
    {
        std::lock_guard<std::mutex> graph(a.graph);
        slot->open = false;
        slot->peer.clear();
        slot->absent.store(false);
        slot->peer_addr.store(no_peer, std::memory_order_release);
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
    MMRESULT r = is_input ? open_port(a.in, false, key, nullptr, handle, port)
                          : open_port(a.out, false, key, nullptr, handle, port);
    if (r != MMSYSERR_NOERROR) return r;
    midi_backend_graph_changed(&backend_table());  // it may be back already
    return MMSYSERR_NOERROR;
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

const char* alsa_absent() {
    return access("/dev/snd/seq", F_OK) != 0 ? "this machine has no ALSA sequencer (/dev/snd/seq)"
                                             : "the ALSA sequencer (/dev/snd/seq) does not answer";
}

int alsa_port_lost(void*) { return 0; }

const MidiBackendServer server = {&backend, "ALSA sequencer", alsa_absent, alsa_port_lost};

MidiBackendRegistration registration(&backend);
MidiServerRegistration server_registration(&server);

}  // namespace

const MidiBackend& backend_table() { return backend; }

}  // namespace alsa_backend

// ZINDO_MIDI may leave ALSA out; its last refresh then says nothing.
bool alsa_backend_active() { return alsa_backend::alsa().active && midi_backend_chosen("alsa"); }
