// The two score parsers, as a user meets them: "test_MIDI_file.mid" in the
// current directory, keys pressed on the input node, notes coming out of the
// output node transposed and at the speed that follows the key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "scores/note_pair_score_player.h"
#include "scores/score_player.h"
#include "tests/scores/score_env.h"
#include "tests/scores/smf_writer.h"

namespace {

using score_test::clear_captured;
using score_test::count_of;
using score_test::ScoreEnv;
using score_test::wait_for;
using smf::Track;

constexpr uint32_t hour = 96 * 7200;

class ScoreParsersTest : public ScoreEnv {
protected:
    // Two notes at the start, ended an hour later, when a program change
    // marks the end of the pass.
    void write_test_file(uint8_t k1, uint8_t k2) {
        Track t;
        t.event(0, {0x90, k1, 100}).event(0, {0x90, k2, 100}).event(hour, {0x80, k1, 0}).event(0, {0x80, k2, 0});
        t.event(0, {0xC0, 0}).end();
        smf::write("test_MIDI_file.mid", smf::file(0, 96, {t}));
    }
    void start(const char* name) {
        for (int i = 0; i < parser_count(); ++i) {
            if (std::strcmp(parser_name(i), name) != 0) continue;
            ParserHandle h(parser_factory(i)(z.get()));
            ASSERT_TRUE(h) << name;
            z->install_parser(h, name);
            return;
        }
        FAIL() << "no parser registered as " << name;
    }
    bool key(uint8_t status, uint8_t k, uint8_t velocity) {
        uint32_t stamp = uint32_t(time_diff(clock_now(), z->midi.input_start_time)) / 2;
        return fake_inject_short(0, pack_short(status, k, velocity), stamp);
    }
    static std::vector<uint32_t> words() {
        std::vector<uint32_t> w;
        for (const FakeSend& s : fake_sends())
            if (!s.is_long) w.push_back(s.word);
        return w;
    }
    bool wait_for_words(size_t n) {
        return wait_for([&] { return words().size() >= n; });
    }
    template <typename Player>
    std::vector<Player*> playing(TaskFunc tick) {
        std::vector<Player*> found;
        for (const Task& t : scheduled(tick)) found.push_back(static_cast<Player*>(t.arg));
        return found;
    }
};

TEST(TransposedKeyTest, FoldsByWholeOctaves) {
    struct Case {
        int key, folded;
    } cases[] = {{165, 117}, {-5, 7}, {-12, 0}, {-1, 11}, {128, 116}, {127, 127}, {0, 0}, {139, 127}, {140, 116}};
    for (const Case& c : cases) EXPECT_EQ(fold_transposed_key(c.key), c.folded) << c.key;
}

TEST_F(ScoreParsersTest, NotePairScoreParserPlaysEachKeyAtItsRateAndPitch) {
    write_test_file(100, 50);
    start("NotePairScoreParser");
    fake_clear_sends();
    ASSERT_TRUE(key(0x90, 72, 100));
    ASSERT_TRUE(wait_for_words(2));
    EXPECT_EQ(words()[0], pack_short(0x90, 112, 100));   // an octave up
    EXPECT_EQ(words()[1], pack_short(0x90, 62, 100));
    std::vector<NotePairScorePlayer*> players = playing<NotePairScorePlayer>(NotePairScorePlayer::tick);
    ASSERT_EQ(players.size(), 1u);
    NotePairScorePlayer* p = players[0];
    EXPECT_FLOAT_EQ(p->rate, 0.5f);   // twice as fast
    EXPECT_EQ(p->loop, 1);
    EXPECT_EQ(locked([&] { return p->score.count(); }), 128);   // one score for all keys
    // The notes' ends are scheduled at half their length.
    std::vector<Task> ends = scheduled(nullptr);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].msg.data2, 0);

    ASSERT_TRUE(key(0x80, 72, 0));
    ASSERT_TRUE(wait_for([&] { return scheduled(NotePairScorePlayer::tick).empty(); }));

    fake_clear_sends();
    ASSERT_TRUE(key(0x90, 125, 1));   // +65: note 100 goes to 165, folded to 117
    ASSERT_TRUE(wait_for_words(2));
    EXPECT_EQ(words()[0], pack_short(0x90, 117, 100));
    EXPECT_EQ(words()[1], pack_short(0x90, 115, 100));
    ASSERT_TRUE(key(0x90, 125, 0));   // velocity 0 stops like a note-off
    ASSERT_TRUE(wait_for([&] { return scheduled(NotePairScorePlayer::tick).empty(); }));

    fake_clear_sends();
    ASSERT_TRUE(key(0x90, 61, 100));
    ASSERT_TRUE(wait_for_words(2));
    EXPECT_EQ(words()[0], pack_short(0x90, 101, 100));
    players = playing<NotePairScorePlayer>(NotePairScorePlayer::tick);
    ASSERT_EQ(players.size(), 1u);
    EXPECT_FLOAT_EQ(players[0]->rate, float(std::pow(2.0, -1.0 / 12)));
}

