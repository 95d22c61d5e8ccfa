// The MIDI device layer: the numbered device lists made of the backends'
// devices, and the driver's share of the work that every backend would
// otherwise repeat: handles, the callback, time stamps since midiInStart, one
// byte decoder per input (devices/midi_bytes.h) that writes system exclusive
// straight into the receive buffers, the header flags, and the running status
// of the way out (the one place it is kept). Also the words the backends have
// for the user, and their loss counters.
//
// Delivery takes no lock, since JACK's process callback delivers: each open
// input has an RtGate, open while the input is started, that every delivery
// passes; midiInStop and midiInReset close it and wait until no delivery is
// inside, so that once they return no buffer is filled or returned any more
// (the service frees the buffers right after). The receive buffers are an
// SpscRing: the delivery thread takes them, the service adds them from its
// own threads, taking turns on `add_lock` (never held by a delivery).
#include "devices/midi_device.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <deque>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devices/leave_log.h"
#include "platform/losses.h"
#include "devices/midi_backend.h"
#include "devices/midi_bytes.h"
#include "platform/rt_gate.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/visible.h"

// An input error raised on a thread that must not run the callback for it,
// kept for the notice thread: the callback's code and its first parameter.
struct DeferredError {
    unsigned msg;
    uintptr_t param1;
};

struct MidiHandle {
    const MidiBackend* backend = nullptr;
    void* port = nullptr;
    bool is_input = false;
    MidiCallback callback = nullptr;
    uintptr_t instance = 0;

    // Input.
    RtGate gate{false};  // open while started
    std::mutex add_lock;  // adders of buffers take turns
    SpscRing<MIDIHDR*, 256> buffers;
    std::atomic<bool> takes_sysex{false};  // a buffer was ever added
    bool backend_started = false;
    std::atomic<int64_t> start_ns{0};
    // The input's one decoder, fed by whichever thread delivers (one at a
    // time, inside the gate), and the receive buffer it is filling: taken
    // from `buffers` when a system exclusive begins, kept across messages
    // that were dropped, returned by midiInReset.
    MidiByteDecoder decoder{MidiBytesSink{}};
    MIDIHDR* filling = nullptr;
    // Buffers filled with the first pieces of a system exclusive longer than
    // one buffer, kept (linked by `next`) until its end comes, so that a
    // message is handed over whole or not at all; and buffers of a message
    // that was dropped, taken again before the queue's.
    MIDIHDR* pieces = nullptr;
    MIDIHDR* pieces_tail = nullptr;
    MIDIHDR* spare = nullptr;
    std::atomic<int> held{0};  // buffers added and not yet returned
    int64_t stamp_ns = 0;  // arrival of the bytes being decoded
    // Errors raised on a real-time thread, for the notice thread to deliver;
    // those that find the ring full are counted and delivered bare.
    SpscRing<DeferredError, 64> deferred;
    std::atomic<uint32_t> deferred_overflow{0};

    // Output.
    uint8_t running_status = 0;  // the status of the last channel message, for data-only words
    bool running_wanted = false;  // the wire form leaves repeated status bytes out
    uint8_t last_status = 0;  // under running status: the status the wire continues
    int64_t status_deadline_ns = 0;
    std::atomic<int> outstanding{0};  // long sends the backend holds
    LeaveLog leave;  // when the last messages sent left
};

void deliver_deferred_errors();

