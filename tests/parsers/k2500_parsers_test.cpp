// The two K2500 parsers on the fake backend: the lights message cycle, and the
// screen parser against a small simulated instrument (tests/parsers/k2500_sim.h).
#include "parsers/k2500_blinken_lights_parser.h"
#include "parsers/k2500_screen_parser.h"

#include "tests/parsers/k2500_sim.h"
#include "tests/parsers/parser_env.h"

namespace parser_test {
namespace {

class LightsTest : public ParserEnv {
protected:
    // Runs one step of the task by hand, under the big lock as the scheduler would. The result is
    // the time until the next run, or -1 when the task is to end.
    int blink() {
        return locked([] { return k2500_lights_module::blink(k2500_lights_module::this_run()); });
    }
};

TEST_F(LightsTest, StepsBytesSixAndNineThroughThePatternOncePerPeriod) {
    int32_t before = clock_now();
    start("K2500BlinkenLightsParser");
    int32_t after = clock_now();
    std::vector<Task> first = scheduled(k2500_lights_module::blink);
    ASSERT_EQ(first.size(), 1u);
    // The task's start time was read somewhere between the two clock readings. Measured from the
    // earlier one the first run is at least 2000 away, from the later one at most 2000, however
    // slowly start() ran.
    EXPECT_GE(time_diff(first[0].time, before), 2000);
    EXPECT_LE(time_diff(first[0].time, after), 2000);

    fake_clear_sends();
    // The nine steps are called without waiting between them, because the count below holds only
    // while the scheduler's own first run, 2000 after the start, is still to come.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(blink(), 2000);
    std::vector<FakeSend> sent = long_sends();
    ASSERT_EQ(sent.size(), 9u);
    // Eight different values and then the first again: the ninth message shows that the pattern
    // wraps round.
    const uint8_t cycle[9] = {0x40, 0x41, 0x42, 0x47, 0x44, 0x43, 0x46, 0x45, 0x40};
    for (int i = 0; i < 9; ++i) {
        uint8_t p = cycle[i];
        EXPECT_EQ(sent[i].bytes,
                  (std::vector<uint8_t>{0xF0, 0x07, 0x00, 0x78, 0x14, 0x09, p, 0x00, 0x08, p, 0x00, 0xF7}))
            << "message " << i;
    }
}

TEST_F(LightsTest, RemovalEndsTheTaskAndANewParserRestartsTheCycle) {
    start("K2500BlinkenLightsParser");
    // Two steps leave the cycle at its third value, 0x42, so a parser started later that failed to
    // reset it would not send 0x40 first.
    blink();
    blink();
    stop();
    fake_clear_sends();
    EXPECT_EQ(blink(), -1);
    EXPECT_TRUE(fake_sends().empty());

    start("K2500BlinkenLightsParser");
    blink();
    ASSERT_EQ(long_sends().size(), 1u);
    EXPECT_EQ(long_sends()[0].bytes[6], 0x40);
}

// The text a correct screen reply prints: an empty line, then the 8 rows.
std::string printed_screen(const std::vector<uint8_t>& reply) {
    std::string text = "\n";
    for (int row = 0; row < 8; ++row) {
        // The display follows five head bytes: row 3, column 2 is reply[5 + 120 + 2] = reply[127].
        // The last cell is reply[324], so the two closing bytes of the reply are not printed.
        for (int column = 0; column < 40; ++column)
            text += k2500_screen_module::shown(reply[5 + 40 * row + column]);
        text += "\n";
    }
    return text;
}

class ScreenTest : public ParserEnv {
protected:
    // A message that always prints, injected after messages that should print
    // nothing: once its text is there, everything before it has been handled.
    void handled_up_to_here() {
        // Earlier markers stay in the captured output, so only a rise in their count proves that
        // this one was handled.
        size_t before = count_of(output(), "got a really short sysex message\n");
        ASSERT_TRUE(fake_inject_sysex(0, {0xF0, 0x07, 0x00, 0xF7}));
        ASSERT_TRUE(wait_for([&] { return count_of(output(), "got a really short sysex message\n") > before; }));
    }
    // The text printed from mark up to the marker (or the end).
    std::string printed_since(size_t mark) {
        std::string text = output().substr(mark);
        size_t marker = text.rfind("got a really short sysex message\n");
        return marker == std::string::npos ? text : text.substr(0, marker);
    }
};

TEST_F(ScreenTest, PrintsTheInstrumentsScreenWithControlBytesMadeHarmless) {
    // As a local of the test body, the simulator joins its thread before TearDown removes the fake
    // backend which that thread polls.
    K2500Sim k2500;
    k2500.set_row(0, {'P', 'r', 'o', 'g', 'r', 'a', 'm', ' ', '1'});
    // Escape sequences, carriage return, delete, a C1 control and high bytes:
    // none of them may reach the terminal as they are.
    k2500.set_row(3, {0x1B, '[', '2', 'J', 0x0D, 0x7F, 0x9B, 0x00, 0x0A, 0x07, 0xFF, '~', ' '});
    int32_t before = clock_now();
    start("K2500ScreenParser");
    int32_t after = clock_now();
    std::vector<Task> request = scheduled(k2500_screen_module::request_screen);
    ASSERT_EQ(request.size(), 1u);
    EXPECT_GE(time_diff(request[0].time, before), 800);
    EXPECT_LE(time_diff(request[0].time, after), 800);

    std::string expected = printed_screen(k2500.screen_reply());
    ASSERT_TRUE(wait_for([&] { return output().find(expected) != std::string::npos; }));
    EXPECT_EQ(k2500.requests(), 1);
    std::string screen = output().substr(output().find(expected), expected.size());
    EXPECT_EQ(screen.substr(1, 41), "Program 1                               \n");
    // Row 3 starts after the leading newline and three rows of 41 characters, at 124. Its 13 bytes
    // become 13 characters, eight of them dots, and 27 blanks fill the 40 columns. Written out as
    // a literal, this checks the mapping independently of shown(), which also built the expected
    // text.
    EXPECT_EQ(screen.substr(1 + 41 * 3, 41), ".[2J.......~ " + std::string(27, ' ') + "\n");
    for (char c : screen) {
        // Where char is signed, a byte such as 0x9B is negative; the cast gives 155 for the range
        // test and the message.
        unsigned char u = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (u >= 0x20 && u <= 0x7E)) << "byte " << int(u);
    }
}

TEST_F(ScreenTest, KeyEventsEightAndThirteenAskForTheScreenAgain) {
    K2500Sim k2500;
    start("K2500ScreenParser");
    ASSERT_TRUE(wait_for([&] { return k2500.requests() == 1; }));
    struct Case {
        uint8_t code;
        bool asks;
    };
    const Case cases[] = {{8, true}, {9, false}, {13, true}, {0, false}};
    int requests = 1;
    for (const Case& c : cases) {
        // The simulator can count a request before its task has left the schedule. Without this
        // wait the old record could be taken for one caused by the next key event.
        ASSERT_TRUE(wait_for([this] { return scheduled(k2500_screen_module::request_screen).empty(); }));
        int32_t before = clock_now();
        ASSERT_TRUE(k2500.key_event(c.code));
        // An empty schedule proves that a code was ignored only once the event has been handled.
        handled_up_to_here();
        int32_t after = clock_now();
        std::vector<Task> request = scheduled(k2500_screen_module::request_screen);
        if (!c.asks) {
            EXPECT_TRUE(request.empty()) << "code " << int(c.code);
            continue;
        }
        ASSERT_EQ(request.size(), 1u) << "code " << int(c.code);
        EXPECT_GE(time_diff(request[0].time, before), 800);
        EXPECT_LE(time_diff(request[0].time, after), 800);
        ++requests;
        ASSERT_TRUE(wait_for([&] { return k2500.requests() == requests; }));
    }
    EXPECT_EQ(k2500.requests(), 3);
}

TEST_F(ScreenTest, RepliesOfOtherShapesAreReportedOrIgnored) {
    // No simulator runs here, so the parser's own request gets no answer whose text could mix with
    // the cases below.
    start("K2500ScreenParser");
    std::vector<uint8_t> short_screen = sysex_head(0x19);
    short_screen.resize(325, 'x');
    short_screen.push_back(0xF7);   // 326 bytes
    std::vector<uint8_t> long_screen = short_screen;
    // Inserting at index 10 lengthens the display data and leaves the head and the final F7 in
    // place.
    long_screen.insert(long_screen.begin() + 10, 'x');   // 327 ... and one more
    long_screen.insert(long_screen.begin() + 10, 'x');
    std::vector<uint8_t> other_type = sysex_head(0x16);
    other_type.push_back(0xF7);
    struct Case {
        std::vector<uint8_t> bytes;
        std::string text;
    };
    // Five bytes are too short even with the right head, while six are enough for the sender to be
    // checked. The two foreign messages differ in the maker byte and in the fourth byte; a K2500
    // message of another type prints nothing.
    const Case cases[] = {
        {short_screen, "got 326 bytes instead of 327 bytes\n"},
        {long_screen, "got 328 bytes instead of 327 bytes\n"},
        {{0xF0, 0x07, 0x00, 0x78, 0xF7}, "got a really short sysex message\n"},
        {{0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7}, "got sysex not from K2500\n"},
        {{0xF0, 0x07, 0x00, 0x77, 0x19, 0xF7}, "got sysex not from K2500\n"},
        {other_type, ""},
    };
    for (const Case& c : cases) {
        size_t mark = output().size();
        ASSERT_TRUE(fake_inject_sysex(0, c.bytes));
        handled_up_to_here();
        EXPECT_EQ(printed_since(mark), c.text) << c.text;
    }
}

TEST_F(ScreenTest, AnyDeviceIdentifierIsAccepted) {
    K2500Sim k2500;
    // Replies and key events now carry 0x10 as their third byte. The simulator still answers only
    // requests with 0x00 there, so the parser has to accept an identifier it did not send.
    k2500.set_device_id(0x10);
    k2500.set_row(7, {'b', 'o', 't', 't', 'o', 'm'});
    start("K2500ScreenParser");
    std::string expected = printed_screen(k2500.screen_reply());
    ASSERT_TRUE(wait_for([&] { return output().find(expected) != std::string::npos; }));
    ASSERT_TRUE(wait_for([this] { return scheduled(k2500_screen_module::request_screen).empty(); }));
    // The second request shows that key events, not just screen replies, are accepted with this
    // identifier.
    ASSERT_TRUE(k2500.key_event(8));
    ASSERT_TRUE(wait_for([&] { return k2500.requests() == 2; }));
}

TEST_F(ScreenTest, ShortSystemMessagesPrintNothingAndOtherPayloadsFailTheSanityCheck) {
    start("K2500ScreenParser");
    size_t mark = output().size();
    ASSERT_TRUE(inject(0xF8));
    ASSERT_TRUE(inject(0xFE));
    handled_up_to_here();
    EXPECT_EQ(printed_since(mark), "");

    // The input path never delivers a meta event, so hand one to the handler.
    Message meta;
    meta.status = extended_status;
    meta.ext = SharedRef<ExtendedData>(new ExtendedData);
    meta.ext->ed_type = ed_meta;
    mark = output().size();
    locked([&] {
        k2500_screen_module::system_handler(&meta);
        return 0;
    });
    ASSERT_TRUE(wait_for([&] { return output().size() > mark; }));
    // The text arrives through another thread and may come in pieces, so wait for the end of the
    // line before comparing all of it.
    ASSERT_TRUE(wait_for([&] { return output().find('\n', mark) != std::string::npos; }));
    EXPECT_EQ(output().substr(mark), "Warning: sanity check failed\n");
}

TEST_F(ScreenTest, ARequestDueAfterRemovalSendsNothing) {
    start("K2500ScreenParser");
    stop();
    fake_clear_sends();
    // The call stands in for a run that comes due after the removal: it must end the task with -1
    // and leave the capture, cleared just before, empty.
    EXPECT_EQ(locked([] { return k2500_screen_module::request_screen(k2500_screen_module::this_run()); }), -1);
    EXPECT_TRUE(fake_sends().empty());
}

}  // namespace
}  // namespace parser_test
