// The input path: filtering in the callback, the queue and its usage, time
// stamps, system-exclusive assembly and the buffers' way back to the device,
// and every Warning of opening, input and closing.
#include "midi_env.h"
#include "platform/timer.h"
#include "timing/clock.h"
#include "timing/statistic.h"

namespace midi_test {
namespace {

constexpr int note_on = 1, system_kind = 7;

class InputTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        copy_setting_name(settings.input_name, "pads");
        make({"Keys In", "Pads In"}, {"Synth Out"});
        held_input = 1;
        reports();
    }

    // Hits of the "Input Queue Usage" bin with this lower bound.
    int hits(int lower) {
        for (unsigned j = 0; j < midi->input_queue_usage.bin_count; ++j)
            if (midi->input_queue_usage.bins[j].lower == lower) return midi->input_queue_usage.bins[j].hits;
        return -1;
    }
};

TEST_F(InputTest, KindsTheParserDoesNotHandleNeverEnterTheQueue) {
    EXPECT_EQ(midi->open_input(false), 1);
    int before = input_queue_count();
    EXPECT_TRUE(fake_inject_short(1, 0x643C90, 5));   // dropped: no parser yet
    install({note_on});
    EXPECT_TRUE(fake_inject_short(1, 0x003C80, 6));   // note off
    EXPECT_TRUE(fake_inject_short(1, 0x7F07B0, 7));   // control change
    EXPECT_EQ(input_queue_count(), before);
    EXPECT_TRUE(fake_inject_short(1, 0x643C91, 8));
    EXPECT_EQ(input_queue_count(), before + 1);
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, 0x91);
    EXPECT_EQ(delivered[0].data1, 0x3C);
    EXPECT_EQ(delivered[0].data2, 0x64);
    EXPECT_EQ(delivered[0].node, 1);
    EXPECT_EQ(input_queue_count(), before);
}

TEST_F(InputTest, AFullQueueDropsTheThousandAndFirstRecord) {
    install({note_on});
    midi->open_input(false);
    reset_all();
    for (int i = 0; i < 1001; ++i) EXPECT_TRUE(fake_inject_short(1, 0x643C90, uint32_t(i)));
    EXPECT_EQ(input_queue_count(), 1000);
    EXPECT_EQ(input_queue_high_water(), 1000);
    drain();
    ASSERT_EQ(delivered.size(), 1000u);
    EXPECT_EQ(delivered.back().time, midi->input_start_time + 2 * 999);
    EXPECT_EQ(input_queue_count(), 0);
    EXPECT_EQ(hits(512), 1);
    EXPECT_EQ(midi->input_queue_usage.maximum, 1000);
}

TEST_F(InputTest, TimeIsTheStartTimePlusTwiceTheStampForDevicesAndSerialReaders) {
    install({note_on});
    midi->open_input(false);
    midi->input_start_time = 20000;
    fake_inject_short(1, 0x643C90, 1500);
    // A serial reader: null handle, its node as the instance value, its own stamp.
    device_callback(nullptr, MIM_DATA, 3, 0x403E90, 1500);
    drain();
    ASSERT_EQ(delivered.size(), 2u);
    EXPECT_EQ(delivered[0].time, 23000);
    EXPECT_EQ(delivered[0].node, 1);
    EXPECT_EQ(delivered[1].time, 23000);
    EXPECT_EQ(delivered[1].node, 3);
}

// The backend's instant of arrival reaches the message to the microsecond, for
// short messages (whose `time` keeps the millisecond grid) and for system
// exclusive (stamped by its last byte, `time` 0); a stamp in milliseconds
// gives the start of that millisecond; a serial reader sets its own.
TEST_F(InputTest, ArrivalIsTheBackendsInstantInMicrosecondsOnTheClock) {
    install({note_on, system_kind});
    midi->open_input(true);
    int64_t now = monotonic_ns();
    int64_t at = now + 2345678;  // 2.345678 ms on: 2345 µs and a part
    ASSERT_TRUE(fake_inject_short_at(1, 0x643C90, at));
    ASSERT_TRUE(fake_inject_sysex_at(1, sysex_of(300), at + 1000));
    ASSERT_TRUE(fake_inject_short(1, 0x643C90, 7));
    midiInSetArrivalNs(at + 5000000);
    device_callback(nullptr, MIM_DATA, 3, 0x403E90, 0);
    midiInSetArrivalNs(0);
    drain();
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[0].arrival_us, clock_us_at_ns(at));
    EXPECT_EQ(delivered[1].arrival_us - delivered[0].arrival_us, 1);
    EXPECT_EQ(delivered[1].time, 0);
    EXPECT_EQ(delivered[1].bytes, sysex_of(300));
    // Stamped in milliseconds: the start of that millisecond, which is where
    // the clock's demimilliseconds put it too (they share their origin).
    EXPECT_EQ(delivered[2].arrival_us, int64_t(delivered[2].time) * 500);
    EXPECT_EQ(delivered[3].arrival_us - delivered[0].arrival_us, 5000);
    EXPECT_EQ(delivered[3].node, 3);
}

