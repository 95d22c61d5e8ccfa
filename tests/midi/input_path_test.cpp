// The input path: filtering in the callback, the queue and its usage, time
// stamps, system-exclusive assembly and the buffers' way back to the device,
// and every Warning of opening, input and closing.
#include <condition_variable>
#include <thread>
#include <utility>

#include "midi_env.h"
#include "platform/losses.h"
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
    midi_in_set_arrival_ns(at + 5000000);
    device_callback(nullptr, MIM_DATA, 3, 0x403E90, 0);
    midi_in_set_arrival_ns(0);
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

TEST_F(InputTest, SysexFillsOneBufferThatTheHandlerReadsInPlaceAndThatGoesBackAfterIt) {
    static const uint8_t* seen = nullptr;
    install({system_kind});
    parser.system = [](const Message* m) {
        record(m);
        seen = m->ext->sysex.data;
    };
    midi->open_input(true);
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    const InputNode& node = input_table->items[1];
    EXPECT_EQ(node.sysex_buffer_bytes, midi_sysex_limit());
    std::vector<uint8_t> message = sysex_of(300);
    ASSERT_TRUE(fake_inject_sysex(1, message));
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count - 1);
    EXPECT_EQ(input_queue_count(), 1);
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, 0xF4);
    EXPECT_EQ(delivered[0].node, 1);
    EXPECT_EQ(delivered[0].bytes, message);
    // The parser read the receive buffer itself, and it went back after.
    EXPECT_EQ(delivered[0].buffers_held, sysex_buffer_count - 1);
    bool in_a_buffer = false;
    for (int i = 0; i < sysex_buffer_count; ++i)
        in_a_buffer |= seen == reinterpret_cast<const uint8_t*>(node.sysex_headers[i].data);
    EXPECT_TRUE(in_a_buffer);
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);

    // Without a system handler its buffer goes straight back.
    install({note_on});
    fake_inject_sysex(1, message);
    drain();
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    EXPECT_EQ(reports(), "");
}

TEST_F(InputTest, AMessageTheParserKeepsKeepsItsBytesAndTheBufferGetsNewOnes) {
    static std::vector<Message> kept;
    kept.clear();
    install({system_kind});
    parser.system = [](const Message* m) { kept.push_back(*m); };
    midi->open_input(true);
    fake_inject_sysex(1, sysex_of(40));
    fake_inject_sysex(1, sysex_of(50));
    drain();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(kept[0].ext->sysex.data, kept[0].ext->sysex.data + 40), sysex_of(40));
    EXPECT_EQ(std::vector<uint8_t>(kept[1].ext->sysex.data, kept[1].ext->sysex.data + 50), sysex_of(50));
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    // The kept bytes outlive the node's buffers (ASan checks the reads).
    midi->close_inputs();
    drain();
    EXPECT_EQ(kept[1].ext->sysex.data[49], 0xF7);
    kept.clear();
    EXPECT_EQ(reports(), "");
}

// Every message kept borrows its buffer's bytes, and the buffer goes on with
// bytes set aside when the input opened, never bytes allocated on the
// scheduler thread. Past those the buffers wait, and the bytes of the
// messages let go bring them back to the device.
TEST_F(InputTest, BuffersWhoseBytesAParserKeepsComeBackWhenItLetsThemGo) {
    static std::vector<Message> kept;
    kept.clear();
    install({system_kind});
    parser.system = [](const Message* m) { kept.push_back(*m); };
    midi->open_input(true);
    for (int i = 0; i < 3 * sysex_buffer_count; ++i) {
        fake_inject_sysex(1, sysex_of(20 + i));
        drain();
    }
    // The spares, then each buffer once: after that the input has none.
    ASSERT_EQ(kept.size(), size_t(2 * sysex_buffer_count));
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].ext->sysex.length, int(20 + i));
    EXPECT_EQ(fake_buffers_held(1), 0);
    EXPECT_EQ(test_support::count_of(reports(), "the parser keeps the bytes of every receive buffer"), 1u);

    // Let go of in any order: the first ones refill the buffers that wait,
    // the rest become spares again.
    kept.erase(kept.begin() + 3);
    kept.erase(kept.begin() + 20);
    drain();
    EXPECT_EQ(fake_buffers_held(1), 2);
    kept.clear();
    drain();
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    for (int i = 0; i < 2 * sysex_buffer_count; ++i) {
        fake_inject_sysex(1, sysex_of(300 + i));
        drain();
    }
    ASSERT_EQ(kept.size(), size_t(2 * sysex_buffer_count));
    EXPECT_EQ(kept.back().ext->sysex.length, 300 + 2 * sysex_buffer_count - 1);
    midi->close_inputs();
    drain();
    // Kept past the node's closing, and let go after it (ASan sees the frees).
    EXPECT_EQ(kept.back().ext->sysex.data[0], 0xF0);
    kept.clear();
    // Said once an opening, and nothing at the closing.
    EXPECT_EQ(reports(), "");
}