// Key pressure names a key: it follows its note up or down.
TEST_F(ScoreParsersTest, NotePairScoreParserTransposesKeyPressureWithItsNote) {
    Track t;
    t.event(0, {0x90, 64, 100}).event(0, {0xA0, 64, 50}).event(0, {0xB0, 64, 127});
    t.event(hour, {0x80, 64, 0}).event(0, {0xC0, 0}).end();
    smf::write("test_MIDI_file.mid", smf::file(0, 96, {t}));
    start("NotePairScoreParser");
    fake_clear_sends();
    ASSERT_TRUE(key(0x90, 72, 100));  // +12
    ASSERT_TRUE(wait_for_words(3));
    EXPECT_EQ(words()[0], pack_short(0x90, 76, 100));
    EXPECT_EQ(words()[1], pack_short(0xA0, 76, 50));
    EXPECT_EQ(words()[2], pack_short(0xB0, 64, 127));  // a controller is no key
    ASSERT_TRUE(key(0x80, 72, 0));
}

TEST_F(ScoreParsersTest, ScoreParserTransposesThroughItsPlayersStates) {
    write_test_file(120, 5);
    start("score_parser");
    fake_clear_sends();
    ASSERT_TRUE(key(0x90, 75, 100));   // +15
    ASSERT_TRUE(wait_for_words(2));
    EXPECT_EQ(words()[0], pack_short(0x90, 123, 100));   // 135, folded
    EXPECT_EQ(words()[1], pack_short(0x90, 20, 100));
    std::vector<ScorePlayer*> players = playing<ScorePlayer>(ScorePlayer::tick);
    ASSERT_EQ(players.size(), 1u);
    ScorePlayer* p = players[0];
    EXPECT_EQ(locked([&] { return p->states->state(0, 0)->key_count[135]; }), 1);
    EXPECT_EQ(locked([&] { return p->score.count(); }), 128);
    EXPECT_FLOAT_EQ(p->rate, float(std::pow(2.0, -15.0 / 12)));

    fake_clear_sends();
    ASSERT_TRUE(key(0x80, 75, 0));   // stop turns off exactly what the player sounded
    ASSERT_TRUE(wait_for_words(2));
    EXPECT_EQ(words(), (std::vector<uint32_t>{pack_short(0x90, 20, 0), pack_short(0x90, 123, 0)}));

    fake_clear_sends();
    ASSERT_TRUE(key(0x90, 50, 100));   // -10: 5 goes to 251, sent as 7
    ASSERT_TRUE(wait_for_words(2));
    EXPECT_EQ(words()[0], pack_short(0x90, 110, 100));
    EXPECT_EQ(words()[1], pack_short(0x90, 7, 100));
    fake_clear_sends();
    ASSERT_TRUE(key(0x90, 50, 0));
    ASSERT_TRUE(wait_for_words(2));
    EXPECT_EQ(words(), (std::vector<uint32_t>{pack_short(0x90, 110, 0), pack_short(0x90, 7, 0)}));

    fake_clear_sends();
    ASSERT_TRUE(key(0x90, 126, 100));   // beyond +64: no shift, but the rate still follows
    ASSERT_TRUE(wait_for_words(2));
    EXPECT_EQ(words()[0], pack_short(0x90, 120, 100));
    players = playing<ScorePlayer>(ScorePlayer::tick);
    ASSERT_EQ(players.size(), 1u);
    EXPECT_FLOAT_EQ(players[0]->rate, float(std::pow(2.0, -66.0 / 12)));

    // Removing the parser stops every player, resetting what it left sounding.
    fake_clear_sends();
    z->install_parser(ParserHandle(), "");
    EXPECT_EQ(words(), (std::vector<uint32_t>{pack_short(0x90, 5, 0), pack_short(0x90, 120, 0)}));
}

TEST_F(ScoreParsersTest, KeyAtMiddleCPlaysTheFileUnchanged) {
    for (const char* name : {"score_parser", "NotePairScoreParser"}) {
        write_test_file(64, 67);
        start(name);
        fake_clear_sends();
        ASSERT_TRUE(key(0x90, 60, 100));
        ASSERT_TRUE(wait_for_words(2)) << name;
        EXPECT_EQ(words()[0], pack_short(0x90, 64, 100)) << name;
        EXPECT_EQ(words()[1], pack_short(0x90, 67, 100)) << name;
        z->install_parser(ParserHandle(), "");
        z->midi.close_inputs();
    }
}

TEST_F(ScoreParsersTest, WithoutTheFileKeysDoNothing) {
    for (const char* name : {"score_parser", "NotePairScoreParser"}) {
        start(name);
        fake_clear_sends();
        ASSERT_TRUE(key(0x90, 60, 100));
        ASSERT_TRUE(key(0x90, 61, 100));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));   // time for the handlers to run
        std::string text = output();
        EXPECT_TRUE(words().empty()) << name;
        EXPECT_TRUE(scheduled(nullptr).empty());
        // One word, naming the folder looked in; nothing about the division
        // of a file that is not there.
        std::string warning = "Warning: Couldn't open MIDI file \"test_MIDI_file.mid\" in " +
                              std::filesystem::current_path().string() + ": No such file or directory\n";
        EXPECT_EQ(count_of(text, warning), 1u) << name << ": " << text;
        EXPECT_EQ(count_of(text, "Warning"), 1u) << name << ": " << text;
        z->install_parser(ParserHandle(), "");
        z->midi.close_inputs();
        clear_captured();
    }
}

}  // namespace
