// ClockParser and ClickParser over JACK, recorded by zindo_peer with the
// frames they were written at: ClockParser's Song Position, Start, clocks and
// Stop at every way out of the program, and ClickParser's clicks on the beats
// of a clock the peer plays. Timing to the microsecond is the benchmark's
// (bench/beat_timing.sh); here the clocks' spacing is checked at its median,
// which a late wake-up cannot move.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>

#include "tests/e2e/jack_e2e.h"

namespace jack_e2e {
namespace {

using Bytes = std::vector<int>;

std::string listing(const std::vector<PeerEvent>& events) {
    std::string s;
    for (const PeerEvent& e : events) {
        s += std::to_string(e.ms);
        for (int b : e.bytes) s += " " + std::to_string(b);
        s += "\n";
    }
    return s;
}

// The program with its standard input a pipe, so that a test can send it a
// signal, end its input or type.
struct Forked {
    pid_t pid = -1;
    int input = -1;

    bool start(const fs::path& dir, const char* in, const char* out, const char* tempo) {
        int p[2];
        if (pipe(p) != 0) return false;
        pid = fork();
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int o = open("output", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(p[0], 0);
            dup2(o, 1);
            dup2(o, 2);
            close(p[0]);
            close(p[1]);
            close(o);
            unsetenv("ZINDO_CLIENT_NAME");
            setenv("ZINDO_MIDI", "jack", 1);
            setenv("NO_COLOR", "", 1);
            setenv("ZINDO_TEMPO", tempo, 1);
            execl(ZINDO_BINARY, ZINDO_BINARY, in, out, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(p[0]);
        input = p[1];
        return pid > 0;
    }
    bool type(const std::string& text) { return write(input, text.data(), text.size()) == ssize_t(text.size()); }
    void close_input() {
        if (input >= 0) close(input);
        input = -1;
    }
    // Waits up to 30 s for the end; its status, or -1.
    int wait_end() {
        int status = 0;
        for (auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end; sleep_ms(2))
            if (waitpid(pid, &status, WNOHANG) == pid) return status;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    ~Forked() { close_input(); }
};

std::string choice_of(const std::string& menu, const std::string& parser) {
    std::smatch m;
    if (!std::regex_search(menu, m, std::regex("\t([ \\d]\\d)\\. " + parser + "\n"))) return "";
    return std::string(m[1]) + "\n";
}

TEST_F(JackTest, ClockParserSendsStartClocksAndStopAtEveryWayOut) {
    struct Case {
        const char* how;
        int signal;  // 0: typed
        const char* typed;
    } cases[] = {{"Return then 0", 0, "\n0\n"},
                 {"end of input", 0, nullptr},
                 {"Ctrl-C", SIGINT, nullptr},
                 {"SIGTERM", SIGTERM, nullptr},
                 {"SIGHUP", SIGHUP, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        Peer peer(dir_, "zp_clock", "-w -t 3000");
        ASSERT_TRUE(peer.wait_ready()) << peer.messages();
        Forked zindo;
        ASSERT_TRUE(zindo.start(dir_, "nothing", "zp_clock:in", "120"));
        auto output = [&] { return read_text(dir_ / "output"); };
        ASSERT_TRUE(wait_for_text(dir_ / "output", "\t 0. exit\n", 30)) << output();
        sleep_ms(200);
        std::string choice = choice_of(output(), "ClockParser");
        ASSERT_FALSE(choice.empty()) << output();
        ASSERT_TRUE(zindo.type(choice));
        ASSERT_TRUE(wait_for_text(dir_ / "output", "Info: ClockParser sends MIDI clock at 120.00 BPM\n", 30))
            << output();
        ASSERT_TRUE(peer.wait_connected()) << peer.messages();
        sleep_ms(1200);
        if (c.signal != 0) {
            kill(zindo.pid, c.signal);
        } else if (c.typed != nullptr) {
            ASSERT_TRUE(zindo.type(c.typed));
        } else {
            zindo.close_input();
        }
        int status = zindo.wait_end();
        ASSERT_NE(status, -1) << "the program did not end:\n" << output();
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        }
        peer.wait();

        std::vector<PeerEvent> events = peer.events();
        ASSERT_GE(events.size(), 20u) << output();
        EXPECT_EQ(events[0].bytes, (Bytes{0xF2, 0, 0}));
        EXPECT_EQ(events[1].bytes, (Bytes{0xFA}));
        EXPECT_EQ(events.back().bytes, (Bytes{0xFC}));
        std::vector<double> clocks;
        for (size_t i = 2; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].bytes, (Bytes{0xF8})) << i << listing(events);
            clocks.push_back(events[i].ms);
        }
        ASSERT_GE(clocks.size(), 20u);
        // The first clock right after Start, in the same frame.
        EXPECT_NEAR(clocks[0], events[1].ms, 0.001);
        std::vector<double> gaps;
        for (size_t i = 1; i < clocks.size(); ++i) gaps.push_back(clocks[i] - clocks[i - 1]);
        std::nth_element(gaps.begin(), gaps.begin() + long(gaps.size() / 2), gaps.end());
        EXPECT_NEAR(gaps[gaps.size() / 2], 1000.0 * 60 / (24 * 120), 0.021);  // a frame
        EXPECT_GE(events.back().ms, clocks.back());
    }
}

// zindo_peer plays Start and 24 clocks a beat at 150 BPM into the program; a
// second peer records both the clocks and the clicks, on one timeline (in a
// loop of two clients JACK carries one way a period late).
TEST_F(JackTest, ClickParserClicksOnTheBeatsOfAClockItHears) {
    std::string script = "@3000 FA";
    const double tick = 60000.0 / (24 * 150);
    for (int k = 0; k < 24 * 8; ++k) script += " @" + std::to_string(3001 + k * tick) + " F8";
    // The master goes on half a second after its last clock, and the recorder
    // longer still, so that no clock is lost to either one's end (the
    // recorder starts after the master, on a loaded machine much after).
    Peer master(dir_, "zp_master", "-t 7500 " + script);
    ASSERT_TRUE(master.wait_ready()) << master.messages();
    Peer rec(dir_, "zp_rec", "-i zp_master:out -t 8000");
    ASSERT_TRUE(rec.wait_ready()) << rec.messages();
    Program zindo(dir_, "zp_master:out zp_rec:in");
    ASSERT_TRUE(zindo.start_parser("ClickParser"));
    EXPECT_TRUE(zindo.wait_for("Info: ClickParser keeps its own time at 120.00 BPM\n", 10)) << zindo.output();
    EXPECT_TRUE(zindo.wait_for("Info: ClickParser follows the MIDI clock from \"zp_master:out\"\n", 20))
        << zindo.output();
    master.wait();
    rec.wait();
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);

