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

#include "base/exception.h"
#include "base/visible.h"
#include "timing/clock.h"

uint8_t chosen_input = 0;
uint8_t chosen_output = 0;
SharedRef<InputTable> input_table;
SharedRef<OutputTable> output_table;
text_win** midi_sink = nullptr;
std::atomic<const MessageHandlers*> current_handlers{nullptr};
std::atomic<Event*> midi_wake{nullptr};
CriticalSection* midi_big_lock = nullptr;
Event sysex_done;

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

const char* InputNodeList::node_name(uint8_t index) { return table->items[index].name; }
uint8_t InputNodeList::node_count() { return uint8_t(table->count); }
const char* OutputNodeList::node_name(uint8_t index) { return table->items[index].name; }
uint8_t OutputNodeList::node_count() { return uint8_t(table->count); }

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

SharedRef<InputTable> build_input_table(SerialInterfaceList& serial, text_win** sink) {
    int devices = int(midiInGetNumDevs());
    int count = devices + serial.count;
    if (count > 255) count = 255;   // node numbers are 8 bits
    if (devices > count) devices = count;
    SharedRef<InputTable> t(new InputTable(count));
    for (int d = 0; d < devices; ++d) {
        InputNode& node = t->items[d];
        node.kind = device_node;
        if (midiInGetDevCapsA(unsigned(d), &node.caps, sizeof node.caps) != MMSYSERR_NOERROR) {
            report_warning(sink, "Unable to get info for input device %d", d);
            set_name(node.name, "Unknown");
        } else {
            set_name(node.name, node.caps.product_name);
        }
    }
    for (int k = 0; k < serial.count && devices + k < count; ++k) {
        int n = devices + k;
        InputNode& node = t->items[n];
        node.kind = serial_node;
        serial.items[k]->input_node = n;
        char text[80];
        std::snprintf(text, sizeof text, "MIDIator MS-124W input on %s", serial.items[k]->port_name);
        set_name(node.name, text);
        set_name(node.caps.product_name, text);
        node.serial = serial.items[k];
    }
    return t;
}

SharedRef<OutputTable> build_output_table(SerialInterfaceList& serial, text_win** sink) {
    int devices = int(midiOutGetNumDevs());
    int count = devices + 4 * serial.count;
    if (count > 255) count = 255;
    if (devices > count) devices = count;
    SharedRef<OutputTable> t(new OutputTable(count));
    for (int d = 0; d < devices; ++d) {
        OutputNode& node = t->items[d];
        node.kind = device_node;
        if (midiOutGetDevCapsA(unsigned(d), &node.caps, sizeof node.caps) != MMSYSERR_NOERROR) {
            report_warning(sink, "Unable to get info for output device %d", d);
            set_name(node.name, "Unknown");
        } else {
            set_name(node.name, node.caps.product_name);
        }
    }
    for (int k = 0; k < serial.count; ++k) {
        int f = devices + 4 * k;
        serial.items[k]->first_output_node = f;
        for (unsigned j = 0; j < 4 && f + int(j) < count; ++j) {
            OutputNode& node = t->items[f + int(j)];
            node.kind = serial_node;
            char text[80];
            std::snprintf(text, sizeof text, "MIDIator MS-124W output %u on %s", j + 1,
                          serial.items[k]->port_name);
            set_name(node.name, text);
            set_name(node.caps.product_name, text);
            node.serial = serial.items[k];
        }
    }
    return t;
}

}  // namespace

MIDIsvc::MIDIsvc(Settings* settings_, CriticalSection* big_lock, text_win** sink)
    : settings(settings_), input_queue_usage(10, power_of_two, "Input Queue Usage") {
    midi_big_lock = big_lock;
    midi_sink = sink;
    clock_init(sink);
    sysex_done.reset();
    midi_devices_refresh();

    int ports = int(std::strlen(settings->serial_ports));
    serial_interfaces = SharedRef<SerialInterfaceList>(new SerialInterfaceList(ports));
    for (int k = 0; k < ports; ++k) {
        char name[8];
        std::snprintf(name, sizeof name, "COM%c", settings->serial_ports[k]);
        serial_interfaces->items[k] =
            SharedRef<SerialInterface>(new SerialInterface(name, device_callback, sink));
    }

    input_table = build_input_table(*serial_interfaces, sink);
    output_table = build_output_table(*serial_interfaces, sink);

    // 0 at program start; again for each service, so that a later one (tests
    // build many) does not start from an earlier one's choice.
    chosen_input = 0;
    chosen_output = 0;
    InputNodeList inputs(input_table);
    find_node(inputs, settings->input_name, &chosen_input, sink);
    OutputNodeList outputs(output_table);
    find_node(outputs, settings->output_name, &chosen_output, sink);
}

MIDIsvc::~MIDIsvc() {
    // Whoever ran process_input (the scheduler) has let go of the service
    // before it is destroyed: see Scheduler::set_midi.
    close_inputs();
    close_outputs();
    clock_end();
    // The tables stay (a late callback may still look a node up), but their
    // references to the serial interfaces go first, so that releasing the list
    // shuts the interfaces down now, their reader threads awaited, while the
    // reporting sink still exists.
    for (int n = 0; n < input_table->count; ++n) input_table->items[n].serial.release();
    for (int n = 0; n < output_table->count; ++n) output_table->items[n].serial.release();
    serial_interfaces.release();
    CriticalSection::Guard guard(*midi_big_lock);
    discard_queued_input();
}

void set_current_handlers(const MessageHandlers* handlers) { current_handlers.store(handlers); }
void set_input_wake(Event* wake) { midi_wake.store(wake); }

uint8_t MIDIsvc::input_count() { return uint8_t(input_table->count); }
uint8_t MIDIsvc::output_count() { return uint8_t(output_table->count); }

const char* MIDIsvc::input_node_name(uint8_t node) {
    if (node >= input_count()) {
        report_warning(midi_sink, "invalid input node %u", unsigned(node));
        return "invalid";
    }
    return input_table->items[node].name;
}

const char* MIDIsvc::output_node_name(uint8_t node) {
    if (node >= output_count()) {
        report_warning(midi_sink, "invalid output node %u", unsigned(node));
        return "invalid";
    }
    return output_table->items[node].name;
}

int MIDIsvc::find_node(NodeList& list, const char* requested, uint8_t* chosen, text_win** sink) {
    uint8_t n = list.node_count();
    char wanted[node_name_chars + 1];
    upper_copy(wanted, requested);
    for (unsigned i = 0; i < n; ++i) {
        char name[node_name_chars + 1];
        upper_copy(name, list.node_name(uint8_t(i)));
        if (std::strstr(name, wanted) != nullptr) {
            char shown_requested[256];
            char shown_node[64];
            make_visible(shown_requested, sizeof shown_requested, requested);
            make_visible(shown_node, sizeof shown_node, list.node_name(uint8_t(i)));
            report_info(sink, "SUCCESS: \"%s\" matched to \"%s\"", shown_requested, shown_node);
            *chosen = uint8_t(i);
            return 0;
        }
    }
    if (n == 0) {
        report_warning(sink, "No input nodes exist");
        return 1;
    }
    // Left over from a larger table of an earlier service: fall back on node 0.
    if (*chosen >= n) *chosen = 0;
    char shown_requested[256];
    char shown_node[64];
    make_visible(shown_requested, sizeof shown_requested, requested);
    make_visible(shown_node, sizeof shown_node, list.node_name(*chosen));
    report_warning(sink, "Couldn't find \"%s\", using \"%s\" instead", shown_requested, shown_node);
    return 0;
}
