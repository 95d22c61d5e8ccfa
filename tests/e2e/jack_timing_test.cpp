// Timing over JACK to the microsecond, on servers of the test's own at 64 and
// at 1024 frames a period: the device layer's arrival stamps against
// zindo_peer's frame-accurate send times, and LatencyParser against an echo
// that answers a known number of frames later (its summary, its log entry,
// and zindo-plot's picture of that log).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "tests/e2e/jack_e2e.h"

namespace jack_e2e {
namespace {

constexpr int rate = 48000;

// A jackd of our own on the dummy driver; ended by its process id.
class OwnServer {
public:
    OwnServer(const std::string& name, int period, const fs::path& log) : name_(name) {
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            FILE* out = std::freopen(log.c_str(), "w", stdout);
            if (out != nullptr) dup2(fileno(stdout), 2);
            std::string p = std::to_string(period), r = std::to_string(rate);
            execlp("jackd", "jackd", "-n", name.c_str(), "-d", "dummy", "-r", r.c_str(), "-p", p.c_str(),
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string probe = "JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=" + quoted(name) +
                            " timeout 5 jack_lsp > /dev/null 2>&1";
        for (int i = 0; i < 100 && pid_ > 0; ++i) {
            if (std::system(probe.c_str()) == 0) {
                up_ = true;
                break;
            }
            sleep_ms(100);
        }
    }
    ~OwnServer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            sleep_ms(100);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool up() const { return up_; }

private:
    std::string name_;
    pid_t pid_ = -1;
    bool up_ = false;
};

class JackTiming : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (std::system("command -v jackd > /dev/null 2>&1") != 0) {
            ZINDO_NO_JACK_SERVER("jackd is not installed");
        }
        std::signal(SIGPIPE, SIG_IGN);
        dir_ = fs::temp_directory_path() /
               ("zindo_timing_" + std::to_string(getpid()) + "_" + std::to_string(GetParam()));
        fs::create_directories(dir_);
        server_name_ = test_support::own_jack_server(
            0, "zt" + std::to_string(getpid()) + "p" + std::to_string(GetParam()));
        // JACK allows a few servers per machine: when others hold them all,
        // wait a little for one, then fail (or skip, by hand) saying so.
        for (int attempt = 0; attempt < 5; ++attempt) {
            server_ = std::make_unique<OwnServer>(server_name_, GetParam(), dir_ / "jackd.log");
            if (server_->up() || read_text(dir_ / "jackd.log").find("Too many servers") == std::string::npos)
                break;
            server_.reset();
            sleep_ms(2000);
        }
        if (!server_) {
            ZINDO_NO_JACK_SERVER("no JACK server of the test's own could start: too many servers already active");
        }
        ASSERT_TRUE(server_->up()) << read_text(dir_ / "jackd.log");
        setenv("JACK_DEFAULT_SERVER", server_name_.c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
    }
    void TearDown() override {
        server_.reset();
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(dir_, ignored);
    }
    double period_us() const { return GetParam() * 1e6 / rate; }

