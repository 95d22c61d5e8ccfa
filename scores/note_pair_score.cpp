// Building a NotePairScore: the routed tracks and the extra messages are
// copied, merged by time, converted to demimilliseconds, and scanned once to
// pair note-ons and pedal presses with their ends. Building happens once, on
// the thread that constructs a parser, so it may allocate and take its time;
// the player only reads the finished array.
#include "scores/note_pair_score.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#include "core/zindo.h"

static text_win** sink_of(Zindo* r) { return r != nullptr ? &r->sink : nullptr; }

[[noreturn]] static void out_of_memory(text_win** sink) {
    report_error(sink, "malloc failed");
    throw Zindo_Pelkwin::exception();
}

static SharedRef<EventList> new_event_list(int n, text_win** sink) {
    SharedRef<EventList> list(new (std::nothrow) EventList(n));
    if (list.get() == nullptr || list->items == nullptr) out_of_memory(sink);
    return list;
}

ScoreSource::ScoreSource(SharedRef<MidiFile> f, Zindo* env)
    : file(f), division(0), track_routed(nullptr), track_node(nullptr), track_name(nullptr),
      extra_messages(nullptr), extra_count(0), extra_capacity(0), r(env), tracks(0) {
    MidiFile* m = file.get();
    if (m != nullptr) {
        division = int16_t(m->division);
        TrackTable* table = m->tracks.get();
        if (table != nullptr && m->track_count > 0) {
            tracks = m->track_count < table->count ? m->track_count : table->count;
        }
    }
    track_routed = new (std::nothrow) int[size_t(tracks) + 1]();
    track_node = new (std::nothrow) uint8_t[size_t(tracks) + 1]();
    track_name = new (std::nothrow) SharedRef<TextString>[size_t(tracks) + 1];
    extra_messages = static_cast<Message**>(std::malloc(30 * sizeof(Message*)));
    if (track_routed == nullptr || track_node == nullptr || track_name == nullptr ||
        extra_messages == nullptr) {
        delete[] track_routed;
        delete[] track_node;
        delete[] track_name;
        std::free(extra_messages);
        out_of_memory(sink_of(r));
    }
    extra_capacity = 30;
    for (int i = 0; i < tracks; ++i) {
        EventList* events = m->events(i);
        for (int e = 0; events != nullptr && e < events->count; ++e) {
            if (events->items[e].is_meta(3)) {
                track_name[i] = events->items[e].ext->meta.text;
                break;
            }
        }
        if (track_name[i].is_null()) {
            char name[24];
            int n = std::snprintf(name, sizeof name, "TRACK_%d", i);
            track_name[i] = SharedRef<TextString>(new (std::nothrow) TextString(name, n));
        }
    }
    if (!usable_division(division)) {
        report_warning(sink_of(r), "MIDI file division %d cannot be used: taken as %d ticks per quarter note",
                       division, default_division);
    }
}

ScoreSource::~ScoreSource() {
    for (int i = 0; i < extra_count; ++i) {
        extra_messages[i]->ext.release();
        delete extra_messages[i];
    }
    std::free(extra_messages);
    delete[] track_routed;
    delete[] track_node;
    delete[] track_name;
}

int ScoreSource::route_unassigned(uint8_t node) {
    int changed = 0;
    for (int i = 0; i < tracks; ++i) {
        if (track_routed[i] == 0) {
            track_routed[i] = 1;
            track_node[i] = node;
            ++changed;
        }
    }
    return changed;
}

int ScoreSource::add_extra_message(const Message& m) {
    if (extra_count == extra_capacity) {
        int grown = extra_capacity * 2;
        void* more = std::realloc(extra_messages, size_t(grown) * sizeof(Message*));
        if (more == nullptr) return 1;
        extra_messages = static_cast<Message**>(more);
        extra_capacity = grown;
    }
    Message* copy = new (std::nothrow) Message(m);
    if (copy == nullptr) return 1;
    extra_messages[extra_count++] = copy;
    return 0;
}

NotePairScore::NotePairScore(ScoreSource& source) : pairs(nullptr), count(0) {
    count = dual_purpose_thingy(source, nullptr);
    pairs = new (std::nothrow) NotePair[count > 1 ? size_t(count) : 1];
    if (pairs == nullptr) out_of_memory(sink_of(source.r));
    dual_purpose_thingy(source, this);
}

NotePairScore::~NotePairScore() { delete[] pairs; }

static bool is_meta_event(const Message& m) {
    const ExtendedData* payload = m.ext.get();
    return m.status == extended_status && payload != nullptr && payload->ed_type == ed_meta;
}

static bool is_pedal(const Message& m, int value) {
    return kind_of(m.status) == int(MessageKind::control_change) && m.status < 0xF0 && m.data1 == 64 &&
           m.data2 == value;
}