TEST_F(InputTest, ThreeRecordsInOneCallAddTheSampleThreeUnlessStatisticsAreOff) {
    install({note_on});
    midi->open_input(false);
    for (int log : {1, 0}) {
        settings.log_statistics = log;
        midi->input_queue_usage.reset();
        for (int i = 0; i < 3; ++i) fake_inject_short(1, 0x643C90, 0);
        drain();
        EXPECT_EQ(hits(2), log) << "log_statistics " << log;
        EXPECT_EQ(hits(1) + hits(4), 0);
    }
}

TEST_F(InputTest, SysexInThreeBuffersIsHandedBackBeforeTheHandlerRuns) {
    install({system_kind});
    midi->open_input(true);
    EXPECT_EQ(fake_buffers_held(1), 50);
    std::vector<uint8_t> message = sysex_of(300);
    ASSERT_TRUE(fake_inject_sysex(1, message));
    EXPECT_EQ(fake_buffers_held(1), 47);
    EXPECT_EQ(input_queue_count(), 3);
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, 0xF4);
    EXPECT_EQ(delivered[0].time, 0);
    EXPECT_EQ(delivered[0].node, 1);
    EXPECT_EQ(delivered[0].bytes, message);
    EXPECT_EQ(delivered[0].buffers_held, 50);

    // Without a system handler it is still assembled and its buffers go back.
    install({note_on});
    fake_inject_sysex(1, message);
    drain();
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(fake_buffers_held(1), 50);
    EXPECT_EQ(reports(), "");
}

TEST_F(InputTest, SysexLongerThanTheBuffersIsDroppedAndTheNodeStaysUsable) {
    install({system_kind});
    midi->open_input(true);

    // More than the 50 buffers hold: the device layer drops it whole.
    fake_inject_sysex(1, sysex_of(7000));
    drain();
    EXPECT_EQ(fake_buffers_held(1), 50);
    // Exactly 50 full buffers and then the rest after they came back: the rest
    // is no message of its own.
    std::vector<uint8_t> head = sysex_of(6400);
    head.back() = 0x22;
    fake_inject_sysex(1, head);
    drain();
    fake_inject_sysex(1, std::vector<uint8_t>{0x01, 0x02, 0xF7});
    drain();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(fake_buffers_held(1), 50);

    fake_inject_sysex(1, sysex_of(10));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, sysex_of(10));
    EXPECT_EQ(reports(),
              "Warning: on \"Pads In\" (node 1) sysex input error\n"
              "Warning: on \"Pads In\" (node 1) sysex message longer than 6400 bytes dropped\n");
}

TEST_F(InputTest, AMessageCutShortByTheDeviceIsDroppedWhenTheNextOneBegins) {
    install({system_kind});
    midi->open_input(true);
    std::vector<uint8_t> cut = sysex_of(200);
    cut.back() = 0x33;   // its end was lost
    fake_inject_sysex(1, cut);
    fake_inject_sysex(1, sysex_of(20));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, sysex_of(20));
    EXPECT_EQ(fake_buffers_held(1), 50);
}

TEST_F(InputTest, ClosingDiscardsQueuedAndPendingBuffersWithoutReadingThem) {
    install({system_kind, note_on});
    midi->open_input(true);
    std::vector<uint8_t> partial = sysex_of(200);
    partial.back() = 0x44;
    fake_inject_sysex(1, partial);
    drain();                                // two buffers pending
    fake_inject_sysex(1, sysex_of(50));     // queued, not yet processed
    fake_inject_short(1, 0x643C90, 1);
    midi->close_inputs();                   // the reset queues the 47 held buffers too
    EXPECT_FALSE(fake_input_open(1));
    drain();                                // under ASan: nothing of the freed block is read
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, 0x90);
    EXPECT_EQ(input_queue_count(), 0);

    delivered.clear();
    midi->open_input(true);
    fake_inject_sysex(1, sysex_of(130));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, sysex_of(130));
    EXPECT_EQ(fake_buffers_held(1), 50);
    EXPECT_EQ(reports(), "");
}

