// The MIDI device layer: numbered input and output devices, short messages as
// packed words, system exclusive in buffers, and one driver callback, under the
// names and codes the MIDI service was written against.
//
// Guide for whoever writes a backend (devices/midi_backend.h has the table):
// - The MIDI service calls these operations on the main thread (open, close,
//   buffers) and under its big lock on any thread (short and long sends).
//   None of them may block for long; midiOutLongMsg returns at once, whatever
//   the size, and the bytes leave in the background, before anything sent to
//   the same device after them; completion comes as MOM_DONE (on any thread,
//   the backend's real-time ones included) and the header's MHDR_DONE, with
//   MHDR_FAILED beside it when the device could not take it all.
// - The callback may be called on any thread of the backend while a device is
//   open: MIM_DATA with the packed word and the milliseconds since midiInStart,
//   MIM_LONGDATA with a filled MIDIHDR, MIM_ERROR / MIM_LONGERROR, and
//   MOM_DONE after a long send. A backend never calls the callback while
//   holding a lock that one of these operations takes.
// - Receive buffers (midiInAddBuffer) may have any size. A system exclusive
//   fills one buffer when it fits; a longer one fills as many as it takes, in
//   the order they were added, and they all come back together once its end
//   has come: a message is handed over whole or not at all. One that finds
//   too few buffers is dropped whole with MIM_LONGERROR (param1
//   midi_sysex_no_room); one cut short by a status byte with MIM_LONGERROR
//   (param1 midi_sysex_cut); one longer than midi_sysex_limit() with
//   MIM_LONGERROR and its length as param1; a device's own error has param1
//   0. An input that never added a buffer drops system exclusive quietly. MIM_ERROR's param1 is the status of a message cut short by
//   another status byte, or 0x100 plus the first stray byte of a run dropped
//   (data bytes with no status, an end of exclusive with no start), 0 for a
//   device's own error.
// - Every operation returns MMSYSERR_NOERROR (0) on success and another code on
//   failure; midiOutGetErrorTextA turns a code into words.
#pragma once

#include <cstddef>
#include <cstdint>

using MMRESULT = unsigned;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;        // unspecified failure
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;  // no such device number
constexpr MMRESULT MMSYSERR_ALLOCATED = 3;    // device already open
constexpr MMRESULT MMSYSERR_INVALHANDLE = 4;  // handle not open
constexpr MMRESULT MMSYSERR_NOMEM = 5;        // out of memory
constexpr MMRESULT MMSYSERR_INVALPARAM = 6;   // bad argument (null pointer, size)
constexpr MMRESULT MIDIERR_UNPREPARED = 7;    // header not prepared
constexpr MMRESULT MIDIERR_STILLPLAYING = 8;  // header still owned by the device
constexpr MMRESULT MIDIERR_NODEVICE = 9;      // the device went away
constexpr MMRESULT MMSYSERR_BADERRNUM = 10;   // no text for this code

// Callback codes.
constexpr unsigned MIM_OPEN = 0x3C1;
constexpr unsigned MIM_CLOSE = 0x3C2;
constexpr unsigned MIM_DATA = 0x3C3;
constexpr unsigned MIM_LONGDATA = 0x3C4;
constexpr unsigned MIM_ERROR = 0x3C5;
constexpr unsigned MIM_LONGERROR = 0x3C6;
constexpr unsigned MOM_OPEN = 0x3C7;
constexpr unsigned MOM_CLOSE = 0x3C8;
constexpr unsigned MOM_DONE = 0x3C9;

// The one flag of the open operations: the callback is a function.
constexpr unsigned CALLBACK_FUNCTION = 0x30000;

// Header flags.
constexpr uint32_t MHDR_DONE = 0x1;
constexpr uint32_t MHDR_PREPARED = 0x2;
constexpr uint32_t MHDR_INQUEUE = 0x4;
// Output: the device gave up on a long send (it went away, or was closed
// with the send still queued); bytes_recorded says how many bytes went out.
constexpr uint32_t MHDR_FAILED = 0x8;

