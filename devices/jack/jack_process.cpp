// The JACK backend's process callback, on JACK's real-time thread: drains
// each open output's ring into its port buffer, a message one period after
// it was queued and a long send over as many periods as it takes, and hands
// every input event to the layer's decoder with the instant of its frame.
// It takes no lock, allocates nothing and prints nothing: what it has to say
// it counts, and the layer's notice thread says it.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "devices/jack/jack_private.h"
#include "devices/midi_backend.h"
#include "platform/losses.h"
#include "platform/timer.h"

namespace jack_backend {

namespace {

// Writes what of the long send at the front fits this period's buffer, from
// frame `at` on; true once all of it is out. A message that fits an empty
// buffer goes in one event (it waits for the next period rather than be cut);
// a longer one goes in pieces, each as large as the buffer still takes.
bool write_long(OutSlot& s, void* buffer, const LongRef& ref, jack_nframes_t at, size_t empty_room) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(ref.header->data);
    uint32_t total = ref.header->buffer_length;
    while (s.long_sent < total) {
        uint32_t left = total - s.long_sent;
        size_t room = jack_midi_max_event_size(buffer);
        if (room < left && (s.long_sent == 0 ? left <= empty_room : false)) return false;
        if (room < left && room < least_piece) return false;
        uint32_t k = uint32_t(std::min<size_t>(left, room));
        jack_midi_data_t* dest = jack_midi_event_reserve(buffer, at, k);
        if (dest == nullptr) return false;
        std::memcpy(dest, p + s.long_sent, k);
        s.long_sent += k;
        s.written.fetch_add(k, std::memory_order_relaxed);
    }
    return true;
}

// JACK's microsecond clock and ours, read together at the start of a cycle:
// a frame becomes a time on JACK's clock (jack_frames_to_time), and that an
// instant of monotonic_ns().
struct CycleClock {
    jack_client_t* client;
    jack_nframes_t start;
    int64_t jack_to_ns;
    // PipeWire's JACK may answer for a frame with a time far off (one beyond
    // what an int64 of nanoseconds holds was seen): the present instant
    // stands in for it then, a period off at most.
    int64_t ns_of(jack_nframes_t offset) const {
        jack_time_t us = jack_frames_to_time(client, start + offset);
        jack_time_t now = jack_get_time();
        if (us > now + 10000000 || us + 10000000 < now) us = now;
        return int64_t(us) * 1000 + jack_to_ns;
    }
};

void drain_output(OutSlot& s, jack_nframes_t nframes, const CycleClock& clock) {
    jack_nframes_t cycle_start = clock.start;
    jack_port_t* port = s.port.load(std::memory_order_acquire);
    if (port == nullptr) return;
    void* buffer = jack_port_get_buffer(port, nframes);
    jack_midi_clear_buffer(buffer);
    if (s.ring == nullptr || s.held.load()) return;
    size_t empty_room = jack_midi_max_event_size(buffer);
    OutRing& r = *s.ring;
    jack_nframes_t last = 0;
    while (OutChunk* first = r.front()) {
        uint32_t size = first->size;
        uint32_t k = size == long_send ? 1 : chunks_for(size);
        if (size == 0 || r.size() < k) break;  // the sender is still writing it
        jack_nframes_t at = last;
        if (size != long_send && first->at_ns != 0) {
            // A message meant for an instant leaves at its frame, by JACK's
            // own clock (the inverse of ns_of); one already past at once.
            int64_t jack_us = (first->at_ns - clock.jack_to_ns + 500) / 1000;
            jack_nframes_t frame = jack_time_to_frames(clock.client, jack_time_t(jack_us < 0 ? 0 : jack_us));
            int32_t offset = int32_t(frame - cycle_start);
            if (offset >= int32_t(nframes)) break;  // a later period's
            at = offset < 0 ? 0 : jack_nframes_t(offset);
            if (at < last) at = last;
        } else if (size != long_send || s.long_sent == 0) {
            // Every message leaves exactly one period after it was queued, at
            // the same place within its period: a constant latency and no
            // jitter instead of bunching at the start of the cycle. The rest
            // of a long send goes on from the start of each period.
            int32_t offset = int32_t(first->frame + nframes - cycle_start);
            if (offset >= int32_t(nframes)) {
                if (offset < 2 * int32_t(nframes)) break;  // due next cycle
                offset = 0;  // the frame clock jumped (an xrun): send it now
            }
            at = offset < 0 ? 0 : jack_nframes_t(offset);
            if (at < last) at = last;
        }
        if (size == long_send) {
            // A long send to a peer that went fails rather than go nowhere,
            // and when the peer comes back the next one starts whole.
            if (s.absent.load(std::memory_order_relaxed)) {
                fail_front(s);
                continue;
            }
            LongRef ref;
            std::memcpy(&ref, first->bytes, sizeof ref);
            bool whole = write_long(s, buffer, ref, at, empty_room);
            if (s.long_sent > 0) last = at;
            if (!whole) break;  // the buffer is full: the rest next period
            // It has left once its last piece has.
            midi_out_left(s.leave_to.load(std::memory_order_acquire), first->number, clock.ns_of(last));
            r.pop();
            s.long_sent = 0;
            midi_out_done(ref.handle, ref.header);
            continue;
        }
        // Short messages only: one always fits an empty buffer, and one that
        // finds this one full waits for the next.
        jack_midi_data_t* dest = jack_midi_event_reserve(buffer, at, size);
        if (dest == nullptr) break;
        // It leaves at that frame.
        midi_out_left(s.leave_to.load(std::memory_order_acquire), first->number, clock.ns_of(at));
        for (uint32_t c = 0, done = 0; c < k; ++c) {
            OutChunk* chunk = r.front();
            uint32_t m = std::min(chunk_bytes, size - done);
            std::memcpy(dest + done, chunk->bytes, m);
            done += m;
            r.pop();
        }
        s.written.fetch_add(size, std::memory_order_relaxed);
        last = at;
    }
}

// monotonic_ns() less JACK's clock (jack_get_time, which need not be
// CLOCK_MONOTONIC: jackd may run on the raw clock) in nanoseconds. Taken from a
// pair of our readings around one of JACK's no more than 10 µs apart, so that
// a thread preempted between them keeps the last good figure instead; the two
// clocks part by a few ppm at most, far below a microsecond between cycles.
int64_t jack_clock_offset() {
    static int64_t offset = 0;  // process thread only
    static bool known = false;
    int64_t before = monotonic_ns();
    int64_t jack_ns = int64_t(jack_get_time()) * 1000;
    int64_t after = monotonic_ns();
    if (!known || after - before <= 10000) {
        offset = before + (after - before) / 2 - jack_ns;
        known = true;
    }
    return offset;
}

// The frame clock beside ours, each cycle (see Jack::clock_seq).
void publish_frame_clock(Jack& j, const CycleClock& clock) {
    if (j.clock_client != clock.client) {
        j.clock_client = clock.client;
        j.clock_frames = 0;
    } else {
        j.clock_frames += jack_nframes_t(clock.start - j.clock_last_start);
    }
    j.clock_last_start = clock.start;
    jack_nframes_t rate = jack_get_sample_rate(clock.client);
    if (rate == 0) return;
    // Sequentially consistent, all four: a reader that saw the same even
    // count before and after saw no write between.
    uint32_t seq = j.clock_seq.load();
    j.clock_seq.store(seq + 1);
    j.clock_at_ns.store(clock.ns_of(0));
    j.clock_frames_ns.store(int64_t(j.clock_frames * 1000000000ull / rate));
    j.clock_seq.store(seq + 2);
}

// Periods this client missed, counted as a loss (what arrived in them may be
// lost): a cycle whose frame time is more than a period after the last
// cycle's (the cycles between were skipped), or an xrun the server reported
// with no such jump, which costs at least the period it came in. A notice
// that comes within a few periods of a jump it explains is not counted again.
// Process thread only.
void count_missed_periods(jack_nframes_t cycle_start, jack_nframes_t nframes) {
    static jack_nframes_t last_start = 0;
    static jack_nframes_t last_jump = 0;
    static bool seen = false, jumped = false;
    if (frames_restart.exchange(false, std::memory_order_relaxed)) seen = jumped = false;
    uint64_t missed = 0;
    if (seen && nframes > 0) {
        jack_nframes_t step = cycle_start - last_start;
        if (step > nframes + nframes / 2) missed = (uint64_t(step) + nframes / 2) / nframes - 1;
    }
    if (missed != 0) {
        last_jump = cycle_start;
        jumped = true;
    }
    if (xrun_noticed.exchange(false, std::memory_order_relaxed) && missed == 0 &&
        (!jumped || cycle_start - last_jump > 4 * nframes))
        missed = 1;
    if (missed != 0) count_loss(LossKind::jack_periods, missed);
    last_start = cycle_start;
    seen = true;
}

}  // namespace

