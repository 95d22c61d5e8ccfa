// The MIDI device layer: the numbered device lists made of the backends'
// devices, and the driver's share of the work that every backend would
// otherwise repeat: handles, the callback, time stamps since midiInStart, the
// queue of receive buffers that system exclusive is cut into, the header
// flags, and the status byte that running status leaves out.
//
// Each open input has two locks. `delivery` is held for the whole of one
// delivery (one short message, or one system-exclusive message with all its
// buffers) and by stop and reset, so that once midiInStop or midiInReset has
// returned no buffer is filled or returned any more: the service frees the
// buffers right after. `buffers_lock` guards only the buffer queue, which the
// service refills from its own thread while a delivery may be running.
#include "platform/midi_device.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <deque>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/midi_backend.h"
#include "platform/midi_bytes.h"
#include "platform/timer.h"

// Stands for one open device in either direction. open_device creates it, the backend keeps the
// pointer for its own threads, and midiInClose or midiOutClose deletes it once the backend has
// closed its port and the CLOSE callback has run.
struct MidiHandle {
    const MidiBackend* backend = nullptr;
    // The backend's own state for this opening: open_input or open_output writes it, and later
    // backend operations get it back. This layer doesn't look inside.
    void* port = nullptr;
    bool is_input = false;
    MidiCallback callback = nullptr;
    uintptr_t instance = 0;

    // Input.
    std::mutex delivery;
    // May be taken while `delivery` is held, not the other way round. The callback runs with
    // `delivery` held but this lock free, so it can add a buffer; calling midiInStart, midiInStop
    // or midiInReset from a delivery callback would lock `delivery` twice on one thread.
    std::mutex buffers_lock;
    MIDIHDR* first = nullptr;   // the queue of added buffers, linked through next
    MIDIHDR* last = nullptr;
    // Equals the length of the chain from `first`; midiInClose refuses while it is above zero.
    int held = 0;
    // Written under `delivery`, and checked under it before a delivery calls back. It is atomic
    // because midi_in_start_ms reads it without the lock.
    std::atomic<bool> started{false};
    // Kept apart from `started` because the backend can fail to stop: delivery is then off here,
    // while this stays true so that the next stop asks the backend again.
    bool backend_started = false;
    // Atomic because backends work out stamps from it before they enter a delivery function, so
    // without holding `delivery`.
    std::atomic<int64_t> start_ns{0};

    // Output.
    uint8_t running_status = 0;   // for restoring the status byte of a shortened word
    // Long sends the backend has accepted or is being offered and has not reported done. The count
    // may go down on a backend's thread, as with the loopback.
    std::atomic<int> outstanding{0};
};

namespace {

// Turns a device number of the joint list into a backend and that backend's own index. Open
// handles keep the backend and port instead, so rebuilding the lists doesn't redirect them.
struct DeviceRef {
    const MidiBackend* backend;
    unsigned index;
};

// Constant-initialised, so that registrations from other files' static
// constructors may come in any order.
constexpr int max_backends = 8;
const MidiBackend* registered[max_backends];
int registered_count = 0;
// While set, it replaces the registered backends altogether, and ZINDO_MIDI is not consulted.
const MidiBackend* override_backend = nullptr;

// The position in the vector is the device number callers pass, so a number holds only until the
// next midi_devices_refresh.
std::vector<DeviceRef> inputs;
std::vector<DeviceRef> outputs;

// Whether the comma list names the backend; *plain is set when it does so
// without the question mark of an option.
bool named_in(const char* name, const char* list, bool* plain = nullptr) {
    // Collects characters up to a comma or the end, trims blanks and compares without regard to
    // case. With " JACK? ,virtual" the first item becomes "JACK?", loses its question mark and
    // matches "jack" with *plain false; "virtual" matches with *plain true. The first match
    // decides.
    std::string item;
    for (const char* p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            size_t b = item.find_first_not_of(" \t");
            size_t e = item.find_last_not_of(" \t");
            // An item that is empty or all blanks names nothing, so stray commas do no harm.
            if (b != std::string::npos) {
                std::string word = item.substr(b, e - b + 1);
                bool option = word.back() == '?';
                if (option) word.pop_back();
                if (strcasecmp(word.c_str(), name) == 0) {
                    if (plain != nullptr) *plain = !option;
                    return true;
                }
            }
            item.clear();
            // Tested only after the last item has been compared, since no comma follows that one.
            if (*p == '\0') return false;
        } else {
            item += *p;
        }
    }
}

