// The MIDI device layer's numbered lists: the backends registered and the
// ones ZINDO_MIDI chooses, the devices they list (each keeps its number for
// the life of the program, gone or back), their capabilities, and the opening
// of a device into a handle. The rest of the layer: device_notices.cpp (the
// notice thread, the words for the user, the loss counters), device_input.cpp
// (input delivery) and device_output.cpp (the way out).
#include "devices/midi_device.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_layer.h"
#include "devices/midi_backend.h"
#include "devices/midi_bytes.h"
#include "platform/visible.h"

namespace device_layer {

const MidiBackend* registered[max_backends];
int registered_count = 0;
const MidiBackendServer* servers[max_backends];
int server_count = 0;
std::atomic<const MidiBackend*> override_backend{nullptr};

std::mutex lists_lock;
std::vector<DeviceRef> inputs;
std::vector<DeviceRef> outputs;

bool refreshing = false;
uint64_t listing = 1;

void device_closed(MidiHandle* h) {
    std::lock_guard<std::mutex> g(lists_lock);
    std::vector<DeviceRef>& list = h->is_input ? inputs : outputs;
    if (h->listing == listing && h->device < list.size() && list[h->device].opened > 0) --list[h->device].opened;
}

const MidiBackendServer* server_of(const MidiBackend* b) {
    for (int i = 0; i < server_count; ++i)
        if (servers[i]->backend == b) return servers[i];
    return nullptr;
}

}  // namespace device_layer

using namespace device_layer;

namespace {

bool lists_reset = false;  // midi_backend_override: number from 0 again

std::string renamed_asked;
std::string renamed_given;

// The items of a ZINDO_MIDI comma list, spaces trimmed; a trailing question
// mark ("synth?": use it if it answers, quietly) is taken off and noted.
struct ListItem {
    std::string word;
    bool option;
};

std::vector<ListItem> list_items(const char* list) {
    std::vector<ListItem> items;
    std::string item;
    for (const char* p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            size_t b = item.find_first_not_of(" \t");
            size_t e = item.find_last_not_of(" \t");
            if (b != std::string::npos) {
                std::string word = item.substr(b, e - b + 1);
                bool option = word.back() == '?';
                if (option) word.pop_back();
                items.push_back({word, option});
            }
            item.clear();
            if (*p == '\0') return items;
        } else {
            item += *p;
        }
    }
}

// Whether the comma list names the backend; *plain is set when it does so
// without the question mark of an option.
bool named_in(const char* name, const char* list, bool* plain = nullptr) {
    for (const ListItem& i : list_items(list))
        if (strcasecmp(i.word.c_str(), name) == 0) {
            if (plain != nullptr) *plain = !i.option;
            return true;
        }
    return false;
}

// A device listed by a refresh, before it has its place.
struct Listed {
    const MidiBackend* backend;
    unsigned index;
    std::string key;
    std::string name;
    bool placed;
};

// The devices listed by a refresh take their places: first each one known
// already, in the place of the first one of the same backend and key not yet
// found in this refresh (so two devices of one name keep their order); then
// the new ones, at the next free number, or once the numbers run out in the
// place of a gone device that is not open.
void take_places(std::vector<DeviceRef>& list, std::vector<Listed>& listed) {
    for (Listed& l : listed)
        for (DeviceRef& d : list)
            if (!d.present && d.backend == l.backend && d.key == l.key) {
                d.index = l.index;
                d.name = l.name;
                d.present = true;
                l.placed = true;
                break;
            }
    size_t reusable = 0;  // no gone device below it is free
    for (Listed& l : listed) {
        if (l.placed) continue;
        if (list.size() >= reuse_from) {
            while (reusable < list.size() && (list[reusable].present || list[reusable].opened > 0)) ++reusable;
            if (reusable < list.size()) {
                list[reusable] = {l.backend, l.index, l.key, l.name, true};
                continue;
            }
        }
        list.push_back({l.backend, l.index, l.key, l.name, true});
    }
}

// Names that no registered backend has, from ZINDO_MIDI.
std::vector<std::string> unknown_names(const char* list) {
    std::vector<std::string> unknown;
    for (const ListItem& item : list_items(list)) {
        bool known = false;
        for (int i = 0; i < registered_count; ++i)
            if (strcasecmp(item.word.c_str(), registered[i]->name) == 0) known = true;
        if (!known) unknown.push_back(item.word + (item.option ? "?" : ""));
    }
    return unknown;
}

// Control characters of a name from a server never reach the terminal raw.
void visible(char* name) { make_visible(name); }

