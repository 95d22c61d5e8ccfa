// The MIDI service's nodes: building the input and output node tables from the
// device layer and the serial interfaces, naming them, matching the requested
// names, the node queries, and the service's construction and destruction.
// The input path is in midi/input_path.cpp, the output path in
// midi/output_path.cpp.
#include "midi/midi_svc.h"
#include "midi/nodes.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/exception.h"
#include "platform/sync.h"
#include "platform/visible.h"
#include "platform/wake_fd.h"
#include "timing/clock.h"

uint8_t chosen_input = 0;
uint8_t chosen_output = 0;
SharedRef<InputTable> input_table;
SharedRef<OutputTable> output_table;
std::atomic<InputTable*> live_input_table{nullptr};
text_win** midi_sink = nullptr;
std::atomic<const MessageHandlers*> current_handlers{nullptr};
std::atomic<Event*> midi_wake{nullptr};
CriticalSection* midi_big_lock = nullptr;
std::atomic<uint16_t> output_redirect[256];

template <typename Node>
NodeTable<Node>::NodeTable(int n) : items(new Node[n > 0 ? n : 1]), count(n) {}

template <typename Node>
NodeTable<Node>::~NodeTable() {
    delete[] items;
}

template struct NodeTable<InputNode>;
template struct NodeTable<OutputNode>;

SerialInterfaceList::SerialInterfaceList(int n)
    : items(new SharedRef<SerialInterface>[n > 0 ? n : 1]), count(n) {}

SerialInterfaceList::~SerialInterfaceList() { delete[] items; }