namespace {

// One device for the life of the program (or until the set of backends
// changes): its number is its place in the list, never reused. A refresh
// finds each device the backends list again by its key (the backend's name
// for it) and updates its index; one that is not listed any more stays, gone,
// under its name.
struct DeviceRef {
    const MidiBackend* backend;
    unsigned index;  // the backend's own number, while present
    std::string key;  // what identifies it across refreshes
    std::string name;  // as last listed, for the caps of a gone device
    bool present;
};

// Constant-initialised, so that registrations from other files' static
// constructors may come in any order.
constexpr int max_backends = 8;
const MidiBackend* registered[max_backends];
int registered_count = 0;
const MidiBackendServer* servers[max_backends];
int server_count = 0;
// Set by a test on the main thread while no device is open; read by the
// notice thread.
std::atomic<const MidiBackend*> override_backend{nullptr};
constexpr uint32_t override_bit = 1u << 31;  // its bit among the graph notices

// The lists change on the main thread only (refresh), under lists_lock, which
// the notice thread takes to name a lost server's devices.
std::mutex lists_lock;
std::vector<DeviceRef> inputs;
std::vector<DeviceRef> outputs;
bool lists_reset = false;  // midi_backend_override: number from 0 again

std::atomic<uint64_t> input_overruns{0};
std::atomic<uint64_t> output_full{0};

// Host error texts by code: host_code_base + index.
constexpr MMRESULT host_code_base = 0x100;
constexpr int host_text_count = 64;
std::atomic<const char*> host_texts[host_text_count];

std::string renamed_asked;
std::string renamed_given;

// Open inputs, for the notice thread to deliver the errors that a real-time
// thread only counted. Changed by open and close (main thread).
std::mutex inputs_open_lock;
std::vector<MidiHandle*> inputs_open;

// Set on the threads that must not run the service's callback for an error
// (whatever callback is installed may report it, and a report may wait):
// JACK's process thread, the ALSA reader. Their MIM_ERROR and MIM_LONGERROR are counted on the handle and
// delivered by the notice thread.
thread_local bool realtime_caller = false;

// The arrival instant of what the callback is being called for on this thread
// (0: none known), and the number of the message a send operation is handing
// to its backend (-1 outside one).
thread_local int64_t sending_number = -1;
std::atomic<bool> errors_deferred{false};

// ---- notices ----

struct Notices {
    std::atomic<MidiNoticeHook> hook{nullptr};
    std::atomic<int> fd{-1};  // eventfd that wakes the thread
    std::atomic<uint32_t> lost{0};  // bit per server registration
    std::atomic<uint32_t> graph{0};  // bit per registered backend: its graph changed
    std::atomic<bool> stopping{false};
    uint32_t graph_retry = 0;  // the thread's own: backends to ask again
    Thread thread;
    std::mutex control;  // set_notice_hook callers take turns
};

Notices& notices() {
    static Notices* n = new Notices;  // never destroyed: JACK's thread may signal at exit
    return *n;
}

void say(const char* text) {
    if (MidiNoticeHook h = notices().hook.load()) h(text);
}

const MidiBackendServer* server_of(const MidiBackend* b) {
    for (int i = 0; i < server_count; ++i)
        if (servers[i]->backend == b) return servers[i];
    return nullptr;
}

// "input nodes "a" (node 0), "b" (node 3)": the devices of b in one list.
template <typename Caps>
std::string devices_of(const MidiBackend* b, const std::vector<DeviceRef>& list,
                       MMRESULT (*MidiBackend::*query)(unsigned, Caps*)) {
    std::string text;
    for (size_t d = 0; d < list.size(); ++d) {
        if (list[d].backend != b || !list[d].present) continue;
        Caps caps{};
        std::snprintf(caps.product_name, sizeof caps.product_name, "%s", list[d].name.c_str());
        make_visible(caps.product_name);
        char one[64];
        std::snprintf(one, sizeof one, "%s\"%s\" (node %zu)", text.empty() ? "" : ", ", caps.product_name, d);
        text += one;
    }
    return text;
}

void say_lost(const MidiBackendServer* s) {
    std::string text = std::string("the ") + s->server + " has gone away";
    {
        std::lock_guard<std::mutex> g(lists_lock);
        std::string in = devices_of(s->backend, inputs, &MidiBackend::input_caps);
        std::string out = devices_of(s->backend, outputs, &MidiBackend::output_caps);
        if (!in.empty() || !out.empty()) text += ", taking ";
        if (!in.empty()) text += "input nodes " + in;
        if (!in.empty() && !out.empty()) text += " and ";
        if (!out.empty()) text += "output nodes " + out;
    }
    if (text.size() > 900) text = text.substr(0, 900) + "...";
    say(text.c_str());
}

// Set on the notice thread: the backends' words from there go out at once.
thread_local bool on_notice_thread = false;

void notice_thread(void*) {
    on_notice_thread = true;
    Notices& n = notices();
    for (;;) {
        // The eventfd is non-blocking, so that a writer on a real-time thread
        // never waits; this thread waits for it in poll.
        // Beside it, the descriptors backends watch (JACK's, for the return
        // of a server that went away): readable, the backend is asked.
        uint64_t count;
        int fd = n.fd.load();
        pollfd p[1 + max_backends];
        int who[1 + max_backends];
        nfds_t np = 0;
        p[np++] = pollfd{fd, POLLIN, 0};
        for (int i = 0; i < registered_count; ++i)
            if (registered[i]->watch_fd != nullptr)
                if (int w = registered[i]->watch_fd(); w >= 0) {
                    who[np] = i;
                    p[np++] = pollfd{w, POLLIN, 0};
                }
        // A backend that could not finish reconnecting (a client that has
        // registered its ports but is not active yet) is asked again soon.
        if (fd < 0 || (poll(p, np, n.graph_retry ? 50 : -1) < 0 && errno != EINTR)) sleep_ms(50);
        for (nfds_t k = 1; k < np; ++k)
            if (p[k].revents != 0) n.graph.fetch_or(1u << who[k]);
        if (fd >= 0 && read(fd, &count, sizeof count) < 0) {
            // EAGAIN: woken for nothing; the checks below are cheap.
        }
        if (n.stopping.load()) return;
        if (errors_deferred.exchange(false)) deliver_deferred_errors();
        uint32_t lost = n.lost.exchange(0);
        for (int i = 0; i < server_count; ++i)
            if (lost & (1u << i)) say_lost(servers[i]);
        uint32_t graph = n.graph.exchange(0) | n.graph_retry;
        n.graph_retry = 0;
        for (int i = 0; i < registered_count; ++i)
            if ((graph & (1u << i)) && registered[i]->graph_changed != nullptr &&
                registered[i]->graph_changed() != 0)
                n.graph_retry |= 1u << i;
        const MidiBackend* o = override_backend;
        if ((graph & override_bit) && o != nullptr && o->graph_changed != nullptr && o->graph_changed() != 0)
            n.graph_retry |= override_bit;
    }
}

void wake_notices() {
    int fd = notices().fd.load();
    uint64_t one = 1;
    if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
        // The counter is full: the thread is awake anyway.
    }
}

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

// Words a backend left from its main-thread operations or collect, until the
// service asks for them (midi_device_notice). Main thread.
std::deque<std::string> queued_notices;

MMRESULT fault(const MidiBackend* b, MidiOp op) {
    return b->fault != nullptr ? b->fault(op) : MMSYSERR_NOERROR;
}

