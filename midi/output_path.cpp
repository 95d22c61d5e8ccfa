// The output path: sends a Message to an output node at once, under the big
// lock, as a packed word (with running status when the settings ask for it) or
// as one system-exclusive buffer whose completion it waits for. Also opening
// and closing output nodes.
#include "base/exception.h"
#include "midi/midi_svc.h"
#include "midi/nodes.h"
#include "timing/clock.h"

namespace {

[[noreturn]] void unhandled_node_type() {
    report_error(midi_sink, "unhandled node type");
    throw Zindo_Pelkwin::exception();
}

// After a system message, and after any reset, the full status goes with
// every message until half a second passes without one.
uint32_t apply_running_status(OutputNode& node, uint32_t word) {
    int now = clock_last_reading();
    uint8_t s = uint8_t(word);
    if ((s & 0xF0) == 0xF0 || time_before(now, node.status_deadline)) {
        node.last_status = 0;
        node.status_deadline = time_add(now, 1000);
    }
    if (node.last_status == s) return word >> 8;
    node.last_status = s;
    return word;
}

// Headers the device kept after sends that timed out: free again once the
// device lets go of them. Returns a free header, or null while the device
// still holds every one.
MIDIHDR* free_header(OutputNode& node) {
    MIDIHDR* free = nullptr;
    for (int i = 0; i < OutputNode::sysex_headers; ++i) {
        if (node.sysex_busy[i] && midiOutUnprepareHeader(node.handle, &node.sysex_header[i],
                                                         sizeof node.sysex_header[i]) == MMSYSERR_NOERROR) {
            node.sysex_busy[i] = 0;
            node.sysex_held[i].release();
        }
        if (!node.sysex_busy[i] && free == nullptr) free = &node.sysex_header[i];
    }
    return free;
}

// The node a message is addressed to, when it exists and is open; otherwise
// null, after the Warning that says why.
OutputNode* writable_node(int n) {
    if (n >= output_table->count) {
        report_warning(midi_sink, "invalid output node %u", unsigned(n));
        return nullptr;
    }
    OutputNode& node = output_table->items[n];
    // A node keeps its number when its device goes: what is addressed to it
    // goes nowhere (never to another device), said once a node and run.
    bool gone = node.kind == device_node && (node.open ? midi_handle_absent(node.handle) : !node.present);
    if (gone) {
        if (!node.gone_said)
            report_warning(midi_sink, "on \"%s\" (node %d) the device has gone: its output goes nowhere",
                           node.name, n);
        node.gone_said = 1;
        return nullptr;
    }
    if (!node.open) {
        report_warning(midi_sink, "on \"%s\" (node %d) attempt to write output when not open",
                       node.name, n);
        return nullptr;
    }
    return &node;
}

void send_sysex(const Message* m) {
    const ExtendedData& ed = *m->ext;
    if (ed.ed_type != ed_sysex) {
        report_warning(midi_sink, "attempted to write extended message with unrecognized ed type");
        return;
    }
    int n = m->node;
    OutputNode* target = writable_node(n);
    if (target == nullptr) return;
    OutputNode& node = *target;
    switch (node.kind) {
    case device_node:
        break;
    case serial_node:
        report_warning(midi_sink,
                       "on \"%s\" (node %d) system exclusive not supported yet for MIDIator output",
                       node.name, n);
        return;
    default:
        unhandled_node_type();
    }
    MIDIHDR* header = free_header(node);
    if (header == nullptr) {
        report_warning(midi_sink, "on \"%s\" (node %d) unable to unprepare MIDIHDR for sysex",
                       node.name, n);
        return;
    }
    node.last_status = 0;
    MIDIHDR& h = *header;
    h = MIDIHDR{};
    h.data = reinterpret_cast<char*>(ed.sysex.data);
    h.buffer_length = uint32_t(ed.sysex.length);
    h.flags = 0;
    if (midiOutPrepareHeader(node.handle, &h, sizeof h) != MMSYSERR_NOERROR) {
        report_warning(midi_sink, "on \"%s\" (node %d) unable to prepare MIDIHDR for sysex",
                       node.name, n);
        return;
    }
    if (MMRESULT r = midiOutLongMsg(node.handle, &h, sizeof h); r != MMSYSERR_NOERROR) {
        bool quiet = r == MIDIERR_NODEVICE && node.lost_said;
        node.lost_said = r == MIDIERR_NODEVICE;
        if (!quiet) report_warning(midi_sink, "on \"%s\" (node %d) unable to send sysex", node.name, n);
        midiOutUnprepareHeader(node.handle, &h, sizeof h);
        return;
    }
    if (sysex_done.wait(1000) != WaitResult::signalled)
        report_warning(midi_sink, "on \"%s\" (node %d) timed out sending sysex", node.name, n);
    if (midiOutUnprepareHeader(node.handle, &h, sizeof h) != MMSYSERR_NOERROR) {
        report_warning(midi_sink, "on \"%s\" (node %d) unable to unprepare MIDIHDR for sysex",
                       node.name, n);
        // The device may still read the header and the bytes: keep both.
        int i = int(header - node.sysex_header);
        node.sysex_busy[i] = 1;
        node.sysex_held[i] = m->ext;
    }
}

}  // namespace