namespace {

int power_of_two(int i) { return 1 << i; }

// Upper-case copy of at most node_name_chars characters: longer requested
// names are matched on their beginning.
void upper_copy(char (&to)[node_name_chars + 1], const char* from) {
    int i = 0;
    for (; i < node_name_chars && from[i] != '\0'; ++i)
        to[i] = char(std::toupper(static_cast<unsigned char>(from[i])));
    to[i] = '\0';
}

// Copies text, cut to fit, with a visible stand-in for every control
// character (a device's name is printed as it is stored).
template <size_t size>
void set_name(char (&name)[size], const char* text) {
    make_visible(name, size, text);
}

// Device nodes first, then the serial interfaces' nodes; devices that the
// device layer listed after the first tables were built follow those. The
// node of device d is d below the first count, d + the serial nodes above.
int first_input_devices = -1;  // -1: the first tables are not built yet
int first_output_devices = -1;

int device_node_number(int d, int first, int serial_nodes) { return d < first ? d : d + serial_nodes; }

// Node numbers are 8 bits: what would be numbered past the last is left out,
// said once for each direction and service.
constexpr int node_numbers = 255;
bool input_cut_said = false;
bool output_cut_said = false;

// What sets the input table apart from the output table: the device
// layer's calls, and the nodes each serial interface has (an input; four
// outputs, numbered from the first).
template <typename Node>
struct Side;

template <>
struct Side<InputNode> {
    static constexpr const char* word = "input";
    static constexpr int serial_nodes = 1;
    static int& first_devices() { return first_input_devices; }
    static bool& cut_said() { return input_cut_said; }
    static unsigned devices() { return midiInGetNumDevs(); }
    static bool present(unsigned d) { return midi_in_device_present(d); }
    static bool caps(unsigned d, MIDIINCAPS* c) { return midiInGetDevCapsA(d, c, sizeof *c) == MMSYSERR_NOERROR; }
    static void number(SerialInterface& s, int first) { s.input_node = first; }
    static void name(char* text, size_t size, unsigned, const char* port) {
        std::snprintf(text, size, "MIDIator MS-124W input on %s", port);
    }
};

template <>
struct Side<OutputNode> {
    static constexpr const char* word = "output";
    static constexpr int serial_nodes = 4;
    static int& first_devices() { return first_output_devices; }
    static bool& cut_said() { return output_cut_said; }
    static unsigned devices() { return midiOutGetNumDevs(); }
    static bool present(unsigned d) { return midi_out_device_present(d); }
    static bool caps(unsigned d, MIDIOUTCAPS* c) {
        return midiOutGetDevCapsA(d, c, sizeof *c) == MMSYSERR_NOERROR;
    }
    static void number(SerialInterface& s, int first) { s.first_output_node = first; }
    static void name(char* text, size_t size, unsigned j, const char* port) {
        std::snprintf(text, size, "MIDIator MS-124W output %u on %s", j + 1, port);
    }
};

template <typename Node>
SharedRef<NodeTable<Node>> build_table(SerialInterfaceList& serial, text_win** sink) {
    using S = Side<Node>;
    int devices = int(S::devices());
    if (S::first_devices() < 0) S::first_devices() = devices;
    int first = S::first_devices();
    int serial_nodes = S::serial_nodes * serial.count;
    int count = devices + serial_nodes;
    int left_out = count > node_numbers ? count - node_numbers : 0;
    if (left_out > 0) count = node_numbers;
    SharedRef<NodeTable<Node>> t(new NodeTable<Node>(count));
    t->left_out = left_out;
    std::string first_left_out;  // the name numbered first past the last
    for (int d = 0; d < devices; ++d) {
        int n = device_node_number(d, first, serial_nodes);
        if (n >= count) {
            if (n == count) {
                decltype(Node::caps) caps{};
                char name[64];
                set_name(name, S::caps(unsigned(d), &caps) ? caps.product_name : "Unknown");
                first_left_out = std::string(S::word) + " \"" + name + "\"";
            }
            continue;
        }
        Node& node = t->items[n];
        node.kind = device_node;
        node.device = unsigned(d);
        node.present = S::present(unsigned(d)) ? 1 : 0;
        if (!S::caps(unsigned(d), &node.caps)) {
            report_warning(sink, "Unable to get info for %s device %d", S::word, d);
            set_name(node.name, "Unknown");
        } else {
            set_name(node.name, node.caps.product_name);
        }
    }
    for (int k = 0; k < serial.count; ++k) {
        int f = first + S::serial_nodes * k;
        S::number(*serial.items[k], f);
        for (unsigned j = 0; j < unsigned(S::serial_nodes); ++j) {
            char text[80];
            S::name(text, sizeof text, j, serial.items[k]->port_name);
            if (f + int(j) >= count) {
                if (f + int(j) == count) first_left_out = std::string("\"") + text + "\"";
                continue;
            }
            Node& node = t->items[f + int(j)];
            node.kind = serial_node;
            set_name(node.name, text);
            set_name(node.caps.product_name, text);
            node.serial = serial.items[k];
        }
    }
    if (left_out > 0 && !S::cut_said()) {
        S::cut_said() = true;
        if (left_out == 1)
            report_warning(sink,
                           "no node number left for %s: node numbers stop at %d; choose fewer MIDI backends with "
                           "ZINDO_MIDI, or close the devices and clients you do not need",
                           first_left_out.c_str(), node_numbers);
        else
            report_warning(sink,
                           "no node number left for %s and %d more %ss: node numbers stop at %d; choose fewer "
                           "MIDI backends with ZINDO_MIDI, or close the devices and clients you do not need",
                           first_left_out.c_str(), left_out - 1, S::word, node_numbers);
    }
    return t;
}

SharedRef<InputTable> build_input_table(SerialInterfaceList& serial, text_win** sink) {
    return build_table<InputNode>(serial, sink);
}

SharedRef<OutputTable> build_output_table(SerialInterfaceList& serial, text_win** sink) {
    return build_table<OutputNode>(serial, sink);
}

// The words of the device layer (a server gone, a backend ZINDO_MIDI names
// that does not exist, a client renamed), as Warnings.
void device_notice(const char* text) { report_warning(midi_sink, "%s", text); }

// A requested name that means Zindo's own port of this direction
// ("Zindo Pelkwin:in" among the inputs) follows the client's actual name when
// a server gave it another one (a second Zindo on one JACK server is "Zindo
// Pelkwin-01"); the other instance's ports keep their names.
void own_name(const char* requested, const char* port, char (&wanted)[node_name_chars + 1]) {
    set_name(wanted, requested);
    char asked[64], given[64];
    if (!midi_device_client_renamed(asked, given, sizeof asked)) return;
    std::string a = std::string(asked) + ":" + port, r = requested;
    std::string ua = a, ur = r;
    for (char& c : ua) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : ur) c = char(std::toupper(static_cast<unsigned char>(c)));
    size_t at = ur.find(ua);
    if (at == std::string::npos) return;
    r.replace(at, a.size(), std::string(given) + ":" + port);
    set_name(wanted, r.c_str());
}