bool header_ok(const MIDIHDR* h, unsigned size) {
    return h != nullptr && size >= sizeof(MIDIHDR) && h->data != nullptr;
}

MMRESULT check_input(MidiHandle* h) {
    return h != nullptr && h->is_input ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT check_output(MidiHandle* h) {
    return h != nullptr && !h->is_input ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

// The delivery thread's side (or the service's once delivery is stopped).
MIDIHDR* take_buffer(MidiHandle* h) {
    MIDIHDR* b = nullptr;
    if (h->filling != nullptr) {
        b = h->filling;
        h->filling = nullptr;
        return b;
    }
    if (h->spare != nullptr) {
        b = h->spare;
        h->spare = b->next;
        b->next = nullptr;
        return b;
    }
    if (!h->buffers.try_pop(&b)) return nullptr;
    b->next = nullptr;
    return b;
}

// The pieces of a dropped message become spare buffers.
void spare_pieces(MidiHandle* h) {
    if (h->pieces == nullptr) return;
    h->pieces_tail->next = h->spare;
    h->spare = h->pieces;
    h->pieces = h->pieces_tail = nullptr;
}

// The arrival instant of what the callback is being given on this thread.
thread_local int64_t arrival_now = 0;

void return_buffer(MidiHandle* h, MIDIHDR* b, uint32_t stamp) {
    b->next = nullptr;
    b->flags = (b->flags & ~MHDR_INQUEUE) | MHDR_DONE;
    h->held.fetch_sub(1);
    h->callback(h, MIM_LONGDATA, h->instance, uintptr_t(b), stamp);
}

void raise_error(MidiHandle* h, unsigned msg, uintptr_t param1);

// ---- the decoder's sink: one per input handle ----

void decoded_message(void* context, uint32_t word) {
    auto* h = static_cast<MidiHandle*>(context);
    arrival_now = h->stamp_ns;
    h->callback(h, MIM_DATA, h->instance, word, midi_in_elapsed_ms_at(h, h->stamp_ns));
}

uint32_t decoded_sysex_room(void* context, uint8_t** room) {
    auto* h = static_cast<MidiHandle*>(context);
    if (h->filling == nullptr) h->filling = take_buffer(h);
    if (h->filling == nullptr) return 0;
    *room = reinterpret_cast<uint8_t*>(h->filling->data);
    return h->filling->buffer_length;
}

void decoded_sysex_piece(void* context, uint8_t*, uint32_t n, bool last) {
    auto* h = static_cast<MidiHandle*>(context);
    MIDIHDR* b = h->filling;
    h->filling = nullptr;
    if (b == nullptr) return;
    b->bytes_recorded = n;
    b->next = nullptr;
    if (!last) {
        (h->pieces == nullptr ? h->pieces : h->pieces_tail->next) = b;
        h->pieces_tail = b;
        return;
    }
    // The whole message, in the order its buffers were filled.
    arrival_now = h->stamp_ns;
    uint32_t stamp = midi_in_elapsed_ms_at(h, h->stamp_ns);
    while (MIDIHDR* p = h->pieces) {
        h->pieces = p->next;
        return_buffer(h, p, stamp);
    }
    h->pieces_tail = nullptr;
    return_buffer(h, b, stamp);
}

// What the decoder dropped: counted, and told through MIM_ERROR (param1 the
// status of the message cut, or 0x100 plus the stray byte) or MIM_LONGERROR (param1 the length of a system
// exclusive over the limit, else 0). The buffer being filled, if any, stays
// with the input for the next message.
void decoded_event(void* context, MidiBytesEvent code, uint8_t byte) {
    auto* h = static_cast<MidiHandle*>(context);
    if (code == MidiBytesEvent::cut_sysex || code == MidiBytesEvent::sysex_too_long ||
        code == MidiBytesEvent::sysex_no_room)
        spare_pieces(h);
    switch (code) {
    case MidiBytesEvent::cut_message:
        count_loss(LossKind::malformed_input);
        raise_error(h, MIM_ERROR, byte);
        break;
    case MidiBytesEvent::stray_data:
    case MidiBytesEvent::stray_end:
        count_loss(LossKind::malformed_input);
        raise_error(h, MIM_ERROR, 0x100u | byte);
        break;
    case MidiBytesEvent::cut_sysex:
        count_loss(LossKind::malformed_input);
        raise_error(h, MIM_LONGERROR, midi_sysex_cut);
        break;
    case MidiBytesEvent::sysex_too_long:
        count_loss(LossKind::sysex_too_long);
        raise_error(h, MIM_LONGERROR, h->decoder.sysex_length());
        break;
    case MidiBytesEvent::sysex_no_room:
        // An input that never took a buffer wants no system exclusive.
        if (!h->takes_sysex.load()) break;
        count_loss(LossKind::sysex_no_room);
        raise_error(h, MIM_LONGERROR, midi_sysex_no_room);
        break;
    case MidiBytesEvent::undefined_status: break;  // ignored, as the standard asks
    }
}

MidiBytesSink sink_of(MidiHandle* h) {
    MidiBytesSink s;
    s.context = h;
    s.message = decoded_message;
    s.sysex_room = decoded_sysex_room;
    s.sysex_piece = decoded_sysex_piece;
    s.event = decoded_event;
    return s;
}

// ZINDO_SYSEX_LIMIT as a size: digits, then K or M for KiB or MiB.
bool parse_size(const char* text, uint64_t* size) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + uint64_t(*p - '0');
        if (v > (1ull << 40)) return false;
    }
    if (*p == 'k' || *p == 'K') {
        v <<= 10;
        ++p;
    } else if (*p == 'm' || *p == 'M') {
        v <<= 20;
        ++p;
    }
    if (*p != '\0') return false;
    *size = v;
    return true;
}

