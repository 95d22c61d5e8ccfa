// LatencyParser on the fake backend: the probe task is called directly (under
// the big lock, as the scheduler would) and answers are injected with exact
// arrival instants, so each round trip is known to the microsecond.
#include "parsers/latency_parser.h"

#include <cstdio>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>

#include "midi/midi_svc.h"
#include "platform/timer.h"
#include "tests/parsers/parser_env.h"
#include "tests/support/temp_dir.h"

namespace parser_test {
namespace {

using latency_module::Summary;

class LatencyTest : public ParserEnv {
protected:
    void SetUp() override {
        ParserEnv::SetUp();
        latency_module::probe_interval = 2000000;  // the task's own runs stay away
    }
    void TearDown() override {
        ParserEnv::TearDown();
        latency_module::probe_interval = 200;
    }
    int probe() {
        return locked([] { return latency_module::probe(nullptr); });
    }
    // The instant of monotonic_ns() that is `us` µs after the last probe left.
    int64_t after_leave(int64_t us) {
        int64_t left = z->midi.leave_us(0, z->midi.last_sent(0));
        EXPECT_GE(left, 0);
        int64_t ns = monotonic_ns();
        return ns + (left + us - clock_us_at_ns(ns)) * 1000;
    }
    // Answers with word `us` µs after the probe left; waits for the line.
    void answer(uint32_t word, int64_t us, const std::string& line) {
        ASSERT_TRUE(fake_inject_short_at(0, word, after_leave(us)));
        ASSERT_TRUE(wait_for_text(line)) << output();
    }
};

TEST(LatencySummary, FiguresOfTheDistribution) {
    struct Case {
        std::vector<int32_t> us;
        double min, median, mean, p99, p999, max, jitter;
    };
    std::vector<int32_t> hundred;
    for (int i = 1; i <= 100; ++i) hundred.push_back(i * 1000);
    hundred.push_back(500000);  // 101 values: p99 by nearest rank is the 100th
    // 2000 values 1..2000 µs: p99.9 by nearest rank is the 1998th.
    std::vector<int32_t> thousands;
    for (int i = 2000; i >= 1; --i) thousands.push_back(i);
    const Case cases[] = {
        {{1333}, 1.333, 1.333, 1.333, 1.333, 1.333, 1.333, 0},
        {{3000, 1000, 2000, 6000}, 1, 2.5, 3, 6, 6, 6, 1.5},  // jitter: mean |t - mean|
        {hundred, 1, 51, (5050000 + 500000) / 101000.0, 100, 500, 500, 0},
        {thousands, 0.001, 1.0005, 1.0005, 1.98, 1.998, 2, 0},
    };
    for (const Case& c : cases) {
        Summary s = latency_module::summarize(c.us, 2);
        EXPECT_EQ(s.answered, c.us.size());
        EXPECT_EQ(s.lost, 2u);
        EXPECT_DOUBLE_EQ(s.min_ms, c.min);
        EXPECT_DOUBLE_EQ(s.median_ms, c.median);
        EXPECT_NEAR(s.mean_ms, c.mean, 1e-9);
        EXPECT_DOUBLE_EQ(s.p99_ms, c.p99);
        EXPECT_DOUBLE_EQ(s.p999_ms, c.p999);
        EXPECT_DOUBLE_EQ(s.max_ms, c.max);
        if (c.us.size() < 10) {
            EXPECT_NEAR(s.jitter_ms, c.jitter, 1e-9);
        }
    }
    char text[256];
    latency_module::summary_line(latency_module::summarize({}, 3), text, sizeof text);
    EXPECT_STREQ(text, "round trips: 0 answered, 3 lost");
}

// An echo that answers a known time after the probe left gives that time to
// the microsecond; what cannot be the answer is passed over.
TEST_F(LatencyTest, RoundTripRunsFromTheProbesLeaveTimeToTheAnswersArrival) {
    start("LatencyParser");
    fake_clear_sends();
    EXPECT_EQ(probe(), 2000000);
    ASSERT_EQ(short_words(), std::vector<uint32_t>{0x403C90});
    ASSERT_TRUE(fake_inject_short_at(0, 0x403D90, after_leave(10)));  // another key
    ASSERT_TRUE(fake_inject_short_at(0, 0x403C80, after_leave(20)));  // the other kind
    ASSERT_TRUE(fake_inject_short_at(0, 0x403C90, after_leave(-5)));  // before it left
    answer(0x403C90, 1333, "round trip 1: 1.333 ms\n");
    // Note off 60 answers probe 3 as a note on with velocity 0 does.
    probe();
    answer(0x7F3D90, 21334, "round trip 2: 21.334 ms\n");
    probe();
    answer(0x003C90, 1, "round trip 3: 0.001 ms\n");
    probe();
    answer(0x403D80, 1000000, "round trip 4: 1000.000 ms\n");
    EXPECT_EQ(count_of(output(), "round trip "), 4u);
    EXPECT_EQ(output().find("Dropped"), std::string::npos);
    EXPECT_EQ(short_words(), (std::vector<uint32_t>{0x403C90, 0x403D90, 0x403C80, 0x403D80}));
}

TEST_F(LatencyTest, LostProbesAreSaidAndTheSummaryComesAtRemovalWithNoNoteLeftOn) {
    start("LatencyParser");
    fake_clear_sends();
    probe();
    answer(0x403C90, 1000, "round trip 1: 1.000 ms\n");
    probe();
    answer(0x403D90, 3000, "round trip 2: 3.000 ms\n");
    probe();  // never answered
    probe();
    ASSERT_TRUE(wait_for_text("Dropped probe 3\n"));
    answer(0x403D80, 2000, "round trip 4: 2.000 ms\n");
    // A second answer to the same probe is not another round trip.
    ASSERT_TRUE(fake_inject_short_at(0, 0x403D80, after_leave(2500)));
    probe();  // note on 60, unanswered at removal: not lost
    stop();
    ASSERT_TRUE(wait_for_text("round trips: "));
    EXPECT_NE(output().find("round trips: 3 answered, 1 lost; min 1.000 ms, median 2.000 ms, mean 2.000 ms, "
                            "p99 3.000 ms, p99.9 3.000 ms, max 3.000 ms, jitter 0.667 ms\n"),
              std::string::npos)
        << output();
    EXPECT_EQ(count_of(output(), "round trip "), 3u);
    EXPECT_EQ(count_of(output(), "Dropped probe"), 1u);
    EXPECT_EQ(short_words().back(), 0x403C80u);  // the last probe's note ended
}

// The CSV file beside the log holds every probe of the run, answered or lost,
// and the summary line is what its round trips give.
TEST_F(LatencyTest, EveryProbeGoesToACsvFileThatAgreesWithTheSummary) {
    test_support::TempDir dir("zindo_latency_csv");
    z->settings.log_statistics = 1;  // the file comes with the log entry
    start("LatencyParser");
    std::vector<int64_t> left;
    const int64_t delays[] = {1000, 3000, -1, 2000, 1500};
    for (int64_t us : delays) {
        probe();
        left.push_back(z->midi.leave_us(0, z->midi.last_sent(0)));
        int n = int(left.size());
        if (us >= 0)
            answer(0x400000u | uint32_t(60 + (n - 1) % 2) << 8 | ((n - 1) / 2 % 2 == 0 ? 0x90 : 0x80), us,
                   "round trip " + std::to_string(n) + ":");
    }
    probe();  // unanswered at removal: neither answered nor lost, and not in the file
    stop();
    ASSERT_TRUE(wait_for_text("LatencyParser wrote 5 probes to ")) << output();
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path()))
        if (e.path().extension() == ".csv") files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex("latency-[0-9]{8}-[0-9]{6}\\.csv"))) << name;
    EXPECT_NE(output().find(files[0].string() + "\n"), std::string::npos) << output();

    std::ifstream in(files[0]);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "probe,sent_us,answered_us,round_trip_ms");
    std::vector<int32_t> trips;
    size_t lost = 0, i = 0;
    for (; std::getline(in, line); ++i) {
        ASSERT_LT(i, left.size()) << line;
        long long probe_number = 0, sent = 0, answered = 0;
        double ms = 0;
        if (delays[i] < 0) {
            EXPECT_EQ(line, std::to_string(i + 1) + "," + std::to_string(left[i]) + ",,");
            ++lost;
            continue;
        }
        ASSERT_EQ(std::sscanf(line.c_str(), "%lld,%lld,%lld,%lf", &probe_number, &sent, &answered, &ms), 4)
            << line;
        EXPECT_EQ(probe_number, (long long)(i + 1));
        EXPECT_EQ(sent, left[i]);
        EXPECT_EQ(answered - sent, delays[i]);
        EXPECT_DOUBLE_EQ(ms, double(delays[i]) / 1000.0);
        trips.push_back(int32_t(answered - sent));
    }
    EXPECT_EQ(i, left.size());
    char summary[256];
    latency_module::summary_line(latency_module::summarize(trips, lost), summary, sizeof summary);
    EXPECT_NE(output().find(std::string(summary) + "\n"), std::string::npos) << summary << "\n" << output();
    EXPECT_EQ(std::string(summary),
              "round trips: 4 answered, 1 lost; min 1.000 ms, median 1.750 ms, mean 1.875 ms, p99 3.000 ms, "
              "p99.9 3.000 ms, max 3.000 ms, jitter 0.625 ms");
}

}  // namespace
}  // namespace parser_test