// The matcher: `shown` is the name as requested, `requested` what is looked
// for, `word` the direction ("input", "output"). With `quiet_if` set, a result
// whose node name equals it says nothing (the same match as the last time).
// Without a match the fallback is `preferred` (a node of this program's own)
// when it is not -1, else the node chosen before. `matched` (when given) says
// whether the name matched; `late` set, a match is a request that had matched
// nothing before and is met now, said as such.
// The first node whose name holds the requested one (case aside), or -1.
int first_match(NodeList& list, const char* requested) {
    char wanted[node_name_chars + 1];
    upper_copy(wanted, requested);
    for (unsigned i = 0; i < list.node_count(); ++i) {
        char name[node_name_chars + 1];
        upper_copy(name, list.node_name(uint8_t(i)));
        if (std::strstr(name, wanted) != nullptr) return int(i);
    }
    return -1;
}

// The Info line of a request met late.
void say_late(text_win** sink, const char* shown, const char* word, const char* node_name) {
    char shown_requested[256];
    char shown_node[64];
    make_visible(shown_requested, sizeof shown_requested, shown);
    make_visible(shown_node, sizeof shown_node, node_name);
    report_info(sink, "\"%s\" is here now: the %s is \"%s\"", shown_requested, word, shown_node);
}

int match_node(NodeList& list, const char* shown, const char* requested, uint8_t* chosen, text_win** sink,
               const char* quiet_if, const char* word, int preferred, bool* matched = nullptr, bool late = false) {
    if (matched != nullptr) *matched = false;
    uint8_t n = list.node_count();
    if (int found = first_match(list, requested); found >= 0) {
        const char* name = list.node_name(uint8_t(found));
        if (late && (quiet_if == nullptr || std::strcmp(quiet_if, name) != 0)) {
            say_late(sink, shown, word, name);
        } else if (quiet_if == nullptr || std::strcmp(quiet_if, name) != 0) {
            char shown_requested[256];
            char shown_node[64];
            make_visible(shown_requested, sizeof shown_requested, shown);
            make_visible(shown_node, sizeof shown_node, name);
            report_info(sink, "SUCCESS: \"%s\" matched to \"%s\"", shown_requested, shown_node);
        }
        if (matched != nullptr) *matched = true;
        *chosen = uint8_t(found);
        return 0;
    }
    if (n == 0) {
        if (quiet_if == nullptr || *quiet_if != '\0') report_warning(sink, "No %s nodes exist", word);
        return 1;
    }
    if (preferred >= 0 && preferred < n) *chosen = uint8_t(preferred);
    // Left over from a larger table of an earlier service: fall back on node 0.
    if (*chosen >= n) *chosen = 0;
    if (quiet_if == nullptr || std::strcmp(quiet_if, list.node_name(*chosen)) != 0) {
        char shown_requested[256];
        char shown_node[64];
        make_visible(shown_requested, sizeof shown_requested, shown);
        make_visible(shown_node, sizeof shown_node, list.node_name(*chosen));
        report_warning(sink, "Couldn't find %s \"%s\", using \"%s\" instead", word, shown_requested, shown_node);
    }
    return 0;
}

