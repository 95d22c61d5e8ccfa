// The real program with the synthesizer backend: what it says when it cannot
// sound (one Warning naming what is missing, no node, and the program goes
// on), that it says nothing when it was only an option, and that it is listed
// when it can.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

#include "tests/support/text.h"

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
        // The right header and nothing after it.
        std::ifstream real("/usr/share/sounds/sf2/default-GM.sf2", std::ios::binary);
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

TEST_F(SynthProgram, AnOptionalSynthesizerThatCannotSoundSaysNothing) {
    std::string none = (dir_ / "none.sf2").string();
    // Unset, every backend is asked: JACK is pointed at a server that does not
    // exist, so that this program never meets the tests' own.
    std::string jack = " JACK_DEFAULT_SERVER=zindo-no-server-" + std::to_string(getpid());
    for (std::string midi : {"ZINDO_MIDI='synth?,virtual'", "-u ZINDO_MIDI"}) {
        std::string out = run(midi + jack + " ZINDO_SOUNDFONT='" + none + "'");
        EXPECT_EQ(out.find("Zindo Synth"), std::string::npos) << midi << "\n" << out;
        EXPECT_NE(out.find("Info: WhatNodesParser now active.\n"), std::string::npos) << out;
    }
}

TEST_F(SynthProgram, ASynthesizerThatCanSoundIsListed) {
    std::string out = run("ZINDO_MIDI=synth,virtual ZINDO_SYNTH_FILE='" + (dir_ / "take.wav").string() + "'");
    EXPECT_NE(out.find("\nOutput Nodes:\n  Zindo Synth\n  Zindo virtual out\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
}

}  // namespace