TEST_F(InputTest, BuffersReturnedWhileTheQueueIsFullAreHandedBackLater) {
    install({note_on, system_kind});
    midi->open_input(true);
    for (int i = 0; i < 1000; ++i) fake_inject_short(1, 0x643C90, 0);
    fake_inject_sysex(1, sysex_of(100));    // its buffer finds no room in the queue
    EXPECT_EQ(fake_buffers_held(1), 49);
    drain();
    EXPECT_EQ(delivered.size(), 1000u);
    EXPECT_EQ(fake_buffers_held(1), 50);
    fake_inject_sysex(1, sysex_of(100));
    drain();
    ASSERT_EQ(delivered.size(), 1001u);
    EXPECT_EQ(delivered.back().bytes, sysex_of(100));
    // The message that was lost whole is said to be lost.
    EXPECT_EQ(reports(),
              "Warning: on \"Pads In\" (node 1) sysex message dropped: part of it was lost to a full "
              "input queue\n");
}

TEST_F(InputTest, SysexWhoseLaterBuffersWereLostIsDroppedWholeWithAWarning) {
    // Room in the queue for the first buffers of each message, not the rest.
    struct Case {
        const char* what;
        int queued_before;  // short messages filling the queue first
    };
    const Case cases[] = {
        {"the middle and the end lost", 999},
        {"only the end lost", 998},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delivered.clear();
        install({note_on, system_kind});
        midi->open_input(true);
        for (int i = 0; i < c.queued_before; ++i) fake_inject_short(1, 0x643C90, 0);
        fake_inject_sysex(1, sysex_of(300));  // three buffers: 128, 128, 44
        drain();
        EXPECT_EQ(delivered.size(), size_t(c.queued_before));
        // The next message shows that buffers went missing: the unfinished
        // one is dropped, never delivered with a hole in it.
        fake_inject_sysex(1, sysex_of(200));
        drain();
        ASSERT_EQ(delivered.size(), size_t(c.queued_before) + 1);
        EXPECT_EQ(delivered.back().bytes, sysex_of(200));
        EXPECT_EQ(reports(),
                  "Warning: on \"Pads In\" (node 1) sysex message dropped: part of it was lost to a full "
                  "input queue\n");
        EXPECT_EQ(fake_buffers_held(1), 50);
        midi->close_inputs();
        drain();
    }
}

TEST_F(InputTest, DeviceErrorsAreCountedOnTheDevicesThreadAndReportedFromTheScheduler) {
    install({-1});
    midi->open_input(false);
    fake_inject_error(1);
    fake_inject_long_error(1);
    fake_inject_raw(1, 0x3FF, 1, 2);
    // Nothing is printed on the device's thread.
    EXPECT_EQ(reports(), "");
    drain();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(reports(),
              "Warning: on \"Pads In\" (node 1) input error\n"
              "Warning: on \"Pads In\" (node 1) sysex input error\n");
    for (int i = 0; i < 3; ++i) fake_inject_error(1);
    drain();
    EXPECT_EQ(reports(), "Warning: on \"Pads In\" (node 1) input error (3 times)\n");
}

TEST_F(InputTest, ProcessInputTakesOnlyWhatWasQueuedWhenItBegan) {
    // A handler that finds more input queued behind it leaves it for the next
    // call: the scheduler thread gets back to its loop between the two.
    static int calls = 0;
    calls = 0;
    install({note_on});
    parser.note_on = [](const Message* m) {
        record(m);
        if (++calls == 1)
            for (int i = 0; i < 5; ++i) fake_inject_short(1, 0x643C90, 0);
    };
    midi->open_input(false);
    reset_all();
    for (int i = 0; i < 3; ++i) fake_inject_short(1, 0x643C90, 0);
    bool more = false;
    {
        CriticalSection::Guard hold(big_lock);
        more = midi->process_input();
    }
    EXPECT_TRUE(more);
    EXPECT_EQ(delivered.size(), 3u);
    {
        CriticalSection::Guard hold(big_lock);
        more = midi->process_input();
    }
    EXPECT_FALSE(more);
    EXPECT_EQ(delivered.size(), 8u);
    EXPECT_EQ(midi->input_queue_usage.maximum, 5);
}

