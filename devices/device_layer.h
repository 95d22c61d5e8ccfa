// What the device layer's own files share (devices/midi_device.cpp: the
// numbered lists and the opening; device_notices.cpp: the notice thread and
// the words for the user; device_input.cpp: input delivery; device_output.cpp:
// the way out): the open handle, the registered backends, the lists. Not for
// the backends, which see devices/midi_backend.h only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "devices/leave_log.h"
#include "devices/midi_backend.h"
#include "devices/midi_bytes.h"
#include "devices/running_status.h"
#include "platform/rt_gate.h"
#include "platform/spsc_ring.h"

// An input error raised on a thread that must not run the callback for it,
// kept for the notice thread: the callback's code and its first parameter.
struct DeferredError {
    unsigned msg;
    uintptr_t param1;
};

struct MidiHandle {
    const MidiBackend* backend = nullptr;
    void* port = nullptr;
    bool is_input = false;
    MidiCallback callback = nullptr;
    uintptr_t instance = 0;

    // Input.
    RtGate gate{false};  // open while started
    std::mutex add_lock;  // adders of buffers take turns
    SpscRing<MIDIHDR*, 256> buffers;
    std::atomic<bool> takes_sysex{false};  // a buffer was ever added
    bool backend_started = false;
    std::atomic<int64_t> start_ns{0};
    // The input's one decoder, fed by whichever thread delivers (one at a
    // time, inside the gate), and the receive buffer it is filling: taken
    // from `buffers` when a system exclusive begins, kept across messages
    // that were dropped, returned by midiInReset.
    MidiByteDecoder decoder{MidiBytesSink{}};
    MIDIHDR* filling = nullptr;
    // Buffers filled with the first pieces of a system exclusive longer than
    // one buffer, kept (linked by `next`) until its end comes, so that a
    // message is handed over whole or not at all; and buffers of a message
    // that was dropped, taken again before the queue's.
    MIDIHDR* pieces = nullptr;
    MIDIHDR* pieces_tail = nullptr;
    MIDIHDR* spare = nullptr;
    std::atomic<int> held{0};  // buffers added and not yet returned
    int64_t stamp_ns = 0;  // arrival of the bytes being decoded
    // Errors raised on a real-time thread, for the notice thread to deliver;
    // those that find the ring full are counted and delivered bare.
    SpscRing<DeferredError, 64> deferred;
    std::atomic<uint32_t> deferred_overflow{0};

    // Output.
    uint8_t running_status = 0;  // the status of the last channel message, for data-only words
    bool running_wanted = false;  // the wire form leaves repeated status bytes out
    RunningStatus wire;  // under running status: the status the wire continues
    int64_t status_deadline_ns = 0;
    std::atomic<int> outstanding{0};  // long sends the backend holds
    LeaveLog leave;  // when the last messages sent left

    // The device it was opened on, in the listing of that number.
    unsigned device = 0;
    uint64_t listing = 0;
};

namespace device_layer {

// One device for the life of the program (or until the set of backends
// changes): its number is its place in the list. A refresh finds each device
// the backends list again by its key (the backend's name for it) and updates
// its index; one that is not listed any more stays, gone, under its name.
// Only once the list holds reuse_from devices does a new one take the number
// of a gone device that is not open, so that devices coming and going under
// new names never grow the list without bound.
struct DeviceRef {
    const MidiBackend* backend;
    unsigned index;  // the backend's own number, while present
    std::string key;  // what identifies it across refreshes
    std::string name;  // as last listed, for the caps of a gone device
    bool present;
    int opened = 0;  // handles open on it
};
constexpr size_t reuse_from = 255;  // the node numbers there are

// Changes each time the lists start again, so that a handle opened in an
// earlier listing leaves the new one's counts alone.
extern uint64_t listing;
// Called as a handle is closed, on the main thread.
void device_closed(MidiHandle* h);

// ---- devices/midi_device.cpp ----

// The registered backends and servers. Constant-initialised, so that
// registrations from other files' static constructors may come in any order.
constexpr int max_backends = 8;
extern const MidiBackend* registered[max_backends];
extern int registered_count;
extern const MidiBackendServer* servers[max_backends];
extern int server_count;
// Set by a test on the main thread while no device is open; read by the
// notice thread.
extern std::atomic<const MidiBackend*> override_backend;
constexpr uint32_t override_bit = 1u << 31;  // its bit among the graph notices

// The lists change on the main thread only (refresh), under lists_lock, which
// the notice thread takes to name a lost server's devices.
extern std::mutex lists_lock;
extern std::vector<DeviceRef> inputs;
extern std::vector<DeviceRef> outputs;

// The registered server of a backend, or null.
const MidiBackendServer* server_of(const MidiBackend* b);

// Set while midi_devices_refresh() runs (main thread).
extern bool refreshing;

// ---- devices/device_notices.cpp ----

// The words go to the notice hook, if one is set.
void say(const char* text);
// Wakes the notice thread; any thread, no lock, no allocation.
void wake_notices();

// ---- devices/device_input.cpp ----

// Open inputs, for the notice thread to deliver the errors that a real-time
// thread only counted. Changed by open and close (main thread).
extern std::mutex inputs_open_lock;
extern std::vector<MidiHandle*> inputs_open;
// Set when a real-time thread kept an error for the notice thread.
extern std::atomic<bool> errors_deferred;
// The notice thread: the errors kept on real-time threads, each delivered
// through the callback (an input stopped meanwhile gets none).
void deliver_deferred_errors();
// The decoder's sink for an input handle.
MidiBytesSink sink_of(MidiHandle* h);

// ---- checks every operation makes ----

inline MMRESULT fault(const MidiBackend* b, MidiOp op) {
    return b->fault != nullptr ? b->fault(op) : MMSYSERR_NOERROR;
}

inline bool header_ok(const MIDIHDR* h, unsigned size) {
    return h != nullptr && size >= sizeof(MIDIHDR) && h->data != nullptr;
}

inline MMRESULT check_input(MidiHandle* h) {
    return h != nullptr && h->is_input ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

inline MMRESULT check_output(MidiHandle* h) {
    return h != nullptr && !h->is_input ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
}

}  // namespace device_layer
