// The fake MIDI backend, for tests: devices with chosen names, input injected
// from the test's own thread exactly as a device's callback thread would
// deliver it, every send captured, and any operation of the device layer made
// to fail on demand. Installing it replaces the whole device list (the
// registered backends and ZINDO_MIDI are ignored) until fake_midi_remove().
//
// Typical use:
//   fake_midi_install({"Keys In"}, {"Synth Out"});
//   Zindo z(settings);                 // the service refreshes the list
//   ... z.midi.open_input(true) ...
//   fake_inject_short(0, 0x643C90, 1500);
//   EXPECT_EQ(fake_sends().size(), 1u);
//   fake_midi_remove();
//
// Everything here may be called from any thread; the capture and the failure
// table have a lock of their own, which is never held while the callback runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "devices/midi_backend.h"
#include "devices/midi_device.h"

// Installs inputs.size() fake input devices and outputs.size() fake output
// devices with those names (cut to 31 characters), clears every capture,
// failure and counter, turns automatic MOM_DONE on, and refreshes the device
// list. Call while no device is open.
void fake_midi_install(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs);
void fake_midi_install(std::initializer_list<const char*> inputs,
                       std::initializer_list<const char*> outputs);
// Hot-plug, as a server would show it at the next refresh: an unplugged device
// is not listed (and an open one is away: midi_handle_absent), plugged again
// it is listed again; an added one is listed after the others (and the layer
// is told its graph changed, as a server tells of a new port). The fake's own
// numbers (injections, FakeSend::device) never change. No refresh is made.
void fake_midi_plug(bool input, unsigned device, bool present);
unsigned fake_midi_add(bool input, const std::string& name);  // its fake number
// Marks a device as the program's own port (as JACK's and ALSA's own ports,
// and the virtual loopback, are), from the next refresh on.
void fake_midi_own(bool input, unsigned device);
// Uninstalls the fake and refreshes the registered list.
void fake_midi_remove();

// Input, delivered through the layer on the calling thread (the callback runs
// before these return). false when the input is not open and started.
bool fake_inject_short(unsigned input, uint32_t word, uint32_t stamp_ms);
// Bytes as one event of a backend, through the input's decoder: short
// messages come as MIM_DATA, system exclusive fills the receive buffers (one
// buffer a message when it fits, else one after another) and each comes back
// through MIM_LONGDATA; with no buffer at all it is dropped silently.
// stamp_ns: the arrival on monotonic_ns(), 0 for now.
bool fake_inject_bytes(unsigned input, const std::vector<uint8_t>& bytes, int64_t stamp_ns = 0);
// A system exclusive the device assembled itself (any bytes, as they are,
// past the decoder): in one buffer when it fits, else in as many as it takes,
// or dropped whole with MIM_LONGERROR when the buffers held are too few (or
// it is over the limit: param1 its length); with no buffer at all it is
// dropped silently.
bool fake_inject_sysex(unsigned input, const std::vector<uint8_t>& bytes);
// The same, arrived at an instant of monotonic_ns(), as JACK's or ALSA's
// stamps give it.
bool fake_inject_short_at(unsigned input, uint32_t word, int64_t ns);
bool fake_inject_sysex_at(unsigned input, const std::vector<uint8_t>& bytes, int64_t ns);
bool fake_inject_error(unsigned input);        // MIM_ERROR
bool fake_inject_long_error(unsigned input);   // MIM_LONGERROR
// Calls the handle's callback with any code and parameters, as a driver might.
bool fake_inject_raw(unsigned input, unsigned msg, uintptr_t param1, uintptr_t param2);

// One captured send, in the order of the calls.
struct FakeSend {
    unsigned device;            // output device number (fake numbering)
    bool is_long;
    uint32_t word;              // short: the word as given to midiOutShortMsg
    std::vector<uint8_t> bytes; // short: the complete message; long: the header's bytes
    int64_t at_ns = 0;  // a timed short send: the instant it is meant for (monotonic_ns)
};
std::vector<FakeSend> fake_sends();
void fake_clear_sends();

// MOM_DONE: automatic (the default) calls it from within midiOutLongMsg, after
// capturing the bytes. Off, long sends stay outstanding until
// fake_deliver_done completes the oldest one of that output (from the calling
// thread); false when none is outstanding.
void fake_set_auto_done(bool on);
// On, a close with long sends outstanding waits as a device whose bytes still
// flow would, five seconds, unless the end of the outputs (midi_devices_end_by)
// passes first; fake_closes_cut counts the closes it cut so. Off after each
// install.
void fake_set_slow_closes(bool on);
int fake_closes_cut();
// Timed sends (midiOutShortMsgAt): with ns >= 0 the fake places sends in time
// and asks for them ns ahead, capturing each with its instant (at_ns); with
// -1 (the default, and after each install) the layer sends them at once.
void fake_set_send_ahead_ns(int64_t ns);
bool fake_deliver_done(unsigned output);
// Gives up on the oldest outstanding long send after bytes_sent of its bytes,
// as a device that went away mid-send does (midi_out_failed).
bool fake_deliver_failed(unsigned output, uint32_t bytes_sent);
int fake_outstanding_long_sends(unsigned output);
// The output's device goes away: its sends fail with MIDIERR_NODEVICE and
// midi_handle_lost says so, until the next fake_midi_install. Closing an
// output gives up on its outstanding long sends.
void fake_output_lost(unsigned output);
// Its server is back: the handle open now stays lost, and the device opened
// again (a refresh's reopening) works.
void fake_output_back(unsigned output);

// Failures on demand: the next `times` calls of op (after letting `skip` calls
// succeed) fail with code; times < 0 fails every call from then on. A failed
// call has no effect. Later calls for the same op replace the earlier rule.
void fake_fail(MidiOp op, MMRESULT code, int skip = 0, int times = 1);
void fake_clear_failures();
// Calls of op made so far (failed ones included), counted since install.
int fake_calls(MidiOp op);

// State of the fake devices.
bool fake_input_open(unsigned input);
bool fake_input_started(unsigned input);
bool fake_output_open(unsigned output);
// Receive buffers the input device holds (added and not yet returned); 0 when
// it is not open.
int fake_buffers_held(unsigned input);
