// A parser's repeating task never outlives its parser into the next run, even
// when the parser is chosen again at once (Return and a quick new choice):
// each task carries the run it was started in and ends in any other.
#include "parsers/blurp_parser.h"
#include "parsers/k2500_blinken_lights_parser.h"
#include "parsers/octave_parser.h"
#include "parsers/ping_parser.h"
#include "parsers/sysex_ping_parser.h"
#include "tests/parsers/parser_env.h"

namespace parser_test {
namespace {

class ParserRuns : public ParserEnv {
protected:
    // Waits until the program's clock has moved on by demims.
    void wait_clock(int32_t demims) {
        int32_t from = clock_now();
        while (time_diff(clock_now(), from) < demims) sleep_ms_real(5);
    }
};

TEST_F(ParserRuns, TenQuickRechoicesLeaveOneTask) {
    struct Case {
        const char* parser;
        TaskFunc task;
    } cases[] = {
        {"BlurpParser", blurp_module::burst},
        {"PingParser", ping_module::ping},
        {"SysexPingParser", sysex_ping_module::sysex_ping},
        {"K2500BlinkenLightsParser", k2500_lights_module::blink},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 10; ++i) {
            start(c.parser);
            stop();
        }
        start(c.parser);
        // Every task of the earlier runs has had its turn (they run a second apart).
        wait_clock(2400);
        EXPECT_EQ(scheduled(c.task).size(), 1u) << c.parser;
        stop();
        ASSERT_TRUE(wait_for([&] { return scheduled(c.task).empty(); })) << c.parser;
    }
}

// Counted over three seconds of the program's own clock: one run a second.
TEST_F(ParserRuns, BlurpParserChosenTenTimesQuicklyPlaysOneRunASecond) {
    for (int i = 0; i < 10; ++i) {
        start("BlurpParser");
        stop();
    }
    start("BlurpParser");
    wait_clock(2400);
    fake_clear_sends();
    int32_t from = clock_now();
    wait_clock(6000);
    int32_t span = time_diff(clock_now(), from);
    size_t runs = 0;
    for (uint32_t word : short_words())
        if (word == pack_short(0x90, 60, 64)) ++runs;
    EXPECT_GE(runs, size_t(span / 2000 - 1));
    EXPECT_LE(runs, size_t(span / 2000 + 1));
}

// A key held while octave_parser is removed repeats no more, even when the
// next run gets the same key at once.
TEST_F(ParserRuns, OctaveParsersRepeatsEndWithItsRun) {
    locked([] {
        std::fill(std::begin(octave_module::released), std::end(octave_module::released), 0);
        return 0;
    });
    start("octave_parser");
    ASSERT_TRUE(inject(pack_short(0x90, 60, 100)));
    ASSERT_TRUE(wait_for([&] { return scheduled(octave_module::repeat_note).size() == 1; }));
    stop();
    start("octave_parser");
    ASSERT_TRUE(inject(pack_short(0x90, 60, 100)));
    ASSERT_TRUE(wait_for([&] { return scheduled(octave_module::repeat_note).size() >= 1; }));
    wait_clock(400);  // the old repeat's next turn has come
    EXPECT_EQ(scheduled(octave_module::repeat_note).size(), 1u);
    ASSERT_TRUE(inject(pack_short(0x90, 60, 0)));
    ASSERT_TRUE(wait_for([&] { return scheduled(octave_module::repeat_note).empty(); }));
    EXPECT_TRUE(wait_for([&] {
        return locked([] { return octave_module::note_pool.free_count(); }) == octave_module::pool_notes;
    }));
}

// A parser that keeps each system exclusive it receives and sends it on at
// once, run by the real scheduler thread: every dump comes back, over a run of
// any length, and the run ends without a Warning (nothing lost, every receive
// buffer back).
class Forwarder : public Parser {
public:
    explicit Forwarder(Zindo* z) {
        env = z;
        system = [](const Message* m) {
            Message out = *m;
            out.node = 0;
            env->midi.send(&out);
        };
        env->midi.open_output();
        env->midi.open_input(true);
    }
    static inline Zindo* env = nullptr;
};

TEST_F(ParserRuns, AParserThatForwardsEveryDumpHasThemAllComeBack) {
    z->install_parser(ParserHandle(new Forwarder(z.get())), "Forwarder");
    fake_clear_sends();
    struct Run {
        int dumps, bytes;
    } runs[] = {{1000, 1000}, {20, 1 << 20}};
    size_t sent = 0;
    for (const Run& r : runs) {
        std::vector<uint8_t> dump(size_t(r.bytes), 0x11);
        dump.front() = 0xF0;
        dump.back() = 0xF7;
        for (int i = 0; i < r.dumps; ++i) {
            dump[1] = uint8_t(i & 0x7F);
            // As a device would, with a receive buffer to fill.
            ASSERT_TRUE(wait_for([] { return fake_buffers_held(0) > 0; })) << i;
            ASSERT_TRUE(fake_inject_sysex(0, dump));
        }
        sent += size_t(r.dumps);
        ASSERT_TRUE(wait_for([&] { return long_sends().size() == sent; }, 20000));
        std::vector<FakeSend> back = long_sends();
        for (int i = 0; i < r.dumps; ++i) {
            const FakeSend& s = back[sent - size_t(r.dumps) + size_t(i)];
            ASSERT_EQ(s.bytes.size(), size_t(r.bytes));
            EXPECT_EQ(s.bytes[1], uint8_t(i & 0x7F));
        }
    }
    stop();
    z->midi.close_outputs();
    // Whatever the closings said is written before this.
    print(&z->window, "closed\n");
    ASSERT_TRUE(wait_for_text("closed\n"));
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

}  // namespace
}  // namespace parser_test