// The capability query and the opening are the same for both directions; the
// direction picks the list, the backend operation and the codes.
template <typename Caps>
MMRESULT get_caps(const std::vector<DeviceRef>& list, unsigned device, Caps* caps, unsigned size, MidiOp op,
                  MMRESULT (*MidiBackend::*query)(unsigned, Caps*)) {
    if (device >= list.size()) return MMSYSERR_BADDEVICEID;
    if (caps == nullptr || size < sizeof(Caps)) return MMSYSERR_INVALPARAM;
    const DeviceRef& d = list[device];
    if (MMRESULT r = fault(d.backend, op)) return r;
    std::memset(caps, 0, sizeof *caps);
    MMRESULT r = MMSYSERR_NOERROR;
    if (d.present)
        r = (d.backend->*query)(d.index, caps);
    else  // gone: known by the name it had
        std::snprintf(caps->product_name, sizeof caps->product_name, "%s", d.name.c_str());
    caps->product_name[sizeof caps->product_name - 1] = '\0';
    visible(caps->product_name);
    return r;
}

MMRESULT open_device(std::vector<DeviceRef>& list, bool is_input, MidiHandle** handle, unsigned device,
                     MidiCallback callback, uintptr_t instance, unsigned flags) {
    if (handle == nullptr) return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    if (device >= list.size()) return MMSYSERR_BADDEVICEID;
    if (callback == nullptr || flags != CALLBACK_FUNCTION) return MMSYSERR_INVALPARAM;
    const DeviceRef& d = list[device];
    if (MMRESULT r = fault(d.backend, is_input ? MidiOp::in_open : MidiOp::out_open)) return r;
    // A gone device opens, absent, where its backend can connect it when it
    // comes back.
    if (!d.present && d.backend->open_absent == nullptr) return MIDIERR_NODEVICE;
    MidiHandle* h = new MidiHandle;
    h->backend = d.backend;
    h->is_input = is_input;
    if (is_input) h->decoder = MidiByteDecoder(sink_of(h), midi_sysex_limit());
    h->callback = callback;
    h->instance = instance;
    MMRESULT r = !d.present ? d.backend->open_absent(d.key.c_str(), is_input, h, &h->port)
                 : is_input ? d.backend->open_input(d.index, h, &h->port)
                            : d.backend->open_output(d.index, h, &h->port);
    if (r != MMSYSERR_NOERROR) {
        delete h;
        return r;
    }
    h->device = device;
    h->listing = listing;
    {
        std::lock_guard<std::mutex> g(lists_lock);
        ++list[device].opened;
    }
    h->callback(h, is_input ? MIM_OPEN : MOM_OPEN, instance, 0, 0);
    if (is_input) {
        std::lock_guard<std::mutex> g(inputs_open_lock);
        inputs_open.push_back(h);
    }
    *handle = h;
    return MMSYSERR_NOERROR;
}

}  // namespace

MidiBackendRegistration::MidiBackendRegistration(const MidiBackend* backend) {
    if (registered_count < max_backends) registered[registered_count++] = backend;
}

void midi_backend_override(const MidiBackend* backend) {
    override_backend = backend;
    lists_reset = true;
}

int midi_message_length(uint8_t status) { return midi_status_length(status); }

bool midi_backend_chosen(const char* name) {
    const char* only = std::getenv("ZINDO_MIDI");
    return only == nullptr || *only == '\0' || named_in(name, only);
}

bool midi_backend_required(const char* name) {
    const char* only = std::getenv("ZINDO_MIDI");
    bool plain = false;
    return only != nullptr && named_in(name, only, &plain) && plain;
}

namespace {

// A backend's devices of one direction, each under its key (its name when
// the backend gives none).
template <typename Caps>
void list_side(std::vector<Listed>& listed, const MidiBackend* b, unsigned count,
               MMRESULT (*caps_of)(unsigned, Caps*), const char* (*key_of)(unsigned)) {
    for (unsigned i = 0; i < count; ++i) {
        Caps caps{};
        if (caps_of(i, &caps) != MMSYSERR_NOERROR) std::snprintf(caps.product_name, 32, "Unknown");
        caps.product_name[sizeof caps.product_name - 1] = '\0';
        const char* key = key_of != nullptr ? key_of(i) : nullptr;
        listed.push_back({b, i, key != nullptr ? key : caps.product_name, caps.product_name, false});
    }
}

}  // namespace

