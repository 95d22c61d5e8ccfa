// The MIDI service's MIDIator interfaces: the line of devices/serial/midiator.h
// with its words printed as Warnings on the service's text window.
#pragma once

#include "base/text_win.h"
#include "devices/serial/midiator.h"

class SerialInterface : public Midiator {
public:
    // port_factory makes the port object (tests pass a fake); null means the
    // factory set by set_serial_port_factory, or the real termios port.
    SerialInterface(const char* name, MidiCallback callback, text_win** sink, PortFactory port_factory = nullptr);
};
