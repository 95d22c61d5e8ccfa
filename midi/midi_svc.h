// MIDIsvc: the MIDI service. It presents the machine's MIDI devices and the
// MIDIator serial interfaces as numbered input and output nodes, matches the
// requested node names, carries input from the device callback through the
// input queue to the current parser, and sends parsers' messages out.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/settings.h"
#include "core/text_win.h"
#include "midi/message.h"
#include "midi/serial_interface.h"
#include "midi/shared_ref.h"
#include "platform/midi_device.h"
#include "platform/sync.h"
#include "timing/histogram.h"

class Scheduler;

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
    // keeps them here (one writer, one reader) and process_input hands them
    // back to the device, so that a full queue cannot leave the node deaf.
    MIDIHDR* orphans[sysex_buffer_count + 1] = {};
    std::atomic<int> orphan_write{0};
    std::atomic<int> orphan_read{0};
};

struct OutputNode {
    MIDIOUTCAPS caps{};
    char name[node_name_chars + 1] = "";
    int open = 0;
    int kind = device_node;
    HMIDIOUT handle = nullptr;
    SharedRef<SerialInterface> serial;
    uint8_t last_status = 0;
    int status_deadline = 0;
    // The header of the node's system-exclusive send. It lives with the node,
    // and sysex_held keeps the bytes, for as long as the device may hold them
    // (a send that timed out and could not be unprepared).
    MIDIHDR sysex_header{};
    SharedRef<ExtendedData> sysex_held;
    int sysex_busy = 0;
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

// A read-only view of one node table, for name matching.
class NodeList {
public:
    virtual ~NodeList() = default;
    virtual const char* node_name(uint8_t index) = 0;
    virtual uint8_t node_count() = 0;
};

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

class MIDIsvc {
public:
    MIDIsvc(Settings* settings, Scheduler* scheduler, CriticalSection* big_lock, text_win** sink);
    ~MIDIsvc();
    MIDIsvc(const MIDIsvc&) = delete;
    MIDIsvc& operator=(const MIDIsvc&) = delete;

    uint8_t input_count();
    uint8_t output_count();
    const char* input_node_name(uint8_t node);
    const char* output_node_name(uint8_t node);
    static int find_node(NodeList& list, const char* requested, uint8_t* chosen, text_win** sink);

    // Input path.
    uint8_t open_input(bool with_sysex);
    void close_inputs();
    void process_input();

    // Output path.
    uint8_t open_output();
    void send(const Message* m);
    void close_outputs();

    Settings* settings;
    Histogram input_queue_usage;
    SharedRef<SerialInterfaceList> serial_interfaces;
    int input_start_time = 0;
};

// Prints what the device layer's backends have to tell the user, one Warning
// each (a synthesizer without a SoundFont, messages lost on an audio thread).
// Main thread: after the device lists are built and at the end of each run.
void report_device_notices(text_win** sink);

// The callback of every device node and serial interface (instance value 0).
void device_callback(MidiHandle* handle, unsigned msg, uintptr_t instance, uintptr_t param1,
                     uintptr_t param2);

// Process-wide state of the service, shared by the service, its device
// callback and the serial reader threads.
extern uint8_t chosen_input;
extern uint8_t chosen_output;
extern SharedRef<InputTable> input_table;
extern SharedRef<OutputTable> output_table;
extern text_win** midi_sink;
extern Scheduler* midi_scheduler;
extern CriticalSection* midi_big_lock;
extern Event sysex_done;   // the system-exclusive completion event

constexpr int input_queue_capacity = 1000;
// The input queue's usage: records queued now, and the most since the last
// reset of the statistics.
int input_queue_count();
int input_queue_high_water();
// Records lost to a full queue since the program started.
uint64_t input_queue_dropped();

// Drops every queued record unread; the consumer's side, called by the
// service's destructor once nothing else consumes (records of its nodes mean
// nothing to a later service).
void discard_queued_input();

// The device callback reads current_parser and one of its slots without the
// big lock. Whoever deletes a parser calls this after setting current_parser
// to null and before the delete: it returns once no callback can still be
// reading the old parser.
void input_filter_barrier();
