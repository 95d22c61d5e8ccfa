// Message: the record every MIDI event travels in, from an input node to a
// parser, through scheduler tasks and out to an output node. Short messages fit
// in the record; system exclusive and meta events ride in a shared
// ExtendedData payload marked by the status 0xF4.
#pragma once

#include <cstdint>

#include "midi/byte_buffer.h"
#include "midi/meta_event.h"
#include "base/shared_ref.h"

enum class MessageKind : int {
    note_off = 0,
    note_on = 1,
    key_pressure = 2,
    control_change = 3,
    program_change = 4,
    channel_pressure = 5,
    pitch_bend = 6,
    system = 7,
};

// The status that marks an extended message inside the system; never sent.
constexpr uint8_t extended_status = 0xF4;

struct ExtendedData {
    uint8_t ed_type = 0;   // 0 system exclusive, 15 meta event
    ByteBuffer sysex;      // the whole message, 0xF0 through 0xF7
    MetaEvent meta;

    ExtendedData() = default;
    ~ExtendedData();
    ExtendedData(const ExtendedData&) = delete;
    ExtendedData& operator=(const ExtendedData&) = delete;
};

constexpr uint8_t ed_sysex = 0;
constexpr uint8_t ed_meta = 15;

// The kind (and handler slot) of a status byte.
// Compare with int(MessageKind::...).
inline int kind_of(uint8_t status) { return (status & 0x70) >> 4; }
inline bool is_system_status(uint8_t status) { return (status & 0x70) == 0x70; }

// Packed form: status in bits 0..7, data1 in 8..15, data2 in 16..23.
inline uint32_t pack_short(uint8_t status, uint8_t data1, uint8_t data2) {
    return uint32_t(status) | uint32_t(data1) << 8 | uint32_t(data2) << 16;
}

// The length in bytes of a message in its MIDI form, by status, from the
// program's one table (devices/midi_bytes.h): 1 for 0xF0, its status byte
// alone, and for the undefined statuses, which carry no data.
int status_length(uint8_t status);

struct Message {
    int32_t time = 0;
    // Input only: when the message arrived, in microseconds on the program's
    // clock (clock_us_at_ns): from the event's frame on JACK, the sequencer's
    // own time stamp on ALSA, the read of the last byte on serial, the
    // hand-over on the loopback. Set for system exclusive too, whose `time`
    // is 0. Left 0 in messages that a parser or a score makes.
    int64_t arrival_us = 0;
    uint8_t node = 0;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    SharedRef<ExtendedData> ext;

    void set_short(int kind, int channel, int d1, int d2, int n);
    void set_sysex(const uint8_t* bytes, int n);
    void set_meta(int type, const uint8_t* data, int n);   // midi/meta_event.cpp
    // The payload set_meta gives (null when it cannot be allocated).
    static SharedRef<ExtendedData> meta_payload(int type, const uint8_t* data, int n);
    bool is_meta(int type) const;                           // midi/meta_event.cpp
    int length() const;
    bool is_ended_by(const Message& other) const;
    uint32_t packed() const { return pack_short(status, data1, data2); }
};