    fs::path dir_;
    std::string server_name_;
    std::unique_ptr<OwnServer> server_;
};

// Notes 3.37 ms apart fall anywhere within a period and a millisecond; each
// stamp is the instant of the frame the peer wrote it at, on the same clock.
TEST_P(JackTiming, ArrivalStampsAreThePeersSendTimes) {
    constexpr int notes = 150;
    std::string script = "@200";
    for (int i = 0; i < notes; ++i) {
        char note[32];
        std::snprintf(note, sizeof note, " +3.37 90 %02X 40", 20 + i % 96);
        script += note;
    }
    std::string stamps = quoted((dir_ / "stamps.out").string());
    std::string command = "exec env ZINDO_MIDI=jack ZINDO_CLIENT_NAME=zt_stamps timeout 60 " +
                          quoted(std::string(ZINDO_BUILD_DIR) + "/tools/zindo_stamps") + " -d zt_stamps:in -n " +
                          std::to_string(notes) + " -t 40 > " + stamps + " 2> " +
                          quoted((dir_ / "stamps.err").string());
    FILE* tool = popen(command.c_str(), "r");
    ASSERT_NE(tool, nullptr);
    ASSERT_TRUE(wait_for_text(dir_ / "stamps.err", "zindo_stamps: ready", 30)) << read_text(dir_ / "stamps.err");
    {
        Peer peer(dir_, "zt_player", "-a -s -o zt_stamps:in -t " + std::to_string(notes * 4 + 500) + " " + script);
        ASSERT_EQ(peer.wait(), 0) << peer.messages();
        std::vector<PeerEvent> sent;
        std::istringstream played(read_text(dir_ / "zt_player.out"));
        for (std::string line; std::getline(played, line);) {
            std::istringstream words(line);
            std::string tag;
            PeerEvent e{};
            if (!(words >> tag >> e.ms) || tag != "sent") continue;
            for (std::string b; words >> b;) e.bytes.push_back(std::stoi(b, nullptr, 16));
            sent.push_back(e);
        }
        ASSERT_EQ(pclose(tool), 0) << read_text(dir_ / "stamps.err");
        std::istringstream lines(read_text(dir_ / "stamps.out"));
        std::vector<double> errors;
        size_t i = 0;
        for (std::string line; std::getline(lines, line); ++i) {
            std::istringstream words(line);
            double us = 0;
            words >> us;
            std::vector<int> bytes;
            for (std::string b; words >> b;) bytes.push_back(std::stoi(b, nullptr, 16));
            ASSERT_LT(i, sent.size());
            EXPECT_EQ(bytes, sent[i].bytes) << "message " << i;
            errors.push_back(std::fabs(us - sent[i].ms * 1000));
        }
        ASSERT_EQ(errors.size(), size_t(notes)) << read_text(dir_ / "stamps.out");
        std::sort(errors.begin(), errors.end());
        // The peer prints whole microseconds; both sides turn JACK's clock
        // into the monotonic one from their own readings.
        EXPECT_LE(errors[errors.size() / 2], 5.0);
        EXPECT_LE(errors[errors.size() * 99 / 100], 50.0) << "max " << errors.back() << " µs";
    }
}

// The echo answers 100 frames after each probe arrived; over JACK a message
// comes back one period after the echo wrote it, so every round trip is the
// period plus 100 frames: the same within a few microseconds every time, and
// as long as those frames last (the dummy driver's frames run a few 100 ppm
// off 48 kHz on the system's clock: 7 µs in 23 ms at 1024 frames).
TEST_P(JackTiming, LatencyParserGivesAScriptedEchoDelayToTheMicrosecond) {
    constexpr int delay = 100;
    // It ends 10 s after Zindo has connected to it.
    Peer echo(dir_, "zt_echo", "-e -w -d " + std::to_string(delay) + " -t 10000");
    ASSERT_TRUE(echo.wait_ready()) << echo.messages();
    {
        Program zindo(dir_, "zt_echo:out zt_echo:in");
        ASSERT_TRUE(zindo.start_parser("LatencyParser"));
        ASSERT_TRUE(zindo.wait_for("round trip 12: ", 30)) << zindo.output();
        EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
        std::string out = zindo.output();
        double expected_ms = (GetParam() + delay) * 1000.0 / rate;
        std::vector<double> trips;
        // The first may come before "now active" is printed.
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            int n = 0;
            double ms = 0;
            if (std::sscanf(line.c_str(), "round trip %d: %lf ms", &n, &ms) == 2) trips.push_back(ms);
        }
        ASSERT_GE(trips.size(), 12u) << out;
        std::vector<double> sorted = trips;
        std::sort(sorted.begin(), sorted.end());
        double median = sorted[sorted.size() / 2];
        // JACK turns frames into time through a filter that follows the
        // driver's wake-ups: on a busy machine it wanders by a few µs, and
        // when a wake-up comes late it may be off by a fraction of a period
        // for a reading or two, which moves that one round trip. The median
        // and most round trips stay on the scripted delay; none is ever
        // another probe's answer. The strict figures of the summary hold
        // when every round trip did.
        double rate_slack = std::max(0.010, expected_ms * 0.001);
        EXPECT_NEAR(median, expected_ms, rate_slack) << out;
        double period_ms = GetParam() * 1000.0 / rate;
        size_t on_time = 0;
        double sum = 0;
        for (double t : trips) {
            on_time += std::fabs(t - median) <= 0.010;
            sum += t;
            EXPECT_NEAR(t, median, period_ms / 2) << out;
        }
        EXPECT_GE(on_time * 4, trips.size() * 3) << out;
        bool steady = on_time == trips.size();
        EXPECT_EQ(out.find("Dropped probe"), std::string::npos) << out;

        // The summary when it is removed, and the same line with the
        // distribution in the run's log entry.
        std::smatch m;
        std::regex summary(
            "round trips: (\\d+) answered, 0 lost; min [\\d.]+ ms, median [\\d.]+ ms, mean ([\\d.]+) ms, "
            "p99 [\\d.]+ ms, p99.9 [\\d.]+ ms, max [\\d.]+ ms, jitter ([\\d.]+) ms\n");
        ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
        std::string line = m[0];
        EXPECT_EQ(std::stoul(m[1]), trips.size());
        // Each round trip is printed to the µs, and so is the mean.
        EXPECT_NEAR(std::stod(m[2]), sum / double(trips.size()), 0.0015);
        EXPECT_LE(std::stod(m[3]), steady ? 0.005 : sorted.back() - sorted.front() + 0.001);
        std::string log = read_text(dir_ / "Zindo.log");
        size_t section = log.find("LatencyParser Round Trips:\n  " + line);
        ASSERT_NE(section, std::string::npos) << log;
        std::istringstream rows(log.substr(log.find("distribution", section)));
        std::string heading;
        std::getline(rows, heading);
        size_t counted = 0;
        for (std::string row; std::getline(rows, row) && !row.empty();) {
            double ms = 0;
            size_t hits = 0;
            ASSERT_EQ(std::sscanf(row.c_str(), " %lf %zu", &ms, &hits), 2) << row;
            EXPECT_GE(ms, sorted.front() - 0.011) << row;
            EXPECT_LE(ms, sorted.back() + 0.011) << row;
            if (steady) {
                EXPECT_NEAR(ms, median, 0.011) << row;
            }
            counted += hits;
        }
        EXPECT_EQ(counted, trips.size());
    }
    if (GetParam() != 64) return;
    // zindo-plot draws that log: the histograms and the round trips.
    if (std::system("/usr/bin/python3 -c 'import matplotlib' > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3-matplotlib is not installed (scripts/install-deps.sh)";
    std::string plot = "cd " + quoted(dir_.string()) + " && " +
                       quoted(std::string(ZINDO_SOURCE_DIR) + "/scripts/zindo-plot") + " > plot.out 2>&1";
    ASSERT_EQ(std::system(plot.c_str()), 0) << read_text(dir_ / "plot.out");
    std::vector<fs::path> pngs;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".png") pngs.push_back(e.path());
    ASSERT_EQ(pngs.size(), 1u) << read_text(dir_ / "plot.out");
    EXPECT_EQ(pngs[0].filename().string().rfind("zindo-LatencyParser-", 0), 0u) << pngs[0];
    std::string png = read_text(pngs[0]);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_GT(png.size(), 10000u);
    EXPECT_EQ(read_text(dir_ / "plot.out"), "zindo-plot: wrote " + pngs[0].string() + "\n");

    // And the run's CSV file, probe by probe, into a picture named after it.
    std::vector<fs::path> csvs;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".csv") csvs.push_back(e.path());
    ASSERT_EQ(csvs.size(), 1u);
    plot = "cd " + quoted(dir_.string()) + " && " + quoted(std::string(ZINDO_SOURCE_DIR) + "/scripts/zindo-plot") +
           " " + quoted(csvs[0].filename().string()) + " > plot.out 2>&1";
    ASSERT_EQ(std::system(plot.c_str()), 0) << read_text(dir_ / "plot.out");
    fs::path drawn = fs::path(csvs[0]).replace_extension(".png");
    EXPECT_EQ(read_text(dir_ / "plot.out"), "zindo-plot: wrote " + drawn.string() + "\n");
    EXPECT_GT(read_text(drawn).size(), 10000u);
}

INSTANTIATE_TEST_SUITE_P(Periods, JackTiming, ::testing::Values(64, 1024),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return std::to_string(p.param) + "Frames";
                         });

}  // namespace
}  // namespace jack_e2e
