// The round-trip probes, PingParser and SysexPingParser, on the fake backend.
// Most cases call the probe task directly (under the big lock, as the
// scheduler would) and answer through the real input path, so that one probe
// period costs no real second; one case runs real periods with an echoing
// device for the shape of the whole thing.
#include "parsers/ping_parser.h"
#include "parsers/sysex_ping_parser.h"

#include <cstdlib>

#include "tests/parsers/parser_env.h"

namespace parser_test {
namespace {

constexpr uint32_t reply_word = 0x7F4590;   // any note on will do

class PingTest : public ParserEnv {
protected:
    int probe() {
        return locked([] { return ping_module::ping(ping_module::this_run()); });
    }
    // Answers the outstanding probe and waits until the answer is printed.
    void answer(uint32_t word = reply_word) {
        size_t before = ping_results(output()).size();
        ASSERT_TRUE(inject(word));
        ASSERT_TRUE(wait_for([&] { return ping_results(output()).size() > before; }));
    }
};

TEST_F(PingTest, ProbesCycleThroughFourNotesAndRepliesAreNumberedFromZero) {
    start("PingParser");
    fake_clear_sends();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(probe(), 2000);
        // A note off answers as well as a note on.
        answer(i % 2 == 0 ? reply_word : 0x004580);
    }
    EXPECT_EQ(short_words(), (std::vector<uint32_t>{0x403C90, 0x403D90, 0x403C80, 0x403D80, 0x403C90}));
    std::vector<PingResult> results = ping_results(output());
    ASSERT_EQ(results.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(results[i].number, i);
        EXPECT_GE(results[i].time, 0);
        EXPECT_LT(results[i].time, 2000);   // answered well within a period
    }
    EXPECT_EQ(output().find("Dropped"), std::string::npos);
    EXPECT_EQ(output().find("extraneous"), std::string::npos);
}

TEST_F(PingTest, UnansweredProbesAreReportedAtTheNextProbeAndConsumeANumber) {
    start("PingParser");
    fake_clear_sends();
    probe();
    EXPECT_EQ(output().find("Dropped"), std::string::npos);
    probe();
    probe();
    ASSERT_TRUE(wait_for_text("Dropped message 1\n"));
    EXPECT_EQ(count_of(output(), "Dropped message 0\n"), 1u);
    EXPECT_EQ(count_of(output(), "Dropped message 1\n"), 1u);
    EXPECT_EQ(output().find("Dropped message 2"), std::string::npos);
    // Each dropped probe moved the cycle on: 60 on, 61 on, 60 off.
    EXPECT_EQ(short_words(), (std::vector<uint32_t>{0x403C90, 0x403D90, 0x403C80}));
}

TEST_F(PingTest, EverySecondReplyToAProbeIsExtraneous) {
    start("PingParser");
    for (int round = 0; round < 2; ++round) {
        probe();
        answer();
        int32_t now = clock_now();
        answer();
        // With no probe outstanding the time is the clock reading plus 1.
        PingResult last = ping_results(output()).back();
        EXPECT_LT(std::abs(time_diff(last.time, time_add(now, 1))), 2000);
    }
    std::string text = output();
    EXPECT_EQ(count_of(text, "extraneous message!\n"), 2u);
    std::vector<PingResult> results = ping_results(text);
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].number, i);
    // The warning comes right before the line of the reply it is about.
    EXPECT_NE(text.find("extraneous message!\nmessage: 1 time: "), std::string::npos);
    EXPECT_NE(text.find("extraneous message!\nmessage: 3 time: "), std::string::npos);
}

TEST_F(PingTest, ALateReplyAnswersTheLatestProbe) {
    start("PingParser");
    int32_t first = clock_now();
    probe();
    sleep_ms_real(40);
    probe();
    sleep_ms_real(40);
    probe();
    sleep_ms_real(10);
    answer();
    int32_t since_first = time_diff(clock_now(), first);
    std::string text = output();
    EXPECT_NE(text.find("Dropped message 0\nDropped message 1\nmessage: 2 time: "), std::string::npos);
    PingResult late = ping_results(text).back();
    EXPECT_GE(late.time, 18);                 // at least the 10 ms after the last probe
    EXPECT_LT(late.time, since_first - 100);  // not measured from the first probe
}