    std::vector<PeerEvent> events = rec.events();
    std::vector<double> clocks;
    double start = -1;
    for (const PeerEvent& e : events) {
        if (e.bytes == Bytes{0xFA}) start = e.ms;
        if (e.bytes == Bytes{0xF8}) clocks.push_back(e.ms);
    }
    ASSERT_GE(start, 0);
    ASSERT_EQ(clocks.size(), 24u * 8);
    // The clicks after Start: one a beat, keys 76 77 77 77 76..., each
    // released 30 ms later; from beat 2 on, at its beat's clock (beat 0 and
    // 1 come before the tempo is known).
    std::vector<const PeerEvent*> clicks;
    for (const PeerEvent& e : events)
        if (e.ms >= start && e.bytes.size() == 3 && e.bytes[0] == 0x99 && e.bytes[2] == 100) clicks.push_back(&e);
    ASSERT_GE(clicks.size(), 7u);
    for (size_t b = 0; b < 8 && b < clicks.size(); ++b) {
        EXPECT_EQ(clicks[b]->bytes[1], b % 4 == 0 ? 76 : 77) << "beat " << b;
        if (b < 2) continue;
        // A click handed over late (a loaded machine) leaves at the next
        // period: within a period of its clock, and the median exact.
        EXPECT_NEAR(clicks[b]->ms, clocks[24 * b], 1.4) << "beat " << b;
    }
    std::vector<double> off;
    for (size_t b = 2; b < 8 && b < clicks.size(); ++b) off.push_back(std::fabs(clicks[b]->ms - clocks[24 * b]));
    std::nth_element(off.begin(), off.begin() + long(off.size() / 2), off.end());
    EXPECT_LE(off[off.size() / 2], 0.2);
    // Each click's release is meant for 30 ms after its beat (beat 0, which
    // is struck late, is released on time all the same).
    for (size_t b = 0; b < clicks.size() && 24 * b < clocks.size(); ++b) {
        const PeerEvent* c = clicks[b];
        auto release = std::find_if(events.begin(), events.end(), [&](const PeerEvent& e) {
            // (PipeWire hands a note on of velocity 0 on as a note off: as_sent.)
            return e.ms > c->ms && as_sent(e.bytes) == Bytes{0x99, c->bytes[1], 0};
        });
        if (c->ms > 6900) continue;
        ASSERT_NE(release, events.end());
        if (b < 2) continue;
        EXPECT_NEAR(release->ms - clocks[24 * b], 30, 1.4) << "beat " << b;
    }
}

}  // namespace
}  // namespace jack_e2e
