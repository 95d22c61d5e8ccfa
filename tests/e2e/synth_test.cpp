// The real program with the synthesizer backend: what it says when it cannot
// sound (one Warning naming what is missing, no node, and the program goes
// on), that it says nothing when it was only an option, and that it is listed
// when it can.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "tests/support/text.h"
#include "tests/synth/synth_tap.h"

namespace {

namespace fs = std::filesystem;

using test_support::count_of;
using test_support::read_text;

class SynthProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("zindo_synth_e2e_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "notes.sf2") << "these are notes, not a SoundFont\n";
        // The right header and nothing after it, cut from the SoundFont the
        // program would load.
        const char* named = std::getenv("ZINDO_SOUNDFONT");
        std::ifstream real(named != nullptr && *named != '\0' ? named : "/usr/share/sounds/sf2/default-GM.sf2",
                           std::ios::binary);
        char head[4096] = {};
        real.read(head, sizeof head);
        std::ofstream(dir_ / "cut.sf2", std::ios::binary).write(head, real.gcount());
    }
    void TearDown() override {
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(dir_, ignored);
    }

    // The node lister, run once, then 0; the program's output.
    std::string run(const std::string& env) {
        std::string command = "cd '" + dir_.string() + "' && printf '0\\n' | env " + env +
                              " NO_COLOR= timeout 60 '" + std::string(ZINDO_BINARY) +
                              "' virtual virtual > menu 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::smatch m;
        std::string menu = read_text(dir_ / "menu");
        if (!std::regex_search(menu, m, std::regex("\t *(\\d+)\\. WhatNodesParser\n"))) {
            ADD_FAILURE() << "no node lister on the menu:\n" << menu;
            return menu;
        }
        command = "cd '" + dir_.string() + "' && printf '" + std::string(m[1]) + "\\n\\n0\\n' | env " + env +
                  " NO_COLOR= timeout 60 '" + std::string(ZINDO_BINARY) +
                  "' virtual virtual > output 2>&1; echo $? > status";
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(std::atoi(read_text(dir_ / "status").c_str()), 0);
        return read_text(dir_ / "output");
    }

    // The menu number of a parser, from a run that ends at once.
    std::string number_of(const std::string& parser, const std::string& env) {
        std::string command = "cd '" + dir_.string() + "' && printf '0\\n' | env " + env +
                              " NO_COLOR= timeout 60 '" + std::string(ZINDO_BINARY) +
                              "' virtual virtual > menu 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::smatch m;
        std::string menu = read_text(dir_ / "menu");
        if (!std::regex_search(menu, m, std::regex("\t *(\\d+)\\. " + parser + "\n"))) {
            ADD_FAILURE() << "no " << parser << " on the menu:\n" << menu;
            return "0";
        }
        return m[1];
    }

    // BlurpParser recorded into take.wav, ended after `seconds` by `end`: a
    // shell command that may use $pid (the program) and write to descriptor 3
    // (its standard input). The program's exit status.
    int take(const std::string& end, double seconds = 2.5) {
        std::string env = "-u ZINDO_SYNTH_AUDIO ZINDO_MIDI=synth,virtual ZINDO_SYNTH_FILE=take.wav";
        static const std::string blurp = number_of("BlurpParser", env);
        // Job control on: a program started in the background takes SIGINT.
        std::ofstream(dir_ / "run.sh") << "set -m\n"
                                       << "cd '" << dir_.string() << "' || exit 1\n"
                                       << "rm -f take.wav in; mkfifo in\n"
                                       << "env " << env << " NO_COLOR= '" << ZINDO_BINARY
                                       << "' virtual 'Zindo Synth' < in > output 2>&1 &\n"
                                       << "pid=$!\n"
                                       // The watchdog's sleep holds no descriptor of the test's, so
                                       // that the harness reading its output does not wait for it.
                                       << "(sleep 60 & s=$!; trap 'kill $s; exit 0' TERM; wait $s; "
                                          "kill -KILL $pid) > /dev/null 2>&1 3>&- &\n"
                                       << "watchdog=$!\n"
                                       << "exec 3> in\n"
                                       << "printf '" << blurp << "\\n' >&3\n"
                                       << "sleep " << seconds << "\n"
                                       << end << "\n"
                                       << "wait $pid; status=$?\n"
                                       << "kill $watchdog 2> /dev/null\n"
                                       << "exec 3>&-\n"
                                       << "exit $status\n";
        int r = std::system(("bash '" + (dir_ / "run.sh").string() + "'").c_str());
        return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
    }