// Stops delivery; the caller holds nothing. After this returns no delivery is
// running and none will start until midiInStart.
MMRESULT stop_delivery(MidiHandle* h) {
    h->gate.close();
    if (!h->backend_started) return MMSYSERR_NOERROR;
    MMRESULT r = h->backend->stop_input(h->port);
    if (r == MMSYSERR_NOERROR) h->backend_started = false;
    return r;
}

// A device listed by a refresh takes its place: the first one of the same
// backend and key not yet found in this refresh (so two devices of one name
// keep their order), else the next free number.
void take_place(std::vector<DeviceRef>& list, const MidiBackend* b, unsigned index, const char* key,
                const char* name) {
    for (DeviceRef& d : list)
        if (!d.present && d.backend == b && d.key == key) {
            d.index = index;
            d.name = name;
            d.present = true;
            return;
        }
    list.push_back({b, index, key, name, true});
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

// Set while midi_devices_refresh() runs (main thread).
static bool refreshing = false;  // main thread

void midi_backend_notice(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    make_visible(text);
    // During a refresh, and on the notice thread (a device that went or came
    // back while a parser runs), the words go out at once; otherwise they
    // wait for the service's next look. The notice thread never reads the
    // main thread's flag.
    if ((on_notice_thread || refreshing) && notices().hook.load() != nullptr)
        say(text);
    else
        queued_notices.emplace_back(text);
}

void midi_backend_info(const char* format, ...) {
    char text[512];
    text[0] = midi_info_mark;
    va_list args;
    va_start(args, format);
    std::vsnprintf(text + 1, sizeof text - 1, format, args);
    va_end(args);
    queued_notices.emplace_back(text);
}

bool midi_device_notice(char* text, unsigned size) {
    if (text == nullptr || size == 0) return false;
    if (queued_notices.empty())
        for (int i = 0; i < registered_count; ++i)
            if (registered[i]->collect != nullptr) registered[i]->collect();
    if (queued_notices.empty()) return false;
    std::snprintf(text, size, "%s", queued_notices.front().c_str());
    queued_notices.pop_front();
    return true;
}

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
        listed_for = now_for;
        lists_reset = false;
    }
    for (DeviceRef& d : inputs) d.present = false;
    for (DeviceRef& d : outputs) d.present = false;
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
        for (unsigned i = 0, n = b->input_count(); i < n; ++i) {
            MIDIINCAPS caps{};
            if (b->input_caps(i, &caps) != MMSYSERR_NOERROR) std::snprintf(caps.product_name, 32, "Unknown");
            caps.product_name[sizeof caps.product_name - 1] = '\0';
            const char* key = b->input_key != nullptr ? b->input_key(i) : nullptr;
            take_place(inputs, b, i, key != nullptr ? key : caps.product_name, caps.product_name);
        }
        for (unsigned i = 0, n = b->output_count(); i < n; ++i) {
            MIDIOUTCAPS caps{};
            if (b->output_caps(i, &caps) != MMSYSERR_NOERROR) std::snprintf(caps.product_name, 32, "Unknown");
            caps.product_name[sizeof caps.product_name - 1] = '\0';
            const char* key = b->output_key != nullptr ? b->output_key(i) : nullptr;
            take_place(outputs, b, i, key != nullptr ? key : caps.product_name, caps.product_name);
        }
    }
}

bool midi_in_device_present(unsigned device) { return device < inputs.size() && inputs[device].present; }
bool midi_out_device_present(unsigned device) { return device < outputs.size() && outputs[device].present; }

bool midi_handle_absent(MidiHandle* h) {
    return h != nullptr && h->backend->port_absent != nullptr && h->backend->port_absent(h->port) != 0;
}

void midi_backend_graph_changed(const MidiBackend* backend) {
    for (int i = 0; i < registered_count; ++i)
        if (registered[i] == backend) notices().graph.fetch_or(1u << i);
    if (backend == override_backend) notices().graph.fetch_or(override_bit);
    wake_notices();
}

bool midi_handle_lost(MidiHandle* h) {
    if (h == nullptr) return false;
    const MidiBackendServer* s = server_of(h->backend);
    return s != nullptr && s->port_lost != nullptr && s->port_lost(h->port) != 0;
}

MidiServerRegistration::MidiServerRegistration(const MidiBackendServer* server) {
    if (server_count < max_backends) servers[server_count++] = server;
}

