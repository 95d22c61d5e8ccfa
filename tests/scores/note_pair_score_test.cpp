// NotePairScore: pairing note-ons and pedal presses with their ends, merging
// tracks and extra messages by time, routing, track names, and converting
// ticks through tempo changes and time-code divisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "scores/note_pair_score.h"
#include "tests/scores/score_env.h"
#include "tests/scores/smf_writer.h"

namespace {

using score_test::count_of;
using score_test::ScoreEnv;
using smf::Bytes;
using smf::Track;

// Checks how a score is built from a MIDI file: each test writes a small file, reads it back,
// routes its tracks to nodes, builds a NotePairScore and compares its pairs with a list worked out
// by hand. Files give times in ticks, while scores hold them in half milliseconds, so at the
// default tempo a quarter note of 96 ticks becomes 1000. A duration of -1 marks an entry that has
// no end. The last tests skip the file and call the tick conversion and the merge directly on
// event lists built in memory.
struct Entry {
    int time, duration;
    uint8_t status, d1, d2, node;
    bool operator==(const Entry& o) const {
        return time == o.time && duration == o.duration && status == o.status && d1 == o.d1 && d2 == o.d2 &&
               node == o.node;
    }
};
// Lets a failed comparison print readable entries. The byte fields are cast to int because a
// stream would print uint8_t as characters, and std::dec undoes the hex used for the status, which
// would otherwise carry over to the data bytes.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.time << ", " << e.duration << ", 0x" << std::hex << int(e.status) << std::dec << ", "
              << int(e.d1) << ", " << int(e.d2) << ", node " << int(e.node) << "}";
}

class NotePairScoreTest : public ScoreEnv {
protected:
    // Every call writes the same score.mid, so a second load in a test replaces the first file on
    // disk. The reader is given the environment's sink, which is how its warnings can be looked
    // for in output().
    SharedRef<MidiFile> load(const Bytes& bytes) {
        smf::write("score.mid", bytes);
        return SharedRef<MidiFile>(new MidiFile("score.mid", &z->sink));
    }
    // Routes all tracks to one node, the usual case here; tests that need some tracks unrouted or
    // on different nodes set up their own ScoreSource. The source is a local, so the score
    // returned outlives it.
    std::unique_ptr<NotePairScore> build(const Bytes& bytes, uint8_t node = 0) {
        ScoreSource source(load(bytes), z.get());
        source.route_unassigned(node);
        return std::make_unique<NotePairScore>(source);
    }
    // Flattens the pairs into values that compare with ==. Extended data is left out, so the
    // system exclusive test looks at the pairs themselves.
    static std::vector<Entry> entries(const NotePairScore& s) {
        std::vector<Entry> v;
        for (int i = 0; i < s.count; ++i) {
            const NotePair& p = s.pairs[i];
            v.push_back({p.message.time, p.duration, p.message.status, p.message.data1, p.message.data2, p.message.node});
        }
        return v;
    }
};

TEST_F(NotePairScoreTest, OnlyMetaEventsGiveAnEmptyScore) {
    Track t;
    t.tempo(0, 400000).text(0, 3, "name").end(10);
    auto s = build(smf::file(0, 96, {t}));
    EXPECT_EQ(s->count, 0);
    ASSERT_NE(s->pairs, nullptr);   // one slot all the same
}

TEST_F(NotePairScoreTest, NoRoutedTrackGivesNothing) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end();
    // The source is used without route_unassigned, so the track has a complete note but is not
    // routed, and neither the direct call nor the score finds a message.
    ScoreSource source(load(smf::file(0, 96, {t})), z.get());
    EXPECT_EQ(dual_purpose_thingy(source, nullptr), 0);
    NotePairScore s(source);
    EXPECT_EQ(s.count, 0);
}

