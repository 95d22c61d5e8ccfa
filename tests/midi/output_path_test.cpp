// The output path: what reaches the device for short messages with and
// without running status, system-exclusive sends that return at once and
// complete in the background, and every Warning of opening, sending and
// closing.
#include <chrono>
#include <cstring>
#include <thread>

#include "midi_env.h"
#include "timing/clock.h"

namespace midi_test {
namespace {

class OutputTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        std::strcpy(settings.serial_ports, "1");
        copy_setting_name(settings.output_name, "synth");
        make({"Keys In"}, {"Synth Out", "Other Out"});   // nodes 2 to 5 are COM1's
        reports();
    }

    static Message note(uint8_t status, uint8_t key, uint8_t node = 0) {
        Message m;
        m.status = status;
        m.data1 = key;
        m.data2 = 0x64;
        m.node = node;
        return m;
    }

    static Message sysex(std::vector<uint8_t> bytes, uint8_t node = 0) {
        Message m;
        m.set_sysex(bytes.data(), int(bytes.size()));
        m.node = node;
        return m;
    }

    static std::vector<uint32_t> words() {
        std::vector<uint32_t> w;
        for (const FakeSend& s : fake_sends())
            if (!s.is_long) w.push_back(s.word);
        return w;
    }

    static int long_sends() {
        int n = 0;
        for (const FakeSend& s : fake_sends()) n += s.is_long;
        return n;
    }
};

TEST_F(OutputTest, MessagesThatCannotBeSentAreReportedAndDropped) {
    Message meta;
    meta.set_meta(0x01, reinterpret_cast<const uint8_t*>("text"), 4);
    Message odd = sysex({0xF0, 0x7D, 0xF7});
    odd.ext->ed_type = 3;
    struct Case {
        Message m;
        std::string report;
    } cases[] = {
        {note(0x90, 60), "Warning: on \"Synth Out\" (node 0) attempt to write output when not open\n"},
        {note(0x90, 60, 6), "Warning: invalid output node 6\n"},
        {sysex({0xF0, 0x7D, 0xF7}),
         "Warning: on \"Synth Out\" (node 0) attempt to write output when not open\n"},
        {sysex({0xF0, 0x7D, 0xF7}, 6), "Warning: invalid output node 6\n"},
        {odd, "Warning: attempted to write extended message with unrecognized ed type\n"},
        {meta, ""},
    };
    for (const Case& c : cases) {
        midi->send(&c.m);
        EXPECT_EQ(reports(), c.report);
    }
    EXPECT_TRUE(fake_sends().empty());

    chosen_output = 2;
    EXPECT_EQ(midi->open_output(), 2);
    // System exclusive to a MIDIator returns at once and goes out in the
    // background, before what was sent after it; more than the node's
    // headers may be under way, each header free again once done.
    std::vector<uint8_t> expected;
    for (uint8_t k = 0; k < 6; ++k) {
        Message to_serial = sysex({0xF0, 0x7D, k, 0xF7}, 2);
        midi->send(&to_serial);
        expected.insert(expected.end(), {0xF0, 0x7D, k, 0xF7});
        if (k % 2 == 1) output_table->items[2].serial->flush();
    }
    Message serial_note = note(0x90, 60, 2);
    midi->send(&serial_note);
    expected.insert(expected.end(), {0x90, 60, 0x64});
    output_table->items[2].serial->flush();
    EXPECT_EQ(reports(), "");
    // More under way at once than the node has headers: the rest is dropped,
    // each with its Warning.
    std::vector<uint8_t> slow(3125, 0x11);  // a second each at the line's rate
    slow.front() = 0xF0;
    slow.back() = 0xF7;
    for (int k = 0; k < LongSends::slots + 1; ++k) {
        Message m = sysex(slow, 2);
        midi->send(&m);
    }
    EXPECT_EQ(reports(),
              "Warning: on \"MIDIator MS-124W output 1 on COM1\" (node 2) system exclusive of 3125 "
              "bytes dropped: " +
                  std::to_string(LongSends::slots) + " sent before it are still going out\n");
    midi->close_outputs();  // cuts the rest short
    reports();
    std::lock_guard<std::mutex> hold(capture_lock);
    ASSERT_GE(NullPort::transmitted.size(), expected.size());
    NullPort::transmitted.resize(expected.size());  // the slow ones' first bytes after them
    EXPECT_EQ(NullPort::transmitted, expected);
}

