// BlurpParser on the fake backend: the thirteen note tasks of one burst, the
// burst's own period, and the end of the task after removal.
#include "parsers/blurp_parser.h"

#include <algorithm>

#include "tests/parsers/parser_env.h"

namespace parser_test {
namespace {

using BlurpTest = ParserEnv;

uint32_t note_on_word(int key, int velocity) { return pack_short(0x90, uint8_t(key), uint8_t(velocity)); }

TEST_F(BlurpTest, ABurstSchedulesThirteenRisingNotesFiftyApart) {
    start("BlurpParser");
    int32_t before = 0;
    int32_t after = 0;
    std::vector<Task> notes;
    int result = locked([&] {
        before = clock_now();
        int r = blurp_module::burst(blurp_module::this_run());
        after = clock_now();
        notes = scheduled(nullptr);
        return r;
    });
    EXPECT_EQ(result, 2000);
    ASSERT_EQ(notes.size(), 13u);
    std::sort(notes.begin(), notes.end(),
              [](const Task& a, const Task& b) { return time_before(a.time, b.time); });
    EXPECT_GE(time_diff(notes[0].time, before), 50);
    EXPECT_LE(time_diff(notes[0].time, after), 50);
    for (int i = 0; i < 13; ++i) {
        const Task& t = notes[i];
        EXPECT_EQ(t.kind, notetask);
        EXPECT_EQ(time_diff(t.time, notes[0].time), 50 * i);
        EXPECT_EQ(t.msg.status, 0x90);
        EXPECT_EQ(t.msg.data1, 60 + i);
        EXPECT_EQ(t.msg.data2, 64);
        EXPECT_EQ(t.msg.time, 500);   // the duration
        EXPECT_EQ(t.msg.node, blurp_module::out);
    }
}

TEST_F(BlurpTest, RunsOncePerPeriodWithoutDriftAndAtMostOnceMoreAfterRemoval) {
    start("BlurpParser");
    std::vector<Task> first = scheduled(blurp_module::burst);
    ASSERT_EQ(first.size(), 1u);
    fake_clear_sends();

    // One real burst: 13 note ons and their 13 releases.
    ASSERT_TRUE(wait_for([] { return fake_sends().size() >= 26; }));
    std::vector<Task> next = scheduled(blurp_module::burst);
    ASSERT_EQ(next.size(), 1u);
    int32_t moved = time_diff(next[0].time, first[0].time);
    EXPECT_GT(moved, 0);
    EXPECT_EQ(moved % 2000, 0);   // on its own grid, whenever it actually ran

    std::vector<uint32_t> words = short_words();
    words.resize(26);   // the first burst; a slow machine may have begun another
    std::vector<uint32_t> ons;
    std::vector<uint32_t> offs;
    for (uint32_t word : words) {
        if ((word >> 16) != 0) {
            ons.push_back(word);
        } else {
            // A release goes out only after its own note on.
            int key = int(word >> 8) & 0x7F;
            EXPECT_NE(std::find(ons.begin(), ons.end(), note_on_word(key, 64)), ons.end());
            offs.push_back(word);
        }
    }
    ASSERT_EQ(ons.size(), 13u);
    ASSERT_EQ(offs.size(), 13u);
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(ons[i], note_on_word(60 + i, 64));
        EXPECT_EQ(offs[i], note_on_word(60 + i, 0));
    }

    // After removal only what is already scheduled goes out: the burst task's
    // one further run ends it and schedules nothing.
    stop();
    size_t expected = locked([this] {
        size_t n = fake_sends().size();
        for (const Task& t : scheduled(nullptr)) n += t.kind == notetask ? 2 : 1;
        return n;
    });
    ASSERT_TRUE(wait_for([this] { return scheduled(blurp_module::burst).empty(); }));
    ASSERT_TRUE(wait_for([this] { return scheduled(nullptr).empty(); }));
    EXPECT_EQ(fake_sends().size(), expected);
}

}  // namespace
}  // namespace parser_test
