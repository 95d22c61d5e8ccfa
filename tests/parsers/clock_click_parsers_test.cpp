// ClockParser and ClickParser on the fake backend: what they send and in which
// order, their Start and Stop, the clicks' keys through a bar, and ClickParser
// following clocks whose arrival times are scripted (ahead of the real clock,
// so that every beat is foreseen before it falls, however late a thread
// wakes). Timing to the frame is for the benchmarks over JACK.
#include <cstdlib>

#include "parsers/click_parser.h"
#include "parsers/clock_parser.h"
#include "platform/timer.h"
#include "tests/parsers/parser_env.h"

namespace parser_test {
namespace {

std::vector<std::vector<uint8_t>> sent() {
    std::vector<std::vector<uint8_t>> all;
    for (FakeSend& s : fake_sends())
        if (!s.is_long) all.push_back(s.bytes);
    return all;
}

size_t count_status(uint8_t status) {
    size_t n = 0;
    for (const auto& b : sent())
        if (!b.empty() && b[0] == status) ++n;
    return n;
}

// The keys of the clicks struck (note-ons of channel 10 with velocity 100).
std::vector<int> clicks() {
    std::vector<int> keys;
    for (const auto& b : sent())
        if (b.size() == 3 && b[0] == 0x99 && b[2] == 100) keys.push_back(b[1]);
    return keys;
}

class TempoEnv : public ParserEnv {
protected:
    void SetUp() override {
        setenv("ZINDO_TEMPO", "300", 1);
        ParserEnv::SetUp();
    }
    void TearDown() override {
        if (z)
            ParserEnv::TearDown();
        else
            fake_midi_remove();  // the test ended the environment itself
        unsetenv("ZINDO_TEMPO");
    }
};

using ClockParserTest = TempoEnv;
using ClickParserTest = TempoEnv;

TEST_F(ClockParserTest, SendsPositionStartThenClocksAndStopAtReturn) {
    start("ClockParser");
    EXPECT_TRUE(wait_for_text("Info: ClockParser sends MIDI clock at 300.00 BPM\n"));
    ASSERT_TRUE(wait_for([] { return count_status(0xF8) >= 30; }));
    stop();
    std::vector<std::vector<uint8_t>> all = sent();
    ASSERT_GE(all.size(), 33u);
    EXPECT_EQ(all[0], (std::vector<uint8_t>{0xF2, 0, 0}));
    EXPECT_EQ(all[1], (std::vector<uint8_t>{0xFA}));
    for (size_t i = 2; i + 1 < all.size(); ++i) EXPECT_EQ(all[i], (std::vector<uint8_t>{0xF8})) << i;
    EXPECT_EQ(all.back(), (std::vector<uint8_t>{0xFC}));
    // Nothing after Stop: the clock's task ended with the parser.
    size_t n = all.size();
    sleep_ms_real(100);
    EXPECT_EQ(sent().size(), n);
}

// The environment's end removes the parser as every way out of the program
// does (Return then 0, 0, end of input, a signal): Stop goes out before the
// outputs close.
TEST_F(ClockParserTest, SendsStopWhenTheProgramEnds) {
    start("ClockParser");
    ASSERT_TRUE(wait_for([] { return count_status(0xF8) >= 5; }));
    z.reset();
    std::vector<std::vector<uint8_t>> all = sent();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), (std::vector<uint8_t>{0xFC}));
    EXPECT_EQ(count_status(0xFC), 1u);
}

TEST_F(ClockParserTest, ABadTempoIsSaidOnceAnd120IsUsed) {
    stop();
    setenv("ZINDO_TEMPO", "120 bpm", 1);
    test_support::clear_captured();
    start("ClockParser");
    EXPECT_TRUE(wait_for_text("Info: ClockParser sends MIDI clock at 120.00 BPM\n"));
    EXPECT_EQ(count_of(output(),
                       "Warning: ZINDO_TEMPO \"120 bpm\" is not a tempo from 20 to 300 beats per "
                       "minute: 120 is used\n"),
              1u)
        << output();
    EXPECT_EQ(count_of(output(), "Warning:"), 1u) << output();
}

