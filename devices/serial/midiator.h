// The MIDIator MS-124W line: one MIDI input and four outputs over one serial
// port at 38400 baud. Output selection is clocked into the interface on RTS
// with DTR as the clock; input is decoded by a reader thread of its own (the
// layer's byte decoder, devices/midi_bytes.h: running status, real time
// anywhere, system exclusive into the receive buffers the service lends) and
// handed to the device callback as a driver would. Output goes through a
// writer thread of its own, so that no sender waits for the line: short
// messages in the order they were sent, with the line's one running status
// (devices/running_status.h), system exclusive paced at the MIDI line's rate.
//
// By file: midiator_line.cpp holds the lifecycle (opening, closing, opening
// again a lost port, the closing's limits, the receive buffers as the
// service hands them over), on the main thread; midiator_writer.cpp (rt) the
// senders' queue and the writer thread; midiator_reader.cpp (rt) the reader
// thread and the decoder's sink. Words for the user go through the words
// function the owner gives (the MIDI service prints them as Warnings).
#pragma once

#include <atomic>
#include <cstdint>

#include "devices/midi_bytes.h"
#include "devices/midi_device.h"
#include "devices/running_status.h"
#include "devices/serial/serial_port.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"

// Where the line's words go: one line of text, no line end; any thread (the
// reader and the writer say what they find), so it must not wait long.
struct MidiatorWords {
    void (*warn)(void* context, const char* text) = nullptr;
    void* context = nullptr;
};

class Midiator {
public:
    // port_factory makes the port object (tests pass a fake); null means the
    // factory set by set_serial_port_factory, or the real termios port.
    // words: where its Warnings go.
    using PortFactory = SerialPort* (*)();

    // How long the reader rests after a failed read before it tries again.
    static constexpr int read_retry_ms = 100;
    // Sends waiting for the writer thread, at most (a ring: full, a send is
    // dropped, counted and said once).
    static constexpr uint32_t write_queue_size = 1024;
    // The MIDI line behind a MIDIator: 31,250 baud, ten bits a byte.
    static constexpr uint32_t midi_bytes_per_second = 3125;
    // How long a closing waits for the line to take what is queued: a line
    // that is stalled (its far side never reads, its flow control is stuck)
    // must not hold the end of the program. What is left then is dropped,
    // counted and said in one Warning.
    // Several lines that close together (the program's end) share one such
    // limit: see SerialLinesEnd.
    static constexpr int close_wait_ms = 1000;

    Midiator(const char* name, MidiCallback input_callback, MidiatorWords words,
             PortFactory port_factory = nullptr);
    ~Midiator();  // the shut-down: stops the reader and the writer, closes the port
    Midiator(const Midiator&) = delete;
    Midiator& operator=(const Midiator&) = delete;

    // The service calls open_input, open_output, write, write_long and
    // reopen_if_lost with the big lock held: one sender at a time.
    //
    // Opens the port if needed (again, if it was lost) and starts the reader.
    void open_input(int input);
    // Stops the reader and waits for it to end (its eventfd wakes it at
    // once), so that the receive buffers it held are the caller's again; then
    // tries to close the port.
    void close_input(int input);
    int open_output(int j);
    // When the port is no longer needed, what is queued goes out first, a
    // long send still going out being cut short (given back, counted and
    // said), and the port closes once the last byte has left the line. What
    // the line has not taken close_wait_ms after the closing began is
    // dropped: one Warning with the number of messages, each counted as a
    // loss.
    void close_output(int j);
    // Queues a short message for output j and returns at once; the writer
    // thread sends it after everything sent to j before.
    void write(int j, uint32_t word);
    // Queues a system exclusive (the header's data and buffer_length, the
    // bytes as they are to go out) for output j and returns at once: 0, or 1
    // when it was refused (no port was ever opened, the queue is full). The
    // writer sends it paced at the line's rate (below), other outputs'
    // messages going out between its pieces, and the messages sent to j
    // after it leave after it. When it has gone, or could not go (the port
    // went away, the port closed), MHDR_DONE is set in the header's flags
    // (an atomic store: read it with an atomic load) and the input callback
    // gets MOM_DONE with a null handle, j's output node number as the
    // instance and the header as param1, on the writer thread. Until then
    // the header and the bytes are the writer's.
    int write_long(int j, MIDIHDR* header);
    // Waits until everything queued so far has been handled.
    void flush();
    // A port lost since it was opened (a hang-up, an unplugged adapter), or
    // one that could not be opened, is closed and opened again; while the
    // reader is using the port this is left to the writer, once the reader
    // has let go of it. Called when a parser starts that uses the interface;
    // the writer thread also tries whenever the port's path comes back while
    // a node of it is open.
    void reopen_if_lost();
    // Bytes a second the next system exclusive goes out at: the MIDI line's
    // rate on a line with modem lines (a MIDIator), else the port's own baud
    // rate; ZINDO_SYSEX_PACE lower, if it is.
    uint32_t sysex_rate();