    fs::path dir_;
};

TEST_F(SynthProgram, WhatIsMissingGetsOneWarningAndNoNode) {
    std::string none = (dir_ / "none.sf2").string();
    std::string server = "zindo-no-server-" + std::to_string(getpid());
    struct Case {
        std::string env;
        std::string warning;
    } cases[] = {
        {"ZINDO_SOUNDFONT='" + none + "'",
         "Warning: Zindo Synth left out: no SoundFont \"" + none +
             "\" (install timgm6mb-soundfont, or name one in ZINDO_SOUNDFONT)\n"},
        {"ZINDO_SOUNDFONT='" + (dir_ / "notes.sf2").string() + "'",
         "Warning: Zindo Synth left out: \"" + (dir_ / "notes.sf2").string() + "\" is not a SoundFont\n"},
        // Recording, so that the SoundFont is loaded whether or not audio answers.
        {"ZINDO_SYNTH_FILE='" + (dir_ / "take.wav").string() + "' ZINDO_SOUNDFONT='" +
             (dir_ / "cut.sf2").string() + "'",
         "Warning: Zindo Synth left out: \"" + (dir_ / "cut.sf2").string() +
             "\" is not a SoundFont FluidSynth can read\n"},
        {"ZINDO_SYNTH_AUDIO=jack JACK_DEFAULT_SERVER=" + server,
         "Warning: Zindo Synth left out: no audio output answers (tried jack)\n"},
        {"ZINDO_SYNTH_AUDIO=nonesuch",
         "Warning: Zindo Synth left out: no audio driver \"nonesuch\" in this FluidSynth"},
        {"ZINDO_SYNTH_FILE=/nonexistent/take.wav",
         "Warning: Zindo Synth left out: can't write \"/nonexistent/take.wav\"\n"},
    };
    for (const Case& c : cases) {
        std::string out = run("-u ZINDO_SYNTH_FILE ZINDO_MIDI=synth,virtual " + c.env);
        EXPECT_EQ(count_of(out, c.warning), 1u) << c.env << "\n" << out;
        EXPECT_EQ(count_of(out, "Warning"), 1u) << c.env << "\n" << out;
        EXPECT_NE(out.find("\nOutput Nodes:\n  Zindo virtual out\n\nInput Nodes:\n  Zindo virtual in\n\n"),
                  std::string::npos)
            << c.env << "\n"
            << out;
    }
}

TEST_F(SynthProgram, AnOptionalSynthesizerThatCannotSoundSaysSoInOneInfoLine) {
    std::string none = (dir_ / "none.sf2").string();
    // Unset, every backend is asked: JACK is pointed at a server that does not
    // exist, so that this program never meets the tests' own.
    std::string jack = " JACK_DEFAULT_SERVER=zindo-no-server-" + std::to_string(getpid());
    std::string info =
        "Info: Zindo Synth left out: no SoundFont \"" + none +
        "\" (install timgm6mb-soundfont, or name one in ZINDO_SOUNDFONT). The parsers play into the "
        "other output nodes instead (the virtual loopback makes no sound).\n";
    for (std::string midi : {"ZINDO_MIDI='synth?,virtual'", "-u ZINDO_MIDI"}) {
        std::string out = run(midi + jack + " ZINDO_SOUNDFONT='" + none + "'");
        EXPECT_EQ(count_of(out, info), 1u) << midi << "\n" << out;
        EXPECT_EQ(count_of(out, "Zindo Synth"), 1u) << midi << "\n" << out;
        EXPECT_EQ(count_of(out, "Warning: Zindo Synth"), 0u) << midi << "\n" << out;
        EXPECT_NE(out.find("Info: WhatNodesParser now active.\n"), std::string::npos) << out;
    }
}

