// The ALSA backend's reader thread (real-time, a step below the scheduler
// thread: ThreadPriority::device): polls the sequencer client, stamps each
// event with its arrival and hands its bytes to the layer's decoder; the
// system client's announcements become graph notices, and those that say an
// output's peer went mark it gone at once.
// Every two seconds it ties the stamping queue's clock to the monotonic
// clock again (a few ioctls, no lock).
// It takes no lock and prints nothing (an overflow of the sequencer's queue
// is counted and handed on as MIM_ERROR); closing an input waits on `batch`,
// which it passes for each batch of events, and it is stopped at exit
// through an eventfd in its poll set.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "devices/alsa/alsa_private.h"
#include "devices/midi_backend.h"
#include "platform/sync.h"
#include "platform/timer.h"

namespace alsa_backend {

namespace {

// How often the reader ties the queue's clock to the monotonic clock again.
constexpr int64_t sync_every_ns = 2000000000;

InSlot* input_slot_of_port(int port) {
    for (InSlot& s : alsa().in)
        if (s.port == port) return &s;
    return nullptr;
}

// ---- the reader thread ----

// When the event arrived: the sequencer's real-time stamp from our queue,
// turned into an instant of monotonic_ns(), or the moment it was read when it
// carries none (or one that cannot be right: later than the read).
int64_t arrival_of(const snd_seq_event_t* ev, int64_t read_ns) {
    Alsa& a = alsa();
    if (a.queue < 0 || ev->queue != a.queue || (ev->flags & SND_SEQ_TIME_STAMP_MASK) != SND_SEQ_TIME_STAMP_REAL)
        return read_ns;
    int64_t ns = a.queue_origin_ns.load(std::memory_order_relaxed) + int64_t(ev->time.time.tv_sec) * 1000000000 +
                 int64_t(ev->time.time.tv_nsec);
    return ns <= read_ns ? ns : read_ns;
}

// The system client says a client or a port went: an output whose peer it
// was counts a departure at once, so that the writer stops a long send to it
// within a turn instead of writing on into nothing until the notice thread
// has looked.
void count_departures(const snd_seq_event_t* ev) {
    bool whole_client = ev->type == SND_SEQ_EVENT_CLIENT_EXIT;
    for (OutSlot& o : alsa().out) {
        uint32_t p = o.peer_addr.load(std::memory_order_acquire);
        if (p == no_peer || p >> 8 != ev->data.addr.client) continue;
        if (!whole_client && (p & 0xFF) != ev->data.addr.port) continue;
        // No peer until graph_changed finds it again.
        if (o.peer_addr.compare_exchange_strong(p, no_peer, std::memory_order_acq_rel))
            o.departures.fetch_add(1, std::memory_order_acq_rel);
    }
}

void deliver(snd_seq_event_t* ev, int64_t read_ns) {
    switch (ev->type) {
    case SND_SEQ_EVENT_CLIENT_EXIT:
    case SND_SEQ_EVENT_PORT_EXIT:
        if (ev->source.client == SND_SEQ_CLIENT_SYSTEM) count_departures(ev);
        [[fallthrough]];
    case SND_SEQ_EVENT_CLIENT_START:
    case SND_SEQ_EVENT_CLIENT_CHANGE:
    case SND_SEQ_EVENT_PORT_START:
    case SND_SEQ_EVENT_PORT_CHANGE:
        // The system client's announcement: the notice thread looks.
        if (ev->source.client == SND_SEQ_CLIENT_SYSTEM) midi_backend_graph_changed(&backend_table());
        return;
    default: break;
    }
    int64_t stamp = arrival_of(ev, read_ns);
    InSlot* s = input_slot_of_port(ev->dest.port);
    if (s == nullptr) return;
    MidiHandle* h = s->handle.load(std::memory_order_acquire);
    if (h == nullptr) return;
    // Everything goes through the input's decoder, so that a message cuts a
    // system exclusive whose pieces are still coming, as on a cable.
    if (ev->type == SND_SEQ_EVENT_SYSEX) {
        // Long messages come in pieces; the pieces of one message are in order.
        midi_in_bytes(h, static_cast<const uint8_t*>(ev->data.ext.ptr), ev->data.ext.len, stamp);
        return;
    }
    unsigned char bytes[12];
    long n = snd_midi_event_decode(s->decoder, bytes, sizeof bytes, ev);
    if (n <= 0 || !(bytes[0] & 0x80)) return;  // not a MIDI message (announcements)
    midi_in_bytes(h, bytes, size_t(n), stamp);
}

}  // namespace

// Where the queue's time 0 lies on the monotonic clock. Each reading of the
// queue's real time, taken between two readings of ours, gives an estimate
// (their midpoint less the queue's time); a tie's value is the median of its
// readings, and the origin is the median of the last `sync_window` ties
// (sixteen seconds). The queue's clock is the machine's timer interrupt
// counted up, so a reading is off by up to a tick either way when that
// interrupt came late or caught up (the sequencer stamps events the same
// way); the medians keep such a reading, or a reading held up on a busy
// machine, from moving the origin at all, and the origin follows a queue
// clock that drifts within half the window.
void sync_queue_clock(int readings) {
    Alsa& a = alsa();
    if (a.queue < 0) return;
    snd_seq_queue_status_t* status;
    snd_seq_queue_status_alloca(&status);
    int64_t estimates[16];
    int n = std::min(readings, 16);
    for (int i = 0; i < n; ++i) {
        if (i >= 2) sleep_until_ns(monotonic_ns() + 500000);  // a first tie spread over a few ticks
        int64_t before = monotonic_ns();
        if (snd_seq_get_queue_status(a.seq, a.queue, status) < 0) return;
        int64_t after = monotonic_ns();
        const snd_seq_real_time_t* t = snd_seq_queue_status_get_real_time(status);
        estimates[i] = before + (after - before) / 2 - (int64_t(t->tv_sec) * 1000000000 + int64_t(t->tv_nsec));
    }
    std::sort(estimates, estimates + n);
    a.queue_bounds[a.queue_ties++ % Alsa::sync_window] = (estimates[(n - 1) / 2] + estimates[n / 2]) / 2;
    uint32_t m = std::min(a.queue_ties, Alsa::sync_window);
    int64_t ties[Alsa::sync_window];
    std::copy(a.queue_bounds, a.queue_bounds + m, ties);
    std::sort(ties, ties + m);
    a.queue_origin_ns.store((ties[(m - 1) / 2] + ties[m / 2]) / 2, std::memory_order_relaxed);
    a.queue_synced_ns.store(monotonic_ns(), std::memory_order_relaxed);
}

void reader_main(void*) {
    Alsa& a = alsa();
    midi_backend_realtime_thread();
    int n = snd_seq_poll_descriptors_count(a.seq, POLLIN);
    std::vector<pollfd> fds(size_t(n > 0 ? n : 0) + 1);
    n = snd_seq_poll_descriptors(a.seq, fds.data(), unsigned(fds.size() - 1), POLLIN);
    fds[size_t(n)] = pollfd{a.stop_fd, POLLIN, 0};
    for (;;) {
        int timeout = -1;
        if (a.queue >= 0) {
            int64_t due = a.queue_synced_ns.load(std::memory_order_relaxed) + sync_every_ns - monotonic_ns();
            if (due <= 0) {
                sync_queue_clock(2);
                due = sync_every_ns;
            }
            timeout = int(due / 1000000) + 1;
        }
        int woken = poll(fds.data(), nfds_t(n + 1), timeout);
        if (woken < 0 && errno != EINTR) {
            sleep_ms(100);
            continue;
        }
        if (a.stopping.load()) return;
        if (woken <= 0) continue;
        a.batch.pass();
        for (;;) {
            snd_seq_event_t* ev = nullptr;
            int r = snd_seq_event_input(a.seq, &ev);
            int64_t read_ns = monotonic_ns();
            if (r == -EAGAIN || r == -EINTR) break;
            if (r == -ENOSPC) {
                // The kernel's queue overflowed: events were lost.
                midi_count_input_overrun();
                for (InSlot& s : a.in)
                    if (MidiHandle* h = s.handle.load()) midi_in_error(h);
                continue;
            }
            if (r < 0 || ev == nullptr) {
                // A failing client (the sequencer went away): do not spin.
                a.batch.leave();
                sleep_ms(50);
                a.batch.pass();
                break;
            }
            deliver(ev, read_ns);
        }
        a.batch.leave();
    }
}

}  // namespace alsa_backend
