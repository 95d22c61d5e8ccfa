// MIDIsvc: the MIDI service. It presents the machine's MIDI devices and the
// MIDIator serial interfaces as numbered input and output nodes, matches the
// requested node names, carries input from the device callback through the
// input queue to the current parser, and sends parsers' messages out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/settings.h"
#include "base/text_win.h"
#include "midi/handlers.h"
#include "midi/message.h"
#include "base/shared_ref.h"
#include "platform/sync.h"
#include "timing/histogram.h"

struct InputNode;
struct OutputNode;
class WakeFd;
struct SerialInterfaceList;

// A read-only view of one node table, for name matching.
class NodeList {
public:
    virtual ~NodeList() = default;
    virtual const char* node_name(uint8_t index) = 0;
    virtual uint8_t node_count() = 0;
};

class MIDIsvc {
public:
    MIDIsvc(Settings* settings, CriticalSection* big_lock, text_win** sink);
    ~MIDIsvc();
    MIDIsvc(const MIDIsvc&) = delete;
    MIDIsvc& operator=(const MIDIsvc&) = delete;

    uint8_t input_count();
    uint8_t output_count();
    // Devices (and serial nodes) left without a node: the numbers ran out.
    int inputs_left_out();
    int outputs_left_out();
    const char* input_node_name(uint8_t node);
    const char* output_node_name(uint8_t node);
    // A node whose device has gone (it keeps its number; see refresh_nodes).
    bool input_node_gone(uint8_t node);
    bool output_node_gone(uint8_t node);
    static int find_node(NodeList& list, const char* requested, uint8_t* chosen, text_win** sink,
                         const char* word = "input");
    // Brings both node tables up to date with the devices there are now and
    // matches the requested names again; called each time a parser is
    // chosen, before its factory runs, with every input closed. A node's
    // number names one device for the life of the service: the first tables
    // hold the devices, then the serial interfaces' nodes; a device that
    // appears later takes the next free number, and one that goes keeps its
    // number, listed as gone, until it comes back under the same name (or,
    // once the numbers run out, a new device takes it; past the 255th node
    // nothing is numbered, with one Warning a direction and service). Open
    // output nodes stay open (a device that is away and comes back is
    // connected again by its backend); only those whose server went are
    // closed. The matches are reported only when they differ from the last
    // ones; a requested name that matched nothing before (its fallback was
    // said) and matches a device now is said once as that device's arrival.
    // While a parser runs, take_late_devices meets such a request as soon
    // as its device comes.
    void refresh_nodes();

    // A requested name that matched nothing (its fallback was said) is tried
    // again against the devices there are now, while the parser runs; the
    // device that matches takes over at once, with one Info line a
    // direction. An input the parser opened is closed and the newcomer's
    // opened in its place (with system-exclusive buffers when it had them),
    // so that its messages reach the parser's handlers from then on. For an
    // output the parser opened, the newcomer is opened, what sounds on the
    // fallback is released there, and the sends addressed to the fallback's
    // node (the number the parser holds, its pending tasks' included) go to
    // the newcomer from then on, its ledger of sounding notes with them; the
    // fallback is let go (closed outside the big lock, so that its wait for
    // its queue holds no send up; at the next refresh while a system
    // exclusive of its is in flight). True when a device was taken; nothing changes
    // when no request is unmet. Main thread, with the big lock not held.
    bool take_late_devices();
    // Signalled when devices may have come (see midi_devices_changed): the
    // menu waits on it beside the console while a parser runs.
    WakeFd& device_changes();

    // Input path.
    uint8_t open_input(bool with_sysex);
    void close_inputs();
    // Delivers what was queued when it began; true when more has been queued
    // since (the caller comes back for it after letting other threads in).
    bool process_input();

    // Output path.
    uint8_t open_output();
    void send(const Message* m);
    // A short message meant to leave at an instant (microseconds on the
    // program's clock, clock_now_us): an output that places sends in time
    // (JACK: at that frame) keeps it until then, when it is handed over at
    // least send_ahead_us(node) before; any other sends it now, as send()
    // does. An instant already past sends it as soon as the output can.
    // What is sent to the node after it leaves after it.
    void send_at(const Message* m, int64_t at_us);
    // How long before its instant a timed send must be handed over for it
    // to leave then (the output's latency: on JACK one period plus the
    // port's playback latency), or -1 when the node sends at once and a
    // message meant for an instant is best sent at that instant.
    int64_t send_ahead_us(uint8_t node);
    // The node's own clock (JACK's frames): an instant of ours (microseconds,
    // clock_now_us) on it, and back; the instant itself on a node that keeps
    // no clock of its own. Durations counted there (a MIDI clock on JACK's
    // frame grid) keep that clock's pace, whatever ours is.
    int64_t output_clock_us(uint8_t node, int64_t us);
    int64_t us_at_output_clock(uint8_t node, int64_t clock_us);
    // Leave times, for parsers that measure: the number of the last short
    // message or system exclusive send() handed to output node n (-1: none
    // yet, or the node is not open), and when a numbered message left, in
    // microseconds on the program's clock (clock_us_at_ns), or leave_not_yet
    // while it waits to go (on JACK, until the cycle that writes it), or
    // leave_unknown (no such number, refused, or 64 sends ago). A message
    // leaves at the frame it is written at on JACK, when the port has taken
    // its bytes on a MIDIator, and when the backend has it elsewhere.
    int64_t last_sent(uint8_t node);
    int64_t leave_us(uint8_t node, int64_t number);
    // Releases exactly what sounds on every open output (each note on once,
    // with a note-off; each sustain pedal down let up, controller 64 at 0)
    // and forgets it; returns the notes released. Every way out calls it.
    int release_sounding();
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

constexpr int64_t leave_not_yet = INT64_MIN;
constexpr int64_t leave_unknown = INT64_MIN + 1;

constexpr int input_queue_capacity = 1000;
// The input queue's usage: records queued now, and the most since the last
// reset of the statistics.
int input_queue_count();
int input_queue_high_water();
// Records lost to a full queue since the program started.
uint64_t input_queue_dropped();
// What the backends lost since the program started: input they had to drop
// (overruns, a system exclusive with no room) and sends that found their
// queue full.
void device_losses(uint64_t* input, uint64_t* output);

// What the libraries under the devices said since the last call ("JACK said:
// ..." lines, each with its line end, visible characters only), for the run's
// log; at most size bytes, terminated. Main thread.
void library_words(char* to, size_t size);

// What the layers above hand the service. The handler table of the installed
// application (null: none) is read by the device callback without the big lock
// and by process_input under it; the wake event is signalled whenever input
// has been queued (the scheduler's, while a scheduler runs the service).
void set_current_handlers(const MessageHandlers* handlers);
void set_input_wake(Event* wake);

// The device callback reads the current handler table without the big lock.
// Whoever deletes a table calls this after setting it to null and before the
// delete: it returns once no callback can still be reading the old table.
void input_filter_barrier();
