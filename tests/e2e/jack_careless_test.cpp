// JACK client names that hold escape sequences (another client's, and Zindo's
// own), listed and matched by the real program: they reach the terminal only
// with visible stand-ins.
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "jack_e2e.h"
#include "scores/smf_writer.h"

namespace jack_e2e {
namespace {

TEST_F(JackTest, AClientNameWithEscapesIsShownWithStandIns) {
    const std::string name = "evil\x1b[2J\x1b]0;pwned\x07";
    Peer peer(dir_, name, "-e -t 8000");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    Program zindo(dir_, quoted("evil\x1b[2J") + " " + quoted("\x1b]0;pwned\x07"));
    ASSERT_TRUE(zindo.start_parser("WhatNodesParser"));
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
    std::string out = zindo.output();
    const std::string shown = "evil?[2J?]0;pwned?";
    EXPECT_NE(out.find("Info: SUCCESS: \"evil?[2J\" matched to \"" + shown + ":out\"\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Info: SUCCESS: \"?]0;pwned?\" matched to \"" + shown + ":in\"\n"), std::string::npos);
    std::vector<std::string> outputs = lines_after(out, "Output Nodes:");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "  " + shown + ":in"), outputs.end()) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "an escape byte reached the terminal";
    EXPECT_EQ(out.find('\x07'), std::string::npos);
}

// Zindo's own client, named with an escape sequence: its ports are listed and
// matched like any other, with the stand-in.
TEST_F(JackTest, OurOwnClientNameWithAnEscapeIsShownWithAStandIn) {
    Program zindo(dir_, "", "ZINDO_CLIENT_NAME=" + quoted("Z\x1b[2J"));
    ASSERT_TRUE(zindo.start_parser("WhatNodesParser"));
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
    std::string out = zindo.output();
    std::vector<std::string> inputs = lines_after(out, "Input Nodes:");
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "  Z?[2J:in"), inputs.end()) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "an escape byte reached the terminal";
}

// Keys left sounding in what the peer recorded: note-ons without a release
// of their key and channel after them; and in *needless the releases of a
// key that was not sounding (never started, or released already).
std::string left_sounding(const std::vector<PeerEvent>& events, std::string* needless) {
    int sounding[16][128] = {};
    for (const PeerEvent& e : events) {
        if (e.bytes.size() != 3) continue;
        int kind = e.bytes[0] & 0xF0;
        int& count = sounding[e.bytes[0] & 0x0F][e.bytes[1] & 0x7F];
        if (kind == 0x90 && e.bytes[2] != 0) {
            ++count;
        } else if (kind == 0x80 || kind == 0x90) {
            if (count > 0)
                --count;
            else
                *needless += " " + std::to_string(e.bytes[0] & 0x0F) + "/" + std::to_string(e.bytes[1]) + "@" +
                             std::to_string(e.ms);
        }
    }
    std::string keys;
    for (int c = 0; c < 16; ++c)
        for (int k = 0; k < 128; ++k)
            if (sounding[c][k] != 0) keys += " " + std::to_string(c) + "/" + std::to_string(k);
    return keys;
}

// A score whose four notes overlap and each last two seconds: whenever the
// run ends, some are sounding.
void write_long_notes(const fs::path& path) {
    smf::Track t;
    t.tempo(0, 500000);
    t.event(0, {0x90, 60, 100})
        .event(240, {0x90, 64, 100})
        .event(240, {0x90, 67, 100})
        .event(240, {0x90, 72, 100});
    t.event(1200, {0x80, 60, 0}).event(240, {0x80, 64, 0}).event(240, {0x80, 67, 0}).event(240, {0x80, 72, 0});
    t.end();
    smf::write(path.string(), smf::file(0, 480, {t}));
}