void midi_device_set_notice_hook(MidiNoticeHook hook) {
    Notices& n = notices();
    std::lock_guard<std::mutex> g(n.control);
    if (hook == nullptr) {
        n.hook.store(nullptr);
        if (n.thread.running()) {
            n.stopping.store(true);
            wake_notices();
            n.thread.join(wait_infinite);
        }
        // The eventfd stays open for the next hook: a backend's thread (JACK's
        // notification thread, as the client's ports go at exit) may still
        // write to it, and must never meet a descriptor closed or reused.
        return;
    }
    n.hook.store(hook);
    if (n.thread.running()) return;
    if (n.fd.load() < 0) n.fd.store(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    n.stopping.store(false);
    n.thread.start(notice_thread, nullptr, ThreadPriority::normal);
    // Losses recorded while nobody listened are told now.
    if (n.lost.load() != 0) wake_notices();
}

void midi_backend_lost(const MidiBackend* backend) {
    for (int i = 0; i < server_count; ++i)
        if (servers[i]->backend == backend) notices().lost.fetch_or(1u << i);
    wake_notices();
}

void midi_count_input_overrun() {
    input_overruns.fetch_add(1, std::memory_order_relaxed);
    count_loss(LossKind::device_input);
}
void midi_count_output_full() {
    output_full.fetch_add(1, std::memory_order_relaxed);
    count_loss(LossKind::device_output);
}

void midi_device_losses(uint64_t* in, uint64_t* out) {
    if (in != nullptr) *in = input_overruns.load(std::memory_order_relaxed);
    if (out != nullptr) *out = output_full.load(std::memory_order_relaxed);
}

MMRESULT midi_host_error(const char* text) {
    if (text == nullptr) return MMSYSERR_ERROR;
    for (int i = 0; i < host_text_count; ++i) {
        const char* seen = host_texts[i].load(std::memory_order_acquire);
        if (seen == nullptr && host_texts[i].compare_exchange_strong(seen, text, std::memory_order_acq_rel))
            return host_code_base + MMRESULT(i);
        if (seen == text || (seen != nullptr && std::strcmp(seen, text) == 0)) return host_code_base + MMRESULT(i);
    }
    return MMSYSERR_ERROR;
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

// ---- inputs ----

unsigned midiInGetNumDevs() { return unsigned(inputs.size()); }

// The capability query and the opening are the same for both directions; the
// direction picks the list, the backend operation and the codes.
template <typename Caps>
static MMRESULT get_caps(const std::vector<DeviceRef>& list, unsigned device, Caps* caps, unsigned size,
                  MidiOp op, MMRESULT (*MidiBackend::*query)(unsigned, Caps*)) {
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

static MMRESULT open_device(const std::vector<DeviceRef>& list, bool is_input, MidiHandle** handle,
                     unsigned device, MidiCallback callback, uintptr_t instance, unsigned flags) {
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
    h->callback(h, is_input ? MIM_OPEN : MOM_OPEN, instance, 0, 0);
    if (is_input) {
        std::lock_guard<std::mutex> g(inputs_open_lock);
        inputs_open.push_back(h);
    }
    *handle = h;
    return MMSYSERR_NOERROR;
}

MMRESULT midiInGetDevCapsA(unsigned device, MIDIINCAPS* caps, unsigned size) {
    return get_caps(inputs, device, caps, size, MidiOp::in_caps, &MidiBackend::input_caps);
}

MMRESULT midiInOpen(HMIDIIN* handle, unsigned device, MidiCallback callback, uintptr_t instance,
                    unsigned flags) {
    return open_device(inputs, true, handle, device, callback, instance, flags);
}

MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_input(handle)) return r;
    if (!header_ok(header, size)) return MMSYSERR_INVALPARAM;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_prepare)) return r;
    header->flags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_input(handle)) return r;
    if (!header_ok(header, size) || header->buffer_length == 0) return MMSYSERR_INVALPARAM;
    if (!(header->flags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (header->flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_add_buffer)) return r;
    std::lock_guard<std::mutex> g(handle->add_lock);
    header->flags = (header->flags & ~MHDR_DONE) | MHDR_INQUEUE;
    header->bytes_recorded = 0;
    header->next = nullptr;
    if (!handle->buffers.push(header)) {
        header->flags &= ~MHDR_INQUEUE;
        return MMSYSERR_NOMEM;
    }
    handle->held.fetch_add(1);
    handle->takes_sysex.store(true);
    return MMSYSERR_NOERROR;
}

MMRESULT midiInStart(HMIDIIN handle) {
    if (MMRESULT r = check_input(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_start)) return r;
    if (!handle->backend_started) {
        if (MMRESULT r = handle->backend->start_input(handle->port)) return r;
        handle->backend_started = true;
    }
    if (!handle->gate.is_open()) {
        // A message left unfinished when the input stopped is forgotten.
        handle->decoder.reset();
        spare_pieces(handle);
        handle->start_ns.store(monotonic_ns());
        handle->gate.open();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT midiInStop(HMIDIIN handle) {
    if (MMRESULT r = check_input(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_stop)) return r;
    return stop_delivery(handle);
}

MMRESULT midiInReset(HMIDIIN handle) {
    if (MMRESULT r = check_input(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_reset)) return r;
    MMRESULT r = stop_delivery(handle);
    // Every held buffer comes back, empty, before the reset returns (the one
    // being filled first); delivery is stopped, so nothing else is returned
    // in between.
    handle->decoder.reset();
    spare_pieces(handle);
    while (MIDIHDR* b = take_buffer(handle)) {
        b->bytes_recorded = 0;
        return_buffer(handle, b, 0);
    }
    return r;
}

MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_input(handle)) return r;
    if (!header_ok(header, size)) return MMSYSERR_INVALPARAM;
    if (header->flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_unprepare)) return r;
    header->flags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT midiInClose(HMIDIIN handle) {
    if (MMRESULT r = check_input(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_close)) return r;
    if (handle->held.load() != 0) return MIDIERR_STILLPLAYING;
    if (MMRESULT r = stop_delivery(handle)) return r;
    if (MMRESULT r = handle->backend->close_input(handle->port)) return r;
    {
        // Once out of the list the notice thread no longer sees the handle.
        std::lock_guard<std::mutex> g(inputs_open_lock);
        inputs_open.erase(std::remove(inputs_open.begin(), inputs_open.end(), handle), inputs_open.end());
    }
    handle->callback(handle, MIM_CLOSE, handle->instance, 0, 0);
    delete handle;
    return MMSYSERR_NOERROR;
}

