// The synthesizer playing live through an audio driver: JACK, on a dummy
// server of the test's own, recorded from the synthesizer's ports with
// jack_rec. The recording's time 0 is unknown, so what is checked is that the
// notes sound at the frames the synthesizer placed them at, each at its own
// place within its period and not bunched at the period's start. How close
// those places follow the send instants depends on how steadily the driver
// calls back, which a loaded machine bends: bench/synth.sh measures that.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi_backend.h"
#include "platform/timer.h"
#include "tests/support/jack_servers.h"
#include "tests/synth/synth_tap.h"

namespace {

namespace fs = std::filesystem;
using namespace synth_tap;

constexpr int period = 256;

class SynthLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v jackd > /dev/null 2>&1 && command -v jack_rec > /dev/null 2>&1") != 0) {
            ZINDO_NO_JACK_SERVER("jackd or jack_rec is not installed");
        }
        server_ = test_support::own_jack_server(0, "zindo-synth-live-" + std::to_string(getpid()));
        dir_ = fs::temp_directory_path() / ("zindo_synth_live_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        if (!start_server()) {
            ZINDO_NO_JACK_SERVER("no JACK server could be started here:\n" << read_text("jackd.log"));
        }
        ::setenv("JACK_DEFAULT_SERVER", server_.c_str(), 1);
        ::setenv("ZINDO_SYNTH_AUDIO", "jack", 1);
        ::unsetenv("ZINDO_SYNTH_FILE");
        {
            std::lock_guard<std::mutex> g(tap().lock);
            tap().sent.clear();
        }
        midi_backend_override(&tap_backend);
        midi_devices_refresh();
        // A server that has just started on a loaded machine may not take a
        // new client at once (the driver's client times out): each refresh
        // tries the synthesizer again.
        for (int i = 0; i < 5 && midiOutGetNumDevs() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            midi_devices_refresh();
        }
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            // A synthesizer of another making, so that the one on this server
            // is taken down while the server still runs.
            ::setenv("ZINDO_SYNTH_FILE", (dir_ / "none.wav").c_str(), 1);
            midi_devices_refresh();
            midi_backend_override(nullptr);
            midi_devices_refresh();
            ::unsetenv("ZINDO_SYNTH_FILE");
            ::unsetenv("ZINDO_SYNTH_AUDIO");
            ::unsetenv("JACK_DEFAULT_SERVER");
        }
        if (dir_.empty()) return;
        stop_server();
        std::error_code ignored;
        if (!HasFailure()) fs::remove_all(dir_, ignored);
    }

    bool start_server() {
        run("JACK_NO_START_SERVER=1 setsid jackd -n " + server_ + " -t 5000 -d dummy -r 48000 -p " +
            std::to_string(period) + " >> jackd.log 2>&1 < /dev/null & echo $! > jackd.pid");
        for (int i = 0; i < 100 && !answers(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return answers();
    }
    void stop_server() {
        int pid = std::atoi(read_text("jackd.pid").c_str());
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Gone before the next test starts a server of the same name.
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
        }
    }
    int run(const std::string& command) {
        return std::system(("cd '" + dir_.string() + "' && { " + command + "\n}").c_str());
    }
    bool answers() {
        return run("JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=" + server_ +
                   " timeout 5 jack_lsp > /dev/null 2>&1") == 0;
    }
    std::string read_text(const std::string& name) {
        std::ifstream in(dir_ / name);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string server_;
    fs::path dir_;
    bool started_ = false;
};

TEST_F(SynthLive, NotesSoundAtTheFramesTheyWerePlacedAt) {
    ASSERT_EQ(midiOutGetNumDevs(), 1u) << "the synthesizer did not take the JACK server";
    run("JACK_DEFAULT_SERVER=" + server_ + " jack_rec -f live.wav -d 4 -b 16 'Zindo Synth:left' > rec.log 2>&1 &");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    HMIDIOUT out = nullptr;
    auto callback = [](MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {};
    ASSERT_EQ(midiOutOpen(&out, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    int64_t at = monotonic_ns() + 200000000;
    for (int i = 0; i < 14; ++i) {
        at += 150000000 + int64_t((i * 7919) % 17) * 4700000;  // 150 to 225 ms apart, no two alike
        sleep_until_ns(at);
        midiOutShortMsg(out, 0x644C99);  // a wood block: short, and at once
        sleep_until_ns(at + 50000000);
        midiOutShortMsg(out, 0x004C99);
    }
    ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_NEAR(synth_latency_ms(), 1000.0 * period / 48000, 0.01) << "the stated latency is one period";
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // jack_rec's four seconds end
    Take take = read_wav(dir_ / "live.wav");
    ASSERT_GT(take.rate, 0) << read_text("rec.log");
    std::vector<double> found = onsets(take);
    std::vector<double> sent;
    for (const Sent& s : tap().sent)
        if ((s.status & 0xF0) == 0x90 && s.data2 > 0) sent.push_back(double(s.ns) / 1e6);
    ASSERT_EQ(found.size(), sent.size()) << "onsets found in the recording";
    // The frames the note-ons were applied at: the synthesizer applies what
    // it is sent in the order sent, one placement each.
    std::vector<SynthPlacement> placed(512);
    placed.resize(size_t(synth_placements(placed.data(), int(placed.size()))));
    ASSERT_GE(placed.size(), tap().sent.size()) << "a placement for every message sent";
    std::vector<double> at_ms, offset;
    int within_period = 0;
    for (size_t i = 0; i < tap().sent.size(); ++i) {
        const Sent& s = tap().sent[i];
        if ((s.status & 0xF0) != 0x90 || s.data2 == 0) continue;
        at_ms.push_back(1000.0 * double(placed[i].frame) / 48000);
        if (placed[i].frame % period != 0) ++within_period;
    }
    for (size_t i = 0; i < sent.size(); ++i) offset.push_back(found[i] - at_ms[i]);
    std::vector<double> sorted = offset;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted[sorted.size() / 2];
    // A note placed inside FluidSynth's 64-frame block sounds from the block's
    // start, and the onset search walks a 0.5 ms grid over a sound that the
    // tail of the note before may mask a little: within a block and 1 ms of
    // where the other notes sounded against their placements. A note applied
    // at its period's start instead would be off by up to a period (5.3 ms).
    const double bound_ms = 1000.0 * 64 / 48000 + 1.0;
    for (size_t i = 1; i < sent.size(); ++i) {
        std::printf(
            "note %2zu sent %8.2f ms after the first, placed %8.2f ms after it, sounded %8.2f ms after it\n", i,
            sent[i] - sent[0], at_ms[i] - at_ms[0], found[i] - found[0]);
        EXPECT_GT(at_ms[i], at_ms[i - 1]) << "placed in the order sent";
    }
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_NEAR(offset[i], median, bound_ms) << "note " << i << " sounded away from where it was placed";
    // Each at its own place within its period, not at the period's start.
    EXPECT_GE(within_period, int(sent.size()) / 2) << "placements at the periods' starts";
}

// A note still sounding when the node closes is released and dies away,
// with any SoundFont: no step from one sample to the next after the note's
// last loud moment larger than the note itself has (a click), and the close
// returns only once the sound is over.
TEST_F(SynthLive, AtTheCloseTheSoundDiesAwayWithoutAClick) {
    ASSERT_EQ(midiOutGetNumDevs(), 1u) << "the synthesizer did not take the JACK server";
    run("JACK_DEFAULT_SERVER=" + server_ +
        " jack_rec -f close.wav -d 3 -b 16 'Zindo Synth:left' > rec.log 2>&1 &");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    HMIDIOUT out = nullptr;
    auto callback = [](MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {};
    ASSERT_EQ(midiOutOpen(&out, 0, callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    midiOutShortMsg(out, 0x7F40B0);  // the sustain pedal down, on the piano of channel 1,
    midiOutShortMsg(out, 0x7F3C90);  // holding middle C
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // jack_rec's three seconds end
    Take take = read_wav(dir_ / "close.wav");
    ASSERT_GT(take.rate, 0) << read_text("rec.log");
    double length = 1000.0 * double(take.x.size()) / take.rate;
    double loudest = -200;
    for (double ms = 0; ms + 10 <= length; ms += 5) loudest = std::max(loudest, level_db(take, ms, ms + 10));
    double loud_end = 0;
    for (double ms = 0; ms + 10 <= length; ms += 5)
        if (level_db(take, ms, ms + 10) > loudest - 20) loud_end = ms + 10;
    size_t tail = std::min(take.x.size(), size_t(loud_end * take.rate / 1000));
    float note_step = 0, tail_step = 0;
    for (size_t i = 1; i < take.x.size(); ++i) {
        float& most = i < tail ? note_step : tail_step;
        most = std::max(most, std::fabs(take.x[i] - take.x[i - 1]));
    }
    std::printf("the largest step %.4f after the note's last loud moment, %.4f before\n", tail_step, note_step);
    EXPECT_GT(loudest, -40) << "the note did not sound";
    EXPECT_LE(tail_step, note_step) << "a click as the sound died away";
    EXPECT_LT(level_db(take, length - 50, length), -80) << "still sounding at the end of the recording";
}

// The server goes away under the synthesizer and Zindo's JACK client, and
// comes back. libjack frees, at the next opening of any client of the
// process, the clients whose server went; each is closed before that, so that
// nothing closes a client twice, and the synthesizer plays again on the new
// server. (Both tests above in one process met the same fault: the second
// one's synthesizer opened a client after the first one's server had gone.)
TEST_F(SynthLive, AServerThatGoesAndComesBackLeavesNoClientClosedTwice) {
    ASSERT_EQ(midiOutGetNumDevs(), 1u) << "the synthesizer did not take the JACK server";
    midi_backend_override(nullptr);
    ::setenv("ZINDO_MIDI", "jack,synth", 1);
    midi_devices_refresh();  // Zindo's own JACK client too
    auto synth_listed = [] {
        for (unsigned i = 0; i < midiOutGetNumDevs(); ++i) {
            MIDIOUTCAPS caps{};
            if (midiOutGetDevCapsA(i, &caps, sizeof caps) == MMSYSERR_NOERROR && midi_out_device_present(i) &&
                std::string(caps.product_name) == "Zindo Synth")
                return int(i);
        }
        return -1;
    };
    ASSERT_GE(synth_listed(), 0);
    stop_server();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both clients hear of it
    midi_devices_refresh();  // tries a client while the server is away
    ASSERT_TRUE(start_server()) << read_text("jackd.log");
    int synth = -1;
    for (int i = 0; i < 10 && synth < 0; ++i) {
        midi_devices_refresh();
        synth = synth_listed();
        if (synth < 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ::unsetenv("ZINDO_MIDI");
    ASSERT_GE(synth, 0) << "the synthesizer was not offered again on the server's return";
    HMIDIOUT out = nullptr;
    auto callback = [](MidiHandle*, unsigned, uintptr_t, uintptr_t, uintptr_t) {};
    ASSERT_EQ(midiOutOpen(&out, unsigned(synth), callback, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutShortMsg(out, 0x644C99), MMSYSERR_NOERROR);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    SynthPlacement placed[4];
    EXPECT_GE(synth_placements(placed, 4), 1) << "the new server's driver applied nothing";
}

}  // namespace