int dual_purpose_thingy(ScoreSource& source, NotePairScore* score) {
    text_win** sink = sink_of(source.r);

    // Extra messages come in any order; the bubble sort keeps equal times in
    // the order they were added.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int i = 1; i < source.extra_count; ++i) {
            if (source.extra_messages[i]->time < source.extra_messages[i - 1]->time) {
                std::swap(source.extra_messages[i], source.extra_messages[i - 1]);
                swapped = true;
            }
        }
    }

    int expected = source.extra_count > 0 ? 1 : 0;
    for (int i = 0; i < source.track_count(); ++i) {
        if (source.track_routed[i]) ++expected;
    }
    if (expected == 0) return 0;

    SharedRef<EventList>* lists = new (std::nothrow) SharedRef<EventList>[size_t(expected)];
    if (lists == nullptr) out_of_memory(sink);
    int built = 0;
    for (int i = 0; i < source.track_count(); ++i) {
        EventList* events = source.file->events(i);
        if (!source.track_routed[i] || events == nullptr || events->count < 1) continue;
        SharedRef<EventList> copy = new_event_list(events->count, sink);
        for (int e = 0; e < events->count; ++e) {
            copy->items[e] = events->items[e];
            copy->items[e].node = source.track_node[i];
        }
        lists[built++] = std::move(copy);
    }
    if (source.extra_count > 0) {
        SharedRef<EventList> copy = new_event_list(source.extra_count, sink);
        for (int e = 0; e < source.extra_count; ++e) copy->items[e] = *source.extra_messages[e];
        lists[built++] = std::move(copy);
    }
    // A routed track without events has no list; the merge takes the lists
    // there are.
    if (built != expected) {
        report_warning(sink, "Sanity check failure in NotePairScore::dual_purpose_thingy");
    }
    SharedRef<EventList> merged = merge_by_time(lists, built, sink);
    delete[] lists;
    EventList& w = *merged;
    ticks_to_demimilliseconds(w, source.division);

    Message end_marker;
    end_marker.set_meta(1, reinterpret_cast<const uint8_t*>("zap me"), 6);

    int n = 0;
    for (int i = 0; i < w.count; ++i) {
        const Message& m = w.items[i];
        if (is_meta_event(m)) continue;
        int duration = -1;
        if (m.status < 0xF0 && kind_of(m.status) == int(MessageKind::note_on) && m.data2 != 0) {
            for (int j = i; j < w.count; ++j) {
                if (m.is_ended_by(w.items[j])) {
                    duration = w.items[j].time - m.time;
                    w.items[j] = end_marker;
                    break;
                }
            }
            if (duration < 0) report_warning(sink, "Note-on found with no matching note-end");
        } else if (is_pedal(m, 127)) {
            for (int j = i; j < w.count; ++j) {
                if (is_pedal(w.items[j], 0)) {
                    duration = w.items[j].time - m.time;
                    w.items[j] = end_marker;
                    break;
                }
            }
            if (duration < 0) {
                report_warning(sink, "Sustain-pedal-down found with no matching sustain-pedal-up");
            }
        }
        if (score != nullptr && n < score->count) {
            score->pairs[n].message = m;
            score->pairs[n].duration = duration;
        }
        ++n;
    }
    if (score != nullptr && n != score->count) {
        report_warning(sink, "sanity check failure in NotePairScore::dual_purpose_thingy");
    }
    return n;
}

SharedRef<EventList> merge_by_time(const SharedRef<EventList>* lists, int n, text_win** sink) {
    int total = 0;
    for (int l = 0; l < n; ++l) total += lists[l]->count;
    SharedRef<EventList> out = new_event_list(total, sink);
    int cursor_storage[64];
    int* cursor = n <= 64 ? cursor_storage : new (std::nothrow) int[size_t(n)];
    if (cursor == nullptr) out_of_memory(sink);
    for (int l = 0; l < n; ++l) cursor[l] = 0;
    for (int k = 0; k < total; ++k) {
        int chosen = -1;
        for (int l = 0; l < n; ++l) {
            if (cursor[l] >= lists[l]->count) continue;
            if (chosen < 0 || lists[l]->items[cursor[l]].time < lists[chosen]->items[cursor[chosen]].time) {
                chosen = l;
            }
        }
        out->items[k] = lists[chosen]->items[cursor[chosen]++];
    }
    if (cursor != cursor_storage) delete[] cursor;
    return out;
}

bool usable_division(int division) {
    int16_t d = int16_t(division);
    if (d == 0) return false;
    if (d < 0 && (d & 0xFF) == 0) return false;
    return true;
}

int clamp_to_int(long double v) {
    if (!(v == v)) return 0;
    if (v >= INT_MAX) return INT_MAX;
    if (v <= INT_MIN) return INT_MIN;
    return int(v);
}

void ticks_to_demimilliseconds(EventList& list, int division, int* function_times, int function_count) {
    int16_t d = int16_t(division);
    if (!usable_division(d)) d = default_division;
    if (function_times == nullptr) function_count = 0;

    if (d < 0) {
        // Time code: frames per second (29 stands for 29.97 drop frame) times
        // ticks per frame; tempo events do not change the rate.
        int fps = -int(int8_t(uint8_t(uint16_t(d) >> 8)));
        long double frames = fps == 29 ? 29.97L : fps;
        long double per_tick = 2000.0L / (frames * (d & 0xFF));
        for (int i = 0; i < list.count; ++i) {
            list.items[i].time = clamp_to_int(list.items[i].time * per_tick + 0.5L);
        }
        for (int f = 0; f < function_count; ++f) {
            function_times[f] = clamp_to_int(function_times[f] * per_tick + 0.5L);
        }
        return;
    }

    long double tempo = 500000;
    long double segment_tick = 0;
    long double segment_time = 0;
    int next_function = 0;
    auto convert_functions_up_to = [&](long double limit, bool all) {
        long double per_tick = tempo / d * 0.002L;
        while (next_function < function_count && (all || function_times[next_function] <= limit)) {
            long double ft = function_times[next_function];
            function_times[next_function] = clamp_to_int(segment_time + (ft - segment_tick) * per_tick + 0.5L);
            ++next_function;
        }
    };
    for (int i = 0; i < list.count; ++i) {
        Message& m = list.items[i];
        long double t = m.time;
        long double x = tempo / d * 0.002L * (t - segment_tick);
        m.time = clamp_to_int(segment_time + x + 0.5L);
        if (m.is_meta(0x51)) {
            convert_functions_up_to(t, false);
            tempo = m.ext->meta.tempo;
            segment_tick = t;
            segment_time += clamp_to_int(x + 0.5L);
        }
    }
    convert_functions_up_to(0, true);
}
