// Building a NotePairScore: the routed tracks and the extra messages are
// merged by time into one working list, converted to demimilliseconds, and
// scanned once to pair note-ons and pedal presses with their ends. Building
// happens once, on the thread that constructs a parser, so it may allocate;
// it takes time in proportion to the events (times the logarithm of the
// tracks), whatever their shape. The player only reads the finished array.
#include "scores/note_pair_score.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "core/zindo.h"
#include "platform/big_block.h"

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

// The tracks a file has events for: those its header counts and its table holds.
static int usable_tracks(const MidiFile* m) {
    if (m == nullptr) return 0;
    const TrackTable* table = m->tracks.get();
    if (table == nullptr || m->track_count <= 0) return 0;
    return m->track_count < table->count ? m->track_count : table->count;
}

const SharedRef<TextString>& TrackNames::operator[](int track) const {
    static const SharedRef<TextString> none;
    if (track < 0 || track >= count) return none;
    if (names == nullptr) {
        names = new (std::nothrow) SharedRef<TextString>[size_t(count)];
        if (names == nullptr) return none;
    }
    SharedRef<TextString>& name = names[track];
    if (!name.is_null()) return name;
    const EventList* events = file->events(track);
    for (int e = 0; events != nullptr && e < events->count; ++e) {
        if (events->items[e].status == extended_status && events->items[e].is_meta(3)) {
            name = events->items[e].ext->meta.text;
            break;
        }
    }
    if (!name.is_null()) return name;
    char text[24];
    int n = std::snprintf(text, sizeof text, "TRACK_%d", track);
    name = SharedRef<TextString>(new (std::nothrow) TextString(text, n));
    return name;
}

