// The virtual loopback: one output device whose messages come back on one
// input device, so that the program runs, and its round-trip parsers work, on
// a machine with no MIDI at all. A short send with nothing queued before it
// is handed to the input at once on the sender's thread, as a device calls
// its callback: the input's one hand-off (to the scheduler) is then the only
// one. Long sends, and whatever is sent while something is queued, go into an
// SpscRing (senders take turns on a lock of their own) and return at once; a
// delivery thread of its own hands them to the input in order, as a driver's
// thread would. A long send is reported done once its bytes have reached the
// input (or found it closed).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "devices/midi_backend.h"
#include "devices/virtual/virtual_private.h"
#include "platform/rt_gate.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace loopback {

namespace {

const char input_name[] = "Zindo virtual in";
const char output_name[] = "Zindo virtual out";

bool push(Loopback& l, const Entry& e) {
    bool pushed;
    {
        std::lock_guard<std::mutex> g(l.producer_lock);
        pushed = l.ring.push(e);
    }
    if (!pushed) midi_count_output_full();
    l.wake.set();
    return pushed;
}

void start_thread(Loopback& l) {
    if (l.thread.running()) return;
    l.stopping.store(false);
    l.thread.start(thread_main, &l, ThreadPriority::time_critical);
}

void stop_thread_if_idle(Loopback& l) {
    if (l.input_open || l.output_open || !l.thread.running()) return;
    l.stopping.store(true);
    l.wake.set();
    l.thread.join(wait_infinite);
}

int refresh() { return 1; }
unsigned one() { return 1; }

MMRESULT input_caps(unsigned, MIDIINCAPS* caps) {
    std::snprintf(caps->product_name, sizeof caps->product_name, "%s", input_name);
    caps->support |= midi_caps_own;
    return MMSYSERR_NOERROR;
}

MMRESULT output_caps(unsigned, MIDIOUTCAPS* caps) {
    std::snprintf(caps->product_name, sizeof caps->product_name, "%s", output_name);
    caps->support |= midi_caps_own;
    caps->channel_mask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

MMRESULT open_input(unsigned, MidiHandle* handle, void** port) {
    Loopback& l = loop();
    if (l.input_open) return MMSYSERR_ALLOCATED;
    l.input.store(handle);
    l.input_open = true;
    *port = &l;
    start_thread(l);
    return MMSYSERR_NOERROR;
}

// The layer starts and stops delivery itself; the thread runs while a port is open.
MMRESULT start_input(void*) { return MMSYSERR_NOERROR; }
MMRESULT stop_input(void*) { return MMSYSERR_NOERROR; }

MMRESULT close_input(void* port) {
    Loopback& l = *static_cast<Loopback*>(port);
    l.input.store(nullptr);
    l.delivering.drain();  // a delivery under way may still hold the handle
    l.input_open = false;
    stop_thread_if_idle(l);
    return MMSYSERR_NOERROR;
}

MMRESULT open_output(unsigned, MidiHandle* handle, void** port) {
    Loopback& l = loop();
    if (l.output_open) return MMSYSERR_ALLOCATED;
    l.output = handle;
    l.output_open = true;
    *port = &l;
    start_thread(l);
    return MMSYSERR_NOERROR;
}

MMRESULT send_short(void* port, uint32_t, const uint8_t* bytes, int n) {
    if (n == 0) return MMSYSERR_NOERROR;
    uint32_t word = 0;
    for (int i = 0; i < n; ++i) word |= uint32_t(bytes[i]) << (8 * i);
    Loopback& l = *static_cast<Loopback*>(port);
    bool pushed;
    {
        // The look and the push under one hold, so that no other sender's
        // message comes between them. The input's callback takes no lock
        // and never waits, so delivering under it keeps another sender
        // waiting no longer than a push.
        std::lock_guard<std::mutex> g(l.producer_lock);
        if (l.ring.size() == 0) {
            deliver_short(l, word);
            return MMSYSERR_NOERROR;
        }
        // The ring is full only when the input side has stalled; a cable
        // would lose the message too, so the sender is never held up.
        pushed = l.ring.push(Entry{nullptr, nullptr, monotonic_ns(), word});
    }
    if (!pushed) midi_count_output_full();
    l.wake.set();
    return MMSYSERR_NOERROR;
}

MMRESULT send_long(void* port, MIDIHDR* header) {
    Loopback& l = *static_cast<Loopback*>(port);
    return push(l, Entry{l.output, header, monotonic_ns(), 0}) ? MMSYSERR_NOERROR
                                                                    : MMSYSERR_NOMEM;
}

MMRESULT close_output(void* port) {
    Loopback& l = *static_cast<Loopback*>(port);
    // Everything queued goes out first (a long send holds the caller's
    // header), for as long as it flows; what a stalled input leaves after a
    // second without progress, or after the end of the program's outputs
    // has passed its instant, is handed back failed. Either way every header
    // has come back before the close returns.
    l.drain_wanted.store(true);
    l.drained.reset();
    l.wake.set();
    uint64_t seen = l.taken.load();
    for (int idle = 0; !l.ring.empty();) {
        l.drained.wait(100);
        uint64_t now = l.taken.load();
        idle = now != seen ? 0 : idle + 1;
        seen = now;
        if (idle >= 10 || midi_out_end_overdue()) l.give_up.store(true);
    }
    l.drain_wanted.store(false);
    l.give_up.store(false);
    l.output_open = false;
    l.output = nullptr;
    stop_thread_if_idle(l);
    return MMSYSERR_NOERROR;
}

const MidiBackend backend = {
    "virtual", 100, refresh, one, one, input_caps, output_caps,
    open_input, start_input, stop_input, close_input,
    open_output, send_short, send_long, close_output,
    nullptr,
};

MidiBackendRegistration registration(&backend);

}  // namespace

}  // namespace loopback

using namespace loopback;

uint64_t virtual_midi_dropped() { return loop().ring.dropped(); }