TEST_F(NotePairScoreTest, OverlappingNotesOfOneKeyPairFirstInFirstOut) {
    Track t;
    // The times in ticks are 0, 96, 192 and 288. First in, first out, the notes last 0 to 2000 and
    // 1000 to 3000, so both durations are 2000; pairing the latest note first would give 3000 and
    // 1000.
    t.event(0, {0x90, 60, 100}).event(96, {0x90, 60, 90}).event(96, {0x80, 60, 0}).event(96, {0x80, 60, 0}).end();
    auto s = build(smf::file(0, 96, {t}), 1);
    std::vector<Entry> expected = {{0, 2000, 0x90, 60, 100, 1}, {1000, 2000, 0x90, 60, 90, 1}};
    EXPECT_EQ(entries(*s), expected);
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

TEST_F(NotePairScoreTest, EndsOnAnotherChannelDoNotCount) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(96, {0x81, 60, 0}).event(0, {0x90, 61, 100}).end();
    auto s = build(smf::file(0, 96, {t}));
    // The 0x81 release is for the same key but another channel, so it ends nothing and stays in
    // the score as an entry of its own, and the first note keeps a duration of -1.
    std::vector<Entry> expected = {{0, -1, 0x90, 60, 100, 0}, {1000, -1, 0x81, 60, 0, 0}, {1000, -1, 0x90, 61, 100, 0}};
    EXPECT_EQ(entries(*s), expected);
    // Two notes without ends, reported once each: the score is built once.
    EXPECT_EQ(count_of(output(), "Warning: Note-on found with no matching note-end\n"), 2u);
}

TEST_F(NotePairScoreTest, PedalPressIsEndedByTheNextReleaseAnywhere) {
    Track first, second;
    // The second track's two releases both fall at tick 192. Merge order puts the channel 6 one
    // first, so it ends the press begun at 0 and disappears into that pair. Tick 10 becomes 10 *
    // 1000 / 96, cut to 104.
    first.event(0, {0xB0, 64, 127}).event(10, {0xB0, 64, 100}).event(86, {0xC0, 3}).end();
    second.event(192, {0xB5, 64, 0}).event(0, {0xB0, 64, 0}).end();
    auto s = build(smf::file(1, 96, {first, second}));
    std::vector<Entry> expected = {
        {0, 2000, 0xB0, 64, 127, 0},   // ended by channel 6's release
        {104, -1, 0xB0, 64, 100, 0},   // a value other than 127 is no press
        {1000, -1, 0xC0, 3, 0, 0},
        {2000, -1, 0xB0, 64, 0, 0},    // the second release ends nothing
    };
    EXPECT_EQ(entries(*s), expected);
    Track unreleased;
    unreleased.event(0, {0xB0, 64, 127}).end();
    auto u = build(smf::file(0, 96, {unreleased}));
    EXPECT_EQ(entries(*u), (std::vector<Entry>{{0, -1, 0xB0, 64, 127, 0}}));
    EXPECT_EQ(count_of(output(), "Warning: Sustain-pedal-down found with no matching sustain-pedal-up\n"), 1u);
}

TEST_F(NotePairScoreTest, VelocityZeroNoteOnEndingNothingIsAnEntry) {
    Track t;
    t.event(0, {0x90, 60, 0}).event(0, {0x80, 61, 0}).end();
    auto s = build(smf::file(0, 96, {t}));
    // A note-on with velocity zero acts as a release, but when it has no note to end it keeps its
    // status 0x90 in the score. Its duration is -1 and it draws no search for an end of its own.
    EXPECT_EQ(entries(*s), (std::vector<Entry>{{0, -1, 0x90, 60, 0, 0}, {0, -1, 0x80, 61, 0, 0}}));
}

// An end at the start's own time but earlier in merge order is not found.
TEST_F(NotePairScoreTest, EndsBeforeTheirStartInMergeOrderAreNotFound) {
    Track first, second;
    // This release and the second track's note-on are both at tick 96, and the lower track comes
    // first in the merge. The search runs forward from the note, so it takes the release at tick
    // 192: 2000 - 1000 gives the duration 1000.
    first.event(96, {0x80, 60, 0}).end();
    second.event(96, {0x90, 60, 100}).event(96, {0x80, 60, 0}).end();
    auto s = build(smf::file(1, 96, {first, second}));
    EXPECT_EQ(entries(*s), (std::vector<Entry>{{1000, -1, 0x80, 60, 0, 0}, {1000, 1000, 0x90, 60, 100, 0}}));
}

TEST_F(NotePairScoreTest, TicksFollowTheTempo) {
    Track t;
    // The tempo event is at tick 192, which is 2000 at the default tempo. The next 96 ticks run at
    // 250000 microseconds per quarter note and add 500, hence 2500.
    t.event(96, {0xC0, 1}).tempo(96, 250000).event(96, {0xC0, 2}).end();
    auto s = build(smf::file(0, 96, {t}));
    std::vector<Entry> expected = {{1000, -1, 0xC0, 1, 0, 0}, {2500, -1, 0xC0, 2, 0, 0}};
    EXPECT_EQ(entries(*s), expected);
}

