// gliss_parser on the fake backend: each pitch bend plays the key of its coarse
// value and releases the one before (a bend on the key sounding sends nothing);
// removing the parser releases the last.
#include "parsers/gliss_parser.h"

#include "tests/parsers/parser_env.h"

namespace parser_test {
namespace {

uint32_t note_word(int key, int velocity) { return pack_short(0x90, uint8_t(key), uint8_t(velocity)); }
// A pitch bend on channel index 5 whose fine bits must be ignored.
uint32_t bend_word(int coarse) { return pack_short(0xE5, 0x3F, uint8_t(coarse)); }

class GlissTest : public ParserEnv {
protected:
    void SetUp() override {
        ParserEnv::SetUp();
        // The last key outlives every parser run; start each case afresh.
        locked([] { return gliss_module::last_key = -1; });
        start("gliss_parser");
        fake_clear_sends();
    }
    void bend(int coarse, size_t sends_after) {
        ASSERT_TRUE(inject(bend_word(coarse)));
        ASSERT_TRUE(wait_for([&] { return fake_sends().size() >= sends_after; }));
    }
};

TEST_F(GlissTest, EachBendPlaysItsKeyBeforeReleasingThePreviousOne) {
    bend(64, 1);
    bend(65, 3);
    bend(66, 5);
    stop();
    EXPECT_EQ(short_words(), (std::vector<uint32_t>{note_word(64, 120), note_word(65, 120), note_word(64, 0),
                                                    note_word(66, 120), note_word(65, 0), note_word(66, 0)}));
}

// A wheel moved slowly sends many bends of one coarse value: the key sounds on.
TEST_F(GlissTest, RepeatedCoarseValuesKeepTheKeySounding) {
    for (int coarse : {70, 70, 70}) ASSERT_TRUE(inject(bend_word(coarse)));
    bend(71, 3);
    for (int coarse : {71, 71}) ASSERT_TRUE(inject(bend_word(coarse)));
    bend(70, 5);
    stop();
    EXPECT_EQ(short_words(), (std::vector<uint32_t>{note_word(70, 120), note_word(71, 120), note_word(70, 0),
                                                    note_word(70, 120), note_word(71, 0), note_word(70, 0)}));
}

TEST_F(GlissTest, NoBendNoReleaseOnRemoval) {
    stop();
    EXPECT_TRUE(fake_sends().empty());
}

TEST_F(GlissTest, AStrayHighBitInTheBendStillMakesAValidKey) {
    locked([] {
        Message m;
        m.status = 0xE0;
        m.data2 = 0xC8;   // not a data byte
        gliss_module::pitch_bend_handler(&m);
        return 0;
    });
    EXPECT_EQ(short_words(), (std::vector<uint32_t>{note_word(0x48, 120)}));
}

}  // namespace
}  // namespace parser_test
