// The output path: sends a Message to an output node at once, under the big
// lock, as a packed word (the device layer applies running status when the
// settings ask for it) or as one system-exclusive buffer, which the device
// sends in the background: the send returns at once, whatever its size, and
// what follows it to the same node leaves after it. Also opening and closing
// output nodes, and the ledger of what sounds on each output: a release of a
// note that does not sound is not sent, and every way out releases exactly
// what sounds (release_sounding).
#include <new>

#include "base/exception.h"
#include "midi/midi_svc.h"
#include "midi/nodes.h"
#include "midi/sounding_notes.h"
#include "devices/leave_log.h"
#include "devices/midi_backend.h"
#include "platform/timer.h"
#include "timing/clock.h"

namespace {

// Leave times of the sends to MIDIator outputs, by node number: a message
// leaves when the port has taken its bytes. (A device's are kept by the
// device layer.)
LeaveLog serial_leave[256];

// What sounds on each output, by node number (a number names one device for
// the life of the program). Under the big lock.
SoundingNotes sounding[256];

// What did not go out whole, said once for all the headers that came back
// failed together: the device went away (said once a node, like a failed
// send), or the node was closed with them still queued.
void say_failed(OutputNode& node, int n, int failed, uint32_t length, uint32_t sent, bool lost, bool closed) {
    if (failed == 0 || (lost && node.lost_said)) return;
    node.lost_said = lost;
    const char* why = lost     ? "the device has gone away"
                      : closed ? "the device could not take it before the node closed"
                               : "the device refused the rest";
    if (failed == 1)
        report_warning(midi_sink, "on \"%s\" (node %d) a system exclusive of %u bytes was cut off after %u: %s",
                       node.name, n, unsigned(length), unsigned(sent), why);
    else
        report_warning(midi_sink,
                       "on \"%s\" (node %d) %d system exclusive messages did not go out whole (the first, of %u "
                       "bytes, was cut off after %u): %s",
                       node.name, n, failed, unsigned(length), unsigned(sent), why);
}

// Takes back the headers the device has finished with (sent, or given up
// on) and lets go of their bytes. The big lock is held; the device marks a
// header done on its own thread, and reads of the flags are atomic. With
// `closed` the handle is gone and every header is back.
// With `borrowed_only`, only the sends of bytes an input lent (a forwarded
// message, whose every copy lives under the big lock) are taken back.
void reclaim(OutputNode& node, int n, bool closed = false, bool lost = false, bool borrowed_only = false) {
    LongSends* q = node.long_sends;
    if (q == nullptr || q->busy == 0) return;
    int failed = 0;
    const LongSend* first = nullptr;  // the earliest sent of the failed ones
    uint32_t first_length = 0, first_sent = 0;
    for (LongSend& s : q->items) {
        if (!s.busy) continue;
        if (borrowed_only && (s.bytes.is_null() || s.bytes->sysex.home == nullptr)) continue;
        if (node.kind == serial_node) {
            // A MIDIator's writer marks a header done when it lets go of it,
            // and says itself what it could not send.
            if ((__atomic_load_n(&s.header.flags, __ATOMIC_ACQUIRE) & MHDR_DONE) == 0) continue;
        } else if (!closed &&
                   midiOutUnprepareHeader(node.handle, &s.header, sizeof s.header) != MMSYSERR_NOERROR) {
            continue;
        }
        if (__atomic_load_n(&s.header.flags, __ATOMIC_ACQUIRE) & MHDR_FAILED) {
            ++failed;
            if (first == nullptr || int32_t(s.order - first->order) < 0) {
                first = &s;
                first_length = s.header.buffer_length;
                first_sent = s.header.bytes_recorded;
            }
        }
        s.bytes.release();
        s.busy = 0;
        --q->busy;
    }
    if (!closed && node.kind == device_node) lost = midi_handle_lost(node.handle);
    say_failed(node, n, failed, first_length, first_sent, lost, closed);
}

LongSend* free_long_send(OutputNode& node) {
    LongSends* q = node.long_sends;
    if (q == nullptr) return nullptr;
    for (LongSend& s : q->items)
        if (!s.busy) return &s;
    return nullptr;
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
    if (node.gone()) {
        // What sounded there went with the device: nothing is left to release.
        sounding[n].clear();
        if (!node.gone_said)
            report_warning(midi_sink, "on \"%s\" (node %d) the device has gone: its output goes nowhere",
                           node.name, n);
        node.gone_said = 1;
        return nullptr;
    }
    if (!node.open) {
        report_warning(midi_sink, "on \"%s\" (node %d) attempt to write output when not open", node.name, n);
        return nullptr;
    }
    return &node;
}

// A short message to a device node, sent by `send` (now, or at an instant):
// a long send that did not complete is said before what follows it; an error
// is reported, once a node for a device whose server went away (it fails
// every send); what went is entered in the ledger of what sounds.
template <typename Send>
void send_short_to_device(OutputNode& node, int n, uint32_t word, Send send) {
    if (node.long_sends != nullptr && node.long_sends->busy > 0) reclaim(node, n);
    MMRESULT r = send();
    if (r == MIDIERR_NODEVICE && node.lost_said) return;
    node.lost_said = r == MIDIERR_NODEVICE;
    if (r != MMSYSERR_NOERROR) {
        char text[256];
        midiOutGetErrorTextA(r, text, sizeof text);
        report_warning(midi_sink, "on \"%s\" (node %d) output error -- %s", node.name, n, text);
        return;
    }
    sounding[n].sent(word);
}

void send_sysex(const Message* m) {
    const ExtendedData& ed = *m->ext;
    if (ed.ed_type != ed_sysex) {
        report_warning(midi_sink, "attempted to write extended message with unrecognized ed type");
        return;
    }
    int n = output_target(m->node);
    OutputNode* target = writable_node(n);
    if (target == nullptr) return;
    OutputNode& node = *target;
    if (node.kind != device_node && node.kind != serial_node) unhandled_node_type();
    reclaim(node, n);
    LongSend* slot = free_long_send(node);
    if (slot == nullptr) {
        // Every header is still out: the device is far behind (a slow line)
        // or has stopped. Dropped, said and counted; never waited for.
        midi_count_output_full();
        report_warning(midi_sink,
                       "on \"%s\" (node %d) system exclusive of %d bytes dropped: %d sent before it are "
                       "still going out",
                       node.name, n, ed.sysex.length, LongSends::slots);
        return;
    }
    MIDIHDR& h = slot->header;
    h = MIDIHDR{};
    h.data = reinterpret_cast<char*>(ed.sysex.data);
    h.buffer_length = uint32_t(ed.sysex.length);
    h.flags = 0;
    if (node.kind == serial_node) {
        // Returns at once; the interface's writer paces it out and marks the
        // header done. The bytes stay held until then.
        h.flags = MHDR_PREPARED;
        if (node.serial->write_long(n - node.serial->first_output_node, &h) != 0) {
            report_warning(midi_sink, "on \"%s\" (node %d) unable to send sysex of %u bytes", node.name, n,
                           unsigned(h.buffer_length));
            return;
        }
    } else if (midiOutPrepareHeader(node.handle, &h, sizeof h) != MMSYSERR_NOERROR) {
        report_warning(midi_sink, "on \"%s\" (node %d) unable to prepare MIDIHDR for sysex", node.name, n);
        return;
    } else if (MMRESULT r = midiOutLongMsg(node.handle, &h, sizeof h); r != MMSYSERR_NOERROR) {
        bool quiet = r == MIDIERR_NODEVICE && node.lost_said;
        node.lost_said = r == MIDIERR_NODEVICE;
        if (!quiet) {
            char text[256];
            midiOutGetErrorTextA(r, text, sizeof text);
            report_warning(midi_sink, "on \"%s\" (node %d) unable to send sysex of %u bytes -- %s", node.name, n,
                           unsigned(h.buffer_length), text);
        }
        midiOutUnprepareHeader(node.handle, &h, sizeof h);
        return;
    }
    // The device reads the bytes where they are until it is done with them:
    // the message's payload is kept alive with the header.
    slot->bytes = m->ext;
    slot->busy = 1;
    slot->order = node.long_sends->sent++;
    ++node.long_sends->busy;
}

// A closed MIDIator output: the system-exclusive sends its writer has let go
// of come back; the long-send table goes once none is left with the writer
// (kept otherwise, for a later close to take back).
void take_back_serial_sends(OutputNode& node, int n) {
    if (node.long_sends == nullptr) return;
    reclaim(node, n);
    if (node.long_sends->busy != 0) return;
    delete node.long_sends;
    node.long_sends = nullptr;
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
    if (node.open) {
        // Outputs stay open from run to run: a serial port lost meanwhile is
        // opened again here, as the parser starts.
        if (node.kind == serial_node) node.serial->reopen_if_lost();
        if (node.kind == device_node) midi_out_running_status(node.handle, settings->running_status != 0);
        return n;
    }
    switch (node.kind) {
    case device_node:
        if (!open_output_device(node, settings->running_status != 0)) {
            report_warning(midi_sink, "couldn't open connection to \"%s\" (node %d)", node.name, n);
            return n;
        }
        break;
    case serial_node:
        node.serial->open_output(n - node.serial->first_output_node);
        if (node.long_sends == nullptr) node.long_sends = new LongSends;
        // Numbered from its opening, as a device's are (the log is touched
        // only under the big lock).
        serial_leave[n].~LeaveLog();
        new (&serial_leave[n]) LeaveLog;
        break;
    default: unhandled_node_type();
    }
    node.open = 1;
    sounding[n].clear();
    return n;
}

static void send_word(uint32_t word, int n);

void MIDIsvc::send(const Message* m) {
    CriticalSection::Guard guard(*midi_big_lock);
    if (m->ext) {
        if (m->ext->ed_type == ed_meta) return;
        send_sysex(m);
        return;
    }
    send_word(m->packed(), output_target(m->node));
}

// A short message to node n itself (the big lock held).
static void send_word(uint32_t word, int n) {
    // A release of a note that is not sounding there (never started, or
    // released already) is dropped before anything else.
    if (n < 256 && sounding[n].needless_release(word)) return;
    OutputNode* target = writable_node(n);
    if (target == nullptr) return;
    OutputNode& node = *target;
    switch (node.kind) {
    case device_node:
        send_short_to_device(node, n, word, [&] { return midiOutShortMsg(node.handle, word); });
        break;
    case serial_node: {
        LeaveLog& log = serial_leave[n];
        int64_t number = log.next();
        log.begin(number, LeaveLog::pending);
        node.serial->write(n - node.serial->first_output_node, word);
        log.left(number, monotonic_ns());
        sounding[n].sent(word);
        break;
    }
    default:
        unhandled_node_type();
    }
}

// A device node that places sends in time takes the message with its
// instant; any other node sends it now.
void MIDIsvc::send_at(const Message* m, int64_t at_us) {
    CriticalSection::Guard guard(*midi_big_lock);
    OutputTable* t = output_table.get();
    int n = output_target(m->node);
    if (m->ext || t == nullptr || n >= t->count || !t->items[n].open || t->items[n].kind != device_node ||
        midi_out_send_ahead_ns(t->items[n].handle) < 0) {
        send(m);
        return;
    }
    uint32_t word = m->packed();
    // The ledger of what sounds, as for send().
    if (sounding[n].needless_release(word)) return;
    OutputNode* target = writable_node(n);
    if (target == nullptr) return;
    OutputNode& node = *target;
    send_short_to_device(node, n, word,
                         [&] { return midiOutShortMsgAt(node.handle, word, clock_ns_at_us(at_us)); });
}

int64_t MIDIsvc::send_ahead_us(uint8_t to) {
    CriticalSection::Guard guard(*midi_big_lock);
    int n = output_target(to);
    OutputTable* t = output_table.get();
    if (t == nullptr || n >= t->count) return -1;
    OutputNode& node = t->items[n];
    if (!node.open || node.kind != device_node) return -1;
    int64_t ns = midi_out_send_ahead_ns(node.handle);
    return ns < 0 ? -1 : (ns + 999) / 1000;
}

// The clock's reading at an instant and the instant of a reading: from its
// last reading (a JACK cycle's start, at most a period ago) at its nominal
// pace, which for the few milliseconds ahead that a beat is handed over
// parts from its real pace by far less than a frame.
static bool output_clock_of(OutputTable* t, uint8_t n, int64_t* at_ns, int64_t* clock_ns) {
    if (t == nullptr || n >= t->count) return false;
    OutputNode& node = t->items[n];
    return node.open && node.kind == device_node && midi_out_clock(node.handle, at_ns, clock_ns);
}

int64_t MIDIsvc::output_clock_us(uint8_t n, int64_t us) {
    CriticalSection::Guard guard(*midi_big_lock);
    int64_t at_ns = 0, clock_ns = 0;
    if (!output_clock_of(output_table.get(), uint8_t(output_target(n)), &at_ns, &clock_ns)) return us;
    return (clock_ns + (clock_ns_at_us(us) - at_ns)) / 1000;
}

int64_t MIDIsvc::us_at_output_clock(uint8_t n, int64_t clock_us) {
    CriticalSection::Guard guard(*midi_big_lock);
    int64_t at_ns = 0, clock_ns = 0;
    if (!output_clock_of(output_table.get(), uint8_t(output_target(n)), &at_ns, &clock_ns)) return clock_us;
    return clock_us_at_ns(at_ns + (clock_us * 1000 - clock_ns));
}

// The device layer keeps the leave times of each output's last sends.
int64_t MIDIsvc::last_sent(uint8_t to) {
    CriticalSection::Guard guard(*midi_big_lock);
    int n = output_target(to);
    OutputTable* t = output_table.get();
    if (t == nullptr || n >= t->count) return -1;
    OutputNode& node = t->items[n];
    if (!node.open) return -1;
    if (node.kind == serial_node) return serial_leave[n].last();
    return node.kind == device_node ? midiOutLastSent(node.handle) : -1;
}

int64_t MIDIsvc::leave_us(uint8_t to, int64_t number) {
    CriticalSection::Guard guard(*midi_big_lock);
    int n = output_target(to);
    OutputTable* t = output_table.get();
    if (t == nullptr || n >= t->count) return leave_unknown;
    OutputNode& node = t->items[n];
    if (!node.open || (node.kind != device_node && node.kind != serial_node)) return leave_unknown;
    int64_t ns = node.kind == serial_node ? serial_leave[n].leave_ns(number) : midiOutLeaveNs(node.handle, number);
    if (ns == 0) return leave_not_yet;
    return ns < 0 ? leave_unknown : clock_us_at_ns(ns);
}

int release_sounding_on(int n) {
    CriticalSection::Guard guard(*midi_big_lock);
    OutputTable* t = output_table.get();
    if (t == nullptr || n < 0 || n >= t->count || n >= 256) return 0;
    SoundingNotes& notes = sounding[n];
    if (!notes.anything()) return 0;
    OutputNode& node = t->items[n];
    // Nothing sounds on a device that has gone.
    if (!node.open || (node.kind == device_node && midi_handle_absent(node.handle))) {
        notes.clear();
        return 0;
    }
    // Sent to the node itself, whatever takes its sends now.
    int released = 0;
    Message off;
    for (int channel = 0; channel < 16 && notes.notes > 0; ++channel) {
        for (int key = 0; key < 128 && notes.notes > 0; ++key) {
            // A key started twice takes two releases; a send the device
            // refuses (the count stays put) gives up on the rest.
            for (int left = notes.sounding(channel, key); left > 0; --left) {
                off.set_short(int(MessageKind::note_off), channel, key, 64, n);
                send_word(off.packed(), n);
                if (notes.sounding(channel, key) == left) {
                    notes.clear();
                    break;
                }
                ++released;
            }
        }
    }
    for (int channel = 0; channel < 16 && notes.pedal != 0; ++channel) {
        if ((notes.pedal & (1u << channel)) == 0) continue;
        off.set_short(int(MessageKind::control_change), channel, 64, 0, n);
        send_word(off.packed(), n);
        notes.pedal = uint16_t(notes.pedal & ~(1u << channel));
    }
    notes.clear();
    return released;
}

int MIDIsvc::release_sounding() {
    CriticalSection::Guard guard(*midi_big_lock);
    OutputTable* t = output_table.get();
    if (t == nullptr) return 0;
    int released = 0;
    for (int n = 0; n < t->count && n < 256; ++n) released += release_sounding_on(n);
    return released;
}

void MIDIsvc::close_outputs() {
    CriticalSection::Guard guard(*midi_big_lock);
    // Every MIDIator line and every device output that closes here gives up
    // one second from now: stalled lines, and outputs whose bytes go out
    // slowly (a long dump), end together, not each in its own time. The
    // releases below are queued before any close waits, so they go first.
    struct DevicesEnd {
        bool set = midi_devices_end_by(monotonic_ns() + int64_t(Midiator::close_wait_ms) * 1000000);
        ~DevicesEnd() {
            if (set) midi_devices_end_done();
        }
    } devices_end;
    SerialLinesEnd lines_end;
    // Nothing is left sounding on an output that closes.
    release_sounding();
    OutputTable* t = output_table.get();
    close_open_nodes(*t, close_output_node, [](OutputNode& node, int n) {
        node.serial->close_output(n - node.serial->first_output_node);
    });
    // A MIDIator's port closes with its last output, cutting short what is
    // still going out, so its headers are all back only now.
    for (int i = 0; i < t->count; ++i)
        if (t->items[i].kind == serial_node && !t->items[i].open) take_back_serial_sends(t->items[i], i);
}

void reclaim_finished_sends() {
    OutputTable* t = output_table.get();
    for (int i = 0; t != nullptr && i < t->count; ++i) {
        OutputNode& node = t->items[i];
        if (node.open && node.long_sends != nullptr && node.long_sends->busy > 0)
            reclaim(node, i, false, false, true);
    }
}

[[noreturn]] void unhandled_node_type() {
    report_error(midi_sink, "unhandled node type");
    throw Zindo_Pelkwin::exception();
}

bool open_output_device(OutputNode& node, bool running_status) {
    LongSends* sends = new (std::nothrow) LongSends;
    if (sends == nullptr) return false;
    HMIDIOUT h = nullptr;
    if (midiOutOpen(&h, node.device, device_callback, 0, CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
        delete sends;
        return false;
    }
    node.handle = h;
    node.long_sends = sends;
    node.lost_said = 0;
    midi_out_running_status(h, running_status);
    node.open = 1;
    return true;
}

void close_serial_output(OutputNode& node, int n) {
    node.serial->close_output(n - node.serial->first_output_node);
    node.open = 0;
    take_back_serial_sends(node, n);
}

bool close_output_node(OutputNode& node, int n) {
    bool lost = midi_handle_lost(node.handle);
    if (midiOutClose(node.handle) != MMSYSERR_NOERROR) {
        reclaim(node, n);
        return false;
    }
    reclaim(node, n, true, lost);
    delete node.long_sends;
    node.long_sends = nullptr;
    return true;
}