// The node names last chosen, for saying only what changed.
char last_input[node_name_chars + 1];
char last_output[node_name_chars + 1];
// A requested name that matched nothing the last time (its fallback was
// said): met later, by a device that came since, it is said as the device's
// arrival.
bool input_unmet = false;
bool output_unmet = false;

template <typename Node>
void match_table(const SharedRef<NodeTable<Node>>& table, const char* requested, const char* port, uint8_t* chosen,
                 char (&last)[node_name_chars + 1], bool& unmet, text_win** sink, bool quiet_if_same) {
    char wanted[node_name_chars + 1];
    NodeTableList<Node> list(table);
    own_name(requested, port, wanted);
    // A fallback never takes another program's port: the one chosen before
    // if it is ours, else the first of ours (another Zindo's, another
    // client's port is not).
    auto own = [&](int i) {
        return (table->items[i].caps.support & midi_caps_own) != 0 && !table->items[i].gone();
    };
    int preferred = -1;
    if (*chosen < table->count && own(*chosen)) preferred = *chosen;
    for (int i = 0; i < table->count && preferred < 0; ++i)
        if (own(i)) preferred = i;
    bool matched = false;
    match_node(list, requested, wanted, chosen, sink, quiet_if_same ? last : nullptr, Side<Node>::word, preferred,
               &matched, unmet && quiet_if_same);
    unmet = !matched;
    set_name(last, table->count > 0 ? table->items[*chosen].name : "");
}

// The node of this table that a request matches now (-1: none), by the
// matcher's rule.
template <typename Node>
int requested_node(const SharedRef<NodeTable<Node>>& table, const char* requested, const char* port) {
    char wanted[node_name_chars + 1];
    own_name(requested, port, wanted);
    NodeTableList<Node> list(table);
    return first_match(list, wanted);
}

// Fallback outputs whose sends a late device took: closed at the next
// refresh, once nothing is addressed to them.
bool let_go[256];

void match_requested(Settings* settings, text_win** sink, bool quiet_if_same) {
    match_table(input_table, settings->input_name, "in", &chosen_input, last_input, input_unmet, sink,
                quiet_if_same);
    match_table(output_table, settings->output_name, "out", &chosen_output, last_output, output_unmet, sink,
                quiet_if_same);
}

// Open output nodes go on under the same numbers in the new table: a number
// names the same device in both. So do the sends a closed MIDIator output
// still has with its writer.
void carry_open_outputs(OutputTable& from, OutputTable& to) {
    for (int i = 0; i < from.count && i < to.count; ++i) {
        OutputNode& old = from.items[i];
        OutputNode& node = to.items[i];
        if (!old.open) {
            if (old.kind == serial_node && node.kind == serial_node && old.long_sends != nullptr &&
                node.long_sends == nullptr) {
                node.long_sends = old.long_sends;
                old.long_sends = nullptr;
            }
            continue;
        }
        node.open = 1;
        node.handle = old.handle;
        node.long_sends = old.long_sends;
        old.long_sends = nullptr;
        node.lost_said = old.lost_said;
        old.open = 0;
        old.handle = nullptr;
    }
}

void release_serial_refs(InputTable* in, OutputTable* out) {
    if (in != nullptr)
        for (int n = 0; n < in->count; ++n) in->items[n].serial.release();
    if (out != nullptr)
        for (int n = 0; n < out->count; ++n) out->items[n].serial.release();
}

}  // namespace