TEST_F(ClickParserTest, ClicksABarOfFourInItsOwnTime) {
    start("ClickParser");
    EXPECT_TRUE(wait_for_text("Info: ClickParser keeps its own time at 300.00 BPM\n"));
    ASSERT_TRUE(wait_for([] { return clicks().size() >= 6; }));
    std::vector<int> keys = clicks();
    EXPECT_EQ(std::vector<int>(keys.begin(), keys.begin() + 6), (std::vector<int>{76, 77, 77, 77, 76, 77}));
    stop();
    // Each click is released: a note-on of velocity 0 on the same key, or
    // the note-off that Return sends for one still sounding.
    ASSERT_TRUE(wait_for([&] {
        size_t releases = 0;
        for (const auto& b : sent())
            if (b.size() == 3 && ((b[0] == 0x99 && b[2] == 0) || b[0] == 0x89)) ++releases;
        return releases >= clicks().size();
    })) <<
        [] {
            std::string all;
            for (const auto& b : sent()) {
                for (uint8_t x : b) all += std::to_string(x) + " ";
                all += "\n";
            }
            return all;
        }();
}

// A master on the fake input: clocks at scripted instants `lead_ms` ahead
// of the real clock, handed over as the real clock reaches each one less the
// lead. Song positions in ticks.
class Master {
public:
    explicit Master(double bpm, int64_t lead_ms = 50) : tick_ns_(int64_t(60e9 / (24 * bpm))) {
        at_ = monotonic_ns() + lead_ms * 1000000;
        lead_ns_ = lead_ms * 1000000;
    }
    void send(std::vector<uint8_t> bytes) {
        wait_until(at_);
        fake_inject_bytes(0, bytes, at_ - 100000);
    }
    // n clocks, one a tick; each one's instant is kept.
    void clocks(int n) {
        for (int i = 0; i < n; ++i) {
            wait_until(at_);
            fake_inject_bytes(0, {0xF8}, at_);
            sent_at.push_back(at_);
            at_ += tick_ns_;
        }
    }
    void tempo(double bpm) { tick_ns_ = int64_t(60e9 / (24 * bpm)); }
    std::vector<int64_t> sent_at;  // of every clock since Start

private:
    void wait_until(int64_t stamp) {
        while (monotonic_ns() < stamp - lead_ns_) sleep_until_ns(stamp - lead_ns_);
    }
    int64_t tick_ns_;
    int64_t at_;
    int64_t lead_ns_;
};

// The clicks struck since a mark in the sends.
std::vector<int> clicks_since(size_t mark) {
    std::vector<int> keys;
    std::vector<std::vector<uint8_t>> all = sent();
    for (size_t i = mark; i < all.size(); ++i)
        if (all[i].size() == 3 && all[i][0] == 0x99 && all[i][2] == 100) keys.push_back(all[i][1]);
    return keys;
}

TEST_F(ClickParserTest, FollowsStartStopContinueAndSongPosition) {
    start("ClickParser");
    auto beats_are = [&](bool running) {
        return wait_for([&] {
            return locked([&] {
                return z->s.beats.source() == BeatClock::Source::clock && z->s.beats.running() == running;
            });
        });
    };
    Master master(250);
    master.send({0xFA});
    ASSERT_TRUE(beats_are(false));
    size_t started = sent().size();
    master.clocks(24 * 5 + 12);  // five beats and a half: clicks on beats 0 to 5
    EXPECT_TRUE(wait_for_text("Info: ClickParser follows the MIDI clock from \"Fake In\"\n")) << output();
    ASSERT_TRUE(wait_for([&] { return clicks_since(started).size() >= 6; }));
    EXPECT_EQ(clicks_since(started), (std::vector<int>{76, 77, 77, 77, 76, 77}));

    // Stop halts the clicks while the clocks go on.
    master.send({0xFC});
    ASSERT_TRUE(beats_are(false));
    size_t stopped = sent().size();
    master.clocks(24 * 3);
    sleep_ms_real(100);
    EXPECT_EQ(clicks_since(stopped).size(), 0u);
    // Continue goes on from 5.5 beats: beats 6, 7 and 8 (a bar's first).
    master.send({0xFB});
    master.clocks(24 * 3);
    ASSERT_TRUE(wait_for([&] { return clicks_since(stopped).size() >= 3; }));
    EXPECT_EQ(clicks_since(stopped), (std::vector<int>{77, 77, 76}));

    // A song position at beat 14 (56 sixteenths), then Continue: clicks on
    // beats 14, 15 and 16.
    master.send({0xFC});
    master.send({0xF2, 56, 0});
    ASSERT_TRUE(beats_are(false));
    size_t placed = sent().size();
    master.send({0xFB});
    master.clocks(24 * 2 + 1);
    ASSERT_TRUE(wait_for([&] { return clicks_since(placed).size() >= 3; }));
    EXPECT_EQ(clicks_since(placed), (std::vector<int>{77, 77, 76}));
}