ScoreSource::ScoreSource(SharedRef<MidiFile> f, Zindo* env)
    : file(f), division(0), track_routed(nullptr), track_node(nullptr), track_name(f, usable_tracks(f.get())),
      extra_messages(nullptr), extra_count(0), extra_capacity(0), r(env), tracks(usable_tracks(f.get())) {
    if (file.get() != nullptr) division = int16_t(file->division);
    track_routed = new (std::nothrow) int[size_t(tracks) + 1]();
    track_node = new (std::nothrow) uint8_t[size_t(tracks) + 1]();
    extra_messages = static_cast<Message**>(std::malloc(30 * sizeof(Message*)));
    if (track_routed == nullptr || track_node == nullptr || extra_messages == nullptr) {
        delete[] track_routed;
        delete[] track_node;
        std::free(extra_messages);
        out_of_memory(sink_of(r));
    }
    extra_capacity = 30;
    // A file without tracks (one that could not be opened, say) has no
    // division worth a word.
    if (tracks > 0 && !usable_division(division)) {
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

static bool is_meta_event(const Message& m) {
    const ExtendedData* payload = m.ext.get();
    return m.status == extended_status && payload != nullptr && payload->ed_type == ed_meta;
}

static bool is_pedal(const Message& m, int value) {
    return kind_of(m.status) == int(MessageKind::control_change) && m.status < 0xF0 && m.data1 == 64 &&
           m.data2 == value;
}

static bool is_note_start(const Message& m) {
    return m.status < 0xF0 && kind_of(m.status) == int(MessageKind::note_on) && m.data2 != 0;
}

// What Message::is_ended_by asks of the ending message, whatever it ends.
static bool is_note_end(const Message& m) {
    int k = kind_of(m.status);
    return k == int(MessageKind::note_off) || (k == int(MessageKind::note_on) && m.data2 == 0);
}

namespace {

// The merge: a heap of the lists' next events, ordered by time and, on
// equal times, by list, so that the lower list comes first. Each output
// message costs O(log k) for k lists instead of a look at every list. A key
// packs the time (biased, so that it compares unsigned) above the list
// number, so that one comparison orders two heads; each head also points at
// its event, so that the heap alone leads to the next message, and the
// events of the heads just below the top, due soon, are fetched into the
// cache ahead of use.
using HeadKey = uint64_t;

inline HeadKey head_key(int32_t time, int list) {
    return HeadKey(uint32_t(time) ^ 0x80000000u) << 32 | uint32_t(list);
}

struct Head {
    HeadKey key;
    Message* next;
};

// A heap of four children per head: half the levels of a binary heap, and
// the four children of a head share one cache line, which is what a merge
// of thousands of tracks waits for. Places from `size` on hold keys that
// come after every head, so that a head always has four children to
// compare, without a branch the processor cannot predict.
constexpr HeadKey no_head = ~HeadKey(0);

void sift_down(Head* heap, int size, int i) {
    Head moving = heap[i];
    for (;;) {
        int first = 4 * i + 1;
        if (first >= size) break;
        HeadKey k0 = heap[first].key, k1 = heap[first + 1].key;
        HeadKey k2 = heap[first + 2].key, k3 = heap[first + 3].key;
        int c01 = k1 < k0 ? first + 1 : first;
        HeadKey m01 = k1 < k0 ? k1 : k0;
        int c23 = k3 < k2 ? first + 3 : first + 2;
        HeadKey m23 = k3 < k2 ? k3 : k2;
        int child = m23 < m01 ? c23 : c01;
        HeadKey smallest = m23 < m01 ? m23 : m01;
        if (moving.key <= smallest) break;
        heap[i] = heap[child];
        i = child;
    }
    heap[i] = moving;
}

// One run of time-ordered messages to merge and the node its messages get
// (-1: each keeps its own).
struct MergeRun {
    Message* begin;
    Message* end;
    int node;
};

// Makes the message at `to` as a copy of `from` (or, when `take` is set,
// from what it moves out of `from`) with the run's node.
inline void make_at(Message* to, Message& from, int node, bool take) {
    Message* made = take ? new (to) Message(std::move(from)) : new (to) Message(from);
    if (node >= 0) made->node = uint8_t(node);
}

// Merges the runs into the room at `to`, making each message there once:
// copies, or, when `take` is set, messages moved out of the runs. Returns 0,
// or 1, having made nothing, when the heap cannot be allocated.
int merge_runs(const MergeRun* runs, int n, Message* to, bool take) {
    // Heads 1 to 4, 5 to 8 and so on each fill one 64-byte line.
    Head* storage = new (std::nothrow) Head[size_t(n) + 8];
    if (storage == nullptr) return 1;
    Head* heap = storage;
    while ((reinterpret_cast<uintptr_t>(heap + 1) & 63) != 0 && heap < storage + 3) ++heap;
    int size = 0;
    for (int l = 0; l < n; ++l) {
        if (runs[l].begin != runs[l].end) heap[size++] = Head{head_key(runs[l].begin->time, l), runs[l].begin};
    }
    for (int i = size; i < n + 4; ++i) heap[i] = Head{no_head, nullptr};
    for (int i = (size - 2) / 4; i >= 0; --i) sift_down(heap, size, i);
    while (size > 0) {
        for (int c = 1; c <= 4 && c < size; ++c) __builtin_prefetch(heap[c].next);
        int l = int(uint32_t(heap[0].key));
        int node = runs[l].node;
        Message* next = heap[0].next;
        const Message* end = runs[l].end;
        // The run keeps the lead while its events come no later than the
        // next run's head (a later run wins no tie).
        HeadKey second = no_head;
        for (int c = 1; c <= 4; ++c) second = heap[c].key < second ? heap[c].key : second;
        do {
            make_at(to++, *next++, node, take);
        } while (next != end && head_key(next->time, l) < second);
        if (next != end) {
            heap[0] = Head{head_key(next->time, l), next};
        } else {
            heap[0] = heap[--size];
            heap[size] = Head{no_head, nullptr};
        }
        if (size > 1) sift_down(heap, size, 0);
    }
    delete[] storage;
    return 0;
}

// Many short runs (a file of thousands of tracks of a few events each) are
// sorted rather than merged: a stable sort by time of the runs' events taken
// in run order gives what the merge gives (equal times in run order, a run's
// own events in order). It is a counting sort on the time (or on its high
// bits, when the times span more than `most_buckets` ticks): one pass counts
// the events of each bucket, one copies each event straight to its place in
// the result; buckets of more than one tick are then put in order each on
// its own, stably, where they lie. Where a heap of thousands of heads costs
// a walk of several cache lines for each event, this reads each run twice in
// order and holds nothing beyond the bucket counts. Returns 0; 1, having made
// nothing, when the counts cannot be had; 2, having made nothing, when a run
// is not in time order (the merge then takes it as it is).
constexpr uint64_t most_buckets = uint64_t(1) << 16;

void sort_bucket(Message* begin, Message* end) {
    if (end - begin <= 16) {
        for (Message* i = begin + 1; i < end; ++i) {
            if (!(i->time < (i - 1)->time)) continue;
            Message moving = std::move(*i);
            Message* j = i;
            for (; j > begin && moving.time < (j - 1)->time; --j) *j = std::move(*(j - 1));
            *j = std::move(moving);
        }
        return;
    }
    std::stable_sort(begin, end, [](const Message& a, const Message& b) { return a.time < b.time; });
}

int sort_runs(const MergeRun* runs, int n, Message* to) {
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (int l = 0; l < n; ++l) {
        if (runs[l].begin == runs[l].end) continue;
        lo = std::min(lo, runs[l].begin->time);
        hi = std::max(hi, (runs[l].end - 1)->time);
    }
    if (lo > hi) return 0;
    uint64_t span = uint64_t(int64_t(hi) - lo);
    int shift = 0;
    while ((span >> shift) >= most_buckets) ++shift;
    size_t buckets = size_t(span >> shift) + 1;
    // next[b]: where the next event of bucket b goes; after the copy, the end
    // of bucket b.
    std::unique_ptr<uint32_t[]> next(new (std::nothrow) uint32_t[buckets + 1]());
    if (next == nullptr) return 1;
    uint32_t* count = next.get() + 1;
    for (int l = 0; l < n; ++l) {
        int32_t last = INT32_MIN;
        for (const Message* m = runs[l].begin; m != runs[l].end; ++m) {
            // Out of order: an event before the one it follows, or past the
            // last of its run (and perhaps past every bucket).
            if (m->time < last || m->time > hi) return 2;
            last = m->time;
            ++count[uint64_t(int64_t(m->time) - lo) >> shift];
        }
    }
    for (size_t b = 1; b <= buckets; ++b) next[b] += next[b - 1];
    for (int l = 0; l < n; ++l) {
        for (Message* m = runs[l].begin; m != runs[l].end; ++m) {
            make_at(to + next[uint64_t(int64_t(m->time) - lo) >> shift]++, *m, runs[l].node, false);
        }
    }
    if (shift > 0) {
        uint32_t begin = 0;
        for (size_t b = 0; b < buckets; ++b) {
            if (next[b] - begin > 1) sort_bucket(to + begin, to + next[b]);
            begin = next[b];
        }
    }
    return 0;
}

// Beyond this many lists the heap outgrows the fastest caches, and every
// event fetched from one of thousands of tracks waits for memory. The lists
// are then merged in two rounds: groups of about the square root of their
// number each into a buffer, whose tracks' events stay in the cache while
// their group is merged, then the groups' runs, read in order, into the
// result. Each round keeps equal times in list order, so the result is the
// same; every event is copied once more, and the buffer holds one message
// per event while the merge lasts.
constexpr int lists_merged_at_once = 256;
// Beyond that many lists, lists shorter than this on average are sorted
// instead (sort_runs).
constexpr int events_sorted_per_list = 64;

// The two rounds, into the room at `to`. Returns 0, or 1, having made
// nothing, when memory cannot be had.
int merge_in_groups(const MergeRun* runs, int n, int64_t total, Message* to) {
    int group = 1;
    while (group * group < n) ++group;
    int groups = (n + group - 1) / group;
    Message* buffer = static_cast<Message*>(big_block_allocate(sizeof(Message) * size_t(total)));
    std::unique_ptr<MergeRun[]> merged(new (std::nothrow) MergeRun[size_t(groups)]);
    int failed = buffer == nullptr || merged == nullptr;
    Message* at = buffer;
    for (int g = 0; g < groups && !failed; ++g) {
        int first = g * group, count = n - first < group ? n - first : group;
        Message* start = at;
        for (int l = first; l < first + count; ++l) at += runs[l].end - runs[l].begin;
        failed = merge_runs(runs + first, count, start, false);
        if (failed) at = start;
        merged[g] = MergeRun{start, at, -1};
    }
    if (!failed) failed = merge_runs(merged.get(), groups, to, true);
    for (Message* m = buffer; m != nullptr && m != at; ++m) m->~Message();
    big_block_free(buffer, sizeof(Message) * size_t(total));
    return failed;
}

// The runs merged into a new list, made message by message in room of its
// own (a big block: the result of a large file is written once from start
// to end).
SharedRef<EventList> merge_all(const MergeRun* runs, int n, text_win** sink) {
    int64_t total = 0;
    for (int l = 0; l < n; ++l) total += runs[l].end - runs[l].begin;
    if (total > INT_MAX) out_of_memory(sink);
    if (n <= 0 || total == 0) return new_event_list(0, sink);
    SharedRef<EventList> out(new (std::nothrow) EventList(int(total), EventList::Unmade{}));
    if (out.get() == nullptr || out->items == nullptr) out_of_memory(sink);
    int failed = 0;
    if (n > lists_merged_at_once && total < int64_t(n) * events_sorted_per_list) {
        failed = sort_runs(runs, n, out->items);
        if (failed == 2) failed = merge_runs(runs, n, out->items, false);
    } else if (n <= lists_merged_at_once) {
        failed = merge_runs(runs, n, out->items, false);
    } else {
        failed = merge_in_groups(runs, n, total, out->items);
    }
    if (failed) {
        out->keep_made(0);
        out_of_memory(sink);
    }
    return out;
}

// The run of a list's messages, given `node`.
MergeRun run_of(const EventList* list, int node) { return MergeRun{list->items, list->items + list->count, node}; }

// The open note-ons of one output node, one first-in first-out queue per
// channel and key (keys as bytes: a file's data byte may have its top bit
// set), chained through the build's per-event links.
struct OpenNotes {
    int head[16 * 256];
    int tail[16 * 256];
    OpenNotes() {
        for (int& h : head) h = -1;
    }
};

// A build of a NotePairScore up to the entries: the working list, merged and
// converted, and for each of its positions the pairing's result, computed in
// one pass: every note-on and pedal press joins the queue of its kind, and
// every end closes the oldest open one it ends. That is the pairing the
// forward search gives (each start takes the first unconsumed end after it),
// since no start can take an end before an older start of its queue has.
class PairBuild {
public:
    explicit PairBuild(ScoreSource& source);
    ~PairBuild() { delete[] result_; }
    PairBuild(const PairBuild&) = delete;
    PairBuild& operator=(const PairBuild&) = delete;

    // Writes the first min(entries, capacity) entries.
    void fill(NotePair* pairs, int capacity) const;

    int entries = 0;

private:
    void pair(text_win** sink);

    static constexpr int consumed = -2;  // an end that closed a start: no entry
    static constexpr int dropped = -3;  // a meta event: no entry (links are below -3)
    SharedRef<EventList> merged_;
    // Per position: a start's duration, or below 0 for none; consumed for an
    // end that was paired, dropped for a meta event. While a start is open it
    // holds its link to the next open start of its queue.
    int* result_ = nullptr;
};

PairBuild::PairBuild(ScoreSource& source) {
    text_win** sink = sink_of(source.r);

    // Extra messages come in any order; equal times keep the order they were
    // added in.
    std::stable_sort(source.extra_messages, source.extra_messages + source.extra_count,
                     [](const Message* a, const Message* b) { return a->time < b->time; });

    int expected = source.extra_count > 0 ? 1 : 0;
    for (int i = 0; i < source.track_count(); ++i) {
        if (source.track_routed[i]) ++expected;
    }
    if (expected == 0) return;

    MergeRun* inputs = new (std::nothrow) MergeRun[size_t(expected)];
    if (inputs == nullptr) out_of_memory(sink);
    SharedRef<EventList> extras;
    try {
        if (source.extra_count > 0) extras = new_event_list(source.extra_count, sink);
    } catch (...) {
        delete[] inputs;
        throw;
    }
    int built = 0;
    for (int i = 0; i < source.track_count(); ++i) {
        EventList* events = source.file->events(i);
        if (!source.track_routed[i] || events == nullptr || events->count < 1) continue;
        inputs[built++] = run_of(events, source.track_node[i]);
    }
    if (source.extra_count > 0) {
        for (int e = 0; e < source.extra_count; ++e) extras->items[e] = *source.extra_messages[e];
        inputs[built++] = run_of(extras.get(), -1);
    }
    // A routed track without events has no list; the merge takes the lists
    // there are.
    if (built != expected) {
        report_warning(sink, "Sanity check failure in NotePairScore::dual_purpose_thingy");
    }
    try {
        merged_ = merge_all(inputs, built, sink);
    } catch (...) {
        delete[] inputs;
        throw;
    }
    delete[] inputs;
    extras.release();
    ticks_to_demimilliseconds(*merged_, source.division);
    pair(sink);
}

// An open start's link to the next open start of its queue, kept where its
// duration will go: -1 for none, else a value below every mark.
inline int link_to(int position) { return -4 - position; }
inline int linked(int link) { return link <= -4 ? -4 - link : -1; }

void PairBuild::pair(text_win** sink) {
    const EventList& w = *merged_;
    result_ = new (std::nothrow) int[size_t(w.count > 0 ? w.count : 1)];
    OpenNotes* nodes[256] = {};
    if (result_ == nullptr) out_of_memory(sink);
    int pedal_head = -1, pedal_tail = -1;
    bool failed = false;
    for (int i = 0; i < w.count && !failed; ++i) {
        const Message& m = w.items[i];
        result_[i] = -1;
        if (m.status == extended_status && is_meta_event(m)) {
            result_[i] = dropped;
            continue;
        }
        if (is_note_start(m) || is_note_end(m)) {
            OpenNotes*& open = nodes[m.node];
            if (open == nullptr) {
                open = new (std::nothrow) OpenNotes;
                if (open == nullptr) {
                    failed = true;
                    break;
                }
            }
            int q = (m.status & 0x0F) << 8 | m.data1;
            if (is_note_start(m)) {
                if (open->head[q] < 0)
                    open->head[q] = i;
                else
                    result_[open->tail[q]] = link_to(i);
                open->tail[q] = i;
            } else if (open->head[q] >= 0) {
                int start = open->head[q];
                open->head[q] = linked(result_[start]);
                result_[start] = m.time - w.items[start].time;
                result_[i] = consumed;
            }
        } else if (is_pedal(m, 127)) {
            if (pedal_head < 0)
                pedal_head = i;
            else
                result_[pedal_tail] = link_to(i);
            pedal_tail = i;
        } else if (is_pedal(m, 0) && pedal_head >= 0) {
            int start = pedal_head;
            pedal_head = linked(result_[start]);
            result_[start] = m.time - w.items[start].time;
            result_[i] = consumed;
        }
    }
    // What is still open never ends: its links read as "no end" from here on.
    for (OpenNotes*& open : nodes) {
        delete open;
        open = nullptr;
    }
    if (failed) out_of_memory(sink);

    // The Warnings come in score order, as the pairing met the starts.
    RepeatedWarning unended_notes(sink, "note-ons found with no matching note-end");
    RepeatedWarning unended_pedals(sink, "sustain-pedal-downs found with no matching sustain-pedal-up");
    for (int i = 0; i < w.count; ++i) {
        const Message& m = w.items[i];
        if (result_[i] == consumed || result_[i] == dropped) continue;
        if (result_[i] < 0 && is_note_start(m)) {
            if (unended_notes.show()) report_warning(sink, "Note-on found with no matching note-end");
        } else if (result_[i] < 0 && is_pedal(m, 127)) {
            if (unended_pedals.show()) {
                report_warning(sink, "Sustain-pedal-down found with no matching sustain-pedal-up");
            }
        }
        ++entries;
    }
}

void PairBuild::fill(NotePair* pairs, int capacity) const {
    const EventList* w = merged_.get();
    if (w == nullptr) return;
    int n = 0;
    for (int i = 0; i < w->count && n < capacity; ++i) {
        if (result_[i] == consumed || result_[i] == dropped) continue;
        pairs[n].message = w->items[i];
        pairs[n].duration = result_[i] >= 0 ? result_[i] : -1;
        ++n;
    }
}

}  // namespace

// The score is built once: the count is known before the array is allocated,
// so the entries are written straight from the one build.
NotePairScore::NotePairScore(ScoreSource& source) : pairs(nullptr), count(0) {
    PairBuild build(source);
    count = build.entries;
    pairs = new (std::nothrow) NotePair[count > 1 ? size_t(count) : 1];
    if (pairs == nullptr) out_of_memory(sink_of(source.r));
    build.fill(pairs, count);
}

NotePairScore::~NotePairScore() { delete[] pairs; }

int dual_purpose_thingy(ScoreSource& source, NotePairScore* score) {
    PairBuild build(source);
    if (score != nullptr) {
        build.fill(score->pairs, score->count);
        if (build.entries != score->count) {
            report_warning(sink_of(source.r), "sanity check failure in NotePairScore::dual_purpose_thingy");
        }
    }
    return build.entries;
}

// The merge's inputs, one per list; freed whatever the merge does (it throws
// when the merged list cannot be had).
using MergeInputs = std::unique_ptr<MergeRun[]>;

static MergeInputs merge_inputs_for(int n, text_win** sink) {
    MergeInputs inputs(new (std::nothrow) MergeRun[size_t(n > 0 ? n : 1)]);
    if (inputs == nullptr) out_of_memory(sink);
    return inputs;
}

SharedRef<EventList> merge_by_time(const SharedRef<EventList>* lists, int n, text_win** sink) {
    MergeInputs inputs = merge_inputs_for(n, sink);
    for (int l = 0; l < n; ++l) inputs[l] = run_of(lists[l].get(), -1);
    return merge_all(inputs.get(), n, sink);
}

SharedRef<EventList> merge_tracks(const MidiFile& file, int tracks, int node, text_win** sink) {
    MergeInputs inputs = merge_inputs_for(tracks, sink);
    int n = 0;
    for (int i = 0; i < tracks; ++i) {
        const EventList* events = file.events(i);
        if (events != nullptr && events->count > 0) inputs[n++] = run_of(events, node);
    }
    return merge_all(inputs.get(), n, sink);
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
    // The factor of a segment is worked out once, when its tempo begins; it is
    // the same product as (tempo / d * 0.002) computed at every event.
    long double per_tick = tempo / d * 0.002L;
    for (int i = 0; i < list.count; ++i) {
        Message& m = list.items[i];
        long double t = m.time;
        long double x = per_tick * (t - segment_tick);
        m.time = clamp_to_int(segment_time + x + 0.5L);
        if (m.status == extended_status && m.is_meta(0x51)) {
            convert_functions_up_to(t, false);
            tempo = m.ext->meta.tempo;
            per_tick = tempo / d * 0.002L;
            segment_tick = t;
            segment_time += clamp_to_int(x + 0.5L);
        }
    }
    convert_functions_up_to(0, true);
}
