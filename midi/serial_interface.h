// The MIDIator MS-124W driver: one MIDI input and four outputs over one serial
// port at 38400 baud. Output selection is clocked into the interface on RTS
// with DTR as the clock; input is decoded by a reader thread of its own (the
// program's MIDI byte decoder: running status, real time anywhere, system
// exclusive into the receive buffers the service lends) and handed to the
// device callback as a driver would.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/text_win.h"
#include "platform/midi_bytes.h"
#include "platform/midi_device.h"
#include "platform/serial_port.h"
#include "platform/spsc_ring.h"
#include "platform/sync.h"
#include "platform/thread.h"

class SerialInterface {
public:
    // port_factory makes the port object (tests pass a fake); null means the
    // factory set by set_serial_port_factory, or the real termios port.
    using PortFactory = SerialPort* (*)();

    // How long the reader waits for a byte before it looks for a stop request
    // again; a stop is seen within about this time.
    static constexpr int reader_poll_ms = 5;
    // How long the reader rests after a failed read before it tries again.
    static constexpr int read_retry_ms = 100;

    SerialInterface(const char* name, MidiCallback input_callback, text_win** sink,
                    PortFactory port_factory = nullptr);
    ~SerialInterface();   // the shut-down: stops the reader, closes the port
    SerialInterface(const SerialInterface&) = delete;
    SerialInterface& operator=(const SerialInterface&) = delete;

    // The service calls open_input, open_output, write and reopen_if_lost
    // with the big lock held, so that a port opened again never meets a
    // write on another thread.
    //
    // Opens the port if needed (again, if it was lost) and starts the reader.
    void open_input(int input);
    // Stops the reader and waits for it to end (it sees a stop within a poll),
    // so that the receive buffers it held are the caller's again; then tries
    // to close the port.
    void close_input(int input);
    int open_output(int j);
    void close_output(int j);
    void write(int j, uint32_t word);
    // A port lost since it was opened (a hang-up, an unplugged adapter) is
    // closed and opened again; nothing happens while the reader runs. Called
    // when a parser starts that uses the interface.
    void reopen_if_lost();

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
    Thread reader_thread;   // the reader's handle and id while it exists
    SerialPort* port;
    std::atomic<int> stop_requested{0};
    std::atomic<int> reader_running{0};
    int port_open = 0;
    uint8_t last_status = 0;
    int selected_output = -1;
    int output_open[4] = {0, 0, 0, 0};
    text_win** sink;
    int first_output_node = 0;
    int input_node = 0;
    // Set by close_input with stop_requested, so that a reader resting after a
    // failure (or on a port that never opened) hears the stop at once.
    Event stop_event;
    // timeGetTime when open_input started the reader: input time stamps are
    // milliseconds since then.
    std::atomic<uint32_t> reader_start_ms{0};

private:
    void open_port_if_needed();
    void close_port();
    bool port_lost();
    bool report_if_lost();
    void try_close_port();
    void wait_for_reader();
    void set_rts(bool on);
    void set_dtr(bool on);
    void select_output(int j);
    void transmit(uint8_t byte);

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
    // A lost port that could not be opened again yet (the adapter is still
    // unplugged): each start tries again. Changed only while no reader runs.
    bool reopen_pending = false;
    // Buffers added and not yet handed back, from the service to the reader.
    SpscRing<MIDIHDR*, max_buffers> free_buffers;
    // The room of all prepared buffers: the longest system exclusive taken.
    std::atomic<uint32_t> prepared_bytes{0};
    // Reader's own: its decoder, the buffer it is filling, the time stamp of
    // the byte being decoded.
    MidiByteDecoder decoder;
    MIDIHDR* filling = nullptr;
    uint32_t byte_stamp = 0;
    int64_t byte_ns = 0;  // the same instant as monotonic_ns()
};

// Test aid: the port factory every SerialInterface made by the MIDI service
// uses (null: the real termios port).
void set_serial_port_factory(SerialInterface::PortFactory factory);
