/*
 * Gives Midiator a plain function plus an untyped window pointer, which that function casts back.
 */
#include "midi/serial_interface.h"

namespace {

// The "%s" keeps percent signs in text literal.
void warn_on(void* sink, const char* text) { report_warning(static_cast<text_win**>(sink), "%s", text); }

}  // namespace

SerialInterface::SerialInterface(const char* name, MidiCallback callback, text_win** sink,
                                 PortFactory port_factory)
    : Midiator(name, callback, MidiatorWords{warn_on, sink}, port_factory) {}