TEST_F(NotePairScoreTest, OnlyRoutedTracksTempoEventsCount) {
    Track conductor, music;
    conductor.tempo(0, 250000).end();
    music.event(96, {0xC0, 1}).end();
    ScoreSource source(load(smf::file(1, 96, {conductor, music})), z.get());
    // Only the second track is routed, so the conductor's tempo is not merged in. Had it counted,
    // the program change at tick 96 would be at 500 instead of 1000.
    source.track_routed[1] = 1;
    NotePairScore s(source);
    EXPECT_EQ(entries(s), (std::vector<Entry>{{1000, -1, 0xC0, 1, 0, 0}}));
}

TEST_F(NotePairScoreTest, TracksMergeByTimeLowerTrackFirstOnTheirNodes) {
    Track a, b, c;
    a.event(0, {0xC0, 1}).event(96, {0xC0, 2}).end();
    b.event(0, {0xC1, 1}).event(48, {0xC1, 2}).event(48, {0xC1, 3}).end();
    c.event(96, {0xC2, 1}).end();
    ScoreSource source(load(smf::file(1, 96, {a, b, c})), z.get());
    source.track_routed[1] = 1;
    source.track_node[1] = 5;
    // The return value is the number of tracks newly routed: tracks 0 and 2 here, as track 1
    // already has node 5 and keeps it. The second call finds none left and must not move the
    // others to node 3.
    EXPECT_EQ(source.route_unassigned(2), 2);
    EXPECT_EQ(source.route_unassigned(3), 0);
    NotePairScore s(source);
    std::vector<Entry> expected = {
        {0, -1, 0xC0, 1, 0, 2},    {0, -1, 0xC1, 1, 0, 5},    {500, -1, 0xC1, 2, 0, 5},
        {1000, -1, 0xC0, 2, 0, 2}, {1000, -1, 0xC1, 3, 0, 5}, {1000, -1, 0xC2, 1, 0, 2},
    };
    EXPECT_EQ(entries(s), expected);
}

TEST_F(NotePairScoreTest, SysexStaysMetaEventsGo) {
    Track t;
    // The velocity-zero note-on at tick 96 serves as the release, which is why two entries remain:
    // the system exclusive and one note lasting 1000. The text event is dropped.
    t.text(0, 1, "hello").sysex(0, {0x7D, 0xF7}).event(0, {0x90, 60, 100}).event(96, {0x90, 60, 0}).end();
    auto s = build(smf::file(0, 96, {t}));
    ASSERT_EQ(s->count, 2);
    const NotePair& sysex = s->pairs[0];
    EXPECT_EQ(sysex.message.status, 0xF4);
    EXPECT_EQ(sysex.message.ext->ed_type, ed_sysex);
    EXPECT_EQ(sysex.duration, -1);
    EXPECT_EQ(s->pairs[1].duration, 1000);
}

TEST_F(NotePairScoreTest, TrackNamesComeFromTheFirstNameEvent) {
    Track named, unnamed;
    named.event(0, {0xC0, 1}).text(0, 3, "Strings").text(0, 3, "Later").end();
    unnamed.text(0, 1, "not a name").end();
    SharedRef<MidiFile> file = load(smf::file(1, 96, {named, unnamed}));
    ScoreSource source(file, z.get());
    EXPECT_EQ(source.track_count(), 2);
    EXPECT_STREQ(source.track_name[0]->text, "Strings");
    EXPECT_EQ(source.track_name[0].get(), file->events(0)->items[1].ext->meta.text.get());   // shared
    // Text of type 1 is not a track name, so the name is made up from the track's index. An index
    // outside the tracks, as in the two checks at 2 and -1, gives a null reference instead.
    EXPECT_STREQ(source.track_name[1]->text, "TRACK_1");
    EXPECT_EQ(source.track_name[1].get(), source.track_name[1].get());  // made once
    EXPECT_TRUE(source.track_name[2].is_null());
    EXPECT_TRUE(source.track_name[-1].is_null());
    // Both tracks end with an end-of-track event, whose payload they share.
    const Message& end0 = file->events(0)->items[file->events(0)->count - 1];
    const Message& end1 = file->events(1)->items[file->events(1)->count - 1];
    EXPECT_TRUE(end0.is_meta(0x2F));
    EXPECT_TRUE(end1.is_meta(0x2F));
    EXPECT_EQ(end0.ext.get(), end1.ext.get());
    EXPECT_EQ(source.division, 96);
}

