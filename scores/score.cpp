// Building a Score: the tracks' events are merged by time straight into the
// score's list, unchanged (note-offs and meta events included) but routed to
// the default output node, and converted to demimilliseconds. The channels
// the events use are worked out once, on first request, for the players'
// channel-state tracking.
#include "scores/score.h"

#include <new>
#include <utility>

#include "core/zindo.h"
#include "scores/note_pair_score.h"

Score::Score(Zindo* env) : r(env) {}

void Score::read_from(const MidiFile& file) {
    text_win** sink = r != nullptr ? &r->sink : nullptr;
    int tracks = file.tracks.get() != nullptr ? file.tracks->count : 0;
    if (file.track_count < tracks) tracks = file.track_count;
    if (tracks <= 0) {
        events = SharedRef<EventList>(new (std::nothrow) EventList(0));
        return;
    }
    uint8_t node = r->midi.open_output();
    SharedRef<EventList> merged = merge_tracks(file, tracks, node, sink);

    functions = SharedRef<ScoreList<ScoreFunction>>(new (std::nothrow) ScoreList<ScoreFunction>);
    function_args = SharedRef<ScoreList<void*>>(new (std::nothrow) ScoreList<void*>);
    function_times = SharedRef<ScoreList<int>>(new (std::nothrow) ScoreList<int>);
    if (!usable_division(int16_t(file.division))) {
        report_warning(sink, "MIDI file division %d cannot be used: taken as %d ticks per quarter note",
                       int16_t(file.division), default_division);
    }
    ScoreList<int>* times = function_times.get();
    ticks_to_demimilliseconds(*merged, int16_t(file.division), times != nullptr ? times->items : nullptr,
                              times != nullptr ? times->count : 0);
    events = std::move(merged);
}

SharedRef<ChannelSet> Score::used_channels() {
    if (!used.is_null()) return used;
    int n = r != nullptr ? r->midi.output_count() : 0;
    used = SharedRef<ChannelSet>(new (std::nothrow) ChannelSet(n));
    ChannelSet* set = used.get();
    EventList* list = events.get();
    if (set == nullptr || list == nullptr) return used;
    for (int i = 0; i < list->count; ++i) {
        const Message& m = list->items[i];
        if (m.status < 0xF0 && m.node < set->count) set->entries[m.node].flags[m.status & 0x0F] = 1;
    }
    return used;
}

int Score::add_function(ScoreFunction f, void* arg, int time) {
    if (functions.is_null()) {
        functions = SharedRef<ScoreList<ScoreFunction>>(new (std::nothrow) ScoreList<ScoreFunction>);
    }
    if (function_args.is_null()) function_args = SharedRef<ScoreList<void*>>(new (std::nothrow) ScoreList<void*>);
    if (function_times.is_null()) function_times = SharedRef<ScoreList<int>>(new (std::nothrow) ScoreList<int>);
    ScoreList<ScoreFunction>* fs = functions.get();
    ScoreList<void*>* args = function_args.get();
    ScoreList<int>* times = function_times.get();
    if (f == nullptr || fs == nullptr || args == nullptr || times == nullptr) return 1;
    if (times->count > 0 && time < times->items[times->count - 1]) return 1;
    // When one list cannot grow the others give their new entry back, so that
    // the three counts stay equal.
    if (fs->append(f) != 0) return 1;
    if (args->append(arg) != 0) {
        --fs->count;
        return 1;
    }
    if (times->append(time) != 0) {
        --fs->count;
        --args->count;
        return 1;
    }
    return 0;
}
