// The Standard MIDI File writer, the reader's counterpart: events are added
// to a track in time order with absolute times in ticks, and the file's bytes
// are put together in memory, ready to be written out in one go. What the
// reader (scores/midi_file.h) reads back from them is what was added, event
// for event, with an end-of-track event closing every track.
#pragma once

#include <cstdint>
#include <vector>

#include "scores/midi_file.h"

// The events of one track chunk, encoded as they are added.
class SmfTrackWriter {
public:
    // With running status, a channel event whose status is that of the
    // channel event before it is written without it.
    explicit SmfTrackWriter(bool running_status = false) : running_(running_status) {}

    // Each call takes an absolute tick count no earlier than the last event's
    // (an earlier one is taken as the last event's time). Gaps longer than a
    // delta time can hold are bridged with empty text events.
    void add_short(uint32_t tick, uint8_t status, uint8_t data1, uint8_t data2);
    // The whole message, 0xF0 through its end (the 0xF7 included).
    void add_sysex(uint32_t tick, const uint8_t* bytes, uint32_t n);
    void add_meta(uint32_t tick, uint8_t type, const uint8_t* data, uint32_t n);
    // Microseconds per quarter note (a meta event of type 0x51).
    void add_tempo(uint32_t tick, uint32_t us_per_quarter);
    // A Message as the reader gives it: channel events, system exclusive and
    // meta events; other system statuses have no event in a file and are
    // refused (returns 1, else 0).
    int add_message(uint32_t tick, const Message& m);
    // The end-of-track event; added by the file if not called. Nothing may be
    // added after it.
    void end(uint32_t tick);

    bool ended() const { return ended_; }
    uint32_t last_tick() const { return last_; }
    int event_count() const { return events_; }
    const std::vector<uint8_t>& bytes() const { return data_; }

private:
    void delta_to(uint32_t tick);
    void put_vlq(uint32_t v);

    std::vector<uint8_t> data_;
    uint32_t last_ = 0;
    uint8_t status_ = 0;  // the running status, 0 for none
    bool running_;
    bool ended_ = false;
    int events_ = 0;
};

// The largest delta time a track can hold (a variable-length quantity of four
// bytes).
constexpr uint32_t smf_max_delta = 0x0FFFFFFF;

// A whole file: the header chunk (format, track count, division) and each
// track's chunk, ended where it was not. Returns 0, or 1 when the tracks do
// not fit the format (format 0 with other than one track, more than 65535
// tracks, a chunk longer than 2^32 - 1 bytes), with *reason saying why.
int smf_file_bytes(int format, uint16_t division, SmfTrackWriter* tracks, int track_count,
                   std::vector<uint8_t>* out, const char** reason);

// The events of a file as the reader gave them, written again: one track per
// EventList, each ended as above. Returns 0, or 1 as smf_file_bytes does or
// when an event has no place in a file.
int smf_encode(int format, uint16_t division, const EventList* const* tracks, int track_count, bool running_status,
               std::vector<uint8_t>* out, const char** reason);
