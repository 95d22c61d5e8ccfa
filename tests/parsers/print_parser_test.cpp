// print_parser: the exact line for every kind of message, the channel-mode
// controllers and the origins of system exclusive, and one way in through the
// real input path.
#include "parsers/print_parser.h"

#include <cstdlib>

#include "tests/parsers/parser_env.h"
#include "tests/support/case_names.h"

namespace parser_test {
namespace {

// Fills the fields directly, so the status byte goes in whole, channel in its low four bits: 0x92
// is a note on for the channel printed as 2. System bytes such as 0xF6 pass the same way. The time
// stays 0 unless given, which is why the note-on lines of scripted_stream read time 0.
Message short_message(uint8_t status, uint8_t d1, uint8_t d2, int32_t time = 0) {
    Message m;
    m.status = status;
    m.data1 = d1;
    m.data2 = d2;
    m.time = time;
    return m;
}

// The length covers the whole message, F0 and F7 included, so the bare pair F0 F7 is expected to
// print as 2 bytes.
Message sysex(std::vector<uint8_t> bytes) {
    Message m;
    m.set_sysex(bytes.data(), int(bytes.size()));
    return m;
}

// Calls the parser's handlers directly and compares the text they add to the captured output. Text
// reaches that output through a writer thread, so each check waits for it instead of reading at
// once.
class PrintTest : public ParserEnv {
protected:
    // The base creates the system that start() needs, so it runs first. The activation line must
    // be in the output before a test notes its length, or it would count as text printed by the
    // handler under test.
    void SetUp() override {
        ParserEnv::SetUp();
        start("print_parser");
        ASSERT_TRUE(wait_for_text("print_parser now active.\n"));
    }

    // Hides the two-argument wait_for_text of the namespace inside this fixture and its tests;
    // here one occurrence anywhere in the output is enough, even one from before the call.
    bool wait_for_text(const std::string& t) {
        return wait_for([&] { return output().find(t) != std::string::npos; });
    }