    // Receive buffers for system exclusive, as the device layer takes them:
    // prepare, then add; each comes back filled through MIM_LONGDATA. Called
    // by the service, one thread at a time (the opening thread before the
    // reader starts, then the scheduler thread under the big lock). A
    // system exclusive longer than all the prepared buffers together is
    // dropped with a Warning. Each returns 0, or 1 on failure.
    int prepare_buffer(MIDIHDR* header);
    int add_buffer(MIDIHDR* header);
    int unprepare_buffer(MIDIHDR* header);
    static constexpr int max_buffers = 64;

    char port_name[32];
    MidiCallback input_callback;
    Thread reader_thread;  // the reader's handle and id while it exists
    SerialPort* port;
    std::atomic<int> stop_requested{0};
    std::atomic<int> reader_running{0};
    // Changed under line_lock; atomic so that anyone may look.
    std::atomic<int> port_open{0};
    // The line's running status, which its four outputs share (changed under
    // line_lock).
    RunningStatus line_status;
    int selected_output = -1;
    int output_open[4] = {0, 0, 0, 0};
    MidiatorWords words;
    int first_output_node = 0;
    int input_node = 0;
    // Set by close_input with stop_requested, so that a reader resting after a
    // failure (or waiting for a lost port to come back) hears the stop at
    // once; also set when the port has been opened again.
    Event reader_event;
    // ZINDO_SYSEX_PACE: bytes a second system exclusive may not exceed; 0
    // when unset.
    uint32_t sysex_pace = 0;
    // System exclusive sends that could not complete, since construction.
    std::atomic<uint32_t> long_sends_lost{0};
    // Short messages dropped at closings because the line did not take them
    // in time, since construction.
    std::atomic<uint32_t> dropped_at_closing{0};
    // timeGetTime when open_input started the reader: input time stamps are
    // milliseconds since then.
    std::atomic<uint32_t> reader_start_ms{0};

private:
    // Formats a Warning for the words function (no allocation: a fixed
    // buffer, cut to fit).
    void warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void open_port_if_needed();
    void close_port();
    bool port_lost();
    bool report_if_lost();
    void try_close_port();
    bool reopen_now();
    void wait_for_reader();
    void set_rts(bool on);
    void set_dtr(bool on);
    void select_output(int j);
    bool transmit(uint8_t byte);

    // The writer thread and what it owns.
    struct Send {
        MIDIHDR* header;  // null for a short message
        uint32_t word;
        int output;  // 0 to 3, or forget_selection
    };
    // A Send that makes the writer forget the selection and the running
    // status (open_output), in its place among the sends.
    static constexpr int forget_selection = 4;
    // What waits behind a long send on one output: a fixed ring, the
    // writer's alone (the writer allocates nothing). While it is full the
    // writer takes no more from the senders' queue.
    struct Backlog {
        static constexpr uint32_t size = 256;
        Send items[size];
        uint32_t head = 0, tail = 0;
        bool empty() const { return head == tail; }
        bool full() const { return tail - head == size; }
        Send& front() { return items[head % size]; }
        void pop_front() { ++head; }
        void push_back(const Send& s) { items[tail++ % size] = s; }
    };
    // Byte k of a long send leaves no earlier than k - from_byte byte times
    // after from_ns: the pace counts from the first byte, and again from the
    // latest write after a late wake-up, so that a writer held up never
    // catches up in a burst faster than the line.
    struct LongSend {
        Send send;
        uint32_t sent = 0;
        uint32_t rate = 0;  // bytes a second
        int64_t from_ns = 0;
        uint32_t from_byte = 0;
    };
    static void writer_main(void* self);
    void write_messages();
    bool take(const Send& s);
    void write_now(int j, uint32_t word);
    void start_long(const Send& s);
    int64_t continue_long();
    void end_long(const Send& s, uint32_t sent, const char* why);
    void send_backlogs();
    void cut_long_sends();
    void handled_one();
    void finish_output();
    // limit_ns: the instant the closing gives up at; 0: close_wait_ms from
    // now, or the end's under a SerialLinesEnd.
    void begin_closing(int64_t limit_ns = 0);
    void end_closing();
    bool closing_overdue();
    void stop_writer();

    static void reader_main(void* self);
    void read_messages();
    bool next_byte(uint8_t* byte, bool* failing);
    void deliver(uint32_t word);

