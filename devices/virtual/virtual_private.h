// What the virtual loopback's two files share: the one loopback and its
// ring. virtual_delivery.cpp hands sends to the input as a driver's thread
// would: on its delivery thread (time-critical) for what is queued, or on the
// sender's thread for a short send with nothing queued before it;
// virtual_backend.cpp the lifecycle, the senders' side and the backend's table.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "devices/midi_backend.h"
#include "platform/rt_gate.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace loopback {

constexpr uint32_t ring_size = 4096;  // sends beyond it are dropped (and counted)

struct Entry {
    MidiHandle* out;
    MIDIHDR* header;  // a long send, or null
    int64_t ns;  // when it was sent
    uint32_t word;
};

// One instance for the program, never destroyed: the delivery thread may be
// the last to touch it at exit.
struct Loopback {
    SpscRing<Entry, ring_size> ring;  // senders push (in turns), the thread pops
    std::mutex producer_lock;  // senders on several threads take turns
    Event wake;
    Thread thread;
    std::atomic<bool> stopping{false};
    // The delivery thread passes `delivering` around each delivery to the
    // input; closing the input takes it away and waits for the gate.
    RtGate delivering;
    std::atomic<MidiHandle*> input{nullptr};
    MidiHandle* output = nullptr;  // main thread
    bool output_open = false;
    bool input_open = false;
    // Closing the output waits until the ring is empty: the thread sets
    // `drained` when it empties it while somebody waits, and counts what it
    // has taken, so that the closer waits as long as sends flow. Once they
    // stop flowing for a second the closer sets `give_up`: the thread then
    // hands back what is left, each long send failed.
    std::atomic<bool> drain_wanted{false};
    std::atomic<bool> give_up{false};
    std::atomic<uint64_t> taken{0};
    Event drained;
};

inline Loopback& loop() {
    static Loopback* l = new Loopback;
    return *l;
}

// The delivery thread's body; arg is the loopback.
void thread_main(void* arg);

// A short message handed to the input now, on the caller's thread. Only with
// producer_lock held and the ring empty: an entry leaves the ring once it has
// been delivered, so an empty ring means the delivery thread is not
// delivering, and what it delivered before happened before this (its pop and
// this sender's look at the ring). Order is kept: nothing was queued before.
void deliver_short(Loopback& l, uint32_t word);

}  // namespace loopback