TEST_F(ClickParserTest, GoesBackToItsOwnTimeWhenTheClockStops) {
    start("ClickParser");
    Master master(200);
    master.send({0xFA});
    master.clocks(30);
    ASSERT_TRUE(wait_for_text("Info: ClickParser follows the MIDI clock from \"Fake In\"\n"));
    ASSERT_TRUE(
        wait_for_text("Info: No MIDI clock for a second: the beats go on at their own tempo, 300.00 BPM\n"));
    size_t mark = sent().size();
    ASSERT_TRUE(wait_for([&] { return clicks_since(mark).size() >= 2; }));
    EXPECT_EQ(count_of(output(), "No MIDI clock for a second"), 1u);
    // A clock again: followed again, and said again.
    Master again(200);
    again.send({0xFA});
    again.clocks(3);
    EXPECT_TRUE(wait_for_text("Info: ClickParser follows the MIDI clock from \"Fake In\"\n", 2)) << output();
}

// The clicks meant for instants (the output places sends in time), as
// (instant, key) in the order sent.
std::vector<std::pair<int64_t, int>> timed_clicks() {
    std::vector<std::pair<int64_t, int>> found;
    for (FakeSend& s : fake_sends())
        if (s.bytes.size() == 3 && s.bytes[0] == 0x99 && s.bytes[2] == 100) found.push_back({s.at_ns, s.bytes[1]});
    return found;
}

// On an output that places sends in time each click is meant for its beat's
// clock: the first after Start, then every 24th, foreseen from the clocks
// before it; after a change of tempo again from the third beat.
TEST_F(ClickParserTest, EachClickIsMeantForItsBeatsClock) {
    stop();
    fake_set_send_ahead_ns(2000000);
    start("ClickParser");
    Master master(180);
    master.send({0xFA});
    ASSERT_TRUE(wait_for([&] { return locked([&] { return z->s.beats.source() == BeatClock::Source::clock; }); }));
    fake_clear_sends();
    master.clocks(24 * 6);
    master.tempo(210);
    master.clocks(24 * 6 + 1);
    ASSERT_TRUE(wait_for([] { return timed_clicks().size() >= 13; })) << timed_clicks().size();
    std::vector<std::pair<int64_t, int>> clicks = timed_clicks();
    for (size_t b = 0; b < 13; ++b) {
        EXPECT_EQ(clicks[b].second, b % 4 == 0 ? 76 : 77) << "beat " << b;
        if (b < 2 || (b >= 6 && b < 8)) continue;  // the first two beats, and two after the change
        EXPECT_NEAR(double(clicks[b].first), double(master.sent_at[24 * b]), 200000) << "beat " << b;
    }
    // Each click's release goes 30 ms after it.
    size_t releases = 0;
    for (FakeSend& s : fake_sends()) {
        if (s.bytes.size() != 3 || s.bytes[0] != 0x99 || s.bytes[2] != 0) continue;
        for (const auto& c : clicks)
            if (c.second == s.bytes[1] && s.at_ns - c.first == 30000000) ++releases;
    }
    EXPECT_GE(releases, 12u);
}

TEST_F(ClickParserTest, ItsOwnClicksAreMeantForTheirBeats) {
    stop();
    fake_set_send_ahead_ns(1500000);
    start("ClickParser");
    ASSERT_TRUE(wait_for([] { return timed_clicks().size() >= 4; }));
    std::vector<std::pair<int64_t, int>> clicks = timed_clicks();
    for (size_t b = 1; b < 4; ++b) EXPECT_NEAR(double(clicks[b].first - clicks[b - 1].first), 200e6, 1000);
}

}  // namespace
}  // namespace parser_test