    // The decoder's sink, on the reader thread.
    static void on_message(void* self, uint32_t word);
    static uint32_t on_sysex_room(void* self, uint8_t** room);
    static void on_sysex_piece(void* self, uint8_t* room, uint32_t n, bool last);
    static void on_event(void* self, MidiBytesEvent code, uint8_t byte);

    // Set when the loss of the port has been reported, so that it is said
    // once (by the reader or by a write, whichever finds it first).
    std::atomic<bool> lost_reported{false};
    // A port that could not be opened, or was lost and not opened again yet
    // (the adapter is still unplugged): each start tries again, and so does
    // the writer when the path comes back. Changed under line_lock.
    std::atomic<bool> reopen_pending{false};
    // "Error opening" and its kin said for this absence: the retries that fail
    // too say nothing more.
    bool open_failure_said = false;
    // Held around every use of the port but the reader's reads: opening,
    // closing, line changes and writes (the writer thread takes it for one
    // message or one piece of a long send at a time).
    CriticalSection line_lock;
    // The main thread waiting for line_lock, which the writer then lets it
    // have at its next message (give_way).
    std::atomic<int> line_wanted{0};
    class LineTurn {
    public:
        explicit LineTurn(Midiator& si) : si_(si) {
            si_.line_wanted.fetch_add(1);
            si_.line_lock.enter();
            si_.line_wanted.fetch_sub(1);
        }
        ~LineTurn() { si_.line_lock.leave(); }
        LineTurn(const LineTurn&) = delete;
        LineTurn& operator=(const LineTurn&) = delete;

    private:
        Midiator& si_;
    };
    void give_way();
    // Bytes written since the output last drained.
    bool undrained = false;
    // The last byte could not be written (said once for a run of failures).
    bool write_failing = false;
    // The reader let go of a lost port (set by the reader; the port may be
    // opened again while it is set), and the count of openings it waits for.
    std::atomic<bool> reader_parked{false};
    std::atomic<uint32_t> port_generation{0};
    std::atomic<bool> retry_wanted{false};
    // Writer thread.
    Thread writer_thread;
    std::atomic<bool> writer_started{false};
    std::atomic<int> writer_stop{0};
    std::atomic<int> cut_requested{0};
    // While a closing waits for the queue: the monotonic instant after which
    // what is left is dropped (0: no closing under way). Set by the closer.
    std::atomic<int64_t> give_up_ns{0};
    // The live interfaces, linked under a lock of their own (see
    // SerialLinesEnd), and whether an end began this one's closing.
    friend class SerialLinesEnd;
    Midiator* next_line = nullptr;
    bool end_began = false;
    // Messages dropped in the closing under way (the writer counts, the
    // closer says and clears).
    std::atomic<uint32_t> closing_drops{0};
    SpscRing<Send, write_queue_size> out_queue;
    std::atomic<uint32_t> queued{0};  // pushed by senders
    std::atomic<uint32_t> handled{0};  // done by the writer
    Event writer_idle;
    bool queue_full_said = false;  // senders' side
    // Writer's own: the long send going out, what waits behind a long send
    // for each output, whether the path is watched, a loss said.
    LongSend active;
    bool active_on = false;
    Backlog backlog[4];
    bool watching = false;
    bool sysex_loss_said = false;
    // Buffers added and not yet handed back, from the service to the reader.
    SpscRing<MIDIHDR*, max_buffers> free_buffers;
    // The room of all prepared buffers, and of the largest: the longest
    // system exclusive taken, since each comes whole in one buffer.
    std::atomic<uint32_t> prepared_bytes{0};
    std::atomic<uint32_t> largest_buffer{0};
    // Reader's own: its decoder, the buffer it is filling, the time stamps of
    // the byte being decoded (timer ms since the start, monotonic_ns()).
    MidiByteDecoder decoder;
    MIDIHDR* filling = nullptr;
    uint32_t byte_stamp = 0;
    int64_t byte_ns = 0;  // the same instant as monotonic_ns()
};

// The end of every line at once (the closing of all outputs at the program's
// end): while one lives, every line that closes with no user left gives up
// close_wait_ms after the first SerialLinesEnd began, whatever order the
// lines close in, so that any number of stalled lines ends within that time
// together instead of one after another. Lines with no reader get their
// closing's limit at once, so that their writers stop waiting on a stalled
// line by then too; each says what it dropped in its own Warning. Main
// thread; may nest (an inner one keeps the outer one's limit).
class SerialLinesEnd {
public:
    SerialLinesEnd();
    ~SerialLinesEnd();
    SerialLinesEnd(const SerialLinesEnd&) = delete;
    SerialLinesEnd& operator=(const SerialLinesEnd&) = delete;
};

// Test aid: the port factory every Midiator made afterwards (the MIDI
// service's included) uses (null: the real termios port).
void set_serial_port_factory(Midiator::PortFactory factory);