TEST_F(OutputTest, RunningStatusLeavesOutRepeatedStatusBytesOnlyWhenAsked) {
    const std::vector<uint8_t> statuses = {0x90, 0x90, 0xF8, 0x90, 0x90};
    struct Case {
        int running_status;
        std::vector<uint32_t> words;
    } cases[] = {
        {0, {0x643C90, 0x643D90, 0x643EF8, 0x643F90, 0x644090}},
        // A timing clock between leaves running status alone (MIDI 1.0).
        {1, {0x643C90, 0x643D, 0x643EF8, 0x643F, 0x6440}},
    };
    for (const Case& c : cases) {
        settings.running_status = c.running_status;
        fake_clear_sends();
        clock_now();
        EXPECT_EQ(midi->open_output(), 0);
        for (size_t i = 0; i < statuses.size(); ++i) {
            Message m = note(statuses[i], uint8_t(0x3C + i));
            midi->send(&m);
        }
        EXPECT_EQ(words(), c.words) << "running_status " << c.running_status;
    }
    // A shortened word still reaches the backend as the whole message.
    EXPECT_EQ(fake_sends()[1].bytes, (std::vector<uint8_t>{0x90, 0x3D, 0x64}));

    // System common ends running status: messages go out whole until half a
    // second passes without one.
    fake_clear_sends();
    for (uint8_t status : {0xF1, 0x90}) {
        Message m = note(status, 0x3D);
        midi->send(&m);
    }
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x643DF1, 0x643D90}));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    clock_now();
    fake_clear_sends();
    for (uint8_t key : {0x41, 0x42}) {
        Message m = note(0x90, key);
        midi->send(&m);
    }
    Message sx = sysex({0xF0, 0x7D, 0xF7});
    midi->send(&sx);   // system exclusive forgets the status too
    Message after = note(0x90, 0x43);
    midi->send(&after);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x6441, 0x6442, 0x644390}));
    EXPECT_EQ(reports(), "");
}

TEST_F(OutputTest, DeviceFailuresAreReportedWithTheirWords) {
    fake_fail(MidiOp::out_open, MMSYSERR_ALLOCATED);
    EXPECT_EQ(midi->open_output(), 0);
    EXPECT_EQ(reports(), "Warning: couldn't open connection to \"Synth Out\" (node 0)\n");
    EXPECT_FALSE(fake_output_open(0));

    midi->open_output();
    fake_fail(MidiOp::out_short, MMSYSERR_NOMEM);
    Message m = note(0x90, 60);
    midi->send(&m);
    EXPECT_EQ(reports(),
              "Warning: on \"Synth Out\" (node 0) output error -- Unable to allocate or lock memory.\n");

    struct Case {
        MidiOp op;
        std::string report;
    } cases[] = {
        {MidiOp::out_prepare, "Warning: on \"Synth Out\" (node 0) unable to prepare MIDIHDR for sysex\n"},
        {MidiOp::out_long,
         "Warning: on \"Synth Out\" (node 0) unable to send sysex of 3 bytes -- Unspecified error.\n"},
    };
    for (const Case& c : cases) {
        fake_fail(c.op, MMSYSERR_ERROR);
        Message sx = sysex({0xF0, 0x7D, 0xF7});
        midi->send(&sx);
        EXPECT_EQ(reports(), c.report);
    }
    // A header that could not be taken back at once is taken back later.
    fake_fail(MidiOp::out_unprepare, MMSYSERR_ERROR);
    for (uint8_t i = 1; i <= 2; ++i) {
        Message sx = sysex({0xF0, 0x7D, i, 0xF7});
        midi->send(&sx);
        EXPECT_EQ(fake_sends().back().bytes, (std::vector<uint8_t>{0xF0, 0x7D, i, 0xF7}));
    }
    EXPECT_EQ(reports(), "");

    fake_fail(MidiOp::out_close, MMSYSERR_ERROR);
    midi->close_outputs();
    EXPECT_EQ(reports(), "Warning: unable to close \"Synth Out\" (node 0)\n");
    EXPECT_TRUE(fake_output_open(0));
}

