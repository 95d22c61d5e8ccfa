// The node tables behind the MIDI service: what each input and output node
// holds (its device or serial interface, its receive buffers, its long
// sends), and the service's process-wide state shared by its device callback
// and the serial readers, with how the tables reach the callback. Only the MIDI service's own sources (and its tests)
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

// The bytes of one opening of an input node's receive buffers that are not
// in a header: the spares, and those kept messages borrow. A block's life:
//
//   in a header, with the device --filled--> read by the parser (scheduler)
//      ^                                        |            |
//      |<-------- given back unread -------------+            | kept
//      |                                                      v
//   a spare <--receive_bytes_back (any thread)-- borrowed by a message
//      |                                             (its header takes a spare,
//      +--> freed when the opening ends                or waits for one)
//           (a borrowed one once it comes back)
// Spares are taken
// by the scheduler thread under the big lock; borrowed bytes come back from
// whichever thread lets the message go (receive_bytes_back), without a lock.
// The node closing gives the spares up; the block goes with the last bytes
// that come back, so a message may outlive its node's opening.
struct ReceiveBytes {
    // Room for every block of the opening: the headers' and the spares'.
    static constexpr int slots = 2 * sysex_buffer_count;
    std::atomic<char*> spare[slots] = {};
    // The node's opening and each borrowed block hold the record.
    std::atomic<int> holders{1};
    std::atomic<bool> closed{false};
    // Headers of the node waiting for bytes (the node's waiting_count, for
    // the other threads): bytes that come back then wake the scheduler.
    std::atomic<int> wanted{0};
};

// Makes the record with `spares` blocks of `bytes` (fewer when memory is
// short); null when it cannot be made. Main thread.
ReceiveBytes* make_receive_bytes(uint32_t bytes, int spares);
// A spare block, or null when none is left. One taker at a time (the
// scheduler thread under the big lock).
char* take_spare(ReceiveBytes* home);
// A kept message borrows a block: it goes back with receive_bytes_back.
void lend_receive_bytes(ReceiveBytes* home);
// The node's opening ends: the spares are freed, and so are the borrowed
// blocks as they come back.
void close_receive_bytes(ReceiveBytes* home);

// What a node of either direction holds: its device, or its serial
// interface, and whether it is open.
template <typename Caps>
struct Node {
    Caps caps{};
    char name[node_name_chars + 1] = "";
    int open = 0;
    int kind = device_node;
    // A device node's number in the device layer's list, and whether the
    // device is there (a gone one keeps its node, listed as gone).
    unsigned device = 0;
    int present = 1;
    MidiHandle* handle = nullptr;  // while its device is open
    SharedRef<SerialInterface> serial;

    // A device node whose device is not there, or away while it is open.
    bool gone() const { return kind == device_node && (open ? midi_handle_absent(handle) : !present); }
};

