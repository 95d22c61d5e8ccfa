// The device layer's input delivery: what the backends' threads call with
// the bytes they received (midi_in_bytes and the rest of devices/
// midi_backend.h), the input's decoder writing system exclusive straight
// into the receive buffers, the errors kept on real-time threads, and the
// operations of an open input (buffers, start, stop, reset, close).
//
// Delivery takes no lock, since JACK's process callback delivers: each open
// input has an RtGate, open while the input is started, that every delivery
// passes; midiInStop and midiInReset close it and wait until no delivery is
// inside, so that once they return no buffer is filled or returned any more
// (the service frees the buffers right after). The receive buffers are an
// SpscRing: the delivery thread takes them, the service adds them from its
// own threads, taking turns on `add_lock` (never held by a delivery).
#include "devices/midi_device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "devices/device_layer.h"
#include "devices/midi_backend.h"
#include "devices/midi_bytes.h"
#include "platform/losses.h"
#include "platform/timer.h"

namespace device_layer {

std::mutex inputs_open_lock;
std::vector<MidiHandle*> inputs_open;
std::atomic<bool> errors_deferred{false};

}  // namespace device_layer

using namespace device_layer;

namespace {

// Set on the threads that must not run the service's callback for an error
// (whatever callback is installed may report it, and a report may wait):
// JACK's process thread, the ALSA reader. Their MIM_ERROR and MIM_LONGERROR are counted on the handle and
// delivered by the notice thread.
thread_local bool realtime_caller = false;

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

}  // namespace

MidiBytesSink device_layer::sink_of(MidiHandle* h) {
    return midi_bytes_sink(h, decoded_message, decoded_sysex_room, decoded_sysex_piece, decoded_event);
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
    device_closed(handle);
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
void device_layer::deliver_deferred_errors() {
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