uint64_t output_losses() {
    uint64_t out = 0;
    midi_device_losses(nullptr, &out);
    return out;
}

TEST_F(OutputTest, LongSendsReturnAtOnceAndTheirBytesLiveUntilTheDeviceIsDone) {
    midi->open_output();
    fake_set_auto_done(false);
    Message first = sysex({0xF0, 0x7D, 0x01, 0xF7});
    midi->send(&first);
    Message after = note(0x90, 60);
    midi->send(&after);
    // Handed over in the order sent, neither waited for; the device holds the
    // first, and the node holds its bytes for it.
    ASSERT_EQ(fake_sends().size(), 2u);
    EXPECT_TRUE(fake_sends()[0].is_long);
    EXPECT_FALSE(fake_sends()[1].is_long);
    EXPECT_EQ(fake_outstanding_long_sends(0), 1);
    EXPECT_EQ(first.ext.count(), 2);
    ASSERT_TRUE(fake_deliver_done(0));
    midi->send(&after);  // the next send takes the header back
    EXPECT_EQ(first.ext.count(), 1);

    // While the device holds every header of the node, a send is refused,
    // said and counted; one header back, sends go again.
    std::vector<Message> held;
    for (int i = 0; i < 64; ++i) held.push_back(sysex({0xF0, 0x7D, uint8_t(i), 0xF7}));
    for (const Message& m : held) midi->send(&m);
    EXPECT_EQ(reports(), "");
    uint64_t lost = output_losses();
    Message refused = sysex({0xF0, 0x7D, 0x40, 0x41, 0xF7});
    midi->send(&refused);
    EXPECT_EQ(reports(),
              "Warning: on \"Synth Out\" (node 0) system exclusive of 5 bytes dropped: 64 sent before it are "
              "still going out\n");
    EXPECT_EQ(output_losses(), lost + 1);
    ASSERT_TRUE(fake_deliver_done(0));
    midi->send(&refused);
    EXPECT_EQ(reports(), "");
    EXPECT_EQ(fake_sends().back().bytes, (std::vector<uint8_t>{0xF0, 0x7D, 0x40, 0x41, 0xF7}));

    // Closed with 64 still out: the device gives up on them, said once.
    midi->close_outputs();
    EXPECT_FALSE(fake_output_open(0));
    EXPECT_EQ(reports(),
              "Warning: on \"Synth Out\" (node 0) 64 system exclusive messages did not go out whole (the first, "
              "of 4 bytes, was cut off after 0): the device could not take it before the node closed\n");
    EXPECT_EQ(output_losses(), lost + 1 + 64);
    for (const Message& m : held) EXPECT_EQ(m.ext.count(), 1);
}

