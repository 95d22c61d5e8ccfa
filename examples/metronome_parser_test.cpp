// Tests of the example parser on the fake MIDI backend: the test plays the
// keyboard and reads what the parser sent and printed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/zindo.h"
#include "tests/support/midi_fake.h"
#include "platform/timer.h"
#include "timing/clock.h"

namespace {

std::mutex text_lock;
std::string text;

int capture(const char* piece, int) {
    std::lock_guard<std::mutex> hold(text_lock);
    text += piece;
    return 0;
}

std::string printed() {
    std::lock_guard<std::mutex> hold(text_lock);
    return text;
}

template <typename F>
bool eventually(F condition) {
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

ParserHandle make(Zindo* z, const char* name) {
    for (int i = 0; i < parser_count(); ++i)
        if (std::strcmp(parser_name(i), name) == 0) return ParserHandle(parser_factory(i)(z));
    return ParserHandle();
}

TEST(MetronomeParser, ClicksOnTheDrumChannelAndTimesTheNotesPlayed) {
    fake_midi_install({"Keys"}, {"Drums"});
    Settings settings;
    copy_setting_name(settings.input_name, "keys");
    copy_setting_name(settings.output_name, "drums");
    settings.log_statistics = 0;
    settings.output_hook = capture;
    {
        Zindo z(settings);
        z.install_parser(make(&z, "metronome_parser"), "metronome_parser");

        // The first click goes out half a second after the start.
        ASSERT_TRUE(eventually([] { return !fake_sends().empty(); }));
        FakeSend first = fake_sends()[0];
        EXPECT_EQ(first.bytes, (std::vector<uint8_t>{0x99, 76, 100}));

        // A key played 20 ms after that click, stamped as the device would stamp it.
        uint32_t now_ms = uint32_t(time_diff(clock_now(), z.midi.input_start_time)) / 2;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fake_inject_short(0, pack_short(0x90, 60, 90), now_ms + 20);
        ASSERT_TRUE(eventually([] { return printed().find("key  60") != std::string::npos; }));

        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
    }
    fake_midi_remove();
}

// The beat calls: the clicks come from a task at the beats of the beat clock
// at 120 (one every 500 ms of its grid), and a note is placed among the
// beats by its arrival stamp.
TEST(MetronomeParser, ClicksOnTheBeatClockAndPlacesNotesAmongItsBeats) {
    fake_midi_install({"Keys"}, {"Drums"});
    Settings settings;
    copy_setting_name(settings.input_name, "keys");
    copy_setting_name(settings.output_name, "drums");
    settings.log_statistics = 0;
    settings.output_hook = capture;
    {
        Zindo z(settings);
        int64_t before = clock_now_us();
        z.install_parser(make(&z, "metronome_parser"), "metronome_parser");
        int64_t beat0 = 0, beat3 = 0;
        double tempo = 0;
        {
            CriticalSection::Guard hold(z.big_lock);
            beat0 = z.s.beats.us_of_beat(0);
            beat3 = z.s.beats.us_of_beat(3);
            tempo = z.s.beats.tempo();
        }
        EXPECT_EQ(tempo, 120);
        EXPECT_GE(beat0, before + 500000);
        EXPECT_EQ(beat3 - beat0, 1500000);
        // Two clicks, each at or after its beat: the fake sends at once, so
        // the beat task runs at the beat.
        ASSERT_TRUE(eventually([] { return fake_sends().size() >= 3; }));
        EXPECT_GE(clock_now_us(), beat0 + 500000);
        // A key 20 ms after beat 3 and one 30 ms before beat 4, stamped so.
        auto play_at = [](int64_t us) {
            int64_t ns = monotonic_ns() + (us - clock_now_us()) * 1000;
            fake_inject_short_at(0, pack_short(0x90, 60, 90), ns);
        };
        while (clock_now_us() < beat3 + 20000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        play_at(beat3 + 20000);
        ASSERT_TRUE(eventually([] {
            return printed().find("key  60  +20.0 ms from the beat\n") != std::string::npos;
        })) << printed();
        while (clock_now_us() < beat3 + 470000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        play_at(beat3 + 470000);
        ASSERT_TRUE(eventually([] {
            return printed().find("key  60  -30.0 ms from the beat\n") != std::string::npos;
        })) << printed();
        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
        // Return cancelled the click task.
        CriticalSection::Guard hold(z.big_lock);
        for (int i = 0; i < BeatClock::task_count; ++i) EXPECT_EQ(z.s.beats.task(i), nullptr);
    }
    fake_midi_remove();
}

// Return and a quick new choice, three times: the clicks stay twice a second,
// counted over two seconds of the program's own clock.
TEST(MetronomeParser, AQuickNewChoiceLeavesOneClickGoing) {
    fake_midi_install({"Keys"}, {"Drums"});
    Settings settings;
    copy_setting_name(settings.input_name, "keys");
    copy_setting_name(settings.output_name, "drums");
    settings.log_statistics = 0;
    settings.output_hook = capture;
    {
        Zindo z(settings);
        for (int i = 0; i < 3; ++i) {
            z.install_parser(make(&z, "metronome_parser"), "metronome_parser");
            z.install_parser(ParserHandle(), "");
        }
        z.install_parser(make(&z, "metronome_parser"), "metronome_parser");
        auto wait_clock = [](int32_t demims) {
            int32_t from = clock_now();
            while (time_diff(clock_now(), from) < demims)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        };
        wait_clock(1200);  // every earlier task has had its turn
        size_t before = fake_sends().size();
        int32_t from = clock_now();
        wait_clock(4000);
        int32_t span = time_diff(clock_now(), from);
        size_t clicks = 0;
        std::vector<FakeSend> sends = fake_sends();
        for (size_t i = before; i < sends.size(); ++i)
            if (sends[i].bytes == std::vector<uint8_t>{0x99, 76, 100}) ++clicks;
        EXPECT_LE(clicks, size_t(span / 1000 + 1));
        EXPECT_GE(clicks, size_t(span / 1000 - 1));
        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
    }
    fake_midi_remove();
}

}  // namespace
