// Long sends through the virtual loopback under the device layer: system
// exclusive of 1 KB, 64 KiB and 1 MiB comes back byte for byte, each send
// completing in the background, and the short message sent after each one
// comes back after it; a close waits while the queue flows, except at the
// end of the program's outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "devices/midi_backend.h"
#include "platform/timer.h"
#include "tests/devices/long_send_rig.h"

namespace {

TEST(LoopbackLongSend, AnySizeComesBackWholeAndInOrder) {
    setenv("ZINDO_MIDI", "virtual", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = long_send::device_like(true, "Zindo virtual in"),
             out_dev = long_send::device_like(false, "Zindo virtual out");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());

    const size_t sizes[] = {1000, 65536, 1048576};
    long_send::Round r;
    ASSERT_NO_FATAL_FAILURE(long_send::send_three_dumps(in_dev, out_dev, sizes, 60, &r));

    EXPECT_EQ(r.done, 3);
    ASSERT_EQ(r.got.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        const long_send::Heard& dump = r.got[size_t(2 * i)];
        const long_send::Heard& note = r.got[size_t(2 * i + 1)];
        EXPECT_EQ(dump.msg, unsigned(MIM_LONGDATA));
        EXPECT_TRUE(dump.bytes == r.dumps[size_t(i)])
            << "dump " << i << " differs (" << dump.bytes.size() << " bytes)";
        EXPECT_EQ(note.msg, unsigned(MIM_DATA));
        EXPECT_EQ(note.param1, uintptr_t(long_send::after(i)));
        EXPECT_EQ(r.headers[i].bytes_recorded, r.headers[i].buffer_length);
    }
}

}  // namespace

namespace {

std::atomic<int> slow_done{0};
std::atomic<int> slow_filled{0};

// A receiver that takes a tenth of a second over each dump before it gives
// the buffer back: the loopback's queue drains slowly, but it drains.
void slow_receiver(MidiHandle* h, unsigned msg, uintptr_t, uintptr_t p1, uintptr_t) {
    if (msg == MOM_DONE) slow_done.fetch_add(1);
    if (msg != MIM_LONGDATA) return;
    auto* b = reinterpret_cast<MIDIHDR*>(p1);
    if (b->bytes_recorded == 0) return;  // handed back empty by the reset: kept
    slow_filled.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    midiInAddBuffer(h, b, sizeof *b);
}

// The output closes while thirty dumps wait behind a slow receiver, three
// seconds of them: the close waits as long as they flow, and returns, with
// no error, once every one has come back.
TEST(LoopbackLongSend, ACloseBehindASlowReceiverWaitsWhileItFlowsAndHandsEveryDumpBack) {
    setenv("ZINDO_MIDI", "virtual", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = long_send::device_like(true, "Zindo virtual in"),
             out_dev = long_send::device_like(false, "Zindo virtual out");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiInOpen(&in, in_dev, slow_receiver, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutOpen(&out, out_dev, slow_receiver, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<char> room(2048);
    MIDIHDR buffer{};
    buffer.data = room.data();
    buffer.buffer_length = uint32_t(room.size());
    ASSERT_EQ(midiInPrepareHeader(in, &buffer, sizeof buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInAddBuffer(in, &buffer, sizeof buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    std::vector<uint8_t> dump(1000, 0x11);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    MIDIHDR headers[30] = {};
    for (MIDIHDR& h : headers) {
        h.data = reinterpret_cast<char*>(dump.data());
        h.buffer_length = uint32_t(dump.size());
        ASSERT_EQ(midiOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(out, &h, sizeof h), MMSYSERR_NOERROR);
    }
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(slow_done.load(), 30);
    EXPECT_EQ(slow_filled.load(), 30) << "each went out, none given up on while they flowed";
    for (const MIDIHDR& h : headers) {
        EXPECT_NE(__atomic_load_n(&h.flags, __ATOMIC_ACQUIRE) & MHDR_DONE, 0u);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    }
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    unsetenv("ZINDO_MIDI");
}

}  // namespace

namespace {

// The same slow receiver behind thirty dumps, three seconds of them, but the
// close comes during the end of the program's outputs, whose instant is a
// third of a second away: the bytes still flow, yet the close stops waiting
// then. What went out is done; the rest comes back failed with no bytes sent,
// each counted among the losses.
TEST(LoopbackLongSend, TheEndOfTheOutputsCutsAQueueThatStillFlows) {
    setenv("ZINDO_MIDI", "virtual", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = long_send::device_like(true, "Zindo virtual in"),
             out_dev = long_send::device_like(false, "Zindo virtual out");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());
    slow_done.store(0);
    slow_filled.store(0);
    HMIDIIN in = nullptr;
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiInOpen(&in, in_dev, slow_receiver, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutOpen(&out, out_dev, slow_receiver, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<char> room(2048);
    MIDIHDR buffer{};
    buffer.data = room.data();
    buffer.buffer_length = uint32_t(room.size());
    ASSERT_EQ(midiInPrepareHeader(in, &buffer, sizeof buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInAddBuffer(in, &buffer, sizeof buffer), MMSYSERR_NOERROR);
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    std::vector<uint8_t> dump(1000, 0x11);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    MIDIHDR headers[30] = {};
    for (MIDIHDR& h : headers) {
        h.data = reinterpret_cast<char*>(dump.data());
        h.buffer_length = uint32_t(dump.size());
        ASSERT_EQ(midiOutPrepareHeader(out, &h, sizeof h), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(out, &h, sizeof h), MMSYSERR_NOERROR);
    }
    uint64_t lost_before = 0;
    midi_device_losses(nullptr, &lost_before);
    int64_t deadline = monotonic_ns() + 300000000;
    ASSERT_TRUE(midi_devices_end_by(deadline));
    EXPECT_FALSE(midi_devices_end_by(deadline + 5000000000)) << "an end under way keeps its instant";
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    midi_devices_end_done();
    EXPECT_FALSE(midi_out_end_overdue()) << "outside an end nothing is overdue";

    EXPECT_EQ(slow_done.load(), 30) << "every header came back";
    int failed = 0;
    for (const MIDIHDR& h : headers) {
        uint32_t flags = __atomic_load_n(&h.flags, __ATOMIC_ACQUIRE);
        EXPECT_NE(flags & MHDR_DONE, 0u);
        if (flags & MHDR_FAILED) {
            ++failed;
            EXPECT_EQ(h.bytes_recorded, 0u);
        }
    }
    EXPECT_LT(slow_filled.load(), 30) << "the close waited for the whole queue";
    EXPECT_GT(failed, 0);
    EXPECT_EQ(slow_filled.load() + failed, 30) << "each dump either went out whole or came back failed";
    uint64_t lost_after = 0;
    midi_device_losses(nullptr, &lost_after);
    EXPECT_EQ(lost_after - lost_before, uint64_t(failed)) << "each dump cut is counted";
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    unsetenv("ZINDO_MIDI");
}

}  // namespace