// At the program's end a device whose queue still flows (a long dump going
// out slowly) is not waited for as long as it lasts: the close of the outputs
// gives it the lines' second, then what it holds comes back failed, said and
// counted; afterwards closes wait by their own rules again.
TEST_F(OutputTest, TheEndOfTheOutputsCutsADeviceWhoseQueueStillFlows) {
    midi->open_output();
    fake_set_auto_done(false);
    fake_set_slow_closes(true);
    Message dump = sysex({0xF0, 0x7D, 0x01, 0xF7});
    midi->send(&dump);
    uint64_t lost = output_losses();
    midi->close_outputs();
    EXPECT_EQ(fake_closes_cut(), 1);
    EXPECT_FALSE(fake_output_open(0));
    EXPECT_EQ(reports(),
              "Warning: on \"Synth Out\" (node 0) a system exclusive of 4 bytes was cut off after 0: the device "
              "could not take it before the node closed\n");
    EXPECT_EQ(output_losses(), lost + 1);
    EXPECT_EQ(dump.ext.count(), 1);
    EXPECT_FALSE(midi_out_end_overdue()) << "the end is over once the outputs are closed";
}

TEST_F(OutputTest, ADeviceThatGoesAwayMidDumpIsReportedOnceAndCounted) {
    midi->open_output();
    fake_set_auto_done(false);
    Message dump = sysex(std::vector<uint8_t>(1000, 0x11));
    dump.ext->sysex.data[0] = 0xF0;
    dump.ext->sysex.data[999] = 0xF7;
    midi->send(&dump);
    midi->send(&dump);
    uint64_t lost = output_losses();
    fake_output_lost(0);
    ASSERT_TRUE(fake_deliver_failed(0, 384));
    ASSERT_TRUE(fake_deliver_failed(0, 0));
    EXPECT_EQ(output_losses(), lost + 2);
    Message n = note(0x90, 60);
    for (int i = 0; i < 3; ++i) {
        midi->send(&n);
        midi->send(&dump);
    }
    EXPECT_EQ(reports(),
              "Warning: on \"Synth Out\" (node 0) 2 system exclusive messages did not go out whole (the first, "
              "of 1000 bytes, was cut off after 384): the device has gone away\n");
    midi->close_outputs();
    EXPECT_EQ(reports(), "");
    EXPECT_EQ(dump.ext.count(), 1);
}

// An output whose server went and came back is opened again whole, however
// the events fall: by the refresh that finds it lost, or by the next parser's
// opening. Its system exclusive goes out as before, more than 64 of it.
TEST_F(OutputTest, AnOutputOpenedAgainAfterItsServerCameBackIsWhole) {
    struct Case {
        const char* description;
        std::vector<const char*> events;
    } cases[] = {
        {"back before the refresh", {"lost", "back", "refresh"}},
        {"back after a refresh that opened it lost", {"lost", "refresh", "back", "refresh"}},
        {"unplugged with its server, then back", {"lost", "unplug", "refresh", "plug", "back", "refresh"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        midi->open_output();
        for (const std::string e : c.events) {
            if (e == "lost") fake_output_lost(0);
            if (e == "back") fake_output_back(0);
            if (e == "unplug" || e == "plug") fake_midi_plug(false, 0, e == "plug");
            if (e == "refresh") midi->refresh_nodes();
        }
        EXPECT_EQ(midi->open_output(), 0);  // as the next parser starts
        reports();
        fake_clear_sends();
        Message dump = sysex({0xF0, 0x7D, 0x01, 0xF7});
        Message on = note(0x90, 60);
        for (int i = 0; i < 70; ++i) {
            midi->send(&dump);
            midi->send(&on);
        }
        EXPECT_EQ(long_sends(), 70);
        EXPECT_EQ(words().size(), 70u);
        EXPECT_EQ(reports(), "");
        midi->close_outputs();
        EXPECT_EQ(reports(), "");
        EXPECT_EQ(dump.ext.count(), 1);
    }
}

}  // namespace
}  // namespace midi_test

