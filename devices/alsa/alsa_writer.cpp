// The ALSA backend's way out. Senders (any thread, under the service's big
// lock) encode a short message into a sequencer event, or take a long send
// as it is, and push it into the output's ring, taking turns on the output's
// `producer` lock for the push alone; then they set the writer's event. The
// writer thread (real-time, a step below the scheduler thread, so that a
// dump never holds up the scheduler's tasks) is the only one that writes to
// the sequencer: each ring in order, a long send in pieces, the rings taking
// turns a few pieces at a time, a turn a millisecond while a long send goes
// out (to a hardware port, a small piece when the cable's rate has room for
// it: alsa_pacing.h); what finds the kernel's pool full is tried again every
// millisecond.
// A closer lets the ring go out first. A message's leave time is its
// hand-over here, as before: the arrival stamp of an answer that came back
// over Midi Through can lie a few microseconds before the writer's own
// instant of the write (the queue's clock is tied to ours only that well),
// and a round trip measured from there would come out negative.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "devices/alsa/alsa_private.h"
#include "devices/midi_backend.h"
#include "platform/sync.h"
#include "platform/timer.h"

namespace alsa_backend {

namespace {

// Pieces of one long send written in one turn of the writer: then it turns
// to the next ring, so that a dump to one device does not hold back what
// goes to the others, and after a round it waits for the next millisecond,
// so that a dump goes out at most 2 KiB a millisecond (to a hardware port
// 3,125 bytes a second, the MIDI cable's rate: see write_paced). The
// sequencer has no flow control towards a receiver: a client that reads
// more slowly than we write (another program, or our own input on Midi
// Through) loses what overflows its queue.
constexpr int pieces_per_turn = 8;

// Addresses an event to every subscriber of the slot's port, at once.
void address(OutSlot* slot, snd_seq_event_t* ev) {
    snd_seq_ev_set_source(ev, uint8_t(slot->port));
    snd_seq_ev_set_subs(ev);
    snd_seq_ev_set_direct(ev);
}

// Writes one event; -EAGAIN when the kernel's pool is full.
int write_event(OutSlot* slot, snd_seq_event_t* ev) {
    address(slot, ev);
    return snd_seq_event_output_direct(alsa().seq, ev);
}

MMRESULT ring_full() {
    midi_count_output_full();
    static const MMRESULT full = midi_host_error("the ALSA output's queue is full.");
    return full;
}

// Writes the pieces of the ring's first send, a long one, from byte
// long_sent on, `chunk` bytes each, at most `turn` of them: 1 once all are
// out, 0 when the turn ended first, -EAGAIN when the pool is full, another error. The turn's
// pieces go in one write (libasound's output buffer, drained at once: a
// system call for a turn rather than one a piece, which is most of what a
// piece costs); the sequencer takes whole events, so what it did not take
// is known from what is left in the buffer, which is dropped and written
// again at the next turn. Nothing stays in the buffer between turns, so
// that a short message written directly never passes a piece.
int write_long(OutSlot* slot, MIDIHDR* header, int turn, uint32_t chunk) {
    snd_seq_t* seq = alsa().seq;
    uint32_t piece[pieces_per_turn];  // bytes of the message in each event
    size_t size[pieces_per_turn];  // and of the event in the buffer
    size_t queued = 0;
    int n = 0;
    for (uint32_t at = slot->long_sent; at < header->buffer_length && n < turn && n < pieces_per_turn; ++n) {
        piece[n] = std::min(chunk, header->buffer_length - at);
        snd_seq_event_t ev;
        snd_seq_ev_clear(&ev);
        snd_seq_ev_set_sysex(&ev, piece[n], header->data + at);
        address(slot, &ev);
        if (snd_seq_event_output_buffer(seq, &ev) < 0) break;
        size[n] = size_t(snd_seq_event_length(&ev));
        queued += size[n];
        at += piece[n];
    }
    int r = n > 0 ? snd_seq_drain_output(seq) : 0;
    size_t went = queued - std::min(queued, size_t(snd_seq_event_output_pending(seq)));
    snd_seq_drop_output_buffer(seq);
    for (int i = 0; i < n && went >= size[i]; ++i) {
        went -= size[i];
        slot->long_sent += piece[i];
        slot->written.fetch_add(1, std::memory_order_release);
    }
    if (slot->long_sent == header->buffer_length) return 1;
    if (r > 0) return -EAGAIN;  // the pool filled part-way
    return r < 0 ? r : 0;
}

// The one way a send leaves the ring other than written whole: a long send
// fails, with the bytes of it that went (a closer gave up on it, its peer
// went, or the sequencer refused the rest), a short message is counted
// lost; the next long send starts from its first byte. It is handed back
// before it leaves the ring, so that a closer that finds the ring empty
// finds every header handed back.
void drop_front(OutSlot* slot) {
    Send* s = slot->sends.front();
    if (s->header != nullptr)
        midi_out_failed(slot->handle, s->header, slot->long_sent);
    else
        midi_count_output_full();
    slot->long_sent = 0;
    slot->sends.pop();
}

// Whether the peer of the long send at the front went since its first byte
// did (or is away now): the rest would go nowhere, or a returning peer would
// get a tail without its start.
bool peer_went(OutSlot* slot) {
    uint32_t departures = slot->departures.load(std::memory_order_acquire);
    if (slot->long_sent == 0) slot->long_departures = departures;
    bool away = slot->absent.load(std::memory_order_acquire) ||
                (!slot->own && slot->peer_addr.load(std::memory_order_acquire) == no_peer);
    return away || departures != slot->long_departures;
}

// ---- the cable's pace (alsa_pacing.h) ----

constexpr int64_t cable_piece_ns = cable_piece * cable_ns_per_byte;

// Where the cable's time stands at `now`: what was written spent it up to
// cable_spent_ns, and what went unspent is kept as credit for a piece at
// most, so that a late wake-up sends one piece, not all that was due
// (counted from the last write, not from the dump's start).
int64_t cable_time(const OutSlot* slot, int64_t now) {
    return std::max(slot->cable_spent_ns, now - cable_piece_ns);
}

// Whether `bytes` may go to a paced port at `now`.
bool cable_has_room(const OutSlot* slot, uint32_t bytes, int64_t now) {
    return cable_time(slot, now) + int64_t(bytes) * cable_ns_per_byte <= now;
}

void spend_cable(OutSlot* slot, uint32_t bytes, int64_t now) {
    slot->cable_spent_ns = cable_time(slot, now) + int64_t(bytes) * cable_ns_per_byte;
}

// Kept for tests while test_pace_all_outputs is on (writer thread only:
// `kept` published to the taker).
constexpr uint32_t kept_pieces = 4096;
PacedPiece kept[kept_pieces];
std::atomic<uint32_t> kept_count{0};
std::atomic<bool> keeping{false};

void keep_piece(int64_t ns, uint32_t bytes) {
    uint32_t n = kept_count.load(std::memory_order_relaxed);
    if (n >= kept_pieces) return;
    kept[n] = {ns, bytes};
    kept_count.store(n + 1, std::memory_order_release);
}

enum class Turn { empty, more, stalled };

// A piece of the long send at the front of a paced ring when the cable has
// room for it: 1 once the send is all out, 0 when more is left (or the
// cable had no room), as write_long otherwise.
int write_paced(OutSlot* slot, MIDIHDR* header) {
    uint32_t bytes = std::min(cable_piece, header->buffer_length - slot->long_sent);
    int64_t now = monotonic_ns();
    if (!cable_has_room(slot, bytes, now)) return 0;
    uint32_t before = slot->long_sent;
    int r = write_long(slot, header, 1, cable_piece);
    if (slot->long_sent != before) {
        spend_cable(slot, slot->long_sent - before, now);
        if (keeping.load(std::memory_order_relaxed)) keep_piece(now, slot->long_sent - before);
    }
    return r;
}

// One turn of the writer at one ring: short messages until a long send, and
// up to pieces_per_turn pieces of that, or to a port paced at the cable's
// rate one piece when the cable has room. A long send leaves the ring once
// it is done or failed. A short message goes at once, paced or not (its
// bytes spent from the cable's time, so that the dump's next piece waits
// for them); once a closer gave up it is still tried, once.
Turn take_turn(OutSlot* slot) {
    bool paced = slot->paced.load(std::memory_order_acquire);
    while (Send* s = slot->sends.front()) {
        bool give_up = slot->give_up.load(std::memory_order_acquire);
        if (s->header != nullptr) {
            if (give_up || peer_went(slot)) {
                drop_front(slot);
                continue;
            }
            int r = paced ? write_paced(slot, s->header)
                          : write_long(slot, s->header, pieces_per_turn, sysex_chunk);
            if (r == -EAGAIN) return Turn::stalled;
            if (r == 0) return Turn::more;
            if (r < 0) {  // cut off: the sequencer refused the rest
                drop_front(slot);
                continue;
            }
            midi_out_done(slot->handle, s->header);
            slot->long_sent = 0;
        } else {
            int r = write_event(slot, &s->event);
            if (r == -EAGAIN && !give_up) return Turn::stalled;
            if (r < 0) midi_count_output_full();  // the port or its peer went: lost, counted
            if (r >= 0 && paced) spend_cable(slot, s->bytes, monotonic_ns());
            slot->written.fetch_add(1, std::memory_order_release);
        }
        slot->sends.pop();
    }
    return Turn::empty;
}

}  // namespace

void test_pace_all_outputs(bool on) {
    kept_count.store(0);
    keeping.store(on);
}

bool pacing_all_outputs() { return keeping.load(); }

uint32_t test_take_paced_pieces(PacedPiece* pieces, uint32_t max) {
    uint32_t n = std::min(max, kept_count.load(std::memory_order_acquire));
    std::copy(kept, kept + n, pieces);
    return n;
}

// The writer thread: takes turns at the rings; while a long send goes out or
// the kernel's pool is full, again every millisecond (the sequencer says
// nothing when its pool, or a receiver's, has room again), a short message
// sent meanwhile waiting for that turn; otherwise it sleeps until a sender
// sets its event.
void writer_main(void*) {
    Alsa& a = alsa();
    midi_backend_realtime_thread();
    while (!a.writer_stopping.load()) {
        bool more = false;
        for (OutSlot& slot : a.out) more = take_turn(&slot) != Turn::empty || more;
        if (more) {
            // The next turn a quarter into the next millisecond: off the
            // half-millisecond grid the scheduler's tasks are due on, so that
            // the writer's turns do not wake with the scheduler (a sender's
            // event meanwhile is taken at that turn). A port paced at the
            // cable's rate gets a piece at the first turn the cable has room
            // for it, every 5 ms or so, and a short message to it at the
            // next turn as to any other.
            int64_t now = monotonic_ns();
            sleep_until_ns((now / 1000000 + 1) * 1000000 + 250000);
        } else {
            a.writer_wake.wait(wait_infinite);
        }
    }
}

// The layer gives the complete message, its status byte restored when the
// service left it out under running status: a sequencer event is a whole
// message, so there is no running status to keep here. It is encoded here,
// so that one the sequencer cannot carry is refused at once, and queued
// behind whatever the output already holds.
MMRESULT alsa_send_short(void* port, uint32_t, const uint8_t* bytes, int n) {
    if (n <= 0) return MMSYSERR_INVALPARAM;  // data bytes with no status known
    OutSlot* slot = static_cast<OutSlot*>(port);
    Send s{nullptr, {}, uint32_t(n)};
    snd_seq_ev_clear(&s.event);
    {
        std::lock_guard<std::mutex> g(slot->producer);
        snd_midi_event_reset_encode(slot->encoder);
        long used = snd_midi_event_encode(slot->encoder, bytes, n, &s.event);
        if (used < 0 || s.event.type == SND_SEQ_EVENT_NONE) return MMSYSERR_INVALPARAM;
        if (!slot->sends.push(s)) return ring_full();
    }
    alsa().writer_wake.set();
    return MMSYSERR_NOERROR;
}

// Queued as it is: the writer sends it in pieces of sysex_chunk bytes, as
// the sequencer's own tools do, straight from the header's buffer, as the
// kernel's pool takes them. The header is done once its last piece is
// written, since the kernel then holds the bytes.
MMRESULT alsa_send_long(void* port, MIDIHDR* header) {
    OutSlot* slot = static_cast<OutSlot*>(port);
    Send s{header, {}, 0};
    {
        std::lock_guard<std::mutex> g(slot->producer);
        if (!slot->sends.push(s)) return ring_full();
    }
    alsa().writer_wake.set();
    return MMSYSERR_NOERROR;
}

// What is queued goes out first, for as long as the sequencer keeps taking
// it (a quarter of a second without an event taken ends the wait) and, to a
// port paced at the cable's rate, for a second at most (a dump of 1 MiB
// takes five minutes there); what is left then is given up on: the writer
// hands it back, long sends failed with the bytes that went, and writes the
// short messages still queued once each.
void let_waiting_drain(OutSlot* slot) {
    Alsa& a = alsa();
    uint64_t seen = slot->written.load(std::memory_order_acquire);
    int64_t limit = monotonic_ns() + 1000000000;
    bool paced = slot->paced.load(std::memory_order_acquire);
    for (int idle = 0; idle < 250 && !(paced && monotonic_ns() >= limit) && !midi_out_end_overdue(); ++idle) {
        if (slot->sends.empty()) return;
        uint64_t now = slot->written.load(std::memory_order_acquire);
        if (now != seen) idle = 0;
        seen = now;
        a.writer_wake.set();
        sleep_ms(1);
    }
    slot->give_up.store(true, std::memory_order_release);
    // The writer empties the ring at its next turn, which comes within a
    // millisecond of its event.
    while (!slot->sends.empty()) {
        a.writer_wake.set();
        sleep_ms(1);
    }
    slot->give_up.store(false, std::memory_order_release);
}

}  // namespace alsa_backend
