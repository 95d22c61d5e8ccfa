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
// This file is the lifecycle: the client and its two ports, the lists of the
// other clients' ports, opening and closing devices, the senders' side of the
// rings, the closing at exit, and the backend's table (see jack_private.h for
// the other files).
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "devices/alsa/alsa_client.h"
#include "devices/jack/jack_private.h"
#include "devices/jack_words.h"
#include "devices/midi_backend.h"
#include "platform/sync.h"
#include "platform/timer.h"

namespace jack_backend {

namespace {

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

bool database_told = false;  // main thread

// JACK's metadata database lives in /dev/shm, shared by every JACK server and
// client of the user; when its mutex region has filled up (clients that ended
// without closing it), no client of that user can open it until it is
// removed, with every JACK program of the user ended first.
void tell_database() {
    if (database_told || !libjack_database_failed()) return;
    database_told = true;
    unsigned uid = unsigned(getuid());
    midi_backend_notice(
        "JACK's metadata database could not be opened (it is full or damaged): /dev/shm/jack_db-%u, shared by "
        "every JACK server and JACK program of this user. To clear it safely, end every JACK program and "
        "server of this user, then remove that folder (rm -r /dev/shm/jack_db-%u); JACK makes it anew",
        uid, uid);
}

}  // namespace

const char* server_name() {
    const char* s = std::getenv("JACK_DEFAULT_SERVER");
    return s != nullptr && *s != '\0' ? s : "default";
}

namespace {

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

// The client a server shut down, closed (the closer every opening of a JACK
// client runs first: libjack would free it at the next opening of any client
// of the process, and a close after that touches freed memory). Its ports are
// unpublished and each output's senders waited out first, so that nothing
// uses it once it is closed; closing joins libjack's threads, so nothing of
// it runs afterwards either. The slots stay: an open device keeps its slot,
// absent, for the client of the server's return (rejoin), and what its output
// still held is handed back failed, with the bytes of it that went, so that
// the next dump starts whole.
void close_gone_client() {
    Jack& j = jack();
    std::lock_guard<std::mutex> g(j.graph);
    if (!j.gone.load()) return;
    jack_client_t* c = j.client.exchange(nullptr);
    if (c == nullptr) return;
    for (InSlot& s : j.in) s.port.store(nullptr);
    for (OutSlot& s : j.out) {
        s.port.store(nullptr);
        std::lock_guard<std::mutex> producer(s.producer);
        s.client = nullptr;
    }
    jack_client_close(c);
    for (OutSlot& s : j.out)
        if (s.open.load()) drop_sends(s);
}

LibjackCloserRegistration closer_registration(close_gone_client);

// Once the client the server shut down is closed and none of its ports is
// held open, every slot is freed for a client of a new start. False while a
// lost port is held: the notice thread's rejoin opens the client again with
// that port.
bool forget_gone_client() {
    Jack& j = jack();
    for (InSlot& s : j.in)
        if (s.handle.load() != nullptr) return false;
    for (OutSlot& s : j.out)
        if (s.open.load()) return false;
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

}  // namespace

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
    jack_set_xrun_callback(c, on_xrun, nullptr);
}

namespace {

// Opens the client and its two ports; false when no server answers. Never
// starts a server, and prints nothing but the Warnings about its name. Under
// a LibjackOpening (which closed a client the server shut down) and `graph`.
bool connect_client() {
    Jack& j = jack();
    if (j.client.load() != nullptr && !j.gone.load()) return true;
    if (j.gone.load() && !forget_gone_client()) return false;
    jack_status_t status;
    std::string name = wanted_name();
    jack_client_t* c = jack_client_open(name.c_str(), JackOptions(JackNoStartServer | JackUseExactName), &status);
    // The name is taken (a second Zindo): JACK appends a number.
    if (c == nullptr && !(status & JackServerFailed))
        c = jack_client_open(name.c_str(), JackNoStartServer, &status);
    j.last_status = status;
    tell_database();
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
    frames_restart.store(true);
    if (jack_activate(c) != 0) {
        j.client.store(nullptr);
        {
            std::lock_guard<std::mutex> producer(so.producer);
            so.client = nullptr;
        }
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
        LibjackOpening opening;  // one the server shut down is closed here
        Jack& j = jack();
        jack_client_t* c = j.client.exchange(nullptr);
        if (c == nullptr) return;
        if (!j.gone.load()) jack_deactivate(c);
        // An output the program left open hands back what it still holds.
        {
            std::lock_guard<std::mutex> g(j.graph);
            for (OutSlot& s : j.out)
                if (s.open.load()) drop_sends(s);
        }
        jack_client_close(c);
        write_profile();
    }
} closer;

// ---- the backend's operations ----

int jack_refresh() {
    Jack& j = jack();
    j.inputs.clear();
    j.outputs.clear();
    LibjackOpening opening;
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
    if (jack().inputs[index].own) caps->support |= midi_caps_own;
    return MMSYSERR_NOERROR;
}

MMRESULT jack_output_caps(unsigned index, MIDIOUTCAPS* caps) {
    if (index >= jack().outputs.size()) return MMSYSERR_BADDEVICEID;
    std::strncpy(caps->product_name, jack().outputs[index].name.c_str(), sizeof caps->product_name - 1);
    if (jack().outputs[index].own) caps->support |= midi_caps_own;
    caps->technology = 1;  // a MIDI port
    caps->channel_mask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

// The lowest number no port of ours of that direction has: an output opened
// again (after the server's return, at the next run) is "out 1" again, as
// the first one was, whatever was opened before.
template <typename Slots>
std::string next_port_short_name(const char* prefix, const Slots& slots) {
    for (int n = 1;; ++n) {
        std::string name = std::string(prefix) + " " + std::to_string(n);
        bool taken = false;
        for (const auto& s : slots) taken = taken || (s.port.load() != nullptr && s.short_name == name);
        if (!taken) return name;
    }
}

MMRESULT refused(const char* what) { return midi_host_error(what); }

// The direction's own part of opening a slot. taken: whether an opener
// holds it; ready: the slot set up for a port of client c, before the port
// is published; publish: the handle handed over, from here on served by the
// process callback (input before midiInStart is dropped by the layer, so an
// input's handle can be published at once).
bool taken(const InSlot& s) { return s.handle.load() != nullptr; }
bool taken(const OutSlot& s) { return s.open.load(); }
void ready(InSlot&, jack_client_t*) {}
void ready(OutSlot& s, jack_client_t* c) {
    if (s.ring == nullptr) s.ring = new OutRing;
    // A reused ring may hold what a sender queued while its last owner was
    // closing (never a long send: the close gave those up): start empty. The
    // process thread does not read it while the port is null.
    s.ring->clear();
    s.client = c;
}
void publish(InSlot& s, MidiHandle* handle) { s.handle.store(handle, std::memory_order_release); }
void publish(OutSlot& s, MidiHandle* handle) {
    s.handle = handle;
    s.leave_to.store(handle, std::memory_order_release);
    s.open.store(true);
}

// A port of ours for the other client's port `peer`, connected to it now
// (connect) or, absent, once it is there (graph_changed). Under `graph`.
template <typename Slot>
MMRESULT open_peer(Slot (&slots)[max_ports], std::atomic<int>& used, jack_client_t* c, const std::string& peer,
                   bool connect, MidiHandle* handle, void** port) {
    constexpr bool input = std::is_same<Slot, InSlot>::value;
    Jack& j = jack();
    int k = free_slot(slots);
    if (k < 0) return MMSYSERR_NOMEM;
    Slot* slot = &slots[k];
    std::string name = next_port_short_name(input ? "in" : "out", slots);
    jack_port_t* p = jack_port_register(c, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                        input ? JackPortIsInput : JackPortIsOutput, 0);
    if (p == nullptr) return refused("JACK refused to register a port.");
    const char* mine = jack_port_name(p);
    if (connect && jack_connect(c, input ? peer.c_str() : mine, input ? mine : peer.c_str()) != 0) {
        jack_port_unregister(c, p);
        return refused("JACK refused to connect the port (has it gone?).");
    }
    ready(*slot, c);
    slot->own = false;
    slot->short_name = name;
    slot->peer = peer;
    slot->absent.store(!connect);
    slot->generation.store(j.generation.load());
    slot->port.store(p, std::memory_order_release);
    note_used(used, k);
    publish(*slot, handle);
    *port = slot;
    return MMSYSERR_NOERROR;
}

// A device of the lists: the other client's port, or ours ("in", "out").
template <typename Slot>
MMRESULT open_listed(const std::vector<Device>& list, Slot (&slots)[max_ports], std::atomic<int>& used, int own,
                     unsigned index, MidiHandle* handle, void** port) {
    Jack& j = jack();
    if (index >= list.size()) return MMSYSERR_BADDEVICEID;
    std::lock_guard<std::mutex> g(j.graph);
    jack_client_t* c = j.client.load();
    if (c == nullptr || j.gone.load()) return MIDIERR_NODEVICE;
    const Device& d = list[index];
    if (!d.own) return open_peer(slots, used, c, d.port_name, true, handle, port);
    Slot* slot = &slots[own];
    if (taken(*slot)) return MMSYSERR_ALLOCATED;
    publish(*slot, handle);
    *port = slot;
    return MMSYSERR_NOERROR;
}

MMRESULT jack_open_input(unsigned index, MidiHandle* handle, void** port) {
    Jack& j = jack();
    return open_listed(j.inputs, j.in, j.in_used, j.own_in, index, handle, port);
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
    wait_for_cycle();  // the handle is deleted once we return
    if (p != nullptr && !lost) jack_port_unregister(j.client.load(), p);
    if (!slot->own) slot->port.store(nullptr);
    return MMSYSERR_NOERROR;
}

MMRESULT jack_open_output(unsigned index, MidiHandle* handle, void** port) {
    Jack& j = jack();
    return open_listed(j.outputs, j.out, j.out_used, j.own_out, index, handle, port);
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
    MMRESULT r = is_input ? open_peer(j.in, j.in_used, c, key, false, handle, port)
                          : open_peer(j.out, j.out_used, c, key, false, handle, port);
    if (r == MMSYSERR_NOERROR) midi_backend_graph_changed(&backend_table());  // it may be back already
    return r;
}

// Queues one chunk or more; the process thread sends them one period later.
// `chunk` fills chunk number c.
template <typename Fill>
MMRESULT queue(OutSlot* slot, uint32_t size, uint32_t k, Fill fill, int64_t at_ns = 0) {
    OutRing& r = *slot->ring;
    // Under the senders' lock: a client the server shut down is closed only
    // once no sender holds it (close_gone_client).
    std::lock_guard<std::mutex> g(slot->producer);
    if (slot_lost(slot->generation.load()) || slot->client == nullptr) return MIDIERR_NODEVICE;
    if (OutRing::capacity - r.size() < k) {
        midi_count_output_full();
        static const MMRESULT full = midi_host_error("Zindo's queue for this JACK port is full.");
        return full;
    }
    jack_nframes_t frame = jack_frame_time(slot->client);
    int64_t number = midi_out_number();
    for (uint32_t c = 0; c < k; ++c) {
        OutChunk chunk{frame, c == 0 ? size : 0, {}, number, at_ns};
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

// The process thread writes it at the frame of at_ns.
MMRESULT jack_send_short_at(void* port, uint32_t, const uint8_t* bytes, int n, int64_t at_ns) {
    if (n <= 0 || n > int(chunk_bytes)) return MMSYSERR_INVALPARAM;
    return queue(
        static_cast<OutSlot*>(port), uint32_t(n), 1,
        [&](uint32_t, uint8_t* to) { std::memcpy(to, bytes, size_t(n)); }, at_ns);
}

// A message handed over now is written in the next period at the earliest:
// one period ahead, and the port's playback latency (what the ports it feeds
// say lies between them and the sound) on top.
int64_t jack_send_ahead_ns(void* port) {
    OutSlot* slot = static_cast<OutSlot*>(port);
    std::lock_guard<std::mutex> g(slot->producer);  // the client stays open meanwhile
    jack_client_t* c = slot->client;
    jack_port_t* p = slot->port.load(std::memory_order_acquire);
    if (c == nullptr || p == nullptr || slot_lost(slot->generation.load())) return -1;
    jack_nframes_t rate = jack_get_sample_rate(c);
    if (rate == 0) return -1;
    jack_latency_range_t range{0, 0};
    jack_port_get_latency_range(p, JackPlaybackLatency, &range);
    uint64_t frames = uint64_t(jack_get_buffer_size(c)) + range.max;
    return int64_t(frames * 1000000000ull / rate);
}

int jack_clock(void* port, int64_t* at_ns, int64_t* clock_ns) {
    OutSlot* slot = static_cast<OutSlot*>(port);
    if (slot->port.load(std::memory_order_acquire) == nullptr || slot_lost(slot->generation.load())) return 0;
    Jack& j = jack();
    for (int tries = 0; tries < 8; ++tries) {
        uint32_t before = j.clock_seq.load();
        int64_t a = j.clock_at_ns.load();
        int64_t c = j.clock_frames_ns.load();
        if ((before & 1) == 0 && before != 0 && j.clock_seq.load() == before) {
            *at_ns = a;
            *clock_ns = c;
            return 1;
        }
    }
    return 0;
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
// on, and so is any queue once the end of the program's outputs has passed
// its instant.
void let_queue_drain(OutSlot* slot) {
    Jack& j = jack();
    uint64_t seen = slot->written.load();
    for (int idle = 0; idle < 250 && slot->ring != nullptr && !slot->ring->empty(); ++idle) {
        if (j.gone.load() || slot_lost(slot->generation.load()) || midi_out_end_overdue()) return;
        sleep_ms(1);
        uint64_t now = slot->written.load();
        if (now != seen) idle = 0;
        seen = now;
    }
}

MMRESULT jack_close_output(void* port) {
    Jack& j = jack();
    OutSlot* slot = static_cast<OutSlot*>(port);
    let_queue_drain(slot);
    std::lock_guard<std::mutex> g(j.graph);
    // What is still queued once the closer stops waiting is given up on.
    drop_sends(*slot);
    slot->open.store(false);
    slot->peer.clear();
    slot->absent.store(false);
    slot->leave_to.store(nullptr);
    wait_for_cycle();  // no cycle still tells the handle, deleted once we return
    if (slot->own) return MMSYSERR_NOERROR;  // "out" stays for the next opener
    bool lost = slot_lost(slot->generation.load());
    // A port buffer keeps what was written into it until a cycle clears it:
    // taken away from the process thread before a whole cycle has run since
    // the last messages went in, the port would send them once more (the
    // releases at the end, twice). Given up on when the server has stopped.
    uint64_t from = j.cycles_done.load(std::memory_order_acquire);
    for (int ms = 0; ms < 100 && !lost && j.cycles_done.load(std::memory_order_acquire) < from + 2; ++ms) {
        if (j.gone.load()) break;
        sleep_ms(1);
    }
    jack_port_t* p = slot->port.load();
    slot->port.store(nullptr);
    wait_for_cycle();
    if (p != nullptr && !lost) jack_port_unregister(j.client.load(), p);
    return MMSYSERR_NOERROR;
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
    b.send_short_at = jack_send_short_at;
    b.send_ahead_ns = jack_send_ahead_ns;
    b.clock = jack_clock;
    return b;
}

const MidiBackend backend = make_backend();

const char* jack_absent() {
    static char text[400];
    Jack& j = jack();
    if (j.gone.load() && j.client.load() != nullptr)
        std::snprintf(text, sizeof text, "the JACK server \"%s\" has gone away and not come back", server_name());
    else if (j.last_status & JackServerFailed || j.last_status == 0)
        std::snprintf(text, sizeof text, "the JACK server \"%s\" is not running", server_name());
    else if (const char* said = libjack_first_error())
        std::snprintf(text, sizeof text,
                      "the JACK server \"%s\" refused Zindo's client (status 0x%x; libjack: %s)", server_name(),
                      unsigned(j.last_status), said);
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

const MidiBackend& backend_table() { return backend; }

}  // namespace jack_backend

bool jack_backend_close_client() {
    using namespace jack_backend;
    LibjackOpening opening;  // one the server shut down is closed here
    Jack& j = jack();
    std::lock_guard<std::mutex> g(j.graph);
    for (InSlot& s : j.in)
        if (s.handle.load() != nullptr) return false;
    for (OutSlot& s : j.out)
        if (s.open.load()) return false;
    if (jack_client_t* c = j.client.exchange(nullptr)) {
        for (OutSlot& s : j.out) {
            std::lock_guard<std::mutex> producer(s.producer);
            s.client = nullptr;
        }
        jack_client_close(c);
    }
    forget_gone_client();
    j.gone.store(false);
    j.name.clear();
    return true;
}
