// The MIDIator MS-124W driver: one MIDI input and four outputs over one serial
// port at 38400 baud. Output selection is clocked into the interface on RTS
// with DTR as the clock; input is parsed with running status by a reader
// thread of its own and handed to the device callback as a driver would.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/text_win.h"
#include "platform/midi_device.h"
#include "platform/serial_port.h"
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

    void open_input(int input);
    void close_input(int input);
    int open_output(int j);
    void close_output(int j);
    // Called with the big lock held.
    void write(int j, uint32_t word);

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
};

// Test aid: the port factory every SerialInterface made by the MIDI service
// uses (null: the real termios port).
void set_serial_port_factory(SerialInterface::PortFactory factory);
