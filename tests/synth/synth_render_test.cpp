// The synthesizer rendered into a WAV file (ZINDO_SYNTH_FILE): parsers play
// into "Zindo Synth" through a tap that notes the instant of every send, and
// the note onsets found in the file's energy envelope must fall at those
// instants, with silence where nothing was sounding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/parser.h"
#include "core/zindo.h"
#include "platform/losses.h"
#include "devices/midi_backend.h"
#include "platform/timer.h"
#include "tests/scores/smf_writer.h"
#include "tests/synth/synth_tap.h"

namespace {

namespace fs = std::filesystem;
using namespace synth_tap;

// ---- the fixture ----

int keys_hook(const char*, int) { return 0; }

class SynthRender : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("zindo_synth_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
        old_dir_ = fs::current_path();
        fs::current_path(dir_);
        ::setenv("ZINDO_SYNTH_FILE", (dir_ / "take.wav").c_str(), 1);
        {
            std::lock_guard<std::mutex> g(tap().lock);
            tap().sent.clear();
        }
        midi_backend_override(&tap_backend);
        midi_devices_refresh();
    }
    void TearDown() override {
        z_.reset();
        midi_backend_override(nullptr);
        midi_devices_refresh();
        ::unsetenv("ZINDO_SYNTH_FILE");
        fs::current_path(old_dir_);
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(dir_, ignored);
    }

    void start_environment() {
        Settings settings;
        copy_setting_name(settings.input_name, "Keys");
        copy_setting_name(settings.output_name, "Zindo Synth");
        settings.log_statistics = 0;
        settings.output_hook = keys_hook;
        z_ = std::make_unique<Zindo>(settings);
        ASSERT_EQ(std::string(z_->midi.output_node_name(0)), "Zindo Synth");
    }
    void start(const char* name) {
        for (int i = 0; i < parser_count(); ++i) {
            if (std::strcmp(parser_name(i), name) != 0) continue;
            ParserHandle h(parser_factory(i)(z_.get()));
            ASSERT_TRUE(h) << name;
            z_->install_parser(h, name);
            return;
        }
        FAIL() << "no parser " << name;
    }
    void stop() {
        z_->install_parser(ParserHandle(), "");
        z_->midi.close_inputs();
    }
    static void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    static void key(uint32_t word) {
        ASSERT_NE(tap().keys, nullptr);
        midi_in_short(tap().keys, word, midi_in_elapsed_ms(tap().keys));
    }

    // Ends the take and checks it: every onset within 5 ms of a note sent
    // after a rest (300 ms with nothing sounding) and every such note found,
    // sound after every note on, and silence where nothing was sounding.
    void check_take(size_t at_least_notes) {
        z_.reset();  // closes the output: the file is complete
        Take t = read_wav(dir_ / "take.wav");
        ASSERT_GT(t.rate, 0) << "no WAV file";
        Tap& p = tap();
        auto ms = [&](int64_t ns) { return double(ns - p.opened_before) / 1e6; };
        struct Note {
            double on, off;
        };
        std::vector<Note> notes;
        std::vector<double> sounding(128 * 16, -1);
        for (const Sent& s : p.sent) {
            int kind = s.status & 0xF0, slot = (s.status & 0x0F) * 128 + s.data1;
            if (kind == 0x90 && s.data2 > 0) {
                sounding[size_t(slot)] = double(notes.size());
                notes.push_back({ms(s.ns), 1e12});
            } else if ((kind == 0x80 || kind == 0x90) && sounding[size_t(slot)] >= 0) {
                notes[size_t(sounding[size_t(slot)])].off = ms(s.ns);
                sounding[size_t(slot)] = -1;
            }
        }
        ASSERT_GE(notes.size(), at_least_notes);
        double end_ms = 1000.0 * double(t.x.size()) / t.rate;
        // The notes that start after a rest: the onsets to be found.
        std::vector<double> starts;
        double last_off = -1e9;
        for (const Note& n : notes) {
            if (n.on - last_off >= 250) starts.push_back(n.on);
            last_off = std::max(last_off, n.off);
            // Sound where a note was sent.
            EXPECT_GT(level_db(t, n.on + 3, n.on + 30), -50)
                << "no sound after the note sent at " << n.on << " ms";
        }
        std::vector<double> found = onsets(t);
        for (double s : starts) {
            auto near = std::find_if(found.begin(), found.end(), [&](double o) { return std::fabs(o - s) <= 5; });
            EXPECT_NE(near, found.end()) << "no onset within 5 ms of the note sent at " << s << " ms";
            if (near != found.end()) std::printf("note sent at %9.2f ms, onset at %9.2f ms\n", s, *near);
        }
        for (double o : found) {
            bool sent = std::any_of(notes.begin(), notes.end(),
                                    [&](const Note& n) { return std::fabs(o - n.on) <= 5; });
            EXPECT_TRUE(sent) << "an onset at " << o << " ms where no note was sent";
        }
        // Silence: nothing at all before the first note, and the rests well
        // after each release (the reverb's tail dies away meanwhile).
        EXPECT_LT(level_db(t, 0, notes.front().on - 1), -100) << "sound before the first note";
        double quiet_from = -1e9;
        for (const Note& n : notes) {
            if (n.on - quiet_from > 50) {
                EXPECT_LT(level_db(t, quiet_from, n.on - 2), -60) << "sound in the rest before " << n.on << " ms";
            }
            quiet_from = std::max(quiet_from, std::min(n.off, end_ms) + 300);
        }
        if (end_ms - quiet_from > 100) {
            EXPECT_LT(level_db(t, quiet_from, end_ms), -60) << "sound after the last note";
        }
    }