// Kept messages let go on another thread (a parser's own, say) while the
// scheduler thread takes spares: the bytes come back without a lock, and the
// buffers that waited for them go back to the device.
TEST_F(InputTest, KeptBytesLetGoOnAnotherThreadComeBack) {
    static std::vector<Message> kept;
    kept.clear();
    install({system_kind});
    parser.system = [](const Message* m) { kept.push_back(*m); };
    midi->open_input(true);
    std::mutex lock;
    std::condition_variable wake;
    std::vector<Message> handed;
    bool done = false;
    std::thread releaser([&] {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [&] { return done || !handed.empty(); });
            if (handed.empty() && done) return;
            std::vector<Message> batch;
            batch.swap(handed);
            hold.unlock();
            batch.clear();  // the bytes go back from this thread
            hold.lock();
        }
    });
    int delivered_count = 0;
    for (int round = 0; round < 200; ++round) {
        // As a device would, with a receive buffer to fill: when every one
        // waits for bytes, those the releaser gives back bring them back.
        ASSERT_TRUE(test_support::wait_for([&] {
            drain();
            return fake_buffers_held(1) > 0;
        }));
        for (int i = 0; i < 8 && fake_buffers_held(1) > 0; ++i)
            ASSERT_TRUE(fake_inject_sysex(1, sysex_of(64 + i)));
        drain();
        delivered_count += int(kept.size());
        {
            std::lock_guard<std::mutex> hold(lock);
            for (Message& m : kept) handed.push_back(std::move(m));  // the one reference moves
        }
        kept.clear();
        wake.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    wake.notify_one();
    releaser.join();
    drain();
    EXPECT_GE(delivered_count, 200);
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    midi->close_inputs();
    drain();
    reports();
}

// A parser that sends each system exclusive on as it comes: every dump goes
// out whole, over any number of them, the bytes coming back from the output
// as it lets each one go.
TEST_F(InputTest, AParserThatForwardsEveryDumpNeverRunsOutOfBuffers) {
    static MIDIsvc* service = nullptr;
    service = midi.get();
    install({system_kind});
    parser.system = [](const Message* m) {
        Message out = *m;
        out.node = 0;
        service->send(&out);
    };
    midi->open_input(true);
    midi->open_output();
    uint64_t lost_in = 0, lost_out = 0, in0 = 0, out0 = 0;
    device_losses(&in0, &out0);
    struct Run {
        int dumps, bytes, per_drain;
    } runs[] = {{1000, 1000, 10}, {20, 1 << 20, 4}};
    for (const Run& r : runs) {
        fake_clear_sends();
        for (int i = 0; i < r.dumps; ++i) {
            std::vector<uint8_t> dump = sysex_of(r.bytes);
            dump[1] = uint8_t(i & 0x7F);
            ASSERT_TRUE(fake_inject_sysex(1, dump));
            if ((i + 1) % r.per_drain == 0) drain();
        }
        drain();
        std::vector<FakeSend> sends = fake_sends();
        ASSERT_EQ(sends.size(), size_t(r.dumps));
        for (int i = 0; i < r.dumps; ++i) {
            ASSERT_TRUE(sends[size_t(i)].is_long);
            ASSERT_EQ(sends[size_t(i)].bytes.size(), size_t(r.bytes));
            EXPECT_EQ(sends[size_t(i)].bytes[1], uint8_t(i & 0x7F));
            EXPECT_EQ(sends[size_t(i)].bytes.back(), 0xF7);
        }
        EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    }
    device_losses(&lost_in, &lost_out);
    EXPECT_EQ(lost_in - in0, 0u);
    EXPECT_EQ(lost_out - out0, 0u);
    midi->close_inputs();
    midi->close_outputs();
    drain();
    EXPECT_EQ(reports(), "");
}