TEST_F(NotePairScoreTest, ExtraMessagesAreSortedAndMergedAfterTheTracks) {
    Track t;
    t.event(96, {0xC0, 1}).end();
    ScoreSource source(load(smf::file(0, 96, {t})), z.get());
    source.route_unassigned(0);
    // In ticks, and out of order on purpose. Sorted, the data bytes run 11, 13, 10, 12: the two at
    // tick 96 keep the order in which they were added, and both come after the track's own event
    // at that tick.
    int times[] = {96, 0, 96, 48};
    for (int i = 0; i < 4; ++i) {
        Message m;
        // The first argument is the status's high half less 8, the second the channel: 4 and 9
        // make 0xC9.
        m.set_short(4, 9, 10 + i, 0, 7);
        m.time = times[i];
        EXPECT_EQ(source.add_extra_message(m), 0);
    }
    for (int i = 0; i < 40; ++i) {   // beyond the first 30 places
        Message m;
        m.set_short(5, 0, i, 0, 1);
        m.time = 192;
        EXPECT_EQ(source.add_extra_message(m), 0);
    }
    NotePairScore s(source);
    // One event from the track, four extra messages and forty more. The last entry having data
    // byte 39 shows that equal times keep their order when the list has grown.
    ASSERT_EQ(s.count, 45);
    std::vector<Entry> first = {
        {0, -1, 0xC9, 11, 0, 7}, {500, -1, 0xC9, 13, 0, 7}, {1000, -1, 0xC0, 1, 0, 0},
        {1000, -1, 0xC9, 10, 0, 7}, {1000, -1, 0xC9, 12, 0, 7},
    };
    std::vector<Entry> all = entries(s);
    EXPECT_EQ(std::vector<Entry>(all.begin(), all.begin() + 5), first);
    EXPECT_EQ(s.pairs[44].message.data1, 39);
    EXPECT_EQ(s.pairs[44].message.time, 2000);
}

TEST_F(NotePairScoreTest, ExtraMessagesAloneMakeAScore) {
    ScoreSource source(load(smf::file(0, 96, {})), z.get());
    Message on, off;
    on.set_short(1, 0, 60, 100, 0);
    off.set_short(0, 0, 60, 0, 0);
    off.time = 96;
    // The release is added before its note, so the pair can only be found if the extra messages
    // are sorted by time before pairing.
    source.add_extra_message(off);
    source.add_extra_message(on);
    NotePairScore s(source);
    EXPECT_EQ(entries(s), (std::vector<Entry>{{0, 1000, 0x90, 60, 100, 0}}));
}

// A routed track without events has no list: the check says so, and the
// other tracks make the score.
TEST_F(NotePairScoreTest, RoutedTrackWithoutEventsIsReportedAndSkipped) {
    // Not even an end-of-track event is written for this track, which is what leaves it without a
    // list.
    Track empty, music;
    music.event(0, {0xC0, 1}).end();
    auto s = build(smf::file(1, 96, {empty, music}));
    EXPECT_EQ(entries(*s), (std::vector<Entry>{{0, -1, 0xC0, 1, 0, 0}}));
    EXPECT_EQ(count_of(output(), "Warning: Sanity check failure in NotePairScore::dual_purpose_thingy\n"), 1u);
}

TEST_F(NotePairScoreTest, MissingFileGivesAnEmptyScore) {
    ScoreSource source(SharedRef<MidiFile>(new MidiFile("missing.mid", &z->sink)), z.get());
    EXPECT_EQ(source.track_count(), 0);
    EXPECT_EQ(source.route_unassigned(0), 0);
    NotePairScore s(source);
    EXPECT_EQ(s.count, 0);
}

TEST_F(NotePairScoreTest, UnusableDivisionIsTakenAs96) {
    Track t;
    t.event(96, {0xC0, 1}).end();
    auto s = build(smf::file(0, 0, {t}));
    EXPECT_EQ(entries(*s), (std::vector<Entry>{{1000, -1, 0xC0, 1, 0, 0}}));
    EXPECT_EQ(count_of(output(), "Warning: MIDI file division 0 cannot be used: taken as 96 ticks per quarter note\n"), 1u);
}