// ---- delivery, from the backends' threads ----

// Counted on the timer's millisecond grid (not from the start instant), so
// that midi_in_start_ms() + stamp is the timer's reading at ns exactly.
uint32_t midi_in_elapsed_ms_at(MidiHandle* h, int64_t ns) {
    int64_t start = h->start_ns.load();
    if (ns <= start) return 0;
    return uint32_t(ns / 1000000) - uint32_t(start / 1000000);
}

uint32_t midi_in_start_ms(HMIDIIN handle) {
    if (handle == nullptr || !handle->gate.is_open()) return 0;
    return uint32_t(handle->start_ns.load() / 1000000);
}

uint32_t midi_in_elapsed_ms(MidiHandle* h) { return midi_in_elapsed_ms_at(h, monotonic_ns()); }

// ---- arrival and leave times ----

int64_t midiOutLastSent(HMIDIOUT handle) {
    if (handle == nullptr || handle->is_input) return -1;
    return handle->leave.last();
}

int64_t midiOutLeaveNs(HMIDIOUT handle, int64_t number) {
    if (handle == nullptr || handle->is_input) return LeaveLog::unknown;
    return handle->leave.leave_ns(number);
}

int64_t midi_out_number() { return sending_number; }

void midi_out_left(MidiHandle* h, int64_t number, int64_t ns) {
    if (h != nullptr && number >= 0) h->leave.left(number, ns > 0 ? ns : 1);
}

namespace {

// Numbers a message an output is about to take: its leave time is the
// hand-over, now, unless the backend tells it later.
int64_t begin_send(MidiHandle* h) {
    int64_t number = h->leave.next();
    h->leave.begin(number, h->backend->leave_times ? LeaveLog::pending : monotonic_ns());
    sending_number = number;
    return number;
}

MMRESULT end_send(MidiHandle* h, int64_t number, MMRESULT r) {
    sending_number = -1;
    if (r != MMSYSERR_NOERROR) h->leave.refused(number);
    return r;
}

}  // namespace

// ---- input delivery ----

void midi_in_short(MidiHandle* h, uint32_t word, uint32_t stamp) {
    // The start of the stamp's timer millisecond: all a stamp in milliseconds says.
    midi_in_short_at(h, word, (h->start_ns.load() / 1000000 + int64_t(stamp)) * 1000000);
}

void midi_in_short_at(MidiHandle* h, uint32_t word, int64_t ns) {
    if (!h->gate.enter()) return;
    arrival_now = ns;
    h->callback(h, MIM_DATA, h->instance, word, midi_in_elapsed_ms_at(h, ns));
    h->gate.leave();
}

void midi_in_bytes(MidiHandle* h, const uint8_t* bytes, size_t n, int64_t stamp_ns) {
    if (!h->gate.enter()) return;
    h->stamp_ns = stamp_ns;
    h->decoder.feed_event(bytes, n);
    h->gate.leave();
}

void midi_in_sysex(MidiHandle* h, const uint8_t* bytes, uint32_t n) {
    midi_in_sysex_at(h, bytes, n, monotonic_ns());
}

void midi_in_sysex_at(MidiHandle* h, const uint8_t* bytes, uint32_t n, int64_t ns) {
    if (!h->gate.enter()) return;
    int64_t now = ns;
    if (n > h->decoder.sysex_limit()) {
        count_loss(LossKind::sysex_too_long);
        raise_error(h, MIM_LONGERROR, n);
        h->gate.leave();
        return;
    }
    // Buffers enough for all of it, or none: it is handed over whole.
    uint64_t room = 0;
    while (room < n) {
        MIDIHDR* b = take_buffer(h);
        if (b == nullptr) break;
        b->next = nullptr;
        (h->pieces == nullptr ? h->pieces : h->pieces_tail->next) = b;
        h->pieces_tail = b;
        room += b->buffer_length;
    }
    if (room < n || n == 0) {
        spare_pieces(h);
        if (n != 0 && h->takes_sysex.load()) {
            count_loss(LossKind::sysex_no_room);
            raise_error(h, MIM_LONGERROR, midi_sysex_no_room);
        }
        h->gate.leave();
        return;
    }
    arrival_now = now;
    uint32_t stamp = midi_in_elapsed_ms_at(h, now);
    uint32_t done = 0;
    while (MIDIHDR* b = h->pieces) {
        h->pieces = b->next;
        uint32_t k = std::min(n - done, b->buffer_length);
        std::memcpy(b->data, bytes + done, k);
        b->bytes_recorded = k;
        done += k;
        return_buffer(h, b, stamp);
    }
    h->pieces_tail = nullptr;
    h->gate.leave();
}

int64_t midi_in_arrival_ns() { return arrival_now; }
void midi_in_set_arrival_ns(int64_t ns) { arrival_now = ns; }

uint32_t midi_sysex_limit() {
    uint64_t v = 0;
    if (!parse_size(std::getenv("ZINDO_SYSEX_LIMIT"), &v) || v < midi_sysex_limit_least ||
        v > midi_sysex_limit_most)
        return midi_sysex_limit_default;
    return uint32_t(v);
}