    // What the parser's handler for m prints, called as the input path would:
    // as much text as expected, and whatever more comes at once.
    std::string printed(const Message& m, const std::string& expected) {
        // Everything captured so far, startup lines included, lies before this length and is cut
        // off in the result.
        size_t mark = output().size();
        // The status picks the handler, and the call is made under the big lock, as on the
        // scheduler thread.
        locked([&] { z->parser->slot_for(m.status)(&m); });
        // The wait goes by length, not content, and its result is ignored: after a timeout the
        // short text is returned and the caller's comparison shows what is absent.
        wait_for([&] { return output().size() >= mark + expected.size(); });
        // Gives surplus text time to arrive; without the pause a handler that prints too much
        // could still pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return output().substr(mark);
    }
};

// Each row is one message and the complete text expected for it. The rows also fix edge cases: a
// note on with velocity 0 still prints as on, an inquiry of 5 bytes is unknown while one of 6 is
// named, and a three-byte manufacturer number likewise needs 6 bytes in all.
TEST_F(PrintTest, EveryKindOfMessageHasItsLine) {
    // The two sizes lie on either side of the listing limit: 16 bytes are printed in full, while
    // 17 print the first 16 and then "...", so the closing F7 does not appear.
    std::vector<uint8_t> seventeen(17, 0x01), sixteen(16, 0x01);
    seventeen.front() = sixteen.front() = 0xF0;
    seventeen.back() = sixteen.back() = 0xF7;
    std::string ones;
    // Fourteen is 16 less F0 and F7. The 17-byte row adds one more 01 to reach its 16 listed
    // bytes.
    for (int i = 0; i < 14; ++i) ones += " 01";
    struct Case {
        Message m;
        // Two data bytes join low seven bits first. Bend subtracts 8192: 0 and 64 give 64 * 128 -
        // 8192 = 0, and 127 and 127 give 16383 - 8192 = 8191. Song position does not: 0x10 and
        // 0x01 give 16 + 128 = 144. Times print in hexadecimal, so -1 shows as FFFFFFFF.
        std::string line;
    } cases[] = {
        {short_message(0x8F, 60, 64), "chan F note  60 off vel  64\n"},
        {short_message(0x92, 60, 100, 0x12C), "time:      12C chan 2 note  60 on vel 100\n"},
        {short_message(0x90, 60, 0, -1), "time: FFFFFFFF chan 0 note  60 on vel   0\n"},
        {short_message(0xA1, 5, 7), "chan 1 note   5 press     7\n"},
        {short_message(0xC3, 12, 0), "chan 3 prog  12\n"},
        {short_message(0xD4, 99, 0), "chan 4 press  99\n"},
        {short_message(0xE5, 0, 64), "chan 5 bend 0\n"},
        {short_message(0xE5, 0, 0), "chan 5 bend -8192\n"},
        {short_message(0xE5, 127, 127), "chan 5 bend 8191\n"},
        {short_message(0xB0, 1, 5), "chan 0 MODULATION AT 5.\n"},
        {short_message(0xB0, 7, 100), "chan 0  MASTER VOLUME AT 100.\n"},
        {short_message(0xB0, 64, 127), "chan 0  control change 64\n"},
        {short_message(0xB0, 0, 1), "chan 0  control change 0\n"},
        {short_message(0xB0, 121, 0), "chan 0  control change 121\n"},
        {short_message(0xBA, 122, 0), "chan A LOCAL CONTROL OFF.\n\n"},
        {short_message(0xBA, 122, 127), "chan A LOCAL CONTROL ON.\n\n"},
        {short_message(0xBA, 122, 64), "chan A LOCAL CONTROL ERROR: NEITHER 0 NOR 127.\n\n"},
        {short_message(0xB0, 123, 0), "chan 0  ALL NOTES OFF.\n\n"},
        {short_message(0xB0, 123, 5), "chan 0 \n"},
        {short_message(0xB0, 124, 0), "chan 0  omni off.\n\n"},
        {short_message(0xB0, 125, 0), "chan 0  omni on.\n\n"},
        {short_message(0xB0, 126, 4), "chan 0  MONO MODE: ON (NUMBER OF CHANNELS SET TO 4).\n\n"},
        {short_message(0xB0, 126, 0), "chan 0  MONO MODE: ON (NUMBER OF CHANNELS EQUALS NUMBER OF VOICES).\n\n"},
        {short_message(0xB0, 127, 0), "chan 0  POLY MODE: ON.\n\n"},
        {short_message(0xF0, 0, 0), "ERROR (non-fatal, but bad): unrecognized system message\n"},
        {short_message(0xF1, 0x12, 0), "MTC.\n"},
        {short_message(0xF2, 0x10, 0x01), "SONG POSITION: 144.\n"},
        {short_message(0xF3, 5, 0), "SONG SELECT: SONG #5.\n"},
        {short_message(0xF5, 0, 0), "SYSTEM COMMON UNDEFINED 2.\n"},
        {short_message(0xF6, 0, 0), "TUNE REQUEST.\n"},
        {short_message(0xF7, 0, 0), "END OF SYSTEM EXCLUSIVE.\n"},
        {short_message(0xF8, 0, 0), "TIMING CLOCK.\n"},
        {short_message(0xF9, 0, 0), "SYSTEM REALTIME UNDEFINED 0.\n"},
        {short_message(0xFA, 0, 0), "START.\n"},
        {short_message(0xFB, 0, 0), "CONTINUE.\n"},
        {short_message(0xFC, 0, 0), "STOP.\n"},
        {short_message(0xFD, 0, 0), "SYSTEM REALTIME UNDEFINED 1.\n"},
        {short_message(0xFE, 0, 0), "ACTIVE SENSING.\n"},
        {short_message(0xFF, 0, 0), "SYSTEM RESET.\n"},
        {sysex({0xF0, 0x07, 0x00, 0x01, 0xF7}), "sysex manufacturer Kurzweil: F0 07 00 01 F7 (5 bytes)\n"},
        {sysex({0xF0, 0x51, 0x00, 0xF7}), "sysex manufacturer Fostex: F0 51 00 F7 (4 bytes)\n"},
        {sysex({0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7}), "sysex inquiry message: F0 7E 00 06 01 F7 (6 bytes)\n"},
        {sysex({0xF0, 0x7E, 0x00, 0x06, 0xF7}), "sysex unknown: F0 7E 00 06 F7 (5 bytes)\n"},
        {sysex({0xF0, 0x00, 0x00, 0x16, 0x01, 0xF7}), "sysex manufacturer Opcode: F0 00 00 16 01 F7 (6 bytes)\n"},
        {sysex({0xF0, 0x00, 0x20, 0x16, 0x01, 0xF7}), "sysex manufacturer Opcode: F0 00 20 16 01 F7 (6 bytes)\n"},
        {sysex({0xF0, 0x00, 0x00, 0x21, 0x01, 0xF7}), "sysex manufacturer Orban: F0 00 00 21 01 F7 (6 bytes)\n"},
        {sysex({0xF0, 0x00, 0x00, 0x22, 0x01, 0xF7}), "sysex manufacturer unknown: F0 00 00 22 01 F7 (6 bytes)\n"},
        {sysex({0xF0, 0x00, 0x00, 0x16, 0xF7}), "sysex unknown: F0 00 00 16 F7 (5 bytes)\n"},
        {sysex({0xF0, 0x09, 0xF7}), "sysex manufacturer unknown: F0 09 F7 (3 bytes)\n"},
        {sysex({0xF0, 0x3C, 0xF7}), "sysex manufacturer unknown: F0 3C F7 (3 bytes)\n"},
        {sysex({0xF0, 0x52, 0xF7}), "sysex manufacturer unknown: F0 52 F7 (3 bytes)\n"},
        {sysex({0xF0, 0x7D, 0xF7}), "sysex non-commercial: F0 7D F7 (3 bytes)\n"},
        {sysex({0xF0, 0x7F, 0x00, 0xF7}), "sysex real time: F0 7F 00 F7 (4 bytes)\n"},
        {sysex({0xF0, 0xF7}), "sysex unknown: F0 F7 (2 bytes)\n"},
        {sysex({0xF0, 0x80, 0xF7}), "Warning: Sanity check failure\nsysex unknown: F0 80 F7 (3 bytes)\n"},
        {sysex(sixteen), "sysex manufacturer Sequential: F0" + ones + " F7 (16 bytes)\n"},
        {sysex(seventeen), "sysex manufacturer Sequential: F0" + ones + " 01 ... (17 bytes)\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(printed(c.m, c.line), c.line);
}

TEST_F(PrintTest, UniversalNonRealTimeMessagesAreNamedBySubIdentifier) {
    struct Case {
        // Goes in as the fourth byte, after F0, 7E and one more byte.
        uint8_t sub;
        const char* name;
    } cases[] = {
        {0x01, "sample dump header"},
        {0x02, "sample dump data packet"},
        {0x03, "sample dump request"},
        {0x04, "MIDI time code setup"},
        {0x05, "sample dump extensions"},
        {0x06, "inquiry message"},
        {0x7C, "wait"},
        {0x7D, "cancel"},
        {0x7E, "NAK"},
        {0x7F, "ACK"},
        {0x07, "unknown"},
        {0x00, "unknown"},
    };
    for (const Case& c : cases) {
        // The 0x00 after the sub-identifier brings the message to 6 bytes; the 5-byte form with 06
        // is expected to be unknown in the table of lines above.
        const unsigned char bytes[] = {0xF0, 0x7E, 0x00, c.sub, 0x00, 0xF7};
        EXPECT_STREQ(describe_sysex(6, bytes), c.name) << int(c.sub);
    }
}

// Both messages must yield the warning alone, with no description after it, unlike F0 80 F7, which
// gets the warning and then a "sysex unknown" line.
TEST_F(PrintTest, AnExtendedMessageThatIsNoSysexFailsTheSanityCheck) {
    Message meta;
    meta.set_meta(0x01, reinterpret_cast<const uint8_t*>("text"), 4);
    const std::string warning = "Warning: Sanity check failure\n";
    EXPECT_EQ(printed(meta, warning), warning);
    Message bare = short_message(0xF4, 0, 0);
    EXPECT_EQ(printed(bare, warning), warning);
}

TEST_F(PrintTest, InputArrivesThroughTheChosenNodeWithSystemExclusive) {
    size_t mark = output().size();
    // A fixed start time makes the printed time predictable. The stamp 0x10 counts two
    // demimilliseconds a unit, so the note's time is 0x100 + 2 * 0x10 = 0x120.
    locked([&] { z->midi.input_start_time = 0x100; });
    // The word is packed status first from the low end: 0x91, then 0x3C for key 60, then 0x40 for
    // velocity 64.
    ASSERT_TRUE(fake_inject_short(0, 0x403C91, 0x10));
    ASSERT_TRUE(fake_inject_sysex(0, {0xF0, 0x43, 0x10, 0x4C, 0xF7}));
    // The system exclusive was injected last, so its line is the one to wait for; the comparison
    // below then checks both lines and their order.
    ASSERT_TRUE(wait_for_text("sysex manufacturer Yamaha: F0 43 10 4C F7 (5 bytes)\n"));
    EXPECT_EQ(output().substr(mark),
              "time:      120 chan 1 note  60 on vel  64\n"
              "sysex manufacturer Yamaha: F0 43 10 4C F7 (5 bytes)\n");
}

// ZINDO_PRINT against one scripted stream: each case names the messages of the
// stream it shows, by their places; the rest is counted and said at Return.
// A word the parser does not know shows everything, with one Warning.
struct FilterCase {
    // Also handed to named_by to name the case, so keep it different from the others.
    const char* what;
    const char* words;  // null: ZINDO_PRINT unset
    std::vector<int> shown;  // places in the stream; {-1}: all of them
    const char* warning;  // the word named in the Warning, or null
};

// Leaves the parser unstarted, unlike PrintTest, because each case must set ZINDO_PRINT before the
// parser starts.
class PrintFilterTest : public ParserEnv, public ::testing::WithParamInterface<FilterCase> {
protected:
    // The variable belongs to the whole process. The case with null words does not clear it
    // itself, so a value left here would filter that case and later tests.
    void TearDown() override {
        ParserEnv::TearDown();
        unsetenv("ZINDO_PRINT");
    }
};

struct Scripted {
    Message m;
    const char* line;
};

// FilterCase::shown refers to these rows by position, so a row put in the middle shifts the places
// in every case after it. Lines print channels from 0, while the filter words count from 1: status
// 0x89 prints as chan 9 and is chosen by "ch 10".
std::vector<Scripted> scripted_stream() {
    return {
        {short_message(0x90, 60, 100), "time:        0 chan 0 note  60 on vel 100\n"},  // 0
        {short_message(0x89, 36, 64), "chan 9 note  36 off vel  64\n"},  // 1: channel 10
        {short_message(0xA1, 60, 16), "chan 1 note  60 press    16\n"},  // 2
        {short_message(0xB0, 7, 100), "chan 0  MASTER VOLUME AT 100.\n"},  // 3
        {short_message(0xB3, 64, 127), "chan 3  control change 64\n"},  // 4: channel 4
        {short_message(0xC9, 5, 0), "chan 9 prog   5\n"},  // 5
        {short_message(0xD0, 32, 0), "chan 0 press  32\n"},  // 6
        {short_message(0xE0, 0, 64), "chan 0 bend 0\n"},  // 7
        {short_message(0xF8, 0, 0), "TIMING CLOCK.\n"},  // 8
        {short_message(0xFE, 0, 0), "ACTIVE SENSING.\n"},  // 9
        {short_message(0xF2, 16, 0), "SONG POSITION: 16.\n"},  // 10
        {sysex({0xF0, 0x7D, 0xF7}), "sysex non-commercial: F0 7D F7 (3 bytes)\n"},  // 11
        {short_message(0xFF, 0, 0), "SYSTEM RESET.\n"},  // 12
        {short_message(0xFA, 0, 0), "START.\n"},  // 13
        {short_message(0x93, 64, 80), "time:        0 chan 3 note  64 on vel  80\n"},  // 14
        {short_message(0xF6, 0, 0), "TUNE REQUEST.\n"},  // 15
    };
}

TEST_P(PrintFilterTest, ShowsWhatTheWordsChooseAndCountsTheRest) {
    const FilterCase& c = GetParam();
    if (c.words != nullptr) setenv("ZINDO_PRINT", c.words, 1);
    start("print_parser");
    std::vector<Scripted> stream = scripted_stream();
    // Splits the output in two: a Warning about the words belongs to startup and is looked for
    // before this point, the stream's lines after it.
    size_t mark = output().size();
    for (const Scripted& s : stream) locked([&] { z->parser->slot_for(s.m.status)(&s.m); });
    // The count of messages left out is printed on removal, so this must come before the wait for
    // it.
    stop();
    std::string want;
    size_t hidden = stream.size();
    if (c.shown == std::vector<int>{-1}) {
        for (const Scripted& s : stream) want += s.line;
        hidden = 0;
    } else {
        for (int i : c.shown) want += stream[size_t(i)].line;
        // For "note" three of the 16 messages are shown, so 13 are reported as left out.
        hidden -= c.shown.size();
    }
    // The closing count is expected only from a filter in force. Words that are unset, only spaces
    // or not understood show everything and give no count.
    bool filtered = c.words != nullptr && c.warning == nullptr &&
                    std::string(c.words).find_first_not_of(" ") != std::string::npos;
    std::string info;
    if (filtered)
        info = "Info: print_parser left out " + std::to_string(hidden) + (hidden == 1 ? " message" : " messages") +
               " (ZINDO_PRINT)\n";
    // The last line expected, to wait on. A filtered run ends with the count, which is there even
    // when nothing is shown. Otherwise it is the last line of want: the search starts at size - 2
    // to step over the final newline and find the one before it.
    std::string end = filtered ? info : want.substr(want.rfind('\n', want.size() - 2) + 1);
    ASSERT_TRUE(wait_for([&] { return output().find(end, mark) != std::string::npos; })) << output();
    // Lets surplus lines arrive before the exact comparison.
    sleep_ms_real(20);
    EXPECT_EQ(output().substr(mark), want + info);
    std::string before = output().substr(0, mark);
    if (c.warning != nullptr) {
        EXPECT_EQ(count_of(before, "Warning: ZINDO_PRINT: \"" + std::string(c.warning) + "\" is not a word"), 1u)
            << before;
    } else {
        EXPECT_EQ(count_of(before, "Warning:"), 0u) << before;
    }
}

// Naming a kind shows only the kinds named, while a minus only hides. A channel or key list
// narrows just the messages that have one: "key 60" drops places 1 and 14, with keys 36 and 64,
// and keeps controllers and system messages. The clock word covers START too, so "-clock -sense"
// hides 8, 9 and 13.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrintFilterTest,
    ::testing::Values(
        FilterCase{"unset shows everything and says nothing", nullptr, {-1}, nullptr},
        FilterCase{"blank shows everything and says nothing", "  ", {-1}, nullptr},
        FilterCase{
            "clock and sensing hidden", "-clock -sense", {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15}, nullptr},
        FilterCase{"notes only", "note", {0, 1, 14}, nullptr},
        FilterCase{"two kinds in any case", "NOTE  Pp", {0, 1, 2, 14}, nullptr},
        FilterCase{"controllers of one number", "cc ctl 7", {3}, nullptr},
        FilterCase{
            "one channel narrows channel messages only", "ch 10", {1, 5, 8, 9, 10, 11, 12, 13, 15}, nullptr},
        FilterCase{"two channels of notes", "ch 1,10 note", {0, 1}, nullptr},
        FilterCase{"a list with a space after its comma", "note ch 1, 10", {0, 1}, nullptr},
        FilterCase{"a range of channels without the system",
                   "ch 1-4 -clock -sense -sysex -common -reset",
                   {0, 2, 3, 4, 6, 7, 14},
                   nullptr},
        FilterCase{"a key narrows notes and key pressure",
                   "key 60",
                   {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15},
                   nullptr},
        FilterCase{"keys and a range of them", "note key 36,62-64", {1, 14}, nullptr},
        FilterCase{"system kinds", "sysex common reset", {10, 11, 12, 15}, nullptr},
        FilterCase{"a kind named and hidden shows nothing", "note -note", {}, nullptr},
        FilterCase{"one message left out is said in the singular",
                   "-pb",
                   {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15},
                   nullptr},
        FilterCase{"an unknown word shows everything", "note notes", {-1}, "notes"},
        FilterCase{"a channel out of range", "ch 17", {-1}, "ch 17"},
        FilterCase{"a list that is no list", "key 60-", {-1}, "key 60-"},
        FilterCase{"a list word at the end", "note ctl", {-1}, "ctl"}),
    test_support::named_by(&FilterCase::what));

// Needs no running system: the words are parsed into a filter, which is then asked directly.
TEST(PrintFilter, TheCheckReadsOnlyTheStatusAndFirstByte) {
    PrintFilter f;
    char bad[32];
    ASSERT_EQ(parse_print_filter("ch 16 key 0,127", &f, bad, sizeof bad), 0);
    EXPECT_TRUE(print_filter_shows(f, 0x9F, 127));
    EXPECT_TRUE(print_filter_shows(f, 0x8F, 0));
    EXPECT_FALSE(print_filter_shows(f, 0x9F, 1));
    EXPECT_FALSE(print_filter_shows(f, 0x9E, 0));
    // The low four bits of a system status are no channel, so 0xF4 is shown although only channel
    // 16 was chosen.
    EXPECT_TRUE(print_filter_shows(f, 0xF4, 0));
    // A minus with no word after it is refused. The filter still held the valid words from above,
    // and the refusal must leave it off.
    ASSERT_EQ(parse_print_filter("-", &f, bad, sizeof bad), 1);
    EXPECT_STREQ(bad, "-");
    EXPECT_FALSE(f.on);
}

}  // namespace
}  // namespace parser_test