struct MidiHandle;  // one open device, opaque to the service
using HMIDIIN = MidiHandle*;
using HMIDIOUT = MidiHandle*;

// The driver callback: handle, code, instance value, param1, param2.
using MidiCallback = void (*)(MidiHandle* handle, unsigned msg, uintptr_t instance,
                              uintptr_t param1, uintptr_t param2);

struct MIDIHDR {
    char* data;                 // the buffer
    uint32_t buffer_length;     // its size in bytes
    uint32_t bytes_recorded;  // bytes filled by an input device; sent by an output
    uintptr_t user;             // free for the owner
    uint32_t flags;             // MHDR_*
    MIDIHDR* next;              // reserved for the backend
    uintptr_t reserved;         // reserved for the backend
};

// A bit of a device's caps.support: the port is this program's own (its
// JACK or ALSA client's, or the virtual loopback), not another program's.
constexpr uint32_t midi_caps_own = 1u << 31;

struct MIDIINCAPS {
    uint16_t manufacturer_id;
    uint16_t product_id;
    uint32_t driver_version;
    char product_name[32];      // NUL-terminated, at most 31 characters
    uint32_t support;
};

struct MIDIOUTCAPS {
    uint16_t manufacturer_id;
    uint16_t product_id;
    uint32_t driver_version;
    char product_name[32];      // NUL-terminated, at most 31 characters
    uint16_t technology;
    uint16_t voices;
    uint16_t notes;
    uint16_t channel_mask;
    uint32_t support;
};

unsigned midiInGetNumDevs();
MMRESULT midiInGetDevCapsA(unsigned device, MIDIINCAPS* caps, unsigned size);
MMRESULT midiInOpen(HMIDIIN* handle, unsigned device, MidiCallback callback,
                    uintptr_t instance, unsigned flags);
MMRESULT midiInPrepareHeader(HMIDIIN handle, MIDIHDR* header, unsigned size);
MMRESULT midiInAddBuffer(HMIDIIN handle, MIDIHDR* header, unsigned size);
MMRESULT midiInStart(HMIDIIN handle);
MMRESULT midiInStop(HMIDIIN handle);
MMRESULT midiInReset(HMIDIIN handle);
MMRESULT midiInUnprepareHeader(HMIDIIN handle, MIDIHDR* header, unsigned size);
MMRESULT midiInClose(HMIDIIN handle);
// The arrival instant, on monotonic_ns(), of the message the callback is being
// given: valid on the calling thread inside the callback for MIM_DATA and
// MIM_LONGDATA (a system exclusive arrives when its last byte does).
int64_t midi_in_arrival_ns();
// For a driver that calls the callback itself (the serial reader): sets what
// midi_in_arrival_ns() answers on this thread.
void midi_in_set_arrival_ns(int64_t ns);

// The longest system exclusive an input takes, F0 and F7 included:
// ZINDO_SYSEX_LIMIT (bytes; a K or M after the digits for KiB or MiB), read
// when an input opens, or 1 MiB. A longer one is dropped whole and told by
// MIM_LONGERROR with its length as param1.
constexpr uintptr_t midi_sysex_cut = ~uintptr_t(0);
constexpr uintptr_t midi_sysex_no_room = ~uintptr_t(0) - 1;
constexpr uint32_t midi_sysex_limit_default = 1u << 20;
constexpr uint32_t midi_sysex_limit_least = 16;
constexpr uint32_t midi_sysex_limit_most = 1u << 30;
uint32_t midi_sysex_limit();
// Why ZINDO_SYSEX_LIMIT is not used ("is not a size in bytes ..."), null when
// it is unset or good.
const char* midi_sysex_limit_problem();

// The timer millisecond (a timeGetTime value) in which midiInStart started the
// input; 0 before it. Time stamps count whole timer milliseconds from it, so
// stamp + this is the timer's reading when the message arrived.
uint32_t midi_in_start_ms(HMIDIIN handle);

