// Score: every event of every track merged by time on the default output
// node, times in demimilliseconds, the channels used, and timed functions.
#include <gtest/gtest.h>

#include "scores/score.h"
#include "tests/scores/score_env.h"
#include "tests/scores/smf_writer.h"

namespace {

using score_test::ScoreEnv;
using smf::Track;

class ScoreTest : public ScoreEnv {
protected:
    // Writes the bytes to a file and reads them back, so parsing, merging and time conversion are
    // all exercised together.
    std::unique_ptr<Score> read(const smf::Bytes& bytes) {
        smf::write("score.mid", bytes);
        MidiFile file("score.mid", &z->sink);
        auto s = std::make_unique<Score>(z.get());
        s->read_from(file);
        return s;
    }
};

TEST_F(ScoreTest, MissingFileGivesNoEvents) {
    MidiFile file("missing.mid", &z->sink);
    Score s(z.get());
    s.read_from(file);
    // The list must exist though it is empty, so that callers can read its count without a null
    // check.
    ASSERT_FALSE(s.events.is_null());
    EXPECT_EQ(s.event_count(), 0);
    EXPECT_EQ(s.function_count(), 0);
    SharedRef<ChannelSet> used = s.used_channels();
    for (int i = 0; i < used->count; ++i)
        for (int flag : used->entries[i].flags) EXPECT_EQ(flag, 0);
}

TEST_F(ScoreTest, KeepsEveryEventInTimeOrderLowerTrackFirst) {
    Track a, b;
    a.event(0, {0x90, 60, 100}).event(960, {0x80, 60, 0}).end();
    b.text(0, 3, "second").event(960, {0xC1, 4}).end();
    // Tick 960 is two quarters at 480 per quarter, one second at the default tempo, so 2000
    // demimilliseconds. Both tracks have two events there, and the first track's note-off and end
    // come before the second's program change.
    auto s = read(smf::file(1, 480, {a, b}));
    ASSERT_EQ(s->event_count(), 6);
    const EventList& e = *s->events;
    uint8_t node = z->midi.open_output();
    EXPECT_EQ(e.items[0].status, 0x90);
    EXPECT_TRUE(e.items[1].is_meta(3));
    EXPECT_EQ(e.items[2].status, 0x80);   // note-offs stay
    EXPECT_EQ(e.items[2].time, 2000);     // tick 960 at 480 per quarter
    EXPECT_TRUE(e.items[3].is_meta(0x2F));
    EXPECT_EQ(e.items[3].time, 2000);     // meta events stay, converted
    EXPECT_EQ(e.items[4].status, 0xC1);
    EXPECT_TRUE(e.items[5].is_meta(0x2F));
    for (int i = 0; i < e.count; ++i) EXPECT_EQ(e.items[i].node, node);
    EXPECT_EQ(s->function_count(), 0);
    ASSERT_FALSE(s->functions.is_null());
}

TEST_F(ScoreTest, UsedChannelsFlagOnlyWhatTheEventsUse) {
    Track t;
    // The second event leaves out its status and runs on 0x92, so it belongs to channel 2 as well.
    // The sysex status 0xF0 has low bits 0 but no channel, and must not flag channel 0.
    t.event(0, {0x92, 60, 100}).event(10, {60, 0}).sysex(0, {0x7D, 0xF7}).end();
    auto s = read(smf::file(0, 96, {t}));
    SharedRef<ChannelSet> used = s->used_channels();
    ASSERT_EQ(used->count, z->midi.output_count());
    uint8_t node = z->midi.open_output();
    for (int i = 0; i < used->count; ++i) {
        EXPECT_EQ(used->entries[i].node, i);
        for (int j = 0; j < 16; ++j) EXPECT_EQ(used->entries[i].flags[j], i == node && j == 2 ? 1 : 0) << i << " " << j;
    }
    EXPECT_EQ(s->used_channels().get(), used.get());   // made once
}

TEST_F(ScoreTest, FunctionsAreAddedInAscendingTimes) {
    Track t;
    t.event(0, {0xC0, 1}).end();
    auto s = read(smf::file(0, 96, {t}));
    ScoreFunction f = [](void*, ScorePlayer*) {};
    int arg = 0;
    EXPECT_EQ(s->add_function(f, &arg, 100), 0);
    EXPECT_EQ(s->add_function(f, nullptr, 100), 0);
    // Equal times are accepted but an earlier one is refused with 1, as is a null function.
    EXPECT_EQ(s->add_function(f, nullptr, 99), 1);   // would go back in time
    EXPECT_EQ(s->add_function(nullptr, nullptr, 200), 1);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(s->add_function(f, nullptr, 200 + i), 0);
    EXPECT_EQ(s->function_count(), 22);
    // Functions, arguments and times are parallel lists. The two refused calls must leave no entry
    // in any of them, so each holds 2 + 20 = 22, the last time being 200 + 19 = 219.
    EXPECT_EQ(s->function_args->count, 22);
    EXPECT_EQ(s->function_times->count, 22);
    EXPECT_EQ(s->function_args->items[0], &arg);
    EXPECT_EQ(s->function_times->items[21], 219);
}

}  // namespace
