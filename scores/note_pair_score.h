// NotePairScore: a Standard MIDI File flattened into one time-ordered array of
// entries a player can send one at a time. A note-on is joined with the
// note-end that closes it, a sustain-pedal press with its release, into one
// entry with a duration; other channel messages and system exclusive are
// entries without one; meta events disappear. Times are demimilliseconds from
// the start of the file, already converted through its tempo changes.
//
// merge_by_time and ticks_to_demimilliseconds are shared with Score.
#pragma once

#include <cstdint>
#include <utility>

#include "midi/message.h"
#include "midi/meta_event.h"
#include "base/shared_ref.h"
#include "scores/midi_file.h"

class Zindo;

struct NotePair {
    Message message;
    int duration = -1;   // demimilliseconds to the paired end, or -1
};

// The names of a file's tracks: each its first track-name meta event (the
// text shared with the file), or "TRACK_<number>" for a track without one.
// A name is found or made when it is first asked for, so that a file of
// thousands of tracks whose names nobody reads costs nothing for them.
// Indexes outside the file's tracks give a null name.
class TrackNames {
public:
    TrackNames(SharedRef<MidiFile> f, int tracks) : file(std::move(f)), count(tracks) {}
    ~TrackNames() { delete[] names; }
    TrackNames(const TrackNames&) = delete;
    TrackNames& operator=(const TrackNames&) = delete;

    const SharedRef<TextString>& operator[](int track) const;

private:
    SharedRef<MidiFile> file;
    int count;
    mutable SharedRef<TextString>* names = nullptr;  // one per track, once a name is asked for
};

// What a NotePairScore is built from: the parsed file, which of its tracks take
// part and to which output node each goes, and messages of its own.
class ScoreSource {
public:
    ScoreSource(SharedRef<MidiFile> f, Zindo* env);
    ~ScoreSource();
    ScoreSource(const ScoreSource&) = delete;
    ScoreSource& operator=(const ScoreSource&) = delete;

    // Routes every track not yet routed to node; returns how many it changed.
    int route_unassigned(uint8_t node);
    // Adds a message (time in ticks, its own node) to be merged after all
    // tracks. Returns 0, or 1 when it cannot be stored.
    int add_extra_message(const Message& m);

    int track_count() const { return tracks; }

    SharedRef<MidiFile> file;
    int16_t division;
    int* track_routed;
    uint8_t* track_node;
    TrackNames track_name;
    Message** extra_messages;
    int extra_count;
    int extra_capacity;
    Zindo* r;

private:
    int tracks;
};

class NotePairScore {
public:
    explicit NotePairScore(ScoreSource& source);
    ~NotePairScore();
    NotePairScore(const NotePairScore&) = delete;
    NotePairScore& operator=(const NotePairScore&) = delete;

    NotePair* pairs;
    int count;
};

// The building procedure: with a null score it counts the entries, with a
// score it also fills its first count entries. Returns the number of
// entries. The constructor builds once and fills from that same build.
int dual_purpose_thingy(ScoreSource& source, NotePairScore* score);

// Merges time-ordered lists into one; on equal times the lower list comes
// first. O(n log k) for n events in k lists. When the result cannot be
// allocated it reports "malloc failed" and throws Zindo_Pelkwin::exception.
SharedRef<EventList> merge_by_time(const SharedRef<EventList>* lists, int n, text_win** sink);
// The same merge straight from the first `tracks` tracks of a file (those
// with events), every message copied with the given node: no copy of the
// tracks is made first.
SharedRef<EventList> merge_tracks(const MidiFile& file, int tracks, int node, text_win** sink);

// Converts the times of a merged list from ticks to demimilliseconds in
// place, through the tempo events in the list. function_times (ascending
// ticks) are converted along, in the tempo segments they fall in. A division
// below 0 is time code: frames per second times ticks per frame, and tempo
// events do not change it. An unusable division (see usable_division) counts
// as default_division ticks per quarter note.
void ticks_to_demimilliseconds(EventList& list, int division, int* function_times = nullptr,
                               int function_count = 0);

constexpr int default_division = 96;

// The integer part (towards zero) of v, kept inside the range of an int; NaN
// gives 0. Every conversion of scaled times goes through it.
int clamp_to_int(long double v);
// False for a division that cannot be converted: 0, or time code with 0 ticks
// per frame.
bool usable_division(int division);