void midi_devices_refresh() {
    struct Refreshing {
        Refreshing() { refreshing = true; }
        ~Refreshing() { refreshing = false; }
    } during;
    // Said once for each value of ZINDO_MIDI (it does not change while the
    // program runs; tests change it).
    static std::string checked;
    const char* only = std::getenv("ZINDO_MIDI");
    if (override_backend == nullptr && only != nullptr && *only != '\0' && checked != only) {
        checked = only;
        std::vector<std::string> unknown = unknown_names(only);
        if (!unknown.empty()) {
            std::vector<std::string> known;
            for (int i = 0; i < registered_count; ++i) known.push_back(registered[i]->name);
            std::sort(known.begin(), known.end());
            std::string names, list;
            for (const std::string& u : unknown) names += (names.empty() ? "\"" : ", \"") + u + "\"";
            for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
            char text[512];
            std::snprintf(text, sizeof text, "ZINDO_MIDI names %s, which %s; the backends are %s", names.c_str(),
                          unknown.size() == 1 ? "is not a MIDI backend" : "are not MIDI backends", list.c_str());
            visible(text);
            say(text);
        }
    }

    std::vector<const MidiBackend*> chosen;
    if (override_backend != nullptr) {
        chosen.push_back(override_backend.load());
    } else {
        for (int i = 0; i < registered_count; ++i)
            if (midi_backend_chosen(registered[i]->name)) chosen.push_back(registered[i]);
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const MidiBackend* a, const MidiBackend* b) { return a->rank < b->rank; });
    }
    // A server that ZINDO_MIDI asks for by name and that does not answer is
    // worth a Warning (once until it answers again); with ZINDO_MIDI unset
    // every backend is only tried, and an absent server is no news.
    static bool absent_said[max_backends] = {};
    std::lock_guard<std::mutex> g(lists_lock);
    // Another set of backends (ZINDO_MIDI changed, a test's fake installed or
    // removed) is another set of devices: the numbering starts again.
    static std::string listed_for;
    std::string now_for = override_backend != nullptr ? std::string("\x01") + override_backend.load()->name
                                                      : std::string(only != nullptr ? only : "");
    if (now_for != listed_for || lists_reset) {
        inputs.clear();
        outputs.clear();
        ++listing;
        listed_for = now_for;
        lists_reset = false;
    }
    for (DeviceRef& d : inputs) d.present = false;
    for (DeviceRef& d : outputs) d.present = false;
    std::vector<Listed> listed_inputs, listed_outputs;
    for (const MidiBackend* b : chosen) {
        int answered = b->refresh();
        const MidiBackendServer* s = server_of(b);
        int k = 0;
        for (int i = 0; i < server_count; ++i)
            if (servers[i] == s) k = i;
        if (s != nullptr && answered != 0) absent_said[k] = false;
        if (s != nullptr && answered == 0 && !absent_said[k] && only != nullptr && *only != '\0' &&
            override_backend == nullptr && s->absent != nullptr) {
            absent_said[k] = true;
            char text[300];
            std::snprintf(text, sizeof text, "ZINDO_MIDI names %s, but %s", b->name, s->absent());
            visible(text);
            say(text);
        }
        if (answered == 0) continue;
        list_side(listed_inputs, b, b->input_count(), b->input_caps, b->input_key);
        list_side(listed_outputs, b, b->output_count(), b->output_caps, b->output_key);
    }
    take_places(inputs, listed_inputs);
    take_places(outputs, listed_outputs);
}

bool midi_in_device_present(unsigned device) { return device < inputs.size() && inputs[device].present; }
bool midi_out_device_present(unsigned device) { return device < outputs.size() && outputs[device].present; }

bool midi_handle_absent(MidiHandle* h) {
    return h != nullptr && h->backend->port_absent != nullptr && h->backend->port_absent(h->port) != 0;
}

bool midi_handle_lost(MidiHandle* h) {
    if (h == nullptr) return false;
    const MidiBackendServer* s = server_of(h->backend);
    return s != nullptr && s->port_lost != nullptr && s->port_lost(h->port) != 0;
}

MidiServerRegistration::MidiServerRegistration(const MidiBackendServer* server) {
    if (server_count < max_backends) servers[server_count++] = server;
}

void midi_backend_client_name(const char* asked, const char* given) {
    if (std::strcmp(asked, given) == 0) {
        renamed_asked.clear();
        renamed_given.clear();
        return;
    }
    renamed_asked = asked;
    renamed_given = given;
}

const char* midi_client_name_wanted() {
    const char* chosen = std::getenv("ZINDO_CLIENT_NAME");
    return chosen != nullptr && *chosen != '\0' ? chosen : "Zindo Pelkwin";
}

bool midi_device_client_renamed(char* asked, char* given, unsigned size) {
    if (renamed_given.empty() || size == 0) return false;
    std::snprintf(asked, size, "%s", renamed_asked.c_str());
    std::snprintf(given, size, "%s", renamed_given.c_str());
    return true;
}

unsigned midiInGetNumDevs() { return unsigned(inputs.size()); }

MMRESULT midiInGetDevCapsA(unsigned device, MIDIINCAPS* caps, unsigned size) {
    return get_caps(inputs, device, caps, size, MidiOp::in_caps, &MidiBackend::input_caps);
}

MMRESULT midiInOpen(HMIDIIN* handle, unsigned device, MidiCallback callback, uintptr_t instance, unsigned flags) {
    return open_device(inputs, true, handle, device, callback, instance, flags);
}

unsigned midiOutGetNumDevs() { return unsigned(outputs.size()); }

MMRESULT midiOutGetDevCapsA(unsigned device, MIDIOUTCAPS* caps, unsigned size) {
    return get_caps(outputs, device, caps, size, MidiOp::out_caps, &MidiBackend::output_caps);
}

MMRESULT midiOutOpen(HMIDIOUT* handle, unsigned device, MidiCallback callback, uintptr_t instance,
                     unsigned flags) {
    return open_device(outputs, false, handle, device, callback, instance, flags);
}
