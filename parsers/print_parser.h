// print_parser: the monitor. It prints every message arriving on the chosen
// input node as one line of words: channel messages, the channel-mode
// controllers, every system message, and the origin of system exclusive.
// ZINDO_PRINT chooses what it shows (see PrintFilter); the rest is counted.
#pragma once

#include <cstddef>
#include <cstdint>

struct Message;

// The source of a system-exclusive message (bytes[0] is its 0xF0): a
// manufacturer's name, a universal message type, or "unknown". The text of a
// manufacturer lives in a module buffer that the next call overwrites.
const char* describe_sysex(int length, const unsigned char* bytes);

// Names by manufacturer identifier: the one-byte identifiers 0x00 to 0x51,
// then the three-byte identifiers 0x00 0x00 0x00 to 0x00 0x00 0x21 by their
// last byte. An empty name marks an identifier without one.
constexpr int manufacturer_count = 116;
extern const char* const manufacturer_names[manufacturer_count];

// The kinds of message ZINDO_PRINT names, one bit each in PrintFilter::kinds.
enum PrintKind : int {
    print_note,  // note on and note off
    print_pp,  // key (polyphonic) pressure
    print_cc,
    print_pc,
    print_at,  // channel pressure
    print_pb,
    print_sysex,  // system exclusive, and a lone F0 or F7
    print_common,  // MTC, song position, song select, tune request, undefined F5
    print_clock,  // clock, start, continue, stop, the undefined real-time F9 and FD
    print_sense,  // active sensing
    print_reset,
    print_kind_count
};

// What print_parser shows, read from ZINDO_PRINT once when it starts, so that
// the check per message is a few bit tests on the scheduler thread. Naming
// kinds shows only those, "-KIND" hides one; "ch LIST" (1 to 16), "key LIST"
// (notes and key pressure) and "ctl LIST" (control changes) narrow the
// messages that have a channel, a key or a controller. A LIST is numbers and
// ranges with commas: "10", "1,10", "1-4".
struct PrintFilter {
    bool on = false;  // false: everything is shown
    uint16_t kinds = 0x7FF;
    uint16_t channels = 0xFFFF;  // bit c: channel index c (channel c + 1)
    uint64_t keys[2] = {~uint64_t(0), ~uint64_t(0)};
    uint64_t controllers[2] = {~uint64_t(0), ~uint64_t(0)};
};

// Reads the words of text (null or blank: no filter). Returns 0, or 1 with
// the first word it does not understand (with its list, as in "ch 17") copied
// into bad; *f is then the filter that shows everything.
int parse_print_filter(const char* text, PrintFilter* f, char* bad, size_t bad_size);

// The kind of a message by its status byte (0xF4: system exclusive).
inline PrintKind print_kind(uint8_t status) {
    // By the status's high bits: 0x80 and 0x90 notes, ..., 0xE0 pitch bend.
    static constexpr PrintKind channel_kinds[8] = {print_note, print_note, print_pp, print_cc,
                                                   print_pc,   print_at,   print_pb, print_note};
    static constexpr PrintKind system_kinds[16] = {print_sysex, print_common, print_common, print_common,
                                                   print_sysex, print_common, print_common, print_sysex,
                                                   print_clock, print_clock,  print_clock,  print_clock,
                                                   print_clock, print_clock,  print_sense,  print_reset};
    return status < 0xF0 ? channel_kinds[status >> 4 & 7] : system_kinds[status & 0x0F];
}

// Whether the filter shows m. Allocates nothing and takes no lock.
inline bool print_filter_shows(const PrintFilter& f, uint8_t status, uint8_t data1) {
    if (!f.on) return true;
    PrintKind k = print_kind(status);
    if ((f.kinds >> k & 1) == 0) return false;
    if (status >= 0xF0) return true;
    if ((f.channels >> (status & 0x0F) & 1) == 0) return false;
    unsigned d = data1 & 0x7F;
    if (k == print_note || k == print_pp) return (f.keys[d >> 6] >> (d & 63) & 1) != 0;
    if (k == print_cc) return (f.controllers[d >> 6] >> (d & 63) & 1) != 0;
    return true;
}
