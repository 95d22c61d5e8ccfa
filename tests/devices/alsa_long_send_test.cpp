// Long sends through the ALSA sequencer under the device layer, out to "Midi
// Through" and back: system exclusive of 1 KB and 64 KiB (what the ALSA
// input holds) comes back byte for byte, with the short message sent after
// each one after it, although the dumps are larger than the sequencer's pool
// takes at once; and a stream of short messages sent during a dump follows
// it in order. Runs where there is a sequencer (the ALSA guest:
// ../shared/alsa-vm/run-in-alsa-vm.sh BUILD/tests ./platform_tests
// --gtest_filter='AlsaLongSend.*'); skipped elsewhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi_backend.h"
#include "tests/devices/long_send_rig.h"

namespace {

TEST(AlsaLongSend, DumpsComeBackThroughMidiThroughWholeAndInOrder) {
    if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer here";
    const char* was = std::getenv("ZINDO_MIDI");
    std::string before = was != nullptr ? was : "";
    setenv("ZINDO_MIDI", "alsa", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = long_send::device_like(true, "Midi Through Port-0"),
             out_dev = long_send::device_like(false, "Midi Through Port-0");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());

    const size_t sizes[] = {1000, 8192, 65536};
    long_send::Round r;
    ASSERT_NO_FATAL_FAILURE(long_send::send_three_dumps(in_dev, out_dev, sizes, 20, &r));
    setenv("ZINDO_MIDI", before.c_str(), 1);
    midi_devices_refresh();

    // The sending side's promise: every dump completed, none refused or cut
    // off, and what arrived came whole and in the order sent. The receiving
    // side is this process's own input, whose sequencer queue may overflow
    // on a slow machine (the ALSA guest is emulated): only when it counted no
    // loss must everything have arrived.
    EXPECT_EQ(r.done, 3);
    uint64_t in_lost = 0, out_lost = 0;
    midi_device_losses(&in_lost, &out_lost);
    EXPECT_EQ(out_lost, 0u);
    for (const MIDIHDR& h : r.headers) {
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    }
    std::string seen;
    for (const long_send::Heard& h : r.got)
        seen += (h.msg == MIM_DATA ? " note" : " dump:" + std::to_string(h.bytes.size()));
    if (in_lost == 0) {
        EXPECT_EQ(r.got.size(), 6u) << seen;
    }
    size_t next = 0;  // the first dump that may still come
    for (size_t k = 0; k < r.got.size(); ++k) {
        if (r.got[k].msg != MIM_LONGDATA) continue;
        while (next < 3 && r.got[k].bytes.size() != r.dumps[next].size()) ++next;
        ASSERT_LT(next, 3u) << "a dump came back of a size never sent, or out of order:" << seen;
        EXPECT_TRUE(r.got[k].bytes == r.dumps[next]) << "dump " << next << " differs";
        ++next;
    }
}

}  // namespace

// While a dump goes out, a stream of short messages sent right behind it on
// the same output follows it in the order sent, and so does the next dump
// and what follows that; none of the sends waits for the dump, and the dumps
// are completed by the backend's own thread, not the sender's.
namespace stream {

std::mutex lock;
std::vector<long_send::Heard> heard;
std::vector<std::thread::id> done_on;

void record(MidiHandle*, unsigned msg, uintptr_t, uintptr_t param1, uintptr_t) {
    long_send::Heard h{msg, param1, {}};
    if (msg == MIM_LONGDATA) {
        const MIDIHDR* b = reinterpret_cast<const MIDIHDR*>(param1);
        h.bytes.assign(b->data, b->data + b->bytes_recorded);
    }
    std::lock_guard<std::mutex> g(lock);
    if (msg == MOM_DONE) done_on.push_back(std::this_thread::get_id());
    heard.push_back(std::move(h));
}

}  // namespace stream

