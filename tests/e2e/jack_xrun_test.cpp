// Input lost in JACK xruns is told: a client that sleeps in its process
// callback makes the server miss periods, and the run's "Lost in this run"
// Warning and its log line say how many.
#include <regex>

#include "e2e/jack_e2e.h"
#include "tests/support/text.h"

namespace {

using namespace jack_e2e;

class JackXruns : public JackTest {
protected:
    void SetUp() override {
        JackTest::SetUp();
        name_ = "Zindo xrun " + std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
    }
    std::string env() const { return "ZINDO_CLIENT_NAME=" + quoted(name_); }
    std::string port(const char* which) const { return quoted(name_ + ":" + which); }
    std::string name_;
};

// The peer plays into Zindo and, half a second in, sleeps 200 ms in its
// callback: 150 periods of 64 frames at 48 kHz go by while the graph waits
// for it. However many the server and the program saw (a loaded machine may
// add its own), at least one is told, in the Warning and in the log alike.
TEST_F(JackXruns, PeriodsMissedInAnXrunAreToldAsALoss) {
    Program zindo(dir_, "", env());
    ASSERT_TRUE(zindo.start_parser("RecorderParser"));
    {
        Peer sleeper(dir_, "zp_sleeper", "-x 500:200 -t 1500 -o " + port("in") + " @0 90 3C 40 @1000 80 3C 00");
        ASSERT_TRUE(sleeper.wait_ready()) << sleeper.messages();
        EXPECT_EQ(sleeper.wait(), 0) << sleeper.messages();
    }
    zindo.stop_parser_and_exit();
    std::string out = zindo.whole_output();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m,
                          std::regex("Warning: Lost in this run: (.*, )?([0-9]+) JACK periods missed: what "
                                     "arrived in them may be lost\n")))
        << out;
    EXPECT_GE(std::stoi(m[2]), 1) << out;
    std::string log = read_text(dir_ / "Zindo.log");
    EXPECT_NE(log.find(std::string(m[2]) + " JACK periods missed: what arrived in them may be lost\n"),
              std::string::npos)
        << log;
}

}  // namespace