const char* midi_sysex_limit_problem() {
    const char* text = std::getenv("ZINDO_SYSEX_LIMIT");
    uint64_t v = 0;
    if (text == nullptr || *text == '\0') return nullptr;
    if (!parse_size(text, &v)) return "is not a size in bytes (such as 65536, 64K or 1M)";
    if (v < midi_sysex_limit_least) return "is below the least limit, 16 bytes";
    if (v > midi_sysex_limit_most) return "is above the greatest limit, 1024M";
    return nullptr;
}

namespace {

// Inside the gate, on the delivering thread.
void raise_error(MidiHandle* h, unsigned msg, uintptr_t param1) {
    if (realtime_caller) {
        if (!h->deferred.push(DeferredError{msg, param1})) h->deferred_overflow.fetch_add(1);
        errors_deferred.store(true);
        wake_notices();
        return;
    }
    h->callback(h, msg, h->instance, param1, midi_in_elapsed_ms(h));
}

}  // namespace

void midi_in_error(MidiHandle* h) {
    if (!h->gate.enter()) return;
    raise_error(h, MIM_ERROR, 0);
    h->gate.leave();
}

void midi_in_long_error(MidiHandle* h) {
    if (!h->gate.enter()) return;
    raise_error(h, MIM_LONGERROR, 0);
    h->gate.leave();
}

void midi_backend_realtime_thread() { realtime_caller = true; }

// The notice thread: the errors kept on real-time threads, each delivered
// through the callback (an input stopped meanwhile gets none).
void deliver_deferred_errors() {
    std::lock_guard<std::mutex> g(inputs_open_lock);
    for (MidiHandle* h : inputs_open) {
        DeferredError e;
        if (!h->gate.enter()) {
            // Stopped meanwhile: what it raised before is no news any more.
            while (h->deferred.try_pop(&e)) {
            }
            h->deferred_overflow.store(0);
            continue;
        }
        while (h->deferred.try_pop(&e)) h->callback(h, e.msg, h->instance, e.param1, midi_in_elapsed_ms(h));
        for (uint32_t n = h->deferred_overflow.exchange(0); n > 0; --n)
            h->callback(h, MIM_ERROR, h->instance, 0, midi_in_elapsed_ms(h));
        h->gate.leave();
    }
}

void midi_in_raw(MidiHandle* h, unsigned msg, uintptr_t param1, uintptr_t param2) {
    if (!h->gate.enter()) return;
    h->callback(h, msg, h->instance, param1, param2);
    h->gate.leave();
}

int midi_in_buffers_held(MidiHandle* h) { return h->held.load(); }

// ---- outputs ----

unsigned midiOutGetNumDevs() { return unsigned(outputs.size()); }

MMRESULT midiOutGetDevCapsA(unsigned device, MIDIOUTCAPS* caps, unsigned size) {
    return get_caps(outputs, device, caps, size, MidiOp::out_caps, &MidiBackend::output_caps);
}

MMRESULT midiOutOpen(HMIDIOUT* handle, unsigned device, MidiCallback callback, uintptr_t instance,
                     unsigned flags) {
    return open_device(outputs, false, handle, device, callback, instance, flags);
}

// Running status lives here, on the way out, and only here: the service
// always hands over whole messages; the backend gets the message whole as
// bytes and, as `word`, the wire's form of it, shortened under running status
// when the service asked for that (midi_out_running_status). After a system
// message, and after any reset (opening, a long send), the status byte goes
// with every message until half a second passes without one.
static uint32_t wire_word(MidiHandle* h, uint32_t word) {
    if (!h->running_wanted) return word;
    uint8_t s = uint8_t(word);
    int64_t now = monotonic_ns();
    if ((s & 0xF0) == 0xF0 || now < h->status_deadline_ns) {
        h->last_status = 0;
        h->status_deadline_ns = now + 500000000;
    }
    if (h->last_status == s) return word >> 8;
    h->last_status = s;
    return word;
}

void midi_out_running_status(HMIDIOUT handle, bool on) {
    if (check_output(handle) != MMSYSERR_NOERROR) return;
    handle->running_wanted = on;
    handle->last_status = 0;
    // From the opening, as after a reset: the first messages go out whole.
    handle->status_deadline_ns = monotonic_ns();
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, uint32_t word) {
    if (MMRESULT r = check_output(handle)) return r;
    // Numbered even when refused, so that the last number is always this send's.
    int64_t number = begin_send(handle);
    if (MMRESULT r = fault(handle->backend, MidiOp::out_short)) return end_send(handle, number, r);
    uint8_t bytes[3];
    int n = 0;
    uint8_t first = uint8_t(word);
    if (first & 0x80) {
        n = midi_message_length(first);
        for (int i = 0; i < n; ++i) bytes[i] = uint8_t(word >> (8 * i));
        if (first < 0xF0)
            handle->running_status = first;
        else if (first < 0xF8)
            handle->running_status = 0;   // system common ends running status
        word = wire_word(handle, word);
    } else if (handle->running_status != 0) {
        // Data bytes only, from a caller that shortened the word itself: they
        // continue the running status.
        bytes[0] = handle->running_status;
        n = midi_message_length(handle->running_status);
        for (int i = 1; i < n; ++i) bytes[i] = uint8_t(word >> (8 * (i - 1)));
    }
    return end_send(handle, number, handle->backend->send_short(handle->port, word, bytes, n));
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_output(handle)) return r;
    if (!header_ok(header, size)) return MMSYSERR_INVALPARAM;
    if (MMRESULT r = fault(handle->backend, MidiOp::out_prepare)) return r;
    header->flags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// A header's flags change on the backend's thread while it is queued (done,