namespace midi_test {
namespace {

// Leave times: each message a node takes is numbered, short and long alike,
// and leaves (here, where the backend tells nothing later) when it is handed
// over; a refused one is numbered too, with no time; a MIDIator's leaves when
// its port took it.
TEST_F(OutputTest, EverySendTellsWhenItLeft) {
    EXPECT_EQ(midi->open_output(), 0);
    EXPECT_EQ(midi->last_sent(0), -1);
    int64_t before = clock_now_us();
    Message on = note(0x90, 60);
    midi->send(&on);
    int64_t after = clock_now_us();
    ASSERT_EQ(midi->last_sent(0), 0);
    EXPECT_GE(midi->leave_us(0, 0), before);
    EXPECT_LE(midi->leave_us(0, 0), after);
    fake_fail(MidiOp::out_short, MMSYSERR_ERROR);
    midi->send(&on);
    EXPECT_EQ(midi->last_sent(0), 1);
    EXPECT_EQ(midi->leave_us(0, 1), leave_unknown);
    reports();
    Message dump = sysex({0xF0, 0x7D, 0x01, 0xF7});
    midi->send(&dump);
    EXPECT_EQ(midi->last_sent(0), 2);
    EXPECT_GE(midi->leave_us(0, 2), after);
    EXPECT_EQ(midi->leave_us(0, 3), leave_unknown);  // not sent yet
    EXPECT_EQ(midi->last_sent(1), -1);  // not open

    chosen_output = 2;
    EXPECT_EQ(midi->open_output(), 2);
    before = clock_now_us();
    Message to_serial = note(0x90, 60, 2);
    midi->send(&to_serial);
    after = clock_now_us();
    ASSERT_EQ(midi->last_sent(2), 0);
    EXPECT_GE(midi->leave_us(2, 0), before);
    EXPECT_LE(midi->leave_us(2, 0), after);
    EXPECT_EQ(reports(), "");
}

}  // namespace
}  // namespace midi_test

namespace midi_test {
namespace {

// The ledger of what sounds: a release of a note not sounding (never started,
// or released already) is not sent; a key started twice takes two releases;
// controller 123 ends a channel's notes; release_sounding lets go of exactly
// what sounds, once, and lets held sustain pedals up; a device that went has
// nothing left sounding, also once it is back.
TEST_F(OutputTest, OnlyReleasesOfWhatSoundsGoOutAndEveryWayOutReleasesTheRestOnce) {
    EXPECT_EQ(midi->open_output(), 0);
    fake_clear_sends();
    const uint32_t played[] = {
        0x643C90, 0x643C90,  // key 60 twice
        0x403D80,  // a release of 61, never started: dropped
        0x643E91, 0x003E91,  // 62 on channel 2, released
        0x003E91,  // and again: dropped
        0x7F40B0,  // the pedal down on channel 1
        0x7F40B2, 0x0040B2,  // down and up on channel 3
        0x644092, 0x007BB2,  // 64 on channel 3, then all notes off there
        0x004092,  // so its release is dropped
        0x003C90,  // one of the two 60s released
    };
    for (uint32_t w : played) {
        Message m = note(uint8_t(w), uint8_t(w >> 8));
        m.data2 = uint8_t(w >> 16);
        midi->send(&m);
    }
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x643C90, 0x643C90, 0x643E91, 0x003E91, 0x7F40B0, 0x7F40B2, 0x0040B2,
                                              0x644092, 0x007BB2, 0x003C90}));
    fake_clear_sends();
    EXPECT_EQ(midi->release_sounding(), 1);
    EXPECT_EQ(words(), (std::vector<uint32_t>{0x403C80, 0x0040B0}));
    fake_clear_sends();
    EXPECT_EQ(midi->release_sounding(), 0);
    Message late = note(0x80, 60);  // a pending release after the way out
    midi->send(&late);
    EXPECT_TRUE(words().empty());

    // A device that goes takes what sounded on it along.
    Message on = note(0x90, 70);
    midi->send(&on);
    fake_midi_plug(false, 0, false);
    fake_clear_sends();
    EXPECT_EQ(midi->release_sounding(), 0);
    fake_midi_plug(false, 0, true);
    Message off = note(0x80, 70);
    midi->send(&off);
    EXPECT_TRUE(words().empty());
    EXPECT_EQ(reports(), "");
}

}  // namespace
}  // namespace midi_test