unsigned midiOutGetNumDevs();
MMRESULT midiOutGetDevCapsA(unsigned device, MIDIOUTCAPS* caps, unsigned size);
MMRESULT midiOutOpen(HMIDIOUT* handle, unsigned device, MidiCallback callback,
                     uintptr_t instance, unsigned flags);
MMRESULT midiOutShortMsg(HMIDIOUT handle, uint32_t word);
// A short message meant to leave at an instant of monotonic_ns(): a backend
// that places sends in time (JACK: at the frame of that instant) keeps it
// until then; any other sends it now, as midiOutShortMsg. An instant already
// past leaves as soon as it can. What is sent after it leaves after it.
MMRESULT midiOutShortMsgAt(HMIDIOUT handle, uint32_t word, int64_t at_ns);
// How long before its instant a timed send must be handed over to leave then
// (the backend's latency: JACK's period and the port's playback latency), in
// nanoseconds; -1 when the backend sends at once. Any thread.
int64_t midi_out_send_ahead_ns(HMIDIOUT handle);
// The device's own clock (JACK's frames, in nominal nanoseconds from the
// client's first cycle) beside monotonic_ns(): a recent instant and that
// clock's reading then; false when the device keeps no clock of its own.
// What keeps time on the device's clock (a MIDI clock on JACK's frame grid)
// counts its durations there and turns them into instants through this, a
// few milliseconds ahead. Any thread.
bool midi_out_clock(HMIDIOUT handle, int64_t* at_ns, int64_t* clock_ns);
// Whether the device's wire form of short messages leaves out repeated status
// bytes (running status); off when it opens. The sender always gives whole
// messages; the layer keeps the running status, in this one place.
void midi_out_running_status(HMIDIOUT handle, bool on);
MMRESULT midiOutPrepareHeader(HMIDIOUT handle, MIDIHDR* header, unsigned size);
MMRESULT midiOutLongMsg(HMIDIOUT handle, MIDIHDR* header, unsigned size);
// MIDIERR_STILLPLAYING while the device holds the header (until MHDR_DONE).
MMRESULT midiOutUnprepareHeader(HMIDIOUT handle, MIDIHDR* header, unsigned size);
// Lets what is queued go out (waiting while it flows), gives up on what
// cannot (each such header comes back done and failed), then closes.
MMRESULT midiOutClose(HMIDIOUT handle);
// Leave times of sends. Every call of midiOutShortMsg and midiOutLongMsg on
// an open output takes the next number of that output, from 0, whether the
// message is accepted or not: midiOutLastSent gives the last one (-1 before
// the first), so right after a send it is that send's. midiOutLeaveNs tells
// when that message left, as monotonic_ns() (> 0, whole microseconds); 0
// while it waits to leave (on JACK until the cycle that writes it); -1 when it
// was refused, is not numbered yet, or is forgotten (64 messages later). It is the frame the
// message is written at on JACK, the hand-over to the backend elsewhere. Any
// thread; no lock, no allocation.
int64_t midiOutLastSent(HMIDIOUT handle);
int64_t midiOutLeaveNs(HMIDIOUT handle, int64_t number);
MMRESULT midiOutGetErrorTextA(MMRESULT code, char* text, unsigned size);
MMRESULT midiInGetErrorTextA(MMRESULT code, char* text, unsigned size);

// Lists the devices of the backends that answer (ZINDO_MIDI narrows them; real
// devices first, the virtual loopback last), reconnecting to a server that
// went away and answers again. A device keeps its number for the life of the
// program: the first call numbers them in that order, a device listed later
// gets the next free number (inputs and outputs counted apart), and one that
// is not listed any more keeps its number, gone (midi_in_device_present),
// until it comes back under the same name (a backend's key: JACK's full port
// name, ALSA's client and port names) and takes it again; only once a list
// holds 255 devices does a new device take the number of a gone one that is
// not open, so that the lists stay bounded. Called by the MIDI
// service when it is constructed and each time it rebuilds its node tables;
// the lists stay fixed until the next call. Main thread. Devices open across the call
// stay open and keep working, except those that midi_handle_lost() names:
// close those first, since a backend reconnects only when none of its lost
// devices is open any more.
void midi_devices_refresh();

