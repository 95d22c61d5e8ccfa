// Visible stand-ins for control characters in names shown on the terminal.
#include "platform/visible.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks how names are made fit for a terminal, both copied into a buffer and changed in place.
// Each control character or malformed byte becomes one '?', while well-formed UTF-8 passes
// through, so the length in bytes stays the same and the in-place form needs no extra room.
TEST(Visible, ControlCharactersAndStrayBytesGetAStandInAndTextStaysAsItIs) {
    struct Case {
        std::string text;
        std::string shown;
    } cases[] = {
        {"Keys", "Keys"},
        {"", ""},
        {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
        {"tab\there\r\n", "tab?here??"},
        {"del\x7f", "del?"},
        {"csi\x9b"
         "31m",
         "csi?31m"},  // the one-byte escape of 8-bit terminals
        {"c1\xc2\x9b"
         "31m",
         "c1??31m"},  // the same as UTF-8 writes it
        {"Caf\xc3\xa9 \xe2\x99\xaa \xf0\x9f\x8e\xb9", "Caf\xc3\xa9 \xe2\x99\xaa \xf0\x9f\x8e\xb9"},
        {"cut\xe2\x99", "cut??"},  // a character cut short
        {"over\xc0\xaflong", "over??long"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
    };
    for (const Case& c : cases) {
        char copy[64];
        EXPECT_EQ(make_visible(copy, sizeof copy, c.text.c_str()), c.shown.size()) << c.text;
        EXPECT_EQ(std::string(copy), c.shown) << c.text;
        std::string in_place = c.text;
        make_visible(&in_place[0]);
        EXPECT_EQ(std::string(in_place.c_str()), c.shown) << c.text;
    }
}

TEST(Visible, ACopyIsCutToFitAndNeverSplitsACharacter) {
    char small[6];
    EXPECT_EQ(make_visible(small, sizeof small, "abcdefgh"), 5u);
    EXPECT_STREQ(small, "abcde");
    // Five bytes fit beside the terminator. The two-byte character would need bytes five and six,
    // so it is left out whole and the length is 4.
    EXPECT_EQ(make_visible(small, sizeof small, "abcd\xc3\xa9"), 4u);
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(make_visible(small, sizeof small, "\x1b\x1b\x1b\x1b\x1b\x1b"), 5u);
    EXPECT_STREQ(small, "?????");
    // Room for the terminator alone; the 'x' shows that it really gets written.
    char none[1] = {'x'};
    EXPECT_EQ(make_visible(none, sizeof none, "abc"), 0u);
    EXPECT_EQ(none[0], '\0');
}

}  // namespace