uint8_t MIDIsvc::open_output() {
    CriticalSection::Guard guard(*midi_big_lock);
    uint8_t n = chosen_output;
    if (n >= output_table->count) {
        report_warning(midi_sink, "invalid output node %u", unsigned(n));
        return n;
    }
    OutputNode& node = output_table->items[n];
    node.last_status = 0;
    if (node.open) {
        // Outputs stay open from run to run: a serial port lost meanwhile is
        // opened again here, as the parser starts.
        if (node.kind == serial_node) node.serial->reopen_if_lost();
        return n;
    }
    switch (node.kind) {
    case device_node: {
        HMIDIOUT h = nullptr;
        if (midiOutOpen(&h, node.device, device_callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
            report_warning(midi_sink, "couldn't open connection to \"%s\" (node %d)", node.name, n);
            return n;
        }
        node.handle = h;
        // The running-status rule compares the deadline with the clock: start
        // it at the opening, so the first messages are not taken for ones
        // sent just after a reset.
        node.status_deadline = clock_last_reading();
        break;
    }
    case serial_node:
        node.serial->open_output(n - node.serial->first_output_node);
        break;
    default:
        unhandled_node_type();
    }
    node.open = 1;
    return n;
}

void MIDIsvc::send(const Message* m) {
    CriticalSection::Guard guard(*midi_big_lock);
    if (m->ext) {
        if (m->ext->ed_type == ed_meta) return;
        send_sysex(m);
        return;
    }
    uint32_t word = m->packed();
    int n = m->node;
    OutputNode* target = writable_node(n);
    if (target == nullptr) return;
    OutputNode& node = *target;
    switch (node.kind) {
    case device_node: {
        if (settings->running_status != 0) word = apply_running_status(node, word);
        MMRESULT r = midiOutShortMsg(node.handle, word);
        // A device whose server went away fails every send: one Warning a node.
        if (r == MIDIERR_NODEVICE && node.lost_said) break;
        node.lost_said = r == MIDIERR_NODEVICE;
        if (r != MMSYSERR_NOERROR) {
            char text[256];
            midiOutGetErrorTextA(r, text, sizeof text);
            report_warning(midi_sink, "on \"%s\" (node %d) output error -- %s", node.name, n, text);
        }
        break;
    }
    case serial_node:
        node.serial->write(n - node.serial->first_output_node, word);
        break;
    default:
        unhandled_node_type();
    }
}

void MIDIsvc::close_outputs() {
    CriticalSection::Guard guard(*midi_big_lock);
    OutputTable* t = output_table.get();
    for (int i = 0; i < t->count; ++i) {
        OutputNode& node = t->items[i];
        if (!node.open) continue;
        switch (node.kind) {
        case device_node:
            free_header(node);
            if (midiOutClose(node.handle) != MMSYSERR_NOERROR) {
                report_warning(midi_sink, "unable to close \"%s\" (node %d)", node.name, i);
                break;
            }
            node.handle = nullptr;
            node.open = 0;
            break;
        case serial_node:
            node.serial->close_output(i - node.serial->first_output_node);
            node.open = 0;
            break;
        default:
            unhandled_node_type();
        }
    }
}