// The end of the program's outputs: until midi_devices_end_done(), every
// output's close waits at most until deadline_ns (monotonic_ns()), whatever
// its own rule for a queue that still flows, and gives up what is left then
// (long sends back failed, with the bytes that went, and counted), so that any
// number of outputs, however slowly their bytes go, end by the same instant.
// An end already set keeps its instant (false is returned). Main thread.
bool midi_devices_end_by(int64_t deadline_ns);
void midi_devices_end_done();

// Whether a device of the lists is there now (false for a number out of range
// and for a device gone since it was listed). A gone device keeps its name in
// the caps; opening it fails with MIDIERR_NODEVICE, except on a backend that
// can open it absent (JACK, ALSA: its port waits and is connected when the
// device comes back). Main thread.
bool midi_in_device_present(unsigned device);
bool midi_out_device_present(unsigned device);

// True while the device behind an open handle is away (its JACK port or ALSA
// client went); the handle stays good, sends to it go nowhere, and the backend
// connects it again, from the notice thread, when the device comes back under
// the same name. Any thread, no lock, no allocation.
bool midi_handle_absent(MidiHandle* handle);

// The next report a backend left for the user (oldest first), cut to fit size;
// false when there is none. Main thread: the service asks after refreshing and
// at the end of each parser run, and prints each as a Warning, or as an Info
// when it begins with midi_info_mark (which is not part of the words).
constexpr char midi_info_mark = '\x01';
bool midi_device_notice(char* text, unsigned size);

// Signalled by the layer's notice thread each time a backend said that its
// devices or their connections changed (a device may have come): a thread that
// waits for a line (the menu's, while a parser runs) wakes on it and may list
// the devices again (midi_devices_refresh, on the main thread). It lives as
// long as the process.
class WakeFd;
WakeFd& midi_devices_changed();

// True when the device behind an open handle has gone with its server: every
// send to it fails with MIDIERR_NODEVICE until it is closed.
bool midi_handle_lost(MidiHandle* handle);

// Words of the device layer for the user, each one line for a Warning: a
// server that went away (with the devices it took, by number), a backend that
// ZINDO_MIDI names and that does not exist or whose server is not running, a
// client name that a server changed or cut. The hook is called on the main
// thread from within midi_devices_refresh(), and on the layer's own notice
// thread for what happens later (it may wait: print, take locks other than
// ones held around midi_devices_refresh or midi_device_set_notice_hook). With
// no hook (null, the default) the words are dropped. Setting null stops the
// notice thread and returns once no hook call is running.
using MidiNoticeHook = void (*)(const char* text);
void midi_device_set_notice_hook(MidiNoticeHook hook);

// Losses since the program started: input the backends had to drop (the ALSA
// sequencer's queue overflowed, no receive buffer for a system exclusive, one
// longer than a backend holds) and output messages that found a backend's
// ring full. Either pointer may be null.
void midi_device_losses(uint64_t* input_overruns, uint64_t* output_full);

// What the libraries under the backends said since the last call (libjack's
// errors and information, devices/jack_words.h): one line each, "JACK said:
// ...", visible characters only, and a count of the lines not kept. Writes at
// most size bytes, terminated; returns the length. One caller at a time (the
// main thread, for the run's log entry).
size_t midi_device_library_words(char* to, size_t size);

// The client name Zindo asked the servers for and the one a server gave it,
// when they differ (a second Zindo on one JACK server); false when no client
// was renamed. Each is cut to size - 1 characters.
bool midi_device_client_renamed(char* asked, char* given, unsigned size);