TEST(AlsaLongSend, ShortMessagesSentDuringADumpFollowItInOrder) {
    if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer here";
    const char* was = std::getenv("ZINDO_MIDI");
    std::string before = was != nullptr ? was : "";
    setenv("ZINDO_MIDI", "alsa", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = long_send::device_like(true, "Midi Through Port-0"),
             out_dev = long_send::device_like(false, "Midi Through Port-0");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());
    uint64_t in_lost0 = 0, out_lost0 = 0;
    midi_device_losses(&in_lost0, &out_lost0);

    constexpr int notes = 120;  // after each dump
    const size_t sizes[2] = {65536, 3000};
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiInOpen(&in, in_dev, stream::record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<std::vector<char>> room(2, std::vector<char>(sizes[0]));
    MIDIHDR receive[2] = {};
    for (int i = 0; i < 2; ++i) {
        receive[i].data = room[size_t(i)].data();
        receive[i].buffer_length = uint32_t(sizes[0]);
        ASSERT_EQ(midiInPrepareHeader(in, &receive[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInAddBuffer(in, &receive[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, out_dev, stream::record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);

    std::vector<uint8_t> dumps[2];
    MIDIHDR headers[2] = {};
    for (int i = 0; i < 2; ++i) {
        dumps[i].resize(sizes[i]);
        for (size_t k = 0; k < sizes[i]; ++k) dumps[i][k] = uint8_t((k * 7 + size_t(i)) & 0x7F);
        dumps[i].front() = 0xF0;
        dumps[i].back() = 0xF7;
        headers[i].data = reinterpret_cast<char*>(dumps[i].data());
        headers[i].buffer_length = uint32_t(sizes[i]);
        ASSERT_EQ(midiOutPrepareHeader(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    // Note k after dump i: key k % 128, velocity 1 + i, channel k / 128.
    auto note = [](int i, int k) {
        return uint32_t(0x90 | (k / 128)) | uint32_t(k % 128) << 8 | uint32_t(1 + i) << 16;
    };
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(midiOutLongMsg(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        for (int k = 0; k < notes; ++k) ASSERT_EQ(midiOutShortMsg(out, note(i, k)), MMSYSERR_NOERROR);
    }
    // Closing lets the queue go out first and hands both dumps back.
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    for (int tries = 0; tries < 400; ++tries) {
        {
            std::lock_guard<std::mutex> g(stream::lock);
            size_t n = 0;
            for (const long_send::Heard& h : stream::heard) n += h.msg == MIM_DATA || h.msg == MIM_LONGDATA;
            if (n >= 2 * notes + 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    for (MIDIHDR& h : receive) EXPECT_EQ(midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    setenv("ZINDO_MIDI", before.c_str(), 1);
    midi_devices_refresh();

    uint64_t in_lost = 0, out_lost = 0;
    midi_device_losses(&in_lost, &out_lost);
    std::lock_guard<std::mutex> g(stream::lock);
    ASSERT_EQ(stream::done_on.size(), 2u);
    for (std::thread::id t : stream::done_on) EXPECT_NE(t, std::this_thread::get_id());
    EXPECT_EQ(out_lost, out_lost0);
    for (const MIDIHDR& h : headers) {
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    }
    // What came back: dump 0, its notes, dump 1, its notes, in that order;
    // on a machine too slow for its own input (the sequencer's queue for it
    // overflowed and was counted) pieces may be missing, never reordered.
    int stage = 0;  // 2i: dump i due; 2i+1: dump i's notes
    int next_key = 0, heard_notes = 0, heard_dumps = 0;
    for (const long_send::Heard& h : stream::heard) {
        if (h.msg == MIM_LONGDATA && !h.bytes.empty()) {
            ASSERT_LE(stage, 2) << "a dump after the last one";
            int i = stage / 2 + (stage % 2);  // the dump this one can be
            ASSERT_LT(i, 2);
            if (h.bytes == dumps[i]) ++heard_dumps;
            stage = 2 * i + 1;
            next_key = 0;
        } else if (h.msg == MIM_DATA) {
            uint32_t w = uint32_t(h.param1);
            int i = int((w >> 16) & 0x7F) - 1, k = int((w & 0x0F) * 128 + ((w >> 8) & 0x7F));
            ASSERT_TRUE(i == 0 || i == 1) << std::hex << w;
            ASSERT_GE(2 * i + 1, stage) << "a note of dump " << i << " came after a later dump";
            if (2 * i + 1 > stage) next_key = 0;
            stage = 2 * i + 1;
            ASSERT_GE(k, next_key) << "note " << k << " after dump " << i << " came out of order";
            next_key = k + 1;
            ++heard_notes;
        }
    }
    if (in_lost == in_lost0) {
        EXPECT_EQ(heard_dumps, 2);
        EXPECT_EQ(heard_notes, 2 * notes);
    }
}
