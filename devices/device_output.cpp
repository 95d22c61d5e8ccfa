// The device layer's way out: short messages with the running status of the
// line (the one place it is kept), long sends and the flags of their
// headers, the numbering of sends for their leave times, and the closing of
// an output once its backend has handed every long send back, and the one
// instant every close gives up at when the program's outputs end.
#include "devices/midi_device.h"

#include <atomic>
#include <cstdint>

#include "devices/device_layer.h"
#include "devices/leave_log.h"
#include "devices/midi_backend.h"
#include "platform/timer.h"

using namespace device_layer;

namespace {

// The number of the message a send operation is handing to its backend (-1
// outside one).
thread_local int64_t sending_number = -1;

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

// Running status lives here, on the way out, and only here: the service
// always hands over whole messages; the backend gets the message whole as
// bytes and, as `word`, the wire's form of it, shortened under running status
// when the service asked for that (midi_out_running_status). After a system
// common message the status byte goes with every message until half a second
// passes without one; after an opening or a long send the next message
// carries it. Real-time messages change nothing.
static uint32_t wire_word(MidiHandle* h, uint32_t word) {
    if (!h->running_wanted) return word;
    uint8_t s = uint8_t(word);
    // Real time (a clock, active sensing) may go anywhere on the line and
    // leaves running status alone, as MIDI 1.0 has it.
    if (s >= 0xF8) return word;
    int64_t now = monotonic_ns();
    if ((s & 0xF0) == 0xF0 || now < h->status_deadline_ns) {
        h->wire.reset();
        h->status_deadline_ns = now + 500000000;
    }
    return h->wire.continues(s) ? word >> 8 : word;
}

void midi_out_running_status(HMIDIOUT handle, bool on) {
    if (check_output(handle) != MMSYSERR_NOERROR) return;
    handle->running_wanted = on;
    handle->wire.reset();
    // From the opening, as after a reset: the first messages go out whole.
    handle->status_deadline_ns = monotonic_ns();
}

// A short message for the backend: sent now, or meant for at_ns (0: now).
static MMRESULT short_msg(HMIDIOUT handle, uint32_t word, int64_t at_ns) {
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
            handle->running_status = 0;  // system common ends running status
        word = wire_word(handle, word);
    } else if (handle->running_status != 0) {
        // Data bytes only, from a caller that shortened the word itself: they
        // continue the running status.
        bytes[0] = handle->running_status;
        n = midi_message_length(handle->running_status);
        for (int i = 1; i < n; ++i) bytes[i] = uint8_t(word >> (8 * (i - 1)));
    }
    const MidiBackend* b = handle->backend;
    MMRESULT r = at_ns != 0 && b->send_short_at != nullptr ? b->send_short_at(handle->port, word, bytes, n, at_ns)
                                                           : b->send_short(handle->port, word, bytes, n);
    return end_send(handle, number, r);
}

MMRESULT midiOutShortMsg(HMIDIOUT handle, uint32_t word) { return short_msg(handle, word, 0); }

MMRESULT midiOutShortMsgAt(HMIDIOUT handle, uint32_t word, int64_t at_ns) {
    return short_msg(handle, word, at_ns <= 0 ? 1 : at_ns);
}

bool midi_out_clock(HMIDIOUT handle, int64_t* at_ns, int64_t* clock_ns) {
    if (check_output(handle) != MMSYSERR_NOERROR || handle->backend->clock == nullptr) return false;
    return handle->backend->clock(handle->port, at_ns, clock_ns) != 0;
}

int64_t midi_out_send_ahead_ns(HMIDIOUT handle) {
    if (check_output(handle) != MMSYSERR_NOERROR) return -1;
    const MidiBackend* b = handle->backend;
    if (b->send_short_at == nullptr || b->send_ahead_ns == nullptr) return -1;
    return b->send_ahead_ns(handle->port);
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
    handle->wire.reset();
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

// The instant every output's close gives up at, during the end of the
// program's outputs (0: none).
static std::atomic<int64_t> end_deadline_ns{0};

bool midi_devices_end_by(int64_t deadline_ns) {
    int64_t none = 0;
    return end_deadline_ns.compare_exchange_strong(none, deadline_ns > 0 ? deadline_ns : 1);
}

void midi_devices_end_done() { end_deadline_ns.store(0); }

bool midi_out_end_overdue() {
    int64_t deadline = end_deadline_ns.load();
    return deadline != 0 && monotonic_ns() >= deadline;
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
    device_closed(handle);
    handle->callback(handle, MOM_CLOSE, handle->instance, 0, 0);
    delete handle;
    return MMSYSERR_NOERROR;
}