TEST_F(SynthProgram, ASynthesizerThatCanSoundIsListed) {
    std::string out = run("ZINDO_MIDI=synth,virtual ZINDO_SYNTH_FILE='" + (dir_ / "take.wav").string() + "'");
    EXPECT_NE(out.find("\nOutput Nodes:\n  Zindo Synth\n  Zindo virtual out\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
}

// However the program ends, the take's sound dies away before it ends, as the
// program promises and with any SoundFont: without a click (no step from one
// sample to the next after the music's last loud moment, nor from the last
// sample to the silence after the take, larger than the music itself has),
// and its last 50 ms far below its loudest moment in the second before them.
TEST_F(SynthProgram, ATakeEndsInSilenceAtEveryWayOut) {
    struct Case {
        const char* how;
        std::string end;
        int status;
    } cases[] = {
        {"Ctrl-C", "kill -INT $pid", 130},
        {"SIGTERM", "kill -TERM $pid", 143},
        {"0 while it plays, 0 at the menu", "printf '0\\n0\\n' >&3", 0},
        {"Return, then 0", "printf '\\n' >&3; sleep 0.3; printf '0\\n' >&3", 0},
        {"the end of the input", "exec 3>&-", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(take(c.end), c.status) << c.how << "\n" << read_text(dir_ / "output");
        synth_tap::Take t = synth_tap::read_wav(dir_ / "take.wav");
        ASSERT_GT(t.rate, 0) << c.how << ": no readable take";
        double length = 1000.0 * double(t.x.size()) / t.rate;
        ASSERT_GT(length, 2000) << c.how;
        double loudest = -200, loudest_before_end = -200;
        for (double ms = 0; ms + 50 <= length; ms += 10) {
            double level = synth_tap::level_db(t, ms, ms + 50);
            loudest = std::max(loudest, level);
            if (ms >= length - 1050 && ms + 50 <= length - 50)
                loudest_before_end = std::max(loudest_before_end, level);
        }
        double last = synth_tap::level_db(t, length - 50, length);
        // The music: up to its last 10 ms within 20 dB of its loudest.
        double music_end = 0;
        for (double ms = 0; ms + 10 <= length; ms += 5)
            if (synth_tap::level_db(t, ms, ms + 10) > loudest - 20) music_end = ms + 10;
        size_t tail = std::min(t.x.size(), size_t(music_end * t.rate / 1000));
        float music_step = 0, tail_step = std::fabs(t.x.back());
        for (size_t i = 1; i < t.x.size(); ++i) {
            float& most = i < tail ? music_step : tail_step;
            most = std::max(most, std::fabs(t.x[i] - t.x[i - 1]));
        }
        std::printf(
            "%s: the last 50 ms at %.1f dB, the loudest of the second before at %.1f dB; the largest "
            "step %.4f after the music's last loud moment (%.0f ms before the end), %.4f before\n",
            c.how, last, loudest_before_end, tail_step, length - music_end, music_step);
        EXPECT_GT(loudest, -40) << c.how << ": the take has no sound";
        EXPECT_LT(last, loudest_before_end - 30) << c.how << ": the take ends at " << last << " dB, "
                                                 << loudest_before_end << " dB in the second before";
        EXPECT_LE(tail_step, music_step) << c.how << ": a click as the sound dies away";
        // Dying away takes a second or two at most.
        EXPECT_LT(length, 2500 + 2000) << c.how;
    }
}

// A killed program leaves a take that reads back up to about a second before
// the kill: the header follows the frames while they are written.
TEST_F(SynthProgram, AKilledProgramsTakeReadsBack) {
    EXPECT_EQ(take("kill -KILL $pid", 3.5), 128 + 9);
    synth_tap::Take t = synth_tap::read_wav(dir_ / "take.wav");
    ASSERT_GT(t.rate, 0) << "no readable take";
    double length = 1000.0 * double(t.x.size()) / t.rate;
    // The first burst comes a second after the choice: it is in the take.
    EXPECT_GE(length, 1500) << "the take reads as " << length << " ms";
    EXPECT_GT(synth_tap::level_db(t, 1000, length), -40) << "no sound in the take";
}

}  // namespace
