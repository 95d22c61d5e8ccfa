// The ALSA backend's way out: senders (any thread, under the service's big
// lock) encode short messages and write them straight to the sequencer,
// taking turns on `output_lock`; a long send is only queued. The writer
// thread (time-critical) sends what is queued, and what found the kernel's
// pool full, in order, one event at a time, holding `output_lock` only for
// that one write, so that a sender never waits behind a whole dump; a closer
// lets it go out first.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "devices/alsa/alsa_private.h"
#include "devices/midi_backend.h"
#include "platform/sync.h"

namespace alsa_backend {

namespace {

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

// Writes the next event waiting on the slot: a short message, or the next
// piece of the long send at the head; output_lock held. 0: the pool is full;
// 1: written; 2: a long send has ended (done says how).
int write_one(OutSlot* slot, Finished* done) {
    Waiting& w = slot->waiting[slot->first];
    MIDIHDR* header = w.header;
    if (header != nullptr) {
        uint32_t n = std::min(sysex_chunk, header->buffer_length - slot->long_sent);
        int r = 0;
        if (n > 0) {
            snd_seq_event_t ev;
            snd_seq_ev_clear(&ev);
            snd_seq_ev_set_sysex(&ev, n, header->data + slot->long_sent);
            r = write_event(slot, &ev);
            if (r == -EAGAIN) return 0;
            if (r >= 0) {
                slot->long_sent += n;
                ++slot->written;
            }
        }
        if (r >= 0 && slot->long_sent < header->buffer_length) return 1;
        *done = {slot->handle, header, slot->long_sent, r < 0};
        slot->long_sent = 0;
    } else {
        int r = write_short(slot, w.bytes, w.n);
        if (r == -EAGAIN) return 0;
        if (r < 0) midi_count_output_full();
        ++slot->written;
    }
    slot->first = (slot->first + 1) % waiting_slots;
    --slot->count;
    return header != nullptr ? 2 : 1;
}

void finish(const Finished* done, int k) {
    for (int i = 0; i < k; ++i) {
        if (done[i].failed)
            midi_out_failed(done[i].handle, done[i].header, done[i].sent);
        else
            midi_out_done(done[i].handle, done[i].header);
    }
}

}  // namespace

// The writer thread: sends what waits on each slot until it is all out or the
// pool is full, output_lock taken for each event alone; while sends wait for
// room, tries again every millisecond (the sequencer says nothing when its
// pool has room again); otherwise sleeps until a send is queued.
void writer_main(void*) {
    Alsa& a = alsa();
    while (!a.writer_stopping.load()) {
        bool full = false;
        for (OutSlot& slot : a.out) {
            for (;;) {
                Finished done{};
                int r;
                {
                    std::lock_guard<std::mutex> g(a.output_lock);
                    if (slot.count == 0) break;
                    r = write_one(&slot, &done);
                }
                if (r == 2) finish(&done, 1);
                if (r == 0) {
                    full = true;
                    break;
                }
            }
        }
        a.writer_wake.wait(full ? 1 : wait_infinite);
    }
}

// The layer gives the complete message, its status byte restored when the
// service left it out under running status: a sequencer event is a whole
// message, so there is no running status to keep here. Behind a long send
// that waits for room, it waits too.
MMRESULT alsa_send_short(void* port, uint32_t, const uint8_t* bytes, int n) {
    if (n <= 0) return MMSYSERR_INVALPARAM;  // data bytes with no status known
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

// Only queued: the writer thread sends it in pieces of sysex_chunk bytes, as
// the sequencer's own tools do, as the kernel's pool takes them, and what is
// sent after it follows it. The header is done once its last piece is
// written, since the kernel then holds the bytes; a piece the sequencer
// refuses ends it, failed, with the bytes that went.
MMRESULT alsa_send_long(void* port, MIDIHDR* header) {
    Alsa& a = alsa();
    OutSlot* slot = static_cast<OutSlot*>(port);
    {
        std::lock_guard<std::mutex> g(a.output_lock);
        if (slot->count == 0) slot->long_sent = 0;
        if (!enqueue(slot, Waiting{header, {}, 0})) return pool_full();
    }
    a.writer_wake.set();
    return MMSYSERR_NOERROR;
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

}  // namespace alsa_backend