    std::unique_ptr<Zindo> z_;
    fs::path dir_, old_dir_;
};

TEST_F(SynthRender, BlurpParsersBurstsStartWhenTheyWereSent) {
    start_environment();
    start("BlurpParser");
    sleep_ms(3300);  // three bursts, the first a second after the start
    stop();
    sleep_ms(1200);  // the last release and its tail
    check_take(3 * 13);
}

TEST_F(SynthRender, ScoreParserPlaysAShortTuneWhereItsNotesWereSent) {
    // Eight sixteenth notes a beat apart, 500 ms, then 400 ms after a tempo
    // change: at key 60 the file plays at its own speed and pitch.
    smf::Track tempo;
    tempo.tempo(0, 500000).tempo(1920, 400000).end(0);
    smf::Track tune;
    // On a xylophone, whose notes start at once (some of the piano's swell in
    // over a few milliseconds, which an envelope reads as a late onset).
    const int keys[] = {60, 64, 67, 72, 67, 64, 62, 65};
    tune.event(0, {0xC0, 13});
    for (int i = 0; i < 8; ++i) {
        tune.event(i == 0 ? 0 : 360, {0x90, uint8_t(keys[i]), 100});  // a sixteenth, then a rest
        tune.event(120, {0x80, uint8_t(keys[i]), 64});
    }
    tune.end(0);
    smf::write((dir_ / "test_MIDI_file.mid").string(), smf::file(1, 480, {tempo, tune}));
    start_environment();
    start("score_parser");
    sleep_ms(300);
    key(0x643C90);  // key 60 pressed: the tune at its own speed and pitch
    sleep_ms(3700);
    key(0x403C80);  // released: the tune stops
    sleep_ms(200);
    stop();
    sleep_ms(1000);
    check_take(8);
}

// System exclusive reaches the synthesizer: a channel silenced by its volume
// control sounds again after a General MIDI reset.
TEST_F(SynthRender, AGeneralMidiResetReachesTheSynthesizer) {
    ASSERT_EQ(midiOutGetNumDevs(), 1u);
    HMIDIOUT out = nullptr;
    auto callback = [](MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {};
    ASSERT_EQ(midiOutOpen(&out, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    int64_t origin = tap().opened_before;
    auto at = [&](int ms) { sleep_until_ns(origin + int64_t(ms) * 1000000); };
    at(100);
    midiOutShortMsg(out, 0x0007B0);  // channel volume 0
    at(200);
    midiOutShortMsg(out, 0x643C90);
    at(500);
    midiOutShortMsg(out, 0x003C90);
    at(800);
    char reset[] = {char(0xF0), 0x7E, 0x7F, 0x09, 0x01, char(0xF7)};
    MIDIHDR h{};
    h.data = reset;
    h.buffer_length = sizeof reset;
    ASSERT_EQ(midiOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &h, sizeof h), MMSYSERR_NOERROR);
    at(900);
    midiOutShortMsg(out, 0x643C90);
    at(1200);
    midiOutShortMsg(out, 0x003C90);
    at(1400);
    ASSERT_TRUE(h.flags & MHDR_DONE);
    ASSERT_EQ(midiOutUnprepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    Take t = read_wav(dir_ / "take.wav");
    ASSERT_GT(t.rate, 0);
    EXPECT_LT(level_db(t, 0, 880), -100) << "the silenced channel sounded";
    EXPECT_GT(level_db(t, 905, 1000), -50) << "the channel stayed silent after the reset";
}

// A flood faster than the audio side takes it: the sender never waits, what
// finds the ring full is lost, and that is told once, as a count, on the main
// thread.
TEST_F(SynthRender, AFloodThatOverflowsTheRingIsCountedAndToldOnce) {
    HMIDIOUT out = nullptr;
    auto callback = [](MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {};
    ASSERT_EQ(midiOutOpen(&out, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    char text[512];
    while (midi_device_notice(text, sizeof text)) {
    }  // whatever earlier tests left
    tap().sent.reserve(40000);
    LossCounts before = loss_counts();
    int64_t start = monotonic_ns();
    for (int i = 0; i < 20000; ++i) midiOutShortMsg(out, i % 2 == 0 ? 0x403C90 : 0x403C80);
    int64_t took = monotonic_ns() - start;
    ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_LT(took, 2000000000) << "the sends waited";
    // Told once; FluidSynth may have its say too (its own queue overflows).
    int told = 0;
    unsigned long long lost = 0;
    while (midi_device_notice(text, sizeof text))
        if (std::sscanf(text, "Zindo Synth: %llu messages lost, the audio side was not keeping up", &lost) == 1)
            ++told;
    EXPECT_EQ(told, 1);
    EXPECT_GT(lost, 0u);
    EXPECT_LE(lost, 20000u - 8192u);
    // The same count is the run's losses'.
    EXPECT_EQ(loss_counts().since(before).n[size_t(LossKind::synth)], lost);
}

}  // namespace
