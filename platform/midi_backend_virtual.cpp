// The virtual loopback: one output device whose messages come back on one
// input device, so that the program runs, and its round-trip parsers work, on
// a machine with no MIDI at all. Sends are queued in a fixed ring and return at
// once; a delivery thread of its own hands them to the input as a driver's
// thread would, time-stamped at the moment they were sent. A long send is
// reported done once its bytes have reached the input (or found it closed).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/midi_backend.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/timer.h"

namespace {

const char input_name[] = "Zindo virtual in";
const char output_name[] = "Zindo virtual out";

constexpr uint32_t ring_size = 4096;   // a power of two; sends beyond it are dropped

struct Entry {
    MidiHandle* out;
    MIDIHDR* header;   // a long send, or null
    int64_t ns;        // when it was sent
    uint32_t word;
};

// One instance for the program, never destroyed: the delivery thread may be
// the last to touch it at exit.
struct Loopback {
    Entry ring[ring_size];
    std::atomic<uint32_t> head{0};   // next slot to fill; producers only
    std::atomic<uint32_t> tail{0};   // next slot to deliver; the thread only
    std::mutex producer_lock;        // senders on several threads take turns
    Event wake;
    Thread thread;
    std::atomic<bool> stopping{false};
    std::mutex input_lock;           // held while delivering to the input
    MidiHandle* input = nullptr;     // guarded by input_lock
    MidiHandle* output = nullptr;    // main thread
    bool output_open = false;
    bool input_open = false;
    std::atomic<uint64_t> dropped{0};
};

Loopback& loop() {
    static Loopback* l = new Loopback;
    return *l;
}

void deliver(Loopback& l, const Entry& e) {
    {
        std::lock_guard<std::mutex> g(l.input_lock);
        if (l.input != nullptr) {
            if (e.header != nullptr)
                midi_in_sysex(l.input, reinterpret_cast<const uint8_t*>(e.header->data),
                              e.header->buffer_length);
            else
                midi_in_short(l.input, e.word, midi_in_elapsed_ms_at(l.input, e.ns));
        }
    }
    if (e.header != nullptr) midi_out_done(e.out, e.header);
}

void thread_main(void* arg) {
    Loopback& l = *static_cast<Loopback*>(arg);
    for (;;) {
        uint32_t t = l.tail.load(std::memory_order_relaxed);
        while (t != l.head.load(std::memory_order_acquire)) {
            deliver(l, l.ring[t % ring_size]);
            l.tail.store(++t, std::memory_order_release);
        }
        if (l.stopping.load()) return;
        l.wake.wait(wait_infinite);
    }
}

bool push(Loopback& l, const Entry& e) {
    std::lock_guard<std::mutex> g(l.producer_lock);
    uint32_t h = l.head.load(std::memory_order_relaxed);
    if (h - l.tail.load(std::memory_order_acquire) >= ring_size) {
        l.dropped.fetch_add(1);
        return false;
    }
    l.ring[h % ring_size] = e;
    l.head.store(h + 1, std::memory_order_release);
    l.wake.set();
    return true;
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
    return MMSYSERR_NOERROR;
}

MMRESULT output_caps(unsigned, MIDIOUTCAPS* caps) {
    std::snprintf(caps->product_name, sizeof caps->product_name, "%s", output_name);
    caps->channel_mask = 0xFFFF;
    return MMSYSERR_NOERROR;
}

MMRESULT open_input(unsigned, MidiHandle* handle, void** port) {
    Loopback& l = loop();
    if (l.input_open) return MMSYSERR_ALLOCATED;
    {
        std::lock_guard<std::mutex> g(l.input_lock);
        l.input = handle;
    }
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
    {
        std::lock_guard<std::mutex> g(l.input_lock);   // waits for a delivery under way
        l.input = nullptr;
    }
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
    // The ring is full only when the input side has stalled; a cable would
    // lose the message too, so the sender is never held up.
    push(*static_cast<Loopback*>(port), Entry{nullptr, nullptr, monotonic_ns(), word});
    return MMSYSERR_NOERROR;
}

MMRESULT send_long(void* port, MIDIHDR* header) {
    Loopback& l = *static_cast<Loopback*>(port);
    return push(l, Entry{l.output, header, monotonic_ns(), 0}) ? MMSYSERR_NOERROR
                                                                    : MMSYSERR_NOMEM;
}

MMRESULT close_output(void* port) {
    Loopback& l = *static_cast<Loopback*>(port);
    // Everything queued goes out first (a long send holds the caller's header).
    for (int i = 0; i < 1000 && l.tail.load() != l.head.load(); ++i) sleep_ms(1);
    if (l.tail.load() != l.head.load()) return MIDIERR_STILLPLAYING;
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

uint64_t virtual_midi_dropped() { return loop().dropped.load(); }
