// Score: every event of every track of a Standard MIDI File, merged into one
// time-ordered list with times in demimilliseconds and all routed to the
// default output node, plus a list of timed function calls in the same time
// base. Built once, then shared read-only by its players.
#pragma once

#include <cstddef>
#include <new>

#include "base/shared_ref.h"
#include "scores/channel_state.h"
#include "scores/midi_file.h"

class Zindo;
class ScorePlayer;

using ScoreFunction = void (*)(void* arg, ScorePlayer* player);

// A plain growable array with a count, for the function lists.
template <typename T>
struct ScoreList {
    T* items = nullptr;
    int count = 0;
    int capacity = 0;

    ScoreList() = default;
    ~ScoreList() { delete[] items; }
    ScoreList(const ScoreList&) = delete;
    ScoreList& operator=(const ScoreList&) = delete;
    // Returns 0, or 1 when the list cannot grow.
    int append(const T& value) {
        if (count == capacity) {
            int grown = capacity > 0 ? capacity * 2 : 8;
            T* more = new (std::nothrow) T[size_t(grown)];
            if (more == nullptr) return 1;
            for (int i = 0; i < count; ++i) more[i] = items[i];
            delete[] items;
            items = more;
            capacity = grown;
        }
        items[count++] = value;
        return 0;
    }
};

class Score {
public:
    explicit Score(Zindo* env);
    Score(const Score&) = delete;
    Score& operator=(const Score&) = delete;

    void read_from(const MidiFile& file);
    SharedRef<ChannelSet> used_channels();
    // Adds a function called at score time `time` (demimilliseconds) with arg.
    // Times must not decrease from one call to the next. Call it after
    // read_from and before any player plays. Returns 0, or 1 when refused.
    int add_function(ScoreFunction f, void* arg, int time);

    int function_count() const { return functions.get() != nullptr ? functions->count : 0; }
    int event_count() const { return events.get() != nullptr ? events->count : 0; }

    SharedRef<EventList> events;
    SharedRef<ChannelSet> used;
    SharedRef<ScoreList<ScoreFunction>> functions;
    SharedRef<ScoreList<void*>> function_args;
    SharedRef<ScoreList<int>> function_times;
    Zindo* r;
};
