// MidiFile: a Standard MIDI File read into memory in one go. Every track chunk
// becomes a list of Messages stamped with absolute times in ticks; channel
// events are short messages, system exclusive and meta events are extended
// ones. The reader interprets nothing else: the scores merge the tracks and
// turn ticks into time.
#pragma once

#include <cstdint>

#include "base/text_win.h"
#include "midi/message.h"
#include "base/shared_ref.h"

// A list of events in time order: a track's events, or a score's merged ones.
struct EventList {
    Message* items;   // max(count, 1) messages; null only when allocation failed
    int count;

    // Allocates n default messages (at least one). When that fails, items is
    // null and count 0.
    explicit EventList(int n);
    // Room for n messages, none made yet: the caller makes each of items[0]
    // to items[n - 1] in place (placement new), once, before anything else
    // reads the list or the list is destroyed. The reader makes its events
    // this way, writing each one once.
    struct Unmade {};
    EventList(int n, Unmade);
    // For a list of Unmade room whose first n messages the caller has made
    // (and no more): the list holds those n, and the room beyond them goes
    // back where it can.
    void keep_made(int n);
    ~EventList();
    EventList(const EventList&) = delete;
    EventList& operator=(const EventList&) = delete;

private:
    int made_;  // the messages to destroy, whatever count says later
    size_t bytes_;  // the block the messages are in
    bool big_;  // from big_block_allocate (Unmade) rather than operator new
};

struct Track {
    uint32_t chunk_type = 0;
    uint32_t length = 0;            // the chunk's declared data length
    SharedRef<EventList> events;    // null until the chunk is parsed
};

struct TrackTable {
    Track* items;   // max(count, 1) tracks
    int count;

    explicit TrackTable(int n);
    ~TrackTable();
    TrackTable(const TrackTable&) = delete;
    TrackTable& operator=(const TrackTable&) = delete;
};

class MidiFile {
public:
    // Reads the whole file; failures and damage are reported through the sink
    // and the object keeps whatever could be read.
    MidiFile(const char* path, text_win** sink);
    // Reads a file's bytes already in memory.
    MidiFile(const uint8_t* bytes, int64_t n, text_win** sink);
    MidiFile(const MidiFile&) = delete;
    MidiFile& operator=(const MidiFile&) = delete;

    // The events of track i, or null.
    EventList* events(int i) const;

    uint32_t chunk_type = 0;
    uint32_t header_length = 0;
    uint16_t format = 0;
    int track_count = 0;  // the tracks actually read: 0 to 65535, as the header's count is unsigned
    uint16_t division = 0;
    SharedRef<TrackTable> tracks;

private:
    void read_bytes(const uint8_t* bytes, int64_t n, text_win** sink);
};

// A Warning that one file can draw thousands of times (a note without an end
// in every bar, a damaged chunk in every track): the first `limit` are
// printed, and finish prints one line with how many more there were, so that
// a careless file cannot bury the screen.
class RepeatedWarning {
public:
    // `more` completes the closing line "<n> more ...".
    RepeatedWarning(text_win** sink, const char* more) : sink_(sink), more_(more) {}
    ~RepeatedWarning() { finish(); }
    RepeatedWarning(const RepeatedWarning&) = delete;
    RepeatedWarning& operator=(const RepeatedWarning&) = delete;

    // Counts one occurrence; true while it is still to be printed.
    bool show() { return ++count_ <= limit; }
    // Prints the closing line when some were not printed, and starts over.
    void finish();

    static constexpr int limit = 10;

private:
    text_win** sink_;
    const char* more_;
    int count_ = 0;
};

// The status of the most recent channel event read, kept across tracks and
// files as running status.
extern uint8_t file_running_status;