std::deque<std::string> notices;   // main thread

// Lets a backend refuse an operation with a code of its own. Callers ask before they change any
// state, so a refusal leaves handle and header as they were.
MMRESULT fault(const MidiBackend* b, MidiOp op) {
    return b->fault != nullptr ? b->fault(op) : MMSYSERR_NOERROR;
}

// A larger size than ours is accepted, a smaller one is not. The buffer length is not looked at
// here; midiInAddBuffer checks it itself.
bool header_ok(const MIDIHDR* h, unsigned size) {
    return h != nullptr && size >= sizeof(MIDIHDR) && h->data != nullptr;
}

// The flag is read through the pointer, so a handle that is not null must still be open.
MMRESULT check_input(MidiHandle* h) {
    return h != nullptr && h->is_input ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

MMRESULT check_output(MidiHandle* h) {
    return h != nullptr && !h->is_input ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

// Unlinks the oldest buffer but leaves MHDR_INQUEUE set. Until return_buffer clears it, the
// service can neither add nor unprepare the header that is being filled.
MIDIHDR* take_buffer(MidiHandle* h) {
    std::lock_guard<std::mutex> g(h->buffers_lock);
    MIDIHDR* b = h->first;
    if (b == nullptr) return nullptr;
    h->first = b->next;
    if (h->first == nullptr) h->last = nullptr;
    b->next = nullptr;
    --h->held;
    return b;
}

void return_buffer(MidiHandle* h, MIDIHDR* b, uint32_t stamp) {
    // The flags change before the callback because the callback gives the header back: from then
    // on the service may queue it again, which midiInAddBuffer refuses while MHDR_INQUEUE is set.
    // The caller has already set bytes_recorded.
    b->flags = (b->flags & ~MHDR_INQUEUE) | MHDR_DONE;
    h->callback(h, MIM_LONGDATA, h->instance, uintptr_t(b), stamp);
}

// Stops delivery; the caller holds nothing. After this returns no delivery is
// running and none will start until midiInStart.
MMRESULT stop_delivery(MidiHandle* h) {
    {
        // Getting the lock waits out a delivery under way, and one still waiting for it will then
        // find `started` false. The lock is released before the backend is called, so a backend
        // that waits for its own thread can't block on a thread waiting here.
        std::lock_guard<std::mutex> g(h->delivery);
        h->started.store(false);
    }
    if (!h->backend_started) return MMSYSERR_NOERROR;
    MMRESULT r = h->backend->stop_input(h->port);
    if (r == MMSYSERR_NOERROR) h->backend_started = false;
    return r;
}

}  // namespace

MidiBackendRegistration::MidiBackendRegistration(const MidiBackend* backend) {
    // Registrations beyond max_backends are ignored.
    if (registered_count < max_backends) registered[registered_count++] = backend;
}

// Takes effect at the next midi_devices_refresh; null brings the registered backends back.
void midi_backend_override(const MidiBackend* backend) { override_backend = backend; }

int midi_message_length(uint8_t status) { return midi_status_length(status); }

bool midi_backend_chosen(const char* name) {
    const char* only = std::getenv("ZINDO_MIDI");
    // Unset or empty means every backend. An item with a question mark counts as chosen too.
    return only == nullptr || *only == '\0' || named_in(name, only);
}

bool midi_backend_required(const char* name) {
    const char* only = std::getenv("ZINDO_MIDI");
    bool plain = false;
    // With ZINDO_MIDI set to "jack?,virtual" both backends are chosen but only "virtual" is
    // required; with nothing set, none is.
    return only != nullptr && named_in(name, only, &plain) && plain;
}

void midi_backend_notice(const char* format, ...) {
    // A longer notice is cut to 511 characters.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    notices.emplace_back(text);
}

// Hands out one notice per call, oldest first, cut to the caller's size. Backends are asked to
// collect only when the queue is empty, and it is then tested again because collecting may have
// added some.
bool midi_device_notice(char* text, unsigned size) {
    if (text == nullptr || size == 0) return false;
    if (notices.empty())
        for (int i = 0; i < registered_count; ++i)
            if (registered[i]->collect != nullptr) registered[i]->collect();
    if (notices.empty()) return false;
    std::snprintf(text, size, "%s", notices.front().c_str());
    notices.pop_front();
    return true;
}

void midi_devices_refresh() {
    inputs.clear();
    outputs.clear();
    std::vector<const MidiBackend*> chosen;
    if (override_backend != nullptr) {
        chosen.push_back(override_backend);
    } else {
        for (int i = 0; i < registered_count; ++i)
            if (midi_backend_chosen(registered[i]->name)) chosen.push_back(registered[i]);
        // Static constructors of different files run in no fixed order, so rank, not registration,
        // decides the numbering. Equal ranks keep their registration order.
        std::stable_sort(chosen.begin(), chosen.end(),
                         [](const MidiBackend* a, const MidiBackend* b) { return a->rank < b->rank; });
    }
    for (const MidiBackend* b : chosen) {
        // Zero means the backend has nothing to offer now, as when no JACK server answers; its
        // devices take no numbers.
        if (b->refresh() == 0) continue;
        // Backends follow one another without gaps: if the first lists three inputs, they are 0 to
        // 2 and the next backend's index 0 becomes device 3.
        for (unsigned i = 0, n = b->input_count(); i < n; ++i) inputs.push_back({b, i});
        for (unsigned i = 0, n = b->output_count(); i < n; ++i) outputs.push_back({b, i});
    }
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
    // Cleared first so that fields a backend leaves alone read as zero, and so that a name copied
    // without its terminator still ends.
    std::memset(caps, 0, sizeof *caps);
    // `query` is a pointer to the member of MidiBackend that holds the operation, so the call goes
    // to the input or the output version.
    MMRESULT r = (d.backend->*query)(d.index, caps);
    caps->product_name[sizeof caps->product_name - 1] = '\0';
    return r;
}

static MMRESULT open_device(const std::vector<DeviceRef>& list, bool is_input, MidiHandle** handle,
                     unsigned device, MidiCallback callback, uintptr_t instance, unsigned flags) {
    if (handle == nullptr) return MMSYSERR_INVALPARAM;
    *handle = nullptr;
    if (device >= list.size()) return MMSYSERR_BADDEVICEID;
    if (callback == nullptr || flags != CALLBACK_FUNCTION) return MMSYSERR_INVALPARAM;
    const DeviceRef& d = list[device];
    // Asked before the handle exists, so a refusal has nothing to undo.
    if (MMRESULT r = fault(d.backend, is_input ? MidiOp::in_open : MidiOp::out_open)) return r;
    MidiHandle* h = new MidiHandle;
    h->backend = d.backend;
    h->is_input = is_input;
    h->callback = callback;
    h->instance = instance;
    // The handle's fields are filled in before this call because the backend may publish the
    // pointer to its threads at once. Input that arrives early is dropped, as `started` is still
    // false.
    MMRESULT r = is_input ? d.backend->open_input(d.index, h, &h->port)
                          : d.backend->open_output(d.index, h, &h->port);
    if (r != MMSYSERR_NOERROR) {
        // A backend that fails to open must not have kept the pointer.
        delete h;
        return r;
    }
    // Runs on the caller's thread before *handle is set, so the callback must use the handle it is
    // passed, not the opener's variable.
    h->callback(h, is_input ? MIM_OPEN : MOM_OPEN, instance, 0, 0);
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
    // Preparing only sets the flag that midiInAddBuffer later demands.
    header->flags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_input(handle)) return r;
    // An empty buffer would be used up by a system exclusive without taking a byte of it.
    if (!header_ok(header, size) || header->buffer_length == 0) return MMSYSERR_INVALPARAM;
    if (!(header->flags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    // Linking a header that is already in the queue would overwrite its `next` and break the
    // chain.
    if (header->flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_add_buffer)) return r;
    std::lock_guard<std::mutex> g(handle->buffers_lock);
    header->flags = (header->flags & ~MHDR_DONE) | MHDR_INQUEUE;
    header->bytes_recorded = 0;
    // The queue links the caller's own headers, so header and data must stay alive until
    // MIM_LONGDATA returns them.
    header->next = nullptr;
    if (handle->last != nullptr)
        handle->last->next = header;
    else
        handle->first = header;
    handle->last = header;
    ++handle->held;
    return MMSYSERR_NOERROR;
}

MMRESULT midiInStart(HMIDIIN handle) {
    if (MMRESULT r = check_input(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_start)) return r;
    if (!handle->backend_started) {
        // The backend starts first and without `delivery` held; what it delivers before `started`
        // is set below is dropped.
        if (MMRESULT r = handle->backend->start_input(handle->port)) return r;
        handle->backend_started = true;
    }
    std::lock_guard<std::mutex> g(handle->delivery);
    // A second start while running keeps the old start time, so stamps don't jump back to zero.
    if (!handle->started.load()) {
        // Stored before `started`, so that midi_in_start_ms, which takes no lock, doesn't see the
        // input running with an older time.
        handle->start_ns.store(monotonic_ns());
        handle->started.store(true);
    }
    return MMSYSERR_NOERROR;
}

// Buffers already added stay queued for the next start; midiInReset is what gives them back.
MMRESULT midiInStop(HMIDIIN handle) {
    if (MMRESULT r = check_input(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_stop)) return r;
    return stop_delivery(handle);
}

MMRESULT midiInReset(HMIDIIN handle) {
    if (MMRESULT r = check_input(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::in_reset)) return r;
    // A failure of the backend is kept for the end: the buffers are returned in either case.
    MMRESULT r = stop_delivery(handle);
    // Every held buffer comes back, empty, before the reset returns; delivery
    // is held off meanwhile so that nothing else is returned in between.
    std::lock_guard<std::mutex> g(handle->delivery);
    // Runs until the queue is empty, so the callback must not add a buffer again during a reset.
    // Zero bytes recorded marks the buffer as returned unused.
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
    {
        std::lock_guard<std::mutex> g(handle->buffers_lock);
        // The queue still points at the caller's headers, so midiInReset has to come first.
        if (handle->held > 0) return MIDIERR_STILLPLAYING;
    }
    if (MMRESULT r = stop_delivery(handle)) return r;
    // The backend must be done with the handle when this returns, since it is deleted below. If
    // closing fails, the handle stays valid, with delivery stopped, and can be closed again.
    if (MMRESULT r = handle->backend->close_input(handle->port)) return r;
    handle->callback(handle, MIM_CLOSE, handle->instance, 0, 0);
    delete handle;
    return MMSYSERR_NOERROR;
}

// ---- delivery, from the backends' threads ----

// Counted on the timer's millisecond grid (not from the start instant), so
// that midi_in_start_ms() + stamp is the timer's reading at ns exactly.
uint32_t midi_in_elapsed_ms_at(MidiHandle* h, int64_t ns) {
    int64_t start = h->start_ns.load();
    // A loopback message may have been sent before the input started; without this test the
    // subtraction could wrap to a huge stamp.
    if (ns <= start) return 0;
    // Both times are cut to whole milliseconds first: a start at 1,999,999 ns and an event at
    // 2,000,001 ns give 2 - 1 = 1, though only 2 ns have passed. Unsigned subtraction stays right
    // when the 32-bit count wraps, after about 49.7 days.
    return uint32_t(ns / 1000000) - uint32_t(start / 1000000);
}

// Totals for the whole program, not per handle. Relaxed order is enough because no other data is
// published through them.
static std::atomic<uint64_t> input_losses{0};
static std::atomic<uint64_t> output_losses{0};

void midi_count_losses(uint64_t input, uint64_t output) {
    if (input != 0) input_losses.fetch_add(input, std::memory_order_relaxed);
    if (output != 0) output_losses.fetch_add(output, std::memory_order_relaxed);
}

MidiDeviceLosses midi_device_losses() {
    // The loopback keeps its own count of sends its ring refused.
    return MidiDeviceLosses{input_losses.load(std::memory_order_relaxed),
                            output_losses.load(std::memory_order_relaxed) + virtual_midi_dropped()};
}

uint32_t midi_in_start_ms(HMIDIIN handle) {
    // Zero also stands for "not running", whether the handle is null, not yet started or stopped.
    if (handle == nullptr || !handle->started.load()) return 0;
    return uint32_t(handle->start_ns.load() / 1000000);
}

uint32_t midi_in_elapsed_ms(MidiHandle* h) { return midi_in_elapsed_ms_at(h, monotonic_ns()); }

void midi_in_short(MidiHandle* h, uint32_t word, uint32_t stamp) {
    std::lock_guard<std::mutex> g(h->delivery);
    // Checked with the lock held, so a message that waited while midiInStop ran is discarded. The
    // callback then runs on the backend's thread, and a slow one holds up stop and reset. The word
    // has the status lowest: 90 3C 40 arrives as 0x403C90.
    if (!h->started.load()) return;
    h->callback(h, MIM_DATA, h->instance, word, stamp);
}

// Cuts one message over as many queued buffers as it needs. With 256-byte buffers, 600 bytes go
// out as 256, 256 and 88; if only two buffers are queued, the last 88 bytes are lost and
// MIM_LONGERROR follows.
void midi_in_sysex(MidiHandle* h, const uint8_t* bytes, uint32_t n) {
    std::lock_guard<std::mutex> g(h->delivery);
    if (!h->started.load()) return;
    // Taken once, so that all pieces of a message carry the same stamp.
    uint32_t stamp = midi_in_elapsed_ms(h);
    uint32_t done = 0;
    while (done < n) {
        // The queue's lock is held only inside this call, so the service can add buffers between
        // two pieces, even from the callback.
        MIDIHDR* b = take_buffer(h);
        if (b == nullptr) {
            // No buffer to fill: the message, or its rest, is lost. An input
            // that takes no system exclusive (it never added a buffer) loses
            // it silently; running out in the middle is an error of input.
            if (done > 0) h->callback(h, MIM_LONGERROR, h->instance, 0, stamp);
            return;
        }
        uint32_t k = std::min(n - done, b->buffer_length);
        std::memcpy(b->data, bytes + done, k);
        b->bytes_recorded = k;
        done += k;
        return_buffer(h, b, stamp);
    }
}

void midi_in_error(MidiHandle* h) {
    std::lock_guard<std::mutex> g(h->delivery);
    if (h->started.load()) h->callback(h, MIM_ERROR, h->instance, 0, midi_in_elapsed_ms(h));
}

void midi_in_long_error(MidiHandle* h) {
    std::lock_guard<std::mutex> g(h->delivery);
    if (h->started.load()) h->callback(h, MIM_LONGERROR, h->instance, 0, midi_in_elapsed_ms(h));
}

// Passes message and parameters on unchanged, stamp included, but still only while the input is
// started.
void midi_in_raw(MidiHandle* h, unsigned msg, uintptr_t param1, uintptr_t param2) {
    std::lock_guard<std::mutex> g(h->delivery);
    if (h->started.load()) h->callback(h, msg, h->instance, param1, param2);
}

int midi_in_buffers_held(MidiHandle* h) {
    // Takes only the queue's lock, so the caller doesn't wait for a delivery to end.
    std::lock_guard<std::mutex> g(h->buffers_lock);
    return h->held;
}

// ---- outputs ----

unsigned midiOutGetNumDevs() { return unsigned(outputs.size()); }

MMRESULT midiOutGetDevCapsA(unsigned device, MIDIOUTCAPS* caps, unsigned size) {
    return get_caps(outputs, device, caps, size, MidiOp::out_caps, &MidiBackend::output_caps);
}

MMRESULT midiOutOpen(HMIDIOUT* handle, unsigned device, MidiCallback callback, uintptr_t instance,
                     unsigned flags) {
    return open_device(outputs, false, handle, device, callback, instance, flags);
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, uint32_t word) {
    if (MMRESULT r = check_output(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::out_short)) return r;
    // Holds one whole short message, so midi_message_length must not give more than three here.
    uint8_t bytes[3];
    int n = 0;
    uint8_t first = uint8_t(word);
    if (first & 0x80) {
        // The low byte goes first: 0x403C90 becomes 90 3C 40. Channel messages are remembered for
        // running status, while real-time bytes from 0xF8 up leave it alone.
        n = midi_message_length(first);
        for (int i = 0; i < n; ++i) bytes[i] = uint8_t(word >> (8 * i));
        if (first < 0xF0)
            handle->running_status = first;
        else if (first < 0xF8)
            handle->running_status = 0;   // system common ends running status
    } else if (handle->running_status != 0) {
        // Data bytes only: they continue the running status.
        bytes[0] = handle->running_status;
        // The word has no status, so its bytes move up one place: after a 0x90, the word 0x403C
        // becomes 90 3C 40.
        n = midi_message_length(handle->running_status);
        for (int i = 1; i < n; ++i) bytes[i] = uint8_t(word >> (8 * (i - 1)));
    }
    // Data bytes with no status to continue arrive here with n = 0 and nothing in `bytes`. The
    // backend decides the result: JACK's reports an invalid parameter, the loopback's reports
    // success, and neither sends anything.
    return handle->backend->send_short(handle->port, word, bytes, n);
}

MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_output(handle)) return r;
    if (!header_ok(header, size)) return MMSYSERR_INVALPARAM;
    if (MMRESULT r = fault(handle->backend, MidiOp::out_prepare)) return r;
    header->flags |= MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_output(handle)) return r;
    if (!header_ok(header, size)) return MMSYSERR_INVALPARAM;
    if (!(header->flags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (header->flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (MMRESULT r = fault(handle->backend, MidiOp::out_long)) return r;
    // A system exclusive ends running status, so the next short message needs its own status byte.
    handle->running_status = 0;
    header->flags = (header->flags & ~MHDR_DONE) | MHDR_INQUEUE;
    // Flag and count are set before the send because midi_out_done may run before send_long
    // returns: the JACK backend calls it from inside, the loopback from its thread.
    handle->outstanding.fetch_add(1);
    MMRESULT r = handle->backend->send_long(handle->port, header);
    // A refused send gets no MOM_DONE; the error code is the only answer. A backend that returns
    // an error must therefore not report the header done as well.
    if (r != MMSYSERR_NOERROR) {
        header->flags &= ~MHDR_INQUEUE;
        handle->outstanding.fetch_sub(1);
    }
    return r;
}

// Backends call this once for each long send they accept. Flags and count are settled before the
// callback, so that it can already unprepare the header or send it again.
void midi_out_done(MidiHandle* h, MIDIHDR* header) {
    header->flags = (header->flags & ~MHDR_INQUEUE) | MHDR_DONE;
    h->outstanding.fetch_sub(1);
    h->callback(h, MOM_DONE, h->instance, uintptr_t(header), 0);
}

MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, unsigned size) {
    if (MMRESULT r = check_output(handle)) return r;
    if (!header_ok(header, size)) return MMSYSERR_INVALPARAM;
    if (header->flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (MMRESULT r = fault(handle->backend, MidiOp::out_unprepare)) return r;
    header->flags &= ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutClose(HMIDIOUT handle) {
    if (MMRESULT r = check_output(handle)) return r;
    if (MMRESULT r = fault(handle->backend, MidiOp::out_close)) return r;
    // The backend may still be reading the caller's data, and its MOM_DONE needs this handle.
    if (handle->outstanding.load() > 0) return MIDIERR_STILLPLAYING;
    // Can fail too: the loopback waits about a second for its queue to drain, then reports
    // MIDIERR_STILLPLAYING. The handle then stays valid for another try.
    if (MMRESULT r = handle->backend->close_output(handle->port)) return r;
    handle->callback(handle, MOM_CLOSE, handle->instance, 0, 0);
    delete handle;
    return MMSYSERR_NOERROR;
}

MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, unsigned size) {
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
    default: break;
    }
    // An unknown code still gets a text with its number, but the result tells the caller that the
    // code was not recognised.
    if (words == nullptr) {
        std::snprintf(text, size, "Unknown error %u.", code);
        return MMSYSERR_BADERRNUM;
    }
    std::snprintf(text, size, "%s", words);
    return MMSYSERR_NOERROR;
}
