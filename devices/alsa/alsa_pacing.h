// How fast the ALSA writer sends a long send to one output: at the rate the
// sequencer takes it for a port of another program, at the MIDI cable's rate
// for a port of a kernel driver of a hardware interface (snd-seq-midi for a
// USB-MIDI or serial interface). Such a port drains into the rawmidi
// device's buffer of about 4 KiB at 31,250 baud, ten bits a byte: 3,125
// bytes a second. What does not fit that buffer is dropped by the kernel
// ("MIDI output buffer overrun") without a word to the sender, so a dump
// written any faster arrives with holes while it is reported done.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

namespace alsa_backend {

// The cable's rate, 3,125 bytes a second: 320 us a byte.
constexpr int64_t cable_ns_per_byte = 1000000000 / 3125;
// The bytes of a long send in one sequencer event to such a port: one
// every 5.12 ms at the cable's rate. It is also all the writer may send at
// once after a late wake-up (the credit kept from the last write is at most
// one piece), so that over any stretch of time a port is sent at most
// 3,125 bytes a second plus one piece.
constexpr uint32_t cable_piece = 16;

// Whether a port of this client type (snd_seq_client_info_get_type) and
// port type (snd_seq_port_info_get_type) is paced at the cable's rate: a
// port of a kernel client that says it is hardware. Midi Through and
// snd-virmidi are kernel clients too, but say software; a program's port
// reads its own queue, whatever it says it is.
inline bool cable_paced(int client_type, unsigned port_type) {
    return client_type == SND_SEQ_KERNEL_CLIENT && (port_type & SND_SEQ_PORT_TYPE_HARDWARE) != 0;
}

// ---- for tests ----

// Every output subscribed from now on paced at the cable's rate, whatever
// its peer (true), or as its peer says (false, the default); while on, the
// writer also keeps the instant and the size of each paced piece.
void test_pace_all_outputs(bool on);
struct PacedPiece {
    int64_t ns;  // monotonic_ns() just before the write
    uint32_t bytes;
};
// The pieces kept since test_pace_all_outputs(true), oldest first, up to
// `max` (the writer keeps the first 4,096); their count.
uint32_t test_take_paced_pieces(PacedPiece* pieces, uint32_t max);

}  // namespace alsa_backend