MIDIsvc::MIDIsvc(Settings* settings_, CriticalSection* big_lock, text_win** sink)
    : settings(settings_), input_queue_usage(10, power_of_two, "Input Queue Usage") {
    input_queue_usage.quiet_when_empty = true;
    midi_big_lock = big_lock;
    midi_sink = sink;
    clock_init(sink);
    midi_device_set_notice_hook(device_notice);
    midi_devices_refresh();
    report_device_notices(sink);

    int ports = int(std::strlen(settings->serial_ports));
    serial_interfaces = SharedRef<SerialInterfaceList>(new SerialInterfaceList(ports));
    for (int k = 0; k < ports; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "COM%c", settings->serial_ports[k]);
        serial_interfaces->items[k] =
            SharedRef<SerialInterface>(new SerialInterface(name, device_callback, sink));
    }

    // Numbered afresh for each service (tests build many).
    first_input_devices = first_output_devices = -1;
    input_cut_said = output_cut_said = false;
    {
        CriticalSection::Guard guard(*midi_big_lock);
        // Inputs first, so that their reports come first.
        SharedRef<InputTable> in = build_input_table(*serial_interfaces, sink);
        SharedRef<OutputTable> out = build_output_table(*serial_interfaces, sink);
        publish_tables(std::move(in), std::move(out));
    }

    // 0 at program start; again for each service, so that a later one (tests
    // build many) does not start from an earlier one's choice.
    chosen_input = 0;
    chosen_output = 0;
    input_unmet = output_unmet = false;
    for (int i = 0; i < 256; ++i) {
        output_redirect[i].store(0);
        let_go[i] = false;
    }
    match_requested(settings, sink, false);
}

MIDIsvc::~MIDIsvc() {
    // Whoever ran process_input (the scheduler) has let go of the service
    // before it is destroyed: see Scheduler::set_midi.
    close_inputs();
    close_outputs();
    report_device_notices(midi_sink);
    midi_device_set_notice_hook(nullptr);
    clock_end();
    // The tables stay (a late callback may still look a node up), but their
    // references to the serial interfaces go first, so that releasing the list
    // shuts the interfaces down now, their reader threads awaited, while the
    // reporting sink still exists.
    release_serial_refs(input_table.get(), output_table.get());
    serial_interfaces.release();
    CriticalSection::Guard guard(*midi_big_lock);
    discard_queued_input();
}

void MIDIsvc::refresh_nodes() {
    // Devices that went with their server are let go of first: a backend
    // reconnects only once none of them is open. They are opened again below
    // when the server is back with them.
    std::vector<int> reopen;
    {
        CriticalSection::Guard guard(*midi_big_lock);
        OutputTable* t = output_table.get();
        // A fallback whose sends a late device took goes now: nothing more
        // reaches it, and its last releases have long gone out.
        for (int i = 0; i < t->count; ++i) {
            OutputNode& node = t->items[i];
            if (!let_go[i] || !node.open || i == chosen_output) continue;
            let_go[i] = false;
            if (node.kind == device_node && close_output_node(node, i)) {
                node.handle = nullptr;
                node.open = 0;
            } else if (node.kind == serial_node) {
                close_serial_output(node, i);
            }
        }
        for (int i = 0; i < t->count; ++i) {
            OutputNode& node = t->items[i];
            if (!node.open || node.kind != device_node || !midi_handle_lost(node.handle)) continue;
            if (close_output_node(node, i)) {
                node.handle = nullptr;
                node.open = 0;
                node.present = 0;  // until the new tables say otherwise
                reopen.push_back(i);
            }
        }
    }
    // Without the big lock: probing for a server may take a moment, and the
    // tasks of the last parser (releases) go on meanwhile.
    midi_devices_refresh();
    CriticalSection::Guard guard(*midi_big_lock);
    SharedRef<InputTable> in = build_input_table(*serial_interfaces, midi_sink);
    SharedRef<OutputTable> out = build_output_table(*serial_interfaces, midi_sink);
    carry_open_outputs(*output_table, *out);
    publish_tables(in, out);
    // The tasks left addressed to those nodes (releases above all) reach the
    // same devices, now that they are back.
    for (int i : reopen) {
        OutputNode& node = output_table->items[i];
        if (!node.present || node.open) continue;
        open_output_device(node, settings->running_status != 0);
    }
    match_requested(settings, midi_sink, true);
    // The node a parser is about to open is its own again, should a late
    // device have taken its sends before.
    output_redirect[chosen_output].store(0, std::memory_order_release);
    let_go[chosen_output] = false;
}