TEST_F(InputTest, OpeningFailuresAreReported) {
    const std::string tail =
        ", will not try to prepare or add any further sysex input buffers for this node\n";
    struct Case {
        MidiOp op;
        int skip;
        std::string report;
        bool open;
        int held;
    } cases[] = {
        {MidiOp::in_open, 0, "Warning: couldn't open connection to \"Pads In\" (node 1)\n", false, 0},
        {MidiOp::in_start, 0, "Warning: couldn't start connection to \"Pads In\" (node 1)\n", false, 0},
        {MidiOp::in_prepare, 3,
         "Warning: on \"Pads In\" (node 1) unable to prepare sysex input buffer 3" + tail, true, 3},
        {MidiOp::in_add_buffer, 5,
         "Warning: on \"Pads In\" (node 1) unable to add sysex input buffer 5" + tail, true, 5},
    };
    for (const Case& c : cases) {
        fake_fail(c.op, MMSYSERR_ERROR, c.skip);
        EXPECT_EQ(midi->open_input(true), 1);
        EXPECT_EQ(reports(), c.report);
        EXPECT_EQ(fake_input_open(1), c.open);
        EXPECT_EQ(fake_buffers_held(1), c.held);
        midi->close_inputs();
        fake_clear_failures();
        // Whatever failed, the node opens normally afterwards.
        midi->open_input(true);
        EXPECT_EQ(fake_buffers_held(1), 50);
        midi->close_inputs();
        EXPECT_EQ(reports(), "");
    }
}

TEST_F(InputTest, AnEmptyBufferIsHandedBackWithoutBeingAssembled) {
    install({system_kind});
    fake_fail(MidiOp::in_add_buffer, MMSYSERR_ERROR, 49);
    midi->open_input(true);   // the last buffer stays with the service
    reports();
    ASSERT_EQ(fake_buffers_held(1), 49);
    MIDIHDR* last = reinterpret_cast<MIDIHDR*>(input_table->items[1].sysex_block + 49 * sysex_slot_bytes);
    last->bytes_recorded = 0;
    last->data[0] = char(0xF0);   // left over from an earlier fill: not to be read
    ASSERT_TRUE(fake_inject_raw(1, MIM_LONGDATA, uintptr_t(last), 0));
    drain();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(fake_buffers_held(1), 50);
    EXPECT_EQ(input_table->items[1].pending_count, 0);
    EXPECT_EQ(reports(), "");
}

TEST_F(InputTest, AFailedHandBackIsReported) {
    install({system_kind});
    midi->open_input(true);
    fake_fail(MidiOp::in_add_buffer, MMSYSERR_ERROR, 1);
    fake_inject_sysex(1, sysex_of(300));
    drain();
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(fake_buffers_held(1), 49);
    EXPECT_EQ(reports(), "Warning: on \"Pads In\" (node 1) unable to add sysex input buffer\n");
}

TEST_F(InputTest, ClosingFailuresAreReportedAndAFailedCloseLeavesTheNodeOpen) {
    struct Case {
        MidiOp op;
        std::string report;
        bool stays_open;
    } cases[] = {
        // The kept buffers keep the device from closing too.
        {MidiOp::in_reset,
         "Warning: on \"Pads In\" (node 1) midiInReset failed\n"
         "Warning: unable to close \"Pads In\" (node 1)\n",
         true},
        {MidiOp::in_unprepare, "Warning: on \"Pads In\" (node 1) unable to unprepare sysex input buffer\n",
         false},
        {MidiOp::in_stop, "Warning: unable to close \"Pads In\" (node 1)\n", true},
        {MidiOp::in_close, "Warning: unable to close \"Pads In\" (node 1)\n", true},
    };
    for (const Case& c : cases) {
        midi->open_input(true);
        fake_fail(c.op, MMSYSERR_ERROR);
        midi->close_inputs();
        EXPECT_EQ(reports(), c.report);
        EXPECT_EQ(fake_input_open(1), c.stays_open);
        int opens = fake_calls(MidiOp::in_open);
        midi->open_input(true);   // returns at once when the node is still open
        EXPECT_EQ(fake_calls(MidiOp::in_open), opens + (c.stays_open ? 0 : 1));
        midi->close_inputs();
        EXPECT_FALSE(fake_input_open(1));
        EXPECT_EQ(reports(), "");
    }
}

}  // namespace
}  // namespace midi_test
