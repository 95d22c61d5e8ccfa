// The beat clock following scripted MIDI clocks: every clock's arrival is
// given, so the beats it foresees are checked against the script's own grid
// exactly, whatever the machine. Before each beat's clock is handed over, the
// clock is asked where that beat falls: that is what a task at the beat gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "scheduler/beat_clock.h"
#include "tests/support/case_names.h"

namespace {

double tick_us(double bpm) { return 60e6 / (24 * bpm); }

// A scripted master: ticks from a start, each at its ideal instant plus
// jitter; tempo changes at given ticks.
struct Script {
    const char* description;
    double bpm;
    double step_bpm;  // 0: none
    int step_tick;  // the first tick at step_bpm
    double jitter_us;  // each tick moved by up to this, either way
    double bound_us;  // every checked beat within this of its ideal instant
    double p99_us;  // and 99 in 100 within this
};

struct Foreseen {
    int beat;
    double error_us;  // foreseen - ideal
    int ticks_since_step;
};

std::vector<Foreseen> follow(BeatClock& clock, const Script& c, int beats) {
    std::mt19937 random(31);
    std::uniform_real_distribution<double> jitter(-c.jitter_us, c.jitter_us);
    std::vector<Foreseen> seen;
    double ideal = 1e6;  // the first tick's instant
    clock.follow_at(0xFA, 0, 0, int64_t(ideal) - 5000);
    for (int k = 0; k <= beats * 24; ++k) {
        if (k > 0) ideal += tick_us(c.step_bpm > 0 && k > c.step_tick ? c.step_bpm : c.bpm);
        if (k % 24 == 0 && k > 0) {
            int64_t foreseen = clock.us_of_beat(k / 24);
            EXPECT_NE(foreseen, beat_time_unknown);
            seen.push_back({k / 24, double(foreseen) - ideal, c.step_bpm > 0 ? k - c.step_tick : k});
        }
        clock.follow_at(0xF8, 0, 0, int64_t(std::llround(ideal + (c.jitter_us > 0 ? jitter(random) : 0))));
    }
    return seen;
}

class FollowingScripts : public ::testing::TestWithParam<Script> {};

TEST_P(FollowingScripts, BeatsFallOnTheMastersFromTheThirdBeat) {
    const Script& c = GetParam();
    BeatClock clock(nullptr, nullptr);
    std::vector<Foreseen> seen = follow(clock, c, 200);
    std::vector<double> errors;
    for (const Foreseen& f : seen) {
        // From the third beat after Start, and after a step from the third
        // beat after it.
        if (f.beat < 2 || (c.step_bpm > 0 && f.ticks_since_step > -24 && f.ticks_since_step < 48)) continue;
        errors.push_back(std::fabs(f.error_us));
        EXPECT_LE(std::fabs(f.error_us), c.bound_us) << "beat " << f.beat;
    }
    ASSERT_GT(errors.size(), 20u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LE(errors[size_t(std::ceil(0.99 * double(errors.size()))) - 1], c.p99_us);
    EXPECT_NEAR(clock.tempo(), c.step_bpm > 0 ? c.step_bpm : c.bpm, c.jitter_us > 0 ? 0.2 : 0.001);
    EXPECT_EQ(clock.source(), BeatClock::Source::clock);
}

INSTANTIATE_TEST_SUITE_P(BeatClock, FollowingScripts,
                         ::testing::Values(Script{"steady at 120", 120, 0, 0, 0, 2, 2},
                                           Script{"steady at 97.3", 97.3, 0, 0, 0, 2, 2},
                                           Script{"steady at 300", 300, 0, 0, 0, 2, 2},
                                           Script{"a step from 120 to 140 on a beat", 120, 140, 240, 0, 2, 2},
                                           Script{"a step from 140 to 90 between beats", 140, 90, 250, 0, 2, 2},
                                           Script{"jittered by 0.5 ms", 120, 0, 0, 500, 500, 300},
                                           Script{"jittered by 0.5 ms at 180", 180, 0, 0, 500, 500, 300}),
                         test_support::named_by(&Script::description));

TEST(BeatClock, AStepIsTakenWithinTwoBeats) {
    BeatClock clock(nullptr, nullptr);
    Script c{"", 120, 140, 240, 0, 0, 0};
    for (const Foreseen& f : follow(clock, c, 20)) {
        if (f.ticks_since_step < 48) continue;
        EXPECT_LE(std::fabs(f.error_us), 2) << "beat " << f.beat;
    }
}

// Stop halts the beats where they are, the clocks that go on meanwhile keep
// the tempo, and Continue takes them up from there with the next clock.
TEST(BeatClock, StopHaltsAndContinueGoesOnFromThere) {
    BeatClock clock(nullptr, nullptr);
    double t = 1e6, tick = tick_us(120);
    clock.follow_at(0xFA, 0, 0, int64_t(t) - 1000);
    EXPECT_FALSE(clock.running());  // until the first clock
    for (int k = 0; k < 24 * 4 + 12; ++k, t += tick) clock.follow_at(0xF8, 0, 0, int64_t(t));
    EXPECT_TRUE(clock.running());
    clock.follow_at(0xFC, 0, 0, int64_t(t - tick / 2));
    EXPECT_FALSE(clock.running());
    EXPECT_EQ(clock.us_of_beat(5), beat_time_unknown);
    EXPECT_DOUBLE_EQ(clock.beat_at(int64_t(t) + 123456), 4.5);  // 108 clocks: four and a half beats
    for (int k = 0; k < 100; ++k, t += tick) clock.follow_at(0xF8, 0, 0, int64_t(t));
    EXPECT_FALSE(clock.running());
    EXPECT_DOUBLE_EQ(clock.beat_at(int64_t(t)), 4.5);
    clock.follow_at(0xFB, 0, 0, int64_t(t - tick / 2));
    clock.follow_at(0xF8, 0, 0, int64_t(t));  // this one is at 4.5 beats
    EXPECT_TRUE(clock.running());
    EXPECT_NEAR(double(clock.us_of_beat(5)), t + 12 * tick, 2);
    EXPECT_NEAR(clock.beat_at(int64_t(t + 36 * tick)), 6, 1e-6);
}

// Song Position places the next clock: 6 clocks a sixteenth.
TEST(BeatClock, SongPositionPlacesTheNextClock) {
    BeatClock clock(nullptr, nullptr);
    double t = 1e6, tick = tick_us(100);
    for (int k = 0; k < 30; ++k, t += tick) clock.follow_at(0xF8, 0, 0, int64_t(t));
    clock.follow_at(0xFC, 0, 0, int64_t(t - 100));
    clock.follow_at(0xF2, 0x0A, 0x01, int64_t(t - 50));  // 138 sixteenths: beat 34.5
    clock.follow_at(0xFB, 0, 0, int64_t(t - 10));
    clock.follow_at(0xF8, 0, 0, int64_t(t));
    EXPECT_NEAR(clock.beat_at(int64_t(t)), 34.5, 1e-6);
    EXPECT_NEAR(double(clock.us_of_beat(35)), t + 12 * tick, 2);
    EXPECT_NEAR(clock.tempo(), 100, 0.001);
}

// Clocks with no Start lend their tempo; the beats keep their own phase.
TEST(BeatClock, ClocksWithoutStartGiveTheirTempoOnly) {
    BeatClock clock(nullptr, nullptr);
    clock.start(0, 120);
    double t = 2.25e6, tick = tick_us(150);  // at beat 4.5 of our own
    for (int k = 0; k < 48; ++k, t += tick) clock.follow_at(0xF8, 0, 0, int64_t(t));
    EXPECT_EQ(clock.source(), BeatClock::Source::clock_tempo);
    EXPECT_NEAR(clock.tempo(), 150, 0.001);
    double last = t - tick;
    EXPECT_NEAR(clock.beat_at(int64_t(last)), 4.5 + 47.0 / 24, 0.01);
    EXPECT_TRUE(clock.running());
}

// A clock that stops coming: a second later the beats go on from where they
// were at our own tempo, said once.
TEST(BeatClock, NoClockForASecondGoesBackToItsOwnTempo) {
    BeatClock clock(nullptr, nullptr);
    ASSERT_EQ(clock.set_tempo(90, 0), 0);
    double t = 1e6, tick = tick_us(140);
    clock.follow_at(0xFA, 0, 0, int64_t(t) - 1000);
    for (int k = 0; k < 48; ++k, t += tick) clock.follow_at(0xF8, 0, 0, int64_t(t));
    int64_t last = int64_t(t - tick);
    clock.check_clock(last + 999000);
    EXPECT_EQ(clock.source(), BeatClock::Source::clock);
    int64_t now = last + 1000001;
    double where = clock.beat_at(now);
    clock.check_clock(now);
    EXPECT_EQ(clock.source(), BeatClock::Source::own);
    EXPECT_DOUBLE_EQ(clock.tempo(), 90);
    EXPECT_NEAR(clock.beat_at(now), where, 1e-9);
    EXPECT_NEAR(clock.beat_at(now + 666667), where + 1, 1e-5);
}

TEST(BeatClock, ATempoChangeKeepsThePhase) {
    BeatClock clock(nullptr, nullptr);
    clock.start(1000000, 120);
    EXPECT_EQ(clock.us_of_beat(4), 3000000);
    ASSERT_EQ(clock.set_tempo(60, 2250000), 0);  // at beat 2.5
    EXPECT_NEAR(clock.beat_at(2250000), 2.5, 1e-9);
    EXPECT_EQ(clock.us_of_beat(4), 3750000);
    EXPECT_EQ(clock.set_tempo(19.9, 0), 1);
    EXPECT_EQ(clock.set_tempo(300.1, 0), 1);
    EXPECT_DOUBLE_EQ(clock.tempo(), 60);
}

struct TempoCase {
    const char* description;
    const char* value;  // null: unset
    double tempo;
    bool warned;
};

class ZindoTempo : public ::testing::TestWithParam<TempoCase> {};

TEST_P(ZindoTempo, ReadsTheTempoOrWarnsOnceAndTakes120) {
    const TempoCase& c = GetParam();
    if (c.value)
        setenv("ZINDO_TEMPO", c.value, 1);
    else
        unsetenv("ZINDO_TEMPO");
    testing::internal::CaptureStderr();
    EXPECT_DOUBLE_EQ(zindo_tempo(nullptr), c.tempo);
    std::string said = testing::internal::GetCapturedStderr();
    unsetenv("ZINDO_TEMPO");
    if (c.warned) {
        EXPECT_EQ(said, std::string("Warning: ZINDO_TEMPO \"") + c.value +
                            "\" is not a tempo from 20 to 300 beats per minute: 120 is used\n");
    } else {
        EXPECT_EQ(said, "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    BeatClock, ZindoTempo,
    ::testing::Values(TempoCase{"unset", nullptr, 120, false}, TempoCase{"empty", "", 120, false},
                      TempoCase{"whole", "96", 96, false}, TempoCase{"decimals", "133.25", 133.25, false},
                      TempoCase{"the least", "20", 20, false}, TempoCase{"the most", "300.0", 300, false},
                      TempoCase{"blanks around", " 90 ", 90, false}, TempoCase{"too slow", "19.99", 120, true},
                      TempoCase{"too fast", "301", 120, true}, TempoCase{"a word", "fast", 120, true},
                      TempoCase{"a unit", "120bpm", 120, true}, TempoCase{"negative", "-120", 120, true},
                      TempoCase{"an exponent", "1.2e2", 120, true}, TempoCase{"a lone point", ".", 120, true}),
    test_support::named_by(&TempoCase::description));

}  // namespace