// Dumps forwarded to an output slower than the input hold the input's
// buffers while they go out; as each is done its buffer comes back, with
// nothing more sent to that output.
TEST_F(InputTest, ForwardedDumpsGiveTheirBuffersBackAsTheyAreDone) {
    static MIDIsvc* service = nullptr;
    service = midi.get();
    install({system_kind});
    parser.system = [](const Message* m) {
        Message out = *m;
        out.node = 0;
        service->send(&out);
    };
    midi->open_input(true);
    midi->open_output();
    fake_set_auto_done(false);
    for (int i = 0; i < 2 * sysex_buffer_count; ++i) {
        ASSERT_TRUE(fake_inject_sysex(1, sysex_of(100 + i)));
        drain();
    }
    EXPECT_EQ(fake_outstanding_long_sends(0), 2 * sysex_buffer_count);
    EXPECT_EQ(fake_buffers_held(1), 0);
    for (int i = 0; i < 2 * sysex_buffer_count; ++i) ASSERT_TRUE(fake_deliver_done(0));
    drain();
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    fake_set_auto_done(true);
    ASSERT_TRUE(fake_inject_sysex(1, sysex_of(50)));
    drain();
    EXPECT_EQ(fake_sends().size(), size_t(2 * sysex_buffer_count + 1));
    EXPECT_EQ(test_support::count_of(reports(), "Warning"), 1u);  // said once, while they were all out
    midi->close_inputs();
    midi->close_outputs();
    drain();
    EXPECT_EQ(reports(), "");
}

TEST_F(InputTest, BackToBackSysexUpToTheBuffersIsNeverLost) {
    install({system_kind});
    midi->open_input(true);
    for (int i = 0; i < sysex_buffer_count; ++i) ASSERT_TRUE(fake_inject_sysex(1, sysex_of(1024 + i)));
    EXPECT_EQ(fake_buffers_held(1), 0);
    drain();
    ASSERT_EQ(delivered.size(), size_t(sysex_buffer_count));
    for (int i = 0; i < sysex_buffer_count; ++i) EXPECT_EQ(delivered[size_t(i)].bytes, sysex_of(1024 + i));
    EXPECT_EQ(reports(), "");

    // One more finds every buffer in use: dropped whole, said once.
    for (int i = 0; i < sysex_buffer_count + 1; ++i) fake_inject_sysex(1, sysex_of(64));
    drain();
    EXPECT_EQ(delivered.size(), size_t(2 * sysex_buffer_count));
    EXPECT_EQ(reports(),
              "Warning: on \"Pads In\" (node 1) a sysex message was dropped: every receive buffer was in use\n");
}

TEST_F(InputTest, SysexOverTheLimitIsDroppedWholeWithOneWarningNamingItsLengthAndTheLimit) {
    setenv("ZINDO_SYSEX_LIMIT", "1K", 1);
    install({system_kind});
    midi->open_input(true);
    unsetenv("ZINDO_SYSEX_LIMIT");
    EXPECT_EQ(input_table->items[1].sysex_buffer_bytes, 1024u);
    LossCounts before = loss_counts();
    fake_inject_sysex(1, sysex_of(1024));  // exactly the limit: taken
    // Over it, in pieces, with a clock inside: the clock still comes.
    std::vector<uint8_t> big = sysex_of(3000);
    fake_inject_bytes(1, std::vector<uint8_t>(big.begin(), big.begin() + 1000));
    fake_inject_bytes(1, {0xF8});
    fake_inject_bytes(1, std::vector<uint8_t>(big.begin() + 1000, big.end()));
    fake_inject_sysex(1, sysex_of(10));
    drain();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].bytes, sysex_of(1024));
    EXPECT_EQ(delivered[1].status, 0xF8);
    EXPECT_EQ(delivered[2].bytes, sysex_of(10));
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    EXPECT_EQ(reports(),
              "Warning: on \"Pads In\" (node 1) a sysex message of 3000 bytes was dropped: longer than the limit "
              "of 1024 bytes (ZINDO_SYSEX_LIMIT)\n");
    EXPECT_EQ(loss_counts().since(before).n[size_t(LossKind::sysex_too_long)], 1u);
}

TEST_F(InputTest, ABadLimitIsSaidAndTheDefaultUsed) {
    setenv("ZINDO_SYSEX_LIMIT", "lots", 1);
    install({system_kind});
    midi->open_input(true);
    unsetenv("ZINDO_SYSEX_LIMIT");
    EXPECT_EQ(input_table->items[1].sysex_buffer_bytes, midi_sysex_limit_default);
    EXPECT_EQ(
        reports(),
        "Warning: ZINDO_SYSEX_LIMIT=\"lots\" is not a size in bytes (such as 65536, 64K or 1M); the limit is "
        "1048576 bytes\n");
}