// failed): every read and write of them on the way out is atomic, and the
// store that marks it done publishes bytes_recorded with it.
static uint32_t out_flags(const MIDIHDR* h) { return __atomic_load_n(&h->flags, __ATOMIC_ACQUIRE); }
static void set_out_flags(MIDIHDR* h, uint32_t flags) { __atomic_store_n(&h->flags, flags, __ATOMIC_RELEASE); }

MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_output(handle)) return r;
    int64_t number = begin_send(handle);
    if (!header_ok(header, size)) return end_send(handle, number, MMSYSERR_INVALPARAM);
    uint32_t flags = out_flags(header);
    if (!(flags & MHDR_PREPARED)) return end_send(handle, number, MIDIERR_UNPREPARED);
    if (flags & MHDR_INQUEUE) return end_send(handle, number, MIDIERR_STILLPLAYING);
    if (MMRESULT r = fault(handle->backend, MidiOp::out_long)) return end_send(handle, number, r);
    handle->running_status = 0;
    handle->last_status = 0;
    header->bytes_recorded = 0;
    set_out_flags(header, (flags & ~(MHDR_DONE | MHDR_FAILED)) | MHDR_INQUEUE);
    handle->outstanding.fetch_add(1);
    MMRESULT r = end_send(handle, number, handle->backend->send_long(handle->port, header));
    if (r != MMSYSERR_NOERROR) {
        set_out_flags(header, out_flags(header) & ~MHDR_INQUEUE);
        handle->outstanding.fetch_sub(1);
    }
    return r;
}

void midi_out_done(MidiHandle* h, MIDIHDR* header) {
    uint32_t flags = __atomic_load_n(&header->flags, __ATOMIC_RELAXED);
    if (!(flags & MHDR_FAILED)) header->bytes_recorded = header->buffer_length;
    // The callback comes first: once the flags say done, the owner may reuse
    // or free the header, and the handle may be closed.
    h->callback(h, MOM_DONE, h->instance, uintptr_t(header), 0);
    h->outstanding.fetch_sub(1);
    set_out_flags(header, (flags & ~MHDR_INQUEUE) | MHDR_DONE);
}

void midi_out_failed(MidiHandle* h, MIDIHDR* header, uint32_t bytes_sent) {
    midi_count_output_full();
    header->bytes_recorded = bytes_sent;
    set_out_flags(header, __atomic_load_n(&header->flags, __ATOMIC_RELAXED) | MHDR_FAILED);
    midi_out_done(h, header);
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_output(handle)) return r;
    if (!header_ok(header, size)) return MMSYSERR_INVALPARAM;
    uint32_t flags = out_flags(header);
    if (flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (MMRESULT r = fault(handle->backend, MidiOp::out_unprepare)) return r;
    set_out_flags(header, flags & ~MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT handle) {
    if (MMRESULT r = check_output(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::out_close)) return r;
    // The backend lets its queue go out first, or gives up on what cannot,
    // and hands every long send back (midi_out_done) before it returns.
    if (MMRESULT r = handle->backend->close_output(handle->port)) return r;
    if (handle->outstanding.load() > 0) {
        // A backend that kept a header past its close: the handle stays, so
        // that its late completion finds it.
        return MIDIERR_STILLPLAYING;
    }
    handle->callback(handle, MOM_CLOSE, handle->instance, 0, 0);
    delete handle;
    return MMSYSERR_NOERROR;
}

// The words of a code, for both directions: the layer's own codes, and the
// texts of the backends' libraries that midi_host_error() gave codes to.
static MMRESULT error_text(MMRESULT code, char* text, unsigned size) {
    if (text == nullptr || size == 0) return MMSYSERR_INVALPARAM;
    const char* words = nullptr;
    switch (code) {
    case MMSYSERR_NOERROR: words = "The command completed successfully."; break;
    case MMSYSERR_ERROR: words = "Unspecified error."; break;
    case MMSYSERR_BADDEVICEID: words = "The device identifier is out of range."; break;
    case MMSYSERR_ALLOCATED: words = "The device is already in use."; break;
    case MMSYSERR_INVALHANDLE: words = "The device handle is invalid."; break;
    case MMSYSERR_NOMEM: words = "Unable to allocate or lock memory."; break;
    case MMSYSERR_INVALPARAM: words = "An invalid parameter was passed."; break;
    case MIDIERR_UNPREPARED: words = "The header is not prepared."; break;
    case MIDIERR_STILLPLAYING: words = "The device is still using the buffer."; break;
    case MIDIERR_NODEVICE: words = "The device has gone away."; break;
    default:
        if (code >= host_code_base && code < host_code_base + host_text_count)
            words = host_texts[code - host_code_base].load(std::memory_order_acquire);
        break;
    }
    if (words == nullptr) {
        std::snprintf(text, size, "Unknown error %u.", code);
        return MMSYSERR_BADERRNUM;
    }
    std::snprintf(text, size, "%s", words);
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, unsigned size) { return error_text(code, text, size); }
MMRESULT midiInGetErrorTextA(MMRESULT code, char* text, unsigned size) { return error_text(code, text, size); }
