// The output path: what reaches the device for short messages with and
// without running status, system-exclusive sends and their wait for
// completion, and every Warning of opening, sending and closing.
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
    Message to_serial = sysex({0xF0, 0x7D, 0xF7}, 2);
    midi->send(&to_serial);
    EXPECT_EQ(reports(),
              "Warning: on \"MIDIator MS-124W output 1 on COM1\" (node 2) system exclusive not "
              "supported yet for MIDIator output\n");
    Message serial_note = note(0x90, 60, 2);
    midi->send(&serial_note);
    std::lock_guard<std::mutex> hold(capture_lock);
    EXPECT_EQ(NullPort::transmitted, (std::vector<uint8_t>{0x90, 60, 0x64}));
}

TEST_F(OutputTest, RunningStatusLeavesOutRepeatedStatusBytesOnlyWhenAsked) {
    const std::vector<uint8_t> statuses = {0x90, 0x90, 0xF8, 0x90, 0x90};
    struct Case {
        int running_status;
        std::vector<uint32_t> words;
    } cases[] = {
        {0, {0x643C90, 0x643D90, 0x643EF8, 0x643F90, 0x644090}},
        // After the timing clock every message goes out whole for half a second.
        {1, {0x643C90, 0x643D, 0x643EF8, 0x643F90, 0x644090}},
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

    // Half a second without a message ends the full-status period.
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
        {MidiOp::out_long, "Warning: on \"Synth Out\" (node 0) unable to send sysex\n"},
        {MidiOp::out_unprepare, "Warning: on \"Synth Out\" (node 0) unable to unprepare MIDIHDR for sysex\n"},
    };
    for (const Case& c : cases) {
        fake_fail(c.op, MMSYSERR_ERROR);
        Message sx = sysex({0xF0, 0x7D, 0xF7});
        midi->send(&sx);
        EXPECT_EQ(reports(), c.report);
    }
    // The header kept by the failed unprepare is freed by the next send.
    Message sx = sysex({0xF0, 0x7D, 0x01, 0xF7});
    midi->send(&sx);
    EXPECT_EQ(reports(), "");
    EXPECT_EQ(fake_sends().back().bytes, (std::vector<uint8_t>{0xF0, 0x7D, 0x01, 0xF7}));

    fake_fail(MidiOp::out_close, MMSYSERR_ERROR);
    midi->close_outputs();
    EXPECT_EQ(reports(), "Warning: unable to close \"Synth Out\" (node 0)\n");
    EXPECT_TRUE(fake_output_open(0));
}

TEST_F(OutputTest, AfterASendThatTimedOutTheNextSysexStillGoesOut) {
    midi->open_output();
    fake_set_auto_done(false);
    Message first = sysex({0xF0, 0x7D, 0x01, 0xF7});
    midi->send(&first);   // waits the full second
    EXPECT_EQ(reports(),
              "Warning: on \"Synth Out\" (node 0) timed out sending sysex\n"
              "Warning: on \"Synth Out\" (node 0) unable to unprepare MIDIHDR for sysex\n");

    // The device still holds the first header and its bytes; the next send
    // takes another header and goes out.
    fake_set_auto_done(true);
    Message next = sysex({0xF0, 0x7D, 0x02, 0xF7});
    midi->send(&next);
    EXPECT_EQ(reports(), "");
    EXPECT_EQ(long_sends(), 2);
    EXPECT_EQ(fake_sends().back().bytes, (std::vector<uint8_t>{0xF0, 0x7D, 0x02, 0xF7}));
    EXPECT_EQ(fake_outstanding_long_sends(0), 1);

    // While the device keeps every header the node has, a send is refused.
    fake_set_auto_done(false);
    for (int i = 0; i < 3; ++i) {
        Message held = sysex({0xF0, 0x7D, uint8_t(0x10 + i), 0xF7});
        midi->send(&held);
        reports();
    }
    Message refused = sysex({0xF0, 0x7D, 0x20, 0xF7});
    midi->send(&refused);
    EXPECT_EQ(reports(), "Warning: on \"Synth Out\" (node 0) unable to unprepare MIDIHDR for sysex\n");
    EXPECT_EQ(long_sends(), 5);

    // A late completion leaves the signal set: the next wait ends at once,
    // although the device has not finished that send either.
    ASSERT_TRUE(fake_deliver_done(0));
    Message late = sysex({0xF0, 0x7D, 0x03, 0xF7});
    midi->send(&late);
    EXPECT_EQ(reports(), "Warning: on \"Synth Out\" (node 0) unable to unprepare MIDIHDR for sysex\n");
    EXPECT_EQ(long_sends(), 6);

    while (fake_deliver_done(0)) {
    }
    fake_set_auto_done(true);
    midi->close_outputs();
    EXPECT_FALSE(fake_output_open(0));
    EXPECT_EQ(reports(), "");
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