// Time code: frames per second in the high byte (negated), ticks per frame in
// the low byte; tempo events do not change the rate.
TEST_F(NotePairScoreTest, TimeCodeDivisionCountsTicksPerSecond) {
    struct Case {
        // Times are in half milliseconds, so one second is 2000. At 25 frames of 40 ticks, tick
        // 1000 is one second; at 24 of 4, tick 48 of 96 is half a second. A rate of 29 stands for
        // 29.97 frames: 2997 ticks of 100 to the frame make exactly one second.
        int fps, ticks_per_frame, tick, time;
    } cases[] = {{25, 40, 1000, 2000}, {24, 4, 48, 1000}, {30, 100, 1500, 1000}, {29, 100, 2997, 2000}};
    for (const Case& c : cases) {
        Track t;
        t.tempo(0, 250000).event(uint32_t(c.tick), {0xC0, 1}).end();
        // The high byte is the negated frame rate in two's complement: 25 gives 256 - 25 = 231, so
        // with 40 ticks per frame the division is 0xE728.
        int division = (256 - c.fps) << 8 | c.ticks_per_frame;
        auto s = build(smf::file(0, division, {t}));
        ASSERT_EQ(s->count, 1);
        EXPECT_EQ(s->pairs[0].message.time, c.time) << c.fps;
    }
}

TEST(TickConversionTest, FunctionTimesAreConvertedInTheirSegments) {
    EventList list(3);
    list.items[0].time = 96;
    const uint8_t half[] = {0x03, 0xD0, 0x90};   // 250000
    list.items[1].set_meta(0x51, half, 3);
    list.items[1].time = 192;
    list.items[2].time = 288;
    int functions[] = {48, 192, 240, 960};
    // Converts both the list and the function times in place. The function times are in ascending
    // order, and the last lies beyond the final event, so it must still be converted at the tempo
    // then in force.
    ticks_to_demimilliseconds(list, 96, functions, 4);
    EXPECT_EQ(list.items[0].time, 1000);
    EXPECT_EQ(list.items[1].time, 2000);
    EXPECT_EQ(list.items[2].time, 2500);
    EXPECT_EQ(functions[0], 500);
    EXPECT_EQ(functions[1], 2000);   // at the tempo event: the tempo before it
    // 48 ticks past the tempo event at 500 per 96 ticks add 250 to 2000. The next check does the
    // same for 960 - 192 = 768 ticks, which add 4000.
    EXPECT_EQ(functions[2], 2250);
    EXPECT_EQ(functions[3], 2000 + 768 * 250 / 48);
}

TEST(TickConversionTest, HugeTimesStayInRange) {
    EventList list(2);
    list.items[0].time = 0x7FFFFFF0;
    list.items[1].time = 0x7FFFFFFF;
    // Both products are far beyond 32 bits, so they must stop at the largest int; wrapping round
    // would give wrong times and break the order of the list.
    ticks_to_demimilliseconds(list, 1);   // 1000 demimilliseconds per tick
    EXPECT_EQ(list.items[0].time, 0x7FFFFFFF);
    EXPECT_EQ(list.items[1].time, 0x7FFFFFFF);
}

TEST(MergeTest, EqualTimesTakeTheLowerListFirst) {
    SharedRef<EventList> lists[2] = {SharedRef<EventList>(new EventList(2)), SharedRef<EventList>(new EventList(2))};
    int times[2][2] = {{0, 5}, {0, 3}};
    for (int l = 0; l < 2; ++l) {
        for (int i = 0; i < 2; ++i) {
            lists[l]->items[i].time = times[l][i];
            // Tags each event with its list and place, so 11 is the second event of list 1. The
            // expected order 0, 10, 11, 1 then shows the tie at time 0 and time 3 coming before
            // time 5.
            lists[l]->items[i].data1 = uint8_t(l * 10 + i);
        }
    }
    SharedRef<EventList> merged = merge_by_time(lists, 2, nullptr);
    ASSERT_EQ(merged->count, 4);
    const int order[] = {0, 10, 11, 1};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(merged->items[i].data1, order[i]);
    // Merging no lists gives an empty list, not a null reference.
    EXPECT_EQ(merge_by_time(lists, 0, nullptr)->count, 0);
}

