// The node tables behind the MIDI service: what each input and output node
// holds (its device or serial interface, its receive buffers, its running
// status), and the service's process-wide state shared by its device callback
// and the serial readers. Only the MIDI service's own sources (and its tests)
// include this; the layers above see midi/midi_svc.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/shared_ref.h"
#include "base/text_win.h"
#include "midi/handlers.h"
#include "midi/midi_svc.h"
#include "midi/serial_interface.h"
#include "devices/midi_device.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"

enum NodeKind { device_node = 0, serial_node = 1 };

// Receive buffers for system exclusive a node holds: each takes a whole
// message up to the limit (midi_sysex_limit(), read when the node opens), so
// that this many may come back to back before the scheduler thread reads one.
constexpr int sysex_buffer_count = 16;
constexpr int node_name_chars = 35;

struct InputNode {
    MIDIINCAPS caps{};
    char name[node_name_chars + 1] = "";
    int open = 0;
    int kind = device_node;
    // A device node's number in the device layer's list, and whether the
    // device is there (a gone one keeps its node, listed as gone).
    unsigned device = 0;
    int present = 1;
    HMIDIIN handle = nullptr;
    SharedRef<SerialInterface> serial;
    // The node's receive buffers: sysex_buffer_count headers, each with
    // sysex_buffer_bytes of its own (null when the node takes no system
    // exclusive). A message a parser keeps takes its buffer's bytes with it,
    // and the header gets new ones.
    MIDIHDR* sysex_headers = nullptr;
    uint32_t sysex_buffer_bytes = 0;
    // Bytes taken with the headers for those a parser keeps, so that the
    // scheduler thread never allocates (under the big lock).
    char* spare_data[sysex_buffer_count] = {};
    int spare_count = 0;
    // Buffers handed to the device when the node was opened.
    int buffer_count = 0;
    // A number unique to the current sysex_headers, changed when they are
    // freed. System-exclusive records carry the generation they were queued
    // in, so that records of freed buffers are dropped unread.
    std::atomic<uint32_t> sysex_generation{0};
    // Buffers that came back while the input queue was full: the callback
    // keeps them here (its writer) and process_input hands them back to the
    // device (its reader), so that a full queue cannot leave the node deaf.
    SpscRing<MIDIHDR*, 64> orphans;
    // Device errors, counted on the device's thread (which must not print)
    // and reported by process_input on the scheduler thread.
    std::atomic<uint32_t> input_errors{0};
    std::atomic<uint32_t> sysex_errors{0};
    // What the device's decoder dropped, by kind, with the last status byte
    // or length for the Warning.
    std::atomic<uint32_t> cut_messages{0};
    std::atomic<uint32_t> cut_status{0};
    std::atomic<uint32_t> stray_bytes{0};
    std::atomic<uint32_t> sysex_cut{0};
    std::atomic<uint32_t> sysex_no_room{0};
    std::atomic<uint32_t> sysex_too_long{0};
    std::atomic<uint32_t> too_long_length{0};
};

// One system-exclusive send: its header, and the message's bytes, held until
// the device lets go of the header.
struct LongSend {
    MIDIHDR header{};
    SharedRef<ExtendedData> bytes;
    int busy = 0;
    uint32_t order = 0;  // of sending, within the node
};

struct LongSends {
    // Sends that may be on their way at once, to one node: the next one is
    // refused, with a Warning, while every header is out.
    static constexpr int slots = 64;
    LongSend items[slots];
    int busy = 0;
    uint32_t sent = 0;  // sends so far: the next one's order
};

struct OutputNode {
    MIDIOUTCAPS caps{};
    char name[node_name_chars + 1] = "";
    int open = 0;
    int kind = device_node;
    unsigned device = 0;
    int present = 1;
    // Messages to a gone device (not there, or away while open) go nowhere:
    // the first one of a run says so. Cleared by each refresh of the tables.
    int gone_said = 0;
    HMIDIOUT handle = nullptr;
    SharedRef<SerialInterface> serial;
    uint8_t last_status = 0;
    int status_deadline = 0;
    // The node's system-exclusive sends still going out (device nodes, while
    // open): allocated when the node opens, so that the headers keep their
    // addresses while the device holds them, also across a refresh.
    LongSends* long_sends = nullptr;
    // Its device went with its server: the first failed send said so, the
    // others fail quietly.
    int lost_said = 0;
};

template <typename Node>
struct NodeTable {
    Node* items;
    int count;
    explicit NodeTable(int n);
    ~NodeTable();
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;
};

using InputTable = NodeTable<InputNode>;
using OutputTable = NodeTable<OutputNode>;

class InputNodeList : public NodeList {
public:
    explicit InputNodeList(SharedRef<InputTable> t) : table(t) {}
    const char* node_name(uint8_t index) override;
    uint8_t node_count() override;
    SharedRef<InputTable> table;
};

class OutputNodeList : public NodeList {
public:
    explicit OutputNodeList(SharedRef<OutputTable> t) : table(t) {}
    const char* node_name(uint8_t index) override;
    uint8_t node_count() override;
    SharedRef<OutputTable> table;
};

struct SerialInterfaceList {
    SharedRef<SerialInterface>* items = nullptr;
    int count = 0;
    explicit SerialInterfaceList(int n);
    ~SerialInterfaceList();
    SerialInterfaceList(const SerialInterfaceList&) = delete;
    SerialInterfaceList& operator=(const SerialInterfaceList&) = delete;
};

// The callback of every device node and serial interface (instance value 0).
void device_callback(MidiHandle* handle, unsigned msg, uintptr_t instance, uintptr_t param1, uintptr_t param2);

// Process-wide state of the service, shared by the service, its device
// callback and the serial reader threads.
extern uint8_t chosen_input;
extern uint8_t chosen_output;
extern SharedRef<InputTable> input_table;
extern SharedRef<OutputTable> output_table;
extern text_win** midi_sink;
extern std::atomic<const MessageHandlers*> current_handlers;
extern std::atomic<Event*> midi_wake;
extern CriticalSection* midi_big_lock;

// Closes an open device node's device (the big lock held): what is queued
// goes out first, and the system-exclusive sends come back, a failed one said
// once. False, and the node left as it was, when the device refuses.
bool close_output_node(OutputNode& node, int n);

// Drops every queued record unread; the consumer's side, called by the
// service's destructor once nothing else consumes (records of its nodes mean
// nothing to a later service).
void discard_queued_input();
