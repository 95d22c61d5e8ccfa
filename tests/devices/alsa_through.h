// Devices by name, and the ALSA sequencer's "Midi Through" as the device
// layer lists it, for the long-send tests and the ALSA benchmarks (which run
// in the ALSA guest, where the sequencer has Midi Through).
#pragma once

#include <cstdlib>
#include <string>

#include "devices/midi_device.h"

namespace alsa_through {

// The first device whose product name holds `name`; the device count if none.
inline unsigned device_like(bool input, const char* name) {
    unsigned n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
    for (unsigned i = 0; i < n; ++i) {
        std::string product;
        if (input) {
            MIDIINCAPS caps;
            if (midiInGetDevCapsA(i, &caps, sizeof caps) == 0) product = caps.product_name;
        } else {
            MIDIOUTCAPS caps;
            if (midiOutGetDevCapsA(i, &caps, sizeof caps) == 0) product = caps.product_name;
        }
        if (product.find(name) != std::string::npos) return i;
    }
    return n;
}

struct Ports {
    unsigned in, out;  // device numbers
};

// Lists ALSA's devices alone (ZINDO_MIDI=alsa) and finds Midi Through's port
// each way; false when there is none (no sequencer here).
inline bool find(Ports* p) {
    setenv("ZINDO_MIDI", "alsa", 1);
    midi_devices_refresh();
    p->in = device_like(true, "Midi Through Port-0");
    p->out = device_like(false, "Midi Through Port-0");
    return p->in < midiInGetNumDevs() && p->out < midiOutGetNumDevs();
}

}  // namespace alsa_through