void fail_front(OutSlot& s) {
    OutRing& r = *s.ring;
    LongRef ref;
    std::memcpy(&ref, r.front()->bytes, sizeof ref);
    uint32_t sent = s.long_sent;
    s.long_sent = 0;
    r.pop();
    midi_out_failed(ref.handle, ref.header, sent);
}

void drop_sends(OutSlot& s) {
    if (s.ring == nullptr) return;
    s.held.store(true);
    wait_for_cycle();  // from here on this thread is the ring's reader
    {
        std::lock_guard<std::mutex> g(s.producer);
        OutRing& r = *s.ring;
        while (OutChunk* c = r.front()) {
            if (c->size == long_send) {
                fail_front(s);
                continue;
            }
            if (c->size != 0) midi_count_output_full();
            r.pop();
        }
        s.long_sent = 0;
    }
    s.held.store(false);
}

int process(jack_nframes_t nframes, void* arg) {
    Jack& j = jack();
    j.cycle.pass();
    midi_backend_realtime_thread();
    jack_client_t* client = static_cast<jack_client_t*>(arg);
    int64_t began = monotonic_ns();
    jack_nframes_t cycle_start = jack_last_frame_time(client);
    CycleClock clock{client, cycle_start, jack_clock_offset()};
    publish_frame_clock(j, clock);
    count_missed_periods(cycle_start, nframes);
    // Idle, this loop and the next are all a period costs beyond JACK's own
    // wake-up: only the slots ever used are visited, and inputs nobody
    // listens to are not even looked at.
    int in_used = j.in_used.load(std::memory_order_acquire);
    for (int k = 0; k < in_used; ++k) {
        InSlot& s = j.in[k];
        MidiHandle* h = s.handle.load(std::memory_order_acquire);
        jack_port_t* port = s.port.load(std::memory_order_acquire);
        if (h == nullptr || port == nullptr) continue;
        void* buffer = jack_port_get_buffer(port, nframes);
        jack_nframes_t count = jack_midi_get_event_count(buffer);
        for (jack_nframes_t i = 0; i < count; ++i) {
            jack_midi_event_t ev;
            if (jack_midi_event_get(&ev, buffer, i) != 0) continue;
            // The input's decoder joins what events split and keeps running
            // status across them.
            midi_in_bytes(h, ev.buffer, ev.size, clock.ns_of(ev.time));
        }
    }
    int out_used = j.out_used.load(std::memory_order_acquire);
    for (int k = 0; k < out_used; ++k) drain_output(j.out[k], nframes, clock);
    uint64_t us = uint64_t(monotonic_ns() - began) / 1000;
    ++j.profile[us < profile_bins ? us : profile_bins];
    if (us > j.profile_max) j.profile_max = us;
    j.cycles_done.fetch_add(1, std::memory_order_release);
    j.cycle.leave();
    return 0;
}

}  // namespace jack_backend
