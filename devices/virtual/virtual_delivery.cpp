// The virtual loopback's delivery: the thread (time-critical) takes each send
// from the ring and hands it to the input through the layer's decoder, as a
// driver's thread would, and reports a long send done once its bytes have
// reached the input (or found it closed); a short send with nothing queued
// before it is handed over the same way on the sender's own thread.
#include <atomic>
#include <cstdint>

#include "devices/midi_backend.h"
#include "devices/virtual/virtual_private.h"
#include "platform/sync.h"
#include "platform/timer.h"

namespace loopback {

namespace {

void deliver(Loopback& l, const Entry& e) {
    l.delivering.pass();
    if (MidiHandle* input = l.input.load()) {
        // Through the input's decoder, as a cable's bytes would go; they
        // arrive as they are handed over.
        int64_t now = monotonic_ns();
        if (e.header != nullptr) {
            midi_in_bytes(input, reinterpret_cast<const uint8_t*>(e.header->data), e.header->buffer_length, now);
        } else {
            uint8_t bytes[3] = {uint8_t(e.word), uint8_t(e.word >> 8), uint8_t(e.word >> 16)};
            midi_in_bytes(input, bytes, size_t(midi_message_length(bytes[0])), now);
        }
    }
    l.delivering.leave();
    if (e.header != nullptr) midi_out_done(e.out, e.header);
}

}  // namespace

void deliver_short(Loopback& l, uint32_t word) { deliver(l, Entry{nullptr, nullptr, 0, word}); }

void thread_main(void* arg) {
    Loopback& l = *static_cast<Loopback*>(arg);
    for (;;) {
        while (const Entry* e = l.ring.front()) {
            if (!l.give_up.load())
                deliver(l, *e);
            else if (e->header != nullptr)
                midi_out_failed(e->out, e->header, 0);
            else
                midi_count_output_full();
            l.ring.pop();
            l.taken.fetch_add(1, std::memory_order_relaxed);
        }
        if (l.drain_wanted.load()) l.drained.set();
        if (l.stopping.load()) return;
        l.wake.wait(wait_infinite);
    }
}

}  // namespace loopback