// More lists than one heap merges, short ones: they are sorted by time, in
// buckets of many ticks when the times span more than the buckets can hold
// one each. Equal times keep list order however far apart the times are,
// whether a bucket holds a few events or most of them.
TEST(MergeTest, ManyShortListsGiveAStableSortWhateverTheirTimesSpan) {
    // The seed is fixed, so a failure comes back the same on every run.
    std::mt19937 rng(33);
    struct Case {
        const char* what;
        int32_t lo, hi;  // the times drawn from, beside a crowd at 0 to 40
        int crowd;  // in 100: lists of the crowd
        int lists;
    } cases[] = {
        {"a narrow span: a bucket a tick", 0, 500, 0, 400},
        {"a wide span, a few times a bucket", 0, 1 << 20, 0, 40000},
        {"a wide span, most times in one bucket", 0, 40000000, 90, 400},
        {"the whole range of an int", INT_MIN, INT_MAX, 30, 400},
    };
    for (const Case& c : cases) {
        int n = c.lists + int(rng() % 100);
        std::vector<SharedRef<EventList>> lists;
        std::vector<Message> all;
        for (int l = 0; l < n; ++l) {
            int count = 1 + int(rng() % 3);
            bool crowd = int(rng() % 100) < c.crowd;
            std::vector<int32_t> times;
            for (int i = 0; i < count; ++i) {
                // Counted in 64 bits because the whole range of an int holds 2^32 values, more
                // than an int can.
                int64_t span = int64_t(c.hi) - c.lo + 1;
                times.push_back(crowd ? int32_t(rng() % 41) : int32_t(c.lo + int64_t(rng() % uint64_t(span))));
                if (rng() % 4 == 0 && i > 0) times.back() = times[size_t(i) - 1];  // equal times in a list
            }
            // Makes sure the lowest time occurs in every case, even when the first list was drawn
            // from the crowd. The sort that follows puts each list in time order, as the
            // comparison with a stable sort requires.
            if (l == 0) times.back() = c.lo;
            std::sort(times.begin(), times.end());
            lists.emplace_back(new EventList(count));
            for (int i = 0; i < count; ++i) {
                Message& m = lists.back()->items[i];
                m.time = times[size_t(i)];
                // The list number is split between data1 and node, and the place in the list goes
                // to data2: list 300 gets node 2 and data1 44, and 2 * 128 + 44 gives 300 back in
                // the failure message.
                m.data1 = uint8_t(l & 0x7F);
                m.data2 = uint8_t(i);
                m.node = uint8_t(l >> 7);
                all.push_back(m);
            }
        }
        // The events were gathered list by list, so a stable sort on time alone leaves equal times
        // in list order and then in their order within the list, which is the rule the merge has
        // to match.
        std::stable_sort(all.begin(), all.end(),
                         [](const Message& a, const Message& b) { return a.time < b.time; });
        SharedRef<EventList> merged = merge_by_time(lists.data(), n, nullptr);
        // Stops the test on a wrong count, since the loop below reads the merged list by the
        // expected length.
        ASSERT_EQ(merged->count, int(all.size())) << c.what;
        for (size_t i = 0; i < all.size(); ++i) {
            const Message& got = merged->items[i];
            ASSERT_TRUE(got.time == all[i].time && got.node == all[i].node && got.data1 == all[i].data1 &&
                        got.data2 == all[i].data2)
                << c.what << ": entry " << i << " is list " << (got.node << 7 | got.data1) << " event "
                << int(got.data2) << " at " << got.time << ", a stable sort gives list "
                << (all[i].node << 7 | all[i].data1) << " event " << int(all[i].data2) << " at " << all[i].time;
        }
    }
}

// A list out of time order among many short ones is merged as it is, as the
// merge of few lists takes it: every event once, the others in order.
TEST(MergeTest, AListOutOfOrderAmongManyShortOnesIsMergedAsItIs) {
    std::vector<SharedRef<EventList>> lists;
    for (int l = 0; l < 300; ++l) {
        lists.emplace_back(new EventList(1));
        lists.back()->items[0].time = l;
    }
    int unordered[] = {1, 1000, 5};  // its last is not its latest
    lists.emplace_back(new EventList(3));
    for (int i = 0; i < 3; ++i) {
        lists.back()->items[i].time = unordered[i];
        // Numbered from 1 so that a data byte of 0 marks the events of the other lists when the
        // result is split below.
        lists.back()->items[i].data1 = uint8_t(1 + i);
    }
    SharedRef<EventList> merged = merge_by_time(lists.data(), int(lists.size()), nullptr);
    ASSERT_EQ(merged->count, 303);
    std::vector<int> others, its;
    for (int i = 0; i < merged->count; ++i) {
        if (merged->items[i].data1 != 0)
            its.push_back(merged->items[i].time);
        else
            others.push_back(merged->items[i].time);
    }
    // The time 5 still follows 1000: the events of the unordered list come out in the order they
    // had in it, and the 300 others stay sorted among themselves.
    EXPECT_EQ(its, std::vector<int>({1, 1000, 5}));
    EXPECT_TRUE(std::is_sorted(others.begin(), others.end()));
    EXPECT_EQ(others.size(), 300u);
}

}  // namespace