TEST_F(InputTest, AMessageCutShortByTheDeviceIsDroppedWhenTheNextOneBegins) {
    install({system_kind});
    midi->open_input(true);
    std::vector<uint8_t> cut = sysex_of(200);
    cut.back() = 0x33;   // its end was lost
    fake_inject_bytes(1, cut);
    fake_inject_bytes(1, sysex_of(20));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, sysex_of(20));
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    EXPECT_EQ(reports(),
              "Warning: on \"Pads In\" (node 1) an incomplete sysex message cut short by a status byte was "
              "dropped\n");
}

TEST_F(InputTest, ClosingDiscardsQueuedAndPartBuffersWithoutReadingThem) {
    install({system_kind, note_on});
    midi->open_input(true);
    std::vector<uint8_t> partial = sysex_of(200);
    partial.back() = 0x44;
    fake_inject_bytes(1, partial);  // a buffer being filled
    fake_inject_bytes(1, sysex_of(50));  // cuts it; queued, not yet processed
    fake_inject_short(1, 0x643C90, 1);
    midi->close_inputs();  // the reset queues the held buffers too
    EXPECT_FALSE(fake_input_open(1));
    drain();  // under ASan: nothing of the freed buffers is read
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].status, 0x90);
    EXPECT_EQ(input_queue_count(), 0);
    reports();

    delivered.clear();
    midi->open_input(true);
    fake_inject_bytes(1, partial);  // left unfinished by a reset
    midi->close_inputs();
    drain();
    midi->open_input(true);
    fake_inject_sysex(1, sysex_of(130));
    drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes, sysex_of(130));
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    EXPECT_EQ(reports(), "");
}

TEST_F(InputTest, BuffersReturnedWhileTheQueueIsFullAreHandedBackLaterAndTheLossCounted) {
    install({note_on, system_kind});
    midi->open_input(true);
    LossCounts before = loss_counts();
    for (int i = 0; i < 1000; ++i) fake_inject_short(1, 0x643C90, 0);
    fake_inject_sysex(1, sysex_of(100));    // its buffer finds no room in the queue
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count - 1);
    drain();
    EXPECT_EQ(delivered.size(), 1000u);
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    EXPECT_EQ(loss_counts().since(before).n[size_t(LossKind::input_queue)], 1u);
    fake_inject_sysex(1, sysex_of(100));
    drain();
    ASSERT_EQ(delivered.size(), 1001u);
    EXPECT_EQ(delivered.back().bytes, sysex_of(100));
    EXPECT_EQ(reports(), "");
}

TEST_F(InputTest, TheDecodersDropsAreSaidOnceEachFromTheScheduler) {
    install({note_on, system_kind});
    midi->open_input(true);
    LossCounts before = loss_counts();
    fake_inject_bytes(1, {0x90, 0x40, 0x80, 0x41, 0x00});  // a note on cut by a note off
    fake_inject_bytes(1, {0xF7});  // an end with no start
    EXPECT_EQ(reports(), "");
    drain();
    EXPECT_EQ(reports(),
              "Warning: on \"Pads In\" (node 1) an incomplete message (status 0x90) cut short by a status byte "
              "was dropped\n"
              "Warning: on \"Pads In\" (node 1) data bytes with no status before them (or an end of sysex with "
              "no start) were dropped\n");
    EXPECT_EQ(loss_counts().since(before).n[size_t(LossKind::malformed_input)], 2u);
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
        EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
        midi->close_inputs();
        EXPECT_EQ(reports(), "");
    }
}

TEST_F(InputTest, AnEmptyBufferIsHandedBackWithoutBeingRead) {
    install({system_kind});
    fake_fail(MidiOp::in_add_buffer, MMSYSERR_ERROR, sysex_buffer_count - 1);
    midi->open_input(true);   // the last buffer stays with the service
    reports();
    ASSERT_EQ(fake_buffers_held(1), sysex_buffer_count - 1);
    MIDIHDR* last = &input_table->items[1].sysex_headers[sysex_buffer_count - 1];
    last->bytes_recorded = 0;
    last->data[0] = char(0xF0);   // left over from an earlier fill: not to be read
    ASSERT_TRUE(fake_inject_raw(1, MIM_LONGDATA, uintptr_t(last), 0));
    drain();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count);
    EXPECT_EQ(reports(), "");
}

TEST_F(InputTest, AFailedHandBackIsReported) {
    install({system_kind});
    midi->open_input(true);
    fake_fail(MidiOp::in_add_buffer, MMSYSERR_ERROR, 0);
    fake_inject_sysex(1, sysex_of(300));
    drain();
    EXPECT_EQ(delivered.size(), 1u);
    EXPECT_EQ(fake_buffers_held(1), sysex_buffer_count - 1);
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
