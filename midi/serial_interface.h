// The MIDIator MS-124W driver: one MIDI input and four outputs over one serial
// port at 38400 baud. Output selection is clocked into the interface on RTS
// with DTR as the clock; input is parsed with running status by a reader
// thread of its own and handed to the device callback as a driver would.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/text_win.h"
#include "platform/midi_device.h"
#include "platform/serial_port.h"
#include "platform/thread.h"

class SerialInterface {
public:
    // port_factory makes the port object (tests pass a fake); null means the
    // real termios port.
    using PortFactory = SerialPort* (*)();

    SerialInterface(const char* name, MidiCallback input_callback, text_win** sink,
                    PortFactory port_factory = nullptr);
    ~SerialInterface();   // the shut-down: stops the reader, closes the port
    SerialInterface(const SerialInterface&) = delete;
    SerialInterface& operator=(const SerialInterface&) = delete;

    void open_input(int input);
    void close_input(int input);
    int open_output(int j);
    void close_output(int j);
    void write(int j, uint32_t word);

    char port_name[32];
    MidiCallback input_callback;
    int first_output_node = 0;
    int input_node = 0;
    text_win** sink;
};

// Test aid: the port factory every SerialInterface made by the MIDI service
// uses (null: the real termios port).
void set_serial_port_factory(SerialInterface::PortFactory factory);
