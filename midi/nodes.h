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
#include "platform/midi_device.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"

enum NodeKind { device_node = 0, serial_node = 1 };

constexpr int sysex_buffer_count = 50;
constexpr int sysex_buffer_size = 128;
constexpr int node_name_chars = 35;
// The receive-buffer block of a node: sysex_buffer_count slots, each a MIDIHDR
// followed by its data area.
constexpr size_t sysex_slot_bytes = (sizeof(MIDIHDR) + sysex_buffer_size + alignof(MIDIHDR) - 1) /
                                    alignof(MIDIHDR) * alignof(MIDIHDR);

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
    uint8_t* sysex_block = nullptr;
    MIDIHDR* pending[sysex_buffer_count] = {};
    int pending_count = 0;
    // Buffers handed to the device when the node was opened.
    int buffer_count = 0;
    // A number unique to the current sysex_block, changed when it is freed.
    // System-exclusive records carry the generation they were queued in, so
    // that records of a freed block are dropped unread.
    std::atomic<uint32_t> sysex_generation{0};
    // Buffers that came back while the input queue was full: the callback
    // keeps them here (its writer) and process_input hands them back to the
    // device (its reader), so that a full queue cannot leave the node deaf.
    SpscRing<MIDIHDR*, 64> orphans;
    // Buffers the callback has seen come back, counted; each queued record
    // carries its number, so that process_input sees when one went missing
    // (to the orphans) and drops the message it belonged to.
    std::atomic<uint32_t> buffers_returned{0};
    uint32_t buffers_expected = 0;  // process_input's side
    // Device errors, counted on the device's thread (which must not print)
    // and reported by process_input on the scheduler thread.
    std::atomic<uint32_t> input_errors{0};
    std::atomic<uint32_t> sysex_errors{0};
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
    // The headers of the node's system-exclusive sends. Each lives with the
    // node, and its sysex_held keeps the bytes, for as long as the device may
    // hold them (a send that timed out and could not be unprepared); the next
    // send takes another header, so one late device does not stop the node.
    static constexpr int sysex_headers = 4;
    MIDIHDR sysex_header[sysex_headers] = {};
    SharedRef<ExtendedData> sysex_held[sysex_headers];
    int sysex_busy[sysex_headers] = {};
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
extern Event sysex_done;  // the system-exclusive completion event

// Drops every queued record unread; the consumer's side, called by the
// service's destructor once nothing else consumes (records of its nodes mean
// nothing to a later service).
void discard_queued_input();