// Ctrl-C, SIGTERM, SIGHUP, the end of the input and Return-then-0 with the
// JACK backend (whose library runs threads of its own) while notes are being
// played: every note-on that went out has its release, once, no release goes
// out for a note that was not sounding, the run is logged, and the program
// ends within 1.5 s, by the signal it got.
TEST_F(JackTest, EveryWayOutMidPhraseReleasesEveryNoteAndLogsTheRun) {
    struct Case {
        int signal;  // 0: Return, then 0; -1: the end of the input
        const char* parser;
    } cases[] = {{SIGINT, "octave_parser"},  {SIGTERM, "BlurpParser"}, {SIGINT, "score_parser"},
                 {SIGTERM, "octave_parser"}, {0, "octave_parser"},     {0, "BlurpParser"},
                 {0, "score_parser"},        {SIGHUP, "BlurpParser"},  {-1, "BlurpParser"},
                 {-1, "score_parser"}};
    write_long_notes(dir_ / "test_MIDI_file.mid");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parser) + (c.signal == SIGINT   ? ", Ctrl-C"
                                              : c.signal == 0      ? ", Return then 0"
                                              : c.signal == -1     ? ", the end of the input"
                                              : c.signal == SIGHUP ? ", SIGHUP"
                                                                   : ", SIGTERM"));
        std::error_code ignored;
        fs::remove(dir_ / "Zindo.log", ignored);
        fs::remove(dir_ / "output", ignored);
        // A key held from 300 ms on, never released.
        Peer peer(dir_, "zp_stop", "-w -t 4000 @300 90 3C 5A");
        ASSERT_TRUE(peer.wait_ready()) << peer.messages();
        int input[2];
        ASSERT_EQ(pipe(input), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.c_str()) != 0) _exit(126);
            int out = open("output", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(input[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            close(input[0]);
            close(input[1]);
            close(out);
            unsetenv("ZINDO_CLIENT_NAME");
            setenv("ZINDO_MIDI", "jack", 1);
            setenv("NO_COLOR", "", 1);
            execl(ZINDO_BINARY, ZINDO_BINARY, "zp_stop:out", "zp_stop:in", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(input[0]);
        auto output = [&] { return read_text(dir_ / "output"); };
        ASSERT_TRUE(wait_for_text(dir_ / "output", "\t 0. exit\n", 30)) << output();
        sleep_ms(200);
        std::smatch m;
        std::string menu = output();
        ASSERT_TRUE(std::regex_search(menu, m, std::regex("\t([ \\d]\\d)\\. " + std::string(c.parser) + "\n")));
        std::string choice = std::string(m[1]) + "\n";
        ASSERT_EQ(write(input[1], choice.data(), choice.size()), ssize_t(choice.size()));
        ASSERT_TRUE(peer.wait_connected()) << peer.messages();
        sleep_ms(1200);  // in the middle of the playing
        auto sent = Clock::now();
        bool closed = false;
        if (c.signal == -1) {
            close(input[1]);
            closed = true;
        } else if (c.signal != 0) {
            kill(pid, c.signal);
        } else {
            std::string keys = "\n";
            ASSERT_EQ(write(input[1], keys.data(), keys.size()), ssize_t(keys.size()));
            ASSERT_TRUE(wait_for_text(dir_ / "output", "Please select a parser", 10, menu.size())) << output();
            sent = Clock::now();
            keys = "0\n";
            ASSERT_EQ(write(input[1], keys.data(), keys.size()), ssize_t(keys.size()));
        }
        int status = 0;
        bool ended = false;
        for (auto end = sent + std::chrono::seconds(30); !ended && Clock::now() < end;) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended) sleep_ms(1);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        if (!closed) close(input[1]);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            FAIL() << "the program did not end:\n" << output();
        }
        EXPECT_LT(seconds, 1.5);
        if (c.signal > 0)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        std::string log = read_text(dir_ / "Zindo.log");
        EXPECT_EQ(log.rfind("Zindo Pelkwin 1.8a running " + std::string(c.parser) + "\n", 0), 0u) << log;
        peer.wait();
        std::vector<PeerEvent> events = peer.events();
        EXPECT_GT(events.size(), 0u) << "nothing was played";
        std::string needless;
        EXPECT_EQ(left_sounding(events, &needless), "") << "channel/key left sounding";
        std::string all;
        for (const PeerEvent& e : events) {
            all += std::to_string(e.ms);
            for (int b : e.bytes) all += " " + std::to_string(b);
            all += "\n";
        }
        EXPECT_EQ(needless, "") << "releases (channel/key@ms) of notes not sounding\n" << all;
    }
}

}  // namespace
}  // namespace jack_e2e