TEST_F(PingTest, RemovedParserEndsItsProbeTask) {
    start("PingParser");
    stop();
    fake_clear_sends();
    EXPECT_EQ(probe(), -1);
    EXPECT_TRUE(fake_sends().empty());
}

TEST_F(PingTest, LoopedBackProbesAreAnsweredOnceASecond) {
    int32_t before = clock_now();
    start("PingParser");
    int32_t after = clock_now();
    std::vector<Task> first = scheduled(ping_module::ping);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_GE(time_diff(first[0].time, before), 2000);
    EXPECT_LE(time_diff(first[0].time, after), 2000);

    EchoDevice cable;
    ASSERT_TRUE(wait_for([&] { return ping_results(output()).size() >= 2; }, 6000));
    std::vector<PingResult> results = ping_results(output());
    EXPECT_EQ(results[0].number, 0);
    EXPECT_EQ(results[1].number, 1);
    EXPECT_GE(results[0].time, 0);
    EXPECT_LT(results[0].time, 1000);
    // The task rescheduled itself on its own grid, one period per run.
    std::vector<Task> next = scheduled(ping_module::ping);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(time_diff(next[0].time, first[0].time) % 2000, 0);
    stop();
    EXPECT_EQ(output().find("Dropped"), std::string::npos);
    EXPECT_EQ(output().find("extraneous"), std::string::npos);
}

class SysexPingTest : public ParserEnv {
protected:
    int probe() {
        return locked([] { return sysex_ping_module::sysex_ping(sysex_ping_module::this_run()); });
    }
};

TEST_F(SysexPingTest, ProbesWithNonCommercialSysexAndTakesAnySystemMessageAsReply) {
    start("SysexPingParser");
    fake_clear_sends();
    EXPECT_EQ(probe(), 2000);
    std::vector<FakeSend> sent = long_sends();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, (std::vector<uint8_t>{0xF0, 0x7D, 0xF7}));
    EXPECT_TRUE(short_words().empty());

    ASSERT_TRUE(fake_inject_sysex(0, {0xF0, 0x7D, 0xF7}));
    ASSERT_TRUE(wait_for([] { return ping_results(output()).size() == 1; }));
    EXPECT_EQ(ping_results(output())[0].number, 0);
    // A note message is no reply to this parser: the next system message is.
    probe();
    ASSERT_TRUE(inject(reply_word));
    ASSERT_TRUE(inject(0xF8));
    ASSERT_TRUE(wait_for([] { return ping_results(output()).size() == 2; }));
    EXPECT_EQ(output().find("extraneous"), std::string::npos);
}

TEST_F(SysexPingTest, ActiveSensingBetweenProbesIsExtraneous) {
    start("SysexPingParser");
    probe();
    // Active sensing every 300 ms: the first answers the probe, the rest find
    // none outstanding.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(inject(0xFE));
        ASSERT_TRUE(wait_for([&] { return ping_results(output()).size() == size_t(i) + 1; }));
    }
    probe();
    ASSERT_TRUE(fake_inject_sysex(0, {0xF0, 0x7D, 0xF7}));
    ASSERT_TRUE(wait_for([] { return ping_results(output()).size() == 4; }));
    std::string text = output();
    EXPECT_EQ(count_of(text, "extraneous message!\n"), 2u);
    EXPECT_NE(text.find("extraneous message!\nmessage: 1 time: "), std::string::npos);
    EXPECT_NE(text.find("extraneous message!\nmessage: 2 time: "), std::string::npos);
    std::vector<PingResult> results = ping_results(text);
    EXPECT_EQ(results[3].number, 3);
    EXPECT_LT(results[3].time, 2000);
    EXPECT_EQ(text.find("Dropped"), std::string::npos);
}

TEST_F(SysexPingTest, UnansweredProbeIsDroppedAndRemovalEndsTheTask) {
    start("SysexPingParser");
    probe();
    probe();
    ASSERT_TRUE(wait_for_text("Dropped message 0\n"));
    stop();
    fake_clear_sends();
    EXPECT_EQ(probe(), -1);
    EXPECT_TRUE(fake_sends().empty());
}

}  // namespace
}  // namespace parser_test