bool MIDIsvc::take_late_devices() {
    if (!input_unmet && !output_unmet) return false;
    // As refresh_nodes does, without the big lock; an output whose server
    // went stays as it is until the next choice.
    midi_devices_refresh();
    uint8_t old_in = chosen_input, old_out = chosen_output;
    int in_at = -1, out_at = -1;
    bool input_was_open = false, input_sysex = false, output_was_open = false;
    {
        CriticalSection::Guard guard(*midi_big_lock);
        SharedRef<InputTable> in = build_input_table(*serial_interfaces, midi_sink);
        SharedRef<OutputTable> out = build_output_table(*serial_interfaces, midi_sink);
        if (input_unmet) in_at = requested_node(in, settings->input_name, "in");
        if (output_unmet) out_at = requested_node(out, settings->output_name, "out");
        if (in_at < 0 && out_at < 0) return false;  // the tables stay as they are
        if (old_in < input_table->count) {
            InputNode& node = input_table->items[old_in];
            input_was_open = node.open != 0;
            input_sysex = node.sysex_headers != nullptr;
        }
        output_was_open = old_out < output_table->count && output_table->items[old_out].open;
        // An input table is replaced only with every input closed; without
        // an input to take (or when the open one is the one asked for now),
        // the open one goes on in the table it is in.
        bool replace_inputs = in_at >= 0 && !(input_was_open && in_at == old_in);
        if (replace_inputs) close_inputs();
        carry_open_outputs(*output_table, *out);
        if (!replace_inputs) in = input_table;
        publish_tables(std::move(in), std::move(out));
        if (in_at >= 0) {
            chosen_input = uint8_t(in_at);
            input_unmet = false;
            set_name(last_input, input_table->items[in_at].name);
            say_late(midi_sink, settings->input_name, "input", input_table->items[in_at].name);
        }
        if (out_at >= 0) {
            chosen_output = uint8_t(out_at);
            output_unmet = false;
            set_name(last_output, output_table->items[out_at].name);
            say_late(midi_sink, settings->output_name, "output", output_table->items[out_at].name);
        }
    }
    if (in_at >= 0 && input_was_open && in_at != old_in) {
        // What the fallback queued is taken first, on the clock of its own
        // start (a bounded wait: the scheduler takes input within a moment).
        for (int ms = 0; ms < 100 && input_queue_count() > 0; ++ms) sleep_ms(1);
        open_input(input_sysex);
    }
    if (out_at >= 0 && output_was_open && out_at != old_out) {
        // The device is opened without the big lock (a server's round trips
        // must not hold the scheduler's sends up), into a node of its own
        // until it is whole; nothing addresses the newcomer's node yet.
        OutputNode& node = output_table->items[out_at];
        OutputNode opened;
        bool ready = node.open != 0;
        if (!ready && node.kind == device_node) {
            opened.device = node.device;
            ready = open_output_device(opened, settings->running_status != 0);
            if (!ready)
                report_warning(midi_sink, "couldn't open connection to \"%s\" (node %d)", node.name, out_at);
        } else if (!ready) {
            ready = open_output() == out_at && node.open != 0;
        }
        MidiHandle* fallback = nullptr;  // to close once the big lock is let go
        LongSends* fallback_sends = nullptr;
        if (ready) {
            CriticalSection::Guard guard(*midi_big_lock);
            if (!node.open) {
                node.handle = opened.handle;
                node.long_sends = opened.long_sends;
                node.lost_said = 0;
                node.gone_said = 0;
                node.open = 1;
            }
            // What sounds on the fallback is released there, and what is
            // sent to its number from now on goes to the newcomer.
            release_sounding_on(old_out);
            for (auto& r : output_redirect)
                if (r.load() == old_out + 1) r.store(uint16_t(out_at + 1), std::memory_order_release);
            output_redirect[out_at].store(0, std::memory_order_release);
            output_redirect[old_out].store(uint16_t(out_at + 1), std::memory_order_release);
            // Nothing reaches the fallback any more. With no system
            // exclusive of its in flight, no other thread touches its node
            // either (the scheduler reclaims only busy long sends), so it is
            // closed now, outside the big lock, its close waiting for the
            // releases to go out; otherwise at the next refresh.
            OutputNode& old = output_table->items[old_out];
            if (old.open && old.kind == device_node && (old.long_sends == nullptr || old.long_sends->busy == 0)) {
                fallback = old.handle;
                fallback_sends = old.long_sends;
                old.handle = nullptr;
                old.long_sends = nullptr;
                old.open = 0;
            } else {
                let_go[old_out] = true;
            }
        }
        if (fallback != nullptr && midiOutClose(fallback) != MMSYSERR_NOERROR) {
            // Kept, and tried again at the next refresh.
            CriticalSection::Guard guard(*midi_big_lock);
            OutputNode& old = output_table->items[old_out];
            old.handle = fallback;
            old.long_sends = fallback_sends;
            old.open = 1;
            let_go[old_out] = true;
        } else {
            delete fallback_sends;
        }
    }
    report_device_notices(midi_sink);
    return true;
}