struct InputNode : Node<MIDIINCAPS> {
    // The node's receive buffers: sysex_buffer_count headers, each with
    // sysex_buffer_bytes of its own (null when the node takes no system
    // exclusive). A message a parser keeps borrows its buffer's bytes, and
    // the header gets a spare from `receive`; the bytes go back there when
    // the parser lets the message go.
    MIDIHDR* sysex_headers = nullptr;
    uint32_t sysex_buffer_bytes = 0;
    ReceiveBytes* receive = nullptr;
    // Headers whose bytes a kept message took when no spare was left: they
    // wait, unprepared, for bytes to come back (scheduler thread, under the
    // big lock), and the device goes on with the others.
    MIDIHDR* waiting[sysex_buffer_count] = {};
    int waiting_count = 0;
    int waiting_said = 0;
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

struct OutputNode : Node<MIDIOUTCAPS> {
    // Messages to a gone device go nowhere: the first one of a run says so.
    // Cleared by each refresh of the tables.
    int gone_said = 0;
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
    int left_out = 0;  // devices and serial nodes past the last node number
    explicit NodeTable(int n);
    ~NodeTable();
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;
};

using InputTable = NodeTable<InputNode>;
using OutputTable = NodeTable<OutputNode>;

// A node table seen as a NodeList, for name matching.
template <typename Node>
class NodeTableList : public NodeList {
public:
    explicit NodeTableList(SharedRef<NodeTable<Node>> t) : table(t) {}
    const char* node_name(uint8_t index) override { return table->items[index].name; }
    uint8_t node_count() override { return uint8_t(table->count); }
    SharedRef<NodeTable<Node>> table;
};

using InputNodeList = NodeTableList<InputNode>;
using OutputNodeList = NodeTableList<OutputNode>;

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
// The node tables, owned by the service: replaced only by the main thread
// with the big lock held (publish_tables), and read under the big lock or on
// the main thread.
extern SharedRef<InputTable> input_table;
extern SharedRef<OutputTable> output_table;
// The input table as the device callback sees it on the backends' own
// threads, without a lock: one acquire load a callback, of a table that is
// whole before it is published and is freed only once no callback that may
// have loaded it is still inside (callback_barrier).
extern std::atomic<InputTable*> live_input_table;
extern text_win** midi_sink;
extern std::atomic<const MessageHandlers*> current_handlers;
extern std::atomic<Event*> midi_wake;
extern CriticalSection* midi_big_lock;

// Makes these the service's tables: the callback sees the new input table
// from now on, and the old tables go once no callback can still read them.
// Main thread, the big lock held.
void publish_tables(SharedRef<InputTable> in, SharedRef<OutputTable> out);
// Returns once every device callback that was inside when it was called has
// left (callbacks that enter later see what was published before): a wait
// for work that takes no lock, so never long.
void callback_barrier();

// Takes back the long sends of forwarded messages (bytes an input lent) the
// devices have finished with, and lets go of their bytes, which go back to
// their input. The scheduler thread, under the big lock, when a device said
// one was done. (Other sends wait for the node's next send or its closing:
// their messages may have copies on a thread without the big lock.)
void reclaim_finished_sends();

// Opens a device node's device, whole, wherever it is opened (a parser's
// start, a refresh after its server came back): its handle, its long-send
// table, the running status the settings ask for; the node is open. False,
// and the node left closed, when the device refuses. The big lock held.
bool open_output_device(OutputNode& node, bool running_status);

// Closes an open device node's device (the big lock held): what is queued
// goes out first, and the system-exclusive sends come back, a failed one said
// once. False, and the node left as it was, when the device refuses.
bool close_output_node(OutputNode& node, int n);

// A node of neither kind: an Error, and the program ends (an exception).
[[noreturn]] void unhandled_node_type();

// Closes every open node of a table (the big lock held): a device node by
// close_device(node, n), which returns false when the device refuses (the
// node stays open, with a Warning); a serial node by close_serial(node, n).
template <typename Node, typename Device, typename Serial>
void close_open_nodes(NodeTable<Node>& t, Device close_device, Serial close_serial) {
    for (int n = 0; n < t.count; ++n) {
        Node& node = t.items[n];
        if (!node.open) continue;
        if (node.kind == device_node) {
            if (!close_device(node, n)) {
                report_warning(midi_sink, "unable to close \"%s\" (node %d)", node.name, n);
                continue;
            }
            node.handle = nullptr;
        } else if (node.kind == serial_node) {
            close_serial(node, n);
        } else {
            unhandled_node_type();
        }
        node.open = 0;
    }
}

// Closes one output of a MIDIator (the big lock held) and takes back the
// system-exclusive sends its writer has let go of; the long-send table goes
// once none is left with the writer, and is otherwise kept with the node for
// a later close to take back.
void close_serial_output(OutputNode& node, int n);

// Where the sends addressed to an output node go: to that node, or, once a
// device named on the command line has come while a parser runs, from the
// fallback's node (the number the parser holds) to the newcomer's. Written by
// the main thread under the big lock (MIDIsvc::take_late_devices); every
// sender reads it under the big lock too, and atomically, so that a redirect
// is seen whole by the next send after it. 0: none; else the node + 1.
extern std::atomic<uint16_t> output_redirect[256];
inline int output_target(int n) {
    int to = n >= 0 && n < 256 ? output_redirect[n].load(std::memory_order_acquire) : 0;
    return to != 0 ? to - 1 : n;
}

// Releases what sounds on output node n itself, whatever its sends are
// redirected to (one note-off for each note on, controller 64 at 0 for a
// held pedal), and forgets it; returns the notes released. The big lock is
// taken.
int release_sounding_on(int n);

// Drops every queued record unread; the consumer's side, called by the
// service's destructor once nothing else consumes (records of its nodes mean
// nothing to a later service).
void discard_queued_input();
