// MIDI across machines through netjack2, both machines on this one: a JACK
// server on the dummy driver that takes in other machines (scripts/net-jack.sh
// manager), a second server joined to it over the loopback (net-jack.sh join),
// Zindo's PingParser on the joined one and an echoing peer on the other. The
// servers have names of their own, so the tests over the default server never
// meet them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/jack_e2e.h"

namespace {

using jack_e2e::quoted;
using jack_e2e::read_text;
namespace fs = std::filesystem;

constexpr int rate = 48000;
constexpr int period = 128;
constexpr int net_latency = 2;  // periods, each way

class NetJack : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v jackd > /dev/null 2>&1") != 0) {
            ZINDO_NO_JACK_SERVER("jackd is not installed");
        }
        std::signal(SIGPIPE, SIG_IGN);
        std::string id = std::to_string(getpid());
        manager_ = test_support::own_jack_server(0, "zindo-net-manager-" + id);
        joined_ = test_support::own_jack_server(1, "zindo-net-joined-" + id);
        port_ = std::to_string(20000 + getpid() % 20000);
        dir_ = fs::temp_directory_path() / ("zindo_netjack_" + id);
        fs::create_directories(dir_);
    }
    // The manager's server, on the dummy driver.
    void start_manager() {
        // The slot's last holder may still be ending its server of the same
        // name: a new one would then fail, and the old one answer for it
        // until it is gone.
        for (int i = 0; i < 50 && answers(manager_); ++i) jack_e2e::sleep_ms(100);
        run("JACK_NO_START_SERVER=1 setsid jackd -n " + manager_ + " -d dummy -r " + std::to_string(rate) +
            " -p " + std::to_string(period) + " > manager.log 2>&1 < /dev/null & echo $! > manager.pid");
        for (int i = 0; i < 100 && !answers(manager_); ++i) jack_e2e::sleep_ms(100);
        if (!answers(manager_) && too_many_servers("manager.log")) {
            ZINDO_NO_JACK_SERVER(too_many);
        }
        ASSERT_TRUE(answers(manager_)) << read_text(dir_ / "manager.log");
    }
    void TearDown() override {
        if (dir_.empty()) return;
        kill_pid_in("peer.pid");
        run("TMPDIR=. bash " + quoted(script()) + " stop -s " + joined_ + " > /dev/null 2>&1");
        kill_pid_in("manager.pid");
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(dir_, ignored);
    }

    // JACK runs at most eight servers on a machine, whoever started them.
    static constexpr const char* too_many = "JACK has as many servers running on this machine as it allows";
    bool too_many_servers(const std::string& log) {
        return read_text(dir_ / log).find("Too many servers already active") != std::string::npos;
    }
    static std::string script() { return std::string(ZINDO_SOURCE_DIR) + "/scripts/net-jack.sh"; }
    int run(const std::string& command) {
        return std::system(("cd " + quoted(dir_.string()) + " && { " + command + "; }").c_str());
    }
    bool answers(const std::string& server) {
        return run("JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=" + server +
                   " timeout 5 jack_lsp > /dev/null 2>&1") == 0;
    }
    void kill_pid_in(const std::string& file) {
        int pid = std::atoi(read_text(dir_ / file).c_str());
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) jack_e2e::sleep_ms(100);
        ::kill(pid, SIGKILL);
    }

    std::string manager_, joined_, port_;
    fs::path dir_;
};

TEST_F(NetJack, PingParsersRoundTripCrossesTheLinkWithinThreePeriodsOfEachServerAndTheHops) {
    start_manager();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(run("bash " + quoted(script()) + " manager -s " + manager_ + " -a 127.0.0.1 -p " + port_ +
                  " > manager.out 2>&1"),
              0)
        << read_text(dir_ / "manager.out");
    int joined = run("TMPDIR=. bash " + quoted(script()) + " join -s " + joined_ + " -a 127.0.0.1 -p " + port_ +
                     " -n zindo-far -l " + std::to_string(net_latency) + " > join.out 2>&1");
    if (joined != 0 && too_many_servers("join.out")) {
        ZINDO_NO_JACK_SERVER(too_many);
    }
    ASSERT_EQ(joined, 0) << read_text(dir_ / "join.out");
    // The far side: what comes over the link goes straight back.
    run("JACK_DEFAULT_SERVER=" + manager_ + " setsid " + quoted(jack_e2e::peer_path()) +
        " -n net_echo -e -i zindo-far:midi_from_slave_1 -o zindo-far:midi_to_slave_1 -t 60000 > /dev/null 2> "
        "peer.err"
        " < /dev/null & echo $! > peer.pid");
    ASSERT_TRUE(jack_e2e::wait_for_text(dir_ / "peer.err", "zindo_peer: ready\n", 20))
        << read_text(dir_ / "peer.err");

    jack_e2e::Program zindo(dir_, "midi_capture_1 midi_playback_1", "JACK_DEFAULT_SERVER=" + joined_);
    ASSERT_TRUE(zindo.start_parser("PingParser"));
    ASSERT_TRUE(zindo.wait_for("message: 3 time:", 30)) << zindo.output();
    zindo.stop_parser_and_exit();
    std::string out = zindo.output();
    EXPECT_NE(out.find("Info: SUCCESS: \"midi_capture_1\" matched to \"system:midi_capture_1\""),
              std::string::npos)
        << out;

    double period_ms = 1000.0 * period / rate;
    double bound_ms = 3 * (period_ms + period_ms) + 2 * net_latency * period_ms;
    std::vector<int> times;
    for (size_t at = out.find("message: "); at != std::string::npos; at = out.find("message: ", at + 1)) {
        int n = 0, t = 0;
        if (std::sscanf(out.c_str() + at, "message: %d time: %d demimilliseconds", &n, &t) == 2)
            times.push_back(t);
    }
    ASSERT_GE(times.size(), 3u) << out;
    for (int t : times) {
        std::printf("PingParser round trip across netjack2: %.1f ms (bound %.1f ms)\n", t / 2.0, bound_ms);
        EXPECT_GT(t, 0);
        EXPECT_LE(t / 2.0, bound_ms);
    }
}

// No manager at the port: the server waits for one, which join must not take
// for an answer. It gives up after its time, stops the server it started and
// says what to try.
TEST_F(NetJack, AJoinThatNoManagerAnswersFailsAndSaysWhatToTry) {
    int joined = run("TMPDIR=. bash " + quoted(script()) + " join -s " + joined_ + " -a 127.0.0.1 -p " + port_ +
                     " -n zindo-far -t 2 > join.out 2>&1");
    std::string out = read_text(dir_ / "join.out");
    if (joined != 0 && too_many_servers("join.out")) {
        ZINDO_NO_JACK_SERVER(too_many);
    }
    EXPECT_NE(joined, 0) << out;
    EXPECT_EQ(out.find("joined the manager"), std::string::npos) << out;
    EXPECT_NE(out.find("no manager answered at 127.0.0.1 port " + port_), std::string::npos) << out;
    EXPECT_NE(out.find("net-jack.sh join -a ADDRESS"), std::string::npos) << out;
    EXPECT_FALSE(answers(joined_)) << "the joined server was left running";
}

}  // namespace