WakeFd& MIDIsvc::device_changes() { return midi_devices_changed(); }

void publish_tables(SharedRef<InputTable> in, SharedRef<OutputTable> out) {
    live_input_table.store(in.get(), std::memory_order_release);
    // The old tables may still be read by a callback that loaded them.
    callback_barrier();
    input_table = in;
    output_table = out;
}

void device_losses(uint64_t* input, uint64_t* output) { midi_device_losses(input, output); }

void library_words(char* to, size_t size) { midi_device_library_words(to, size); }

void set_current_handlers(const MessageHandlers* handlers) { current_handlers.store(handlers); }
void set_input_wake(Event* wake) { midi_wake.store(wake); }

void report_device_notices(text_win** sink) {
    char text[512];
    while (midi_device_notice(text, sizeof text)) {
        if (text[0] == midi_info_mark)
            report_info(sink, "%s", text + 1);
        else
            report_warning(sink, "%s", text);
    }
}

uint8_t MIDIsvc::input_count() { return uint8_t(input_table->count); }
uint8_t MIDIsvc::output_count() { return uint8_t(output_table->count); }
int MIDIsvc::inputs_left_out() { return input_table->left_out; }
int MIDIsvc::outputs_left_out() { return output_table->left_out; }

const char* MIDIsvc::input_node_name(uint8_t node) {
    if (node >= input_count()) {
        report_warning(midi_sink, "invalid input node %u", unsigned(node));
        return "invalid";
    }
    return input_table->items[node].name;
}

bool MIDIsvc::input_node_gone(uint8_t node) { return node < input_count() && input_table->items[node].gone(); }
bool MIDIsvc::output_node_gone(uint8_t node) { return node < output_count() && output_table->items[node].gone(); }

const char* MIDIsvc::output_node_name(uint8_t node) {
    if (node >= output_count()) {
        report_warning(midi_sink, "invalid output node %u", unsigned(node));
        return "invalid";
    }
    return output_table->items[node].name;
}

int MIDIsvc::find_node(NodeList& list, const char* requested, uint8_t* chosen, text_win** sink, const char* word) {
    return match_node(list, requested, requested, chosen, sink, nullptr, word, -1);
}
