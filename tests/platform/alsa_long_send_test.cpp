// Long sends through the ALSA sequencer under the device layer, out to "Midi
// Through" and back: system exclusive of 1 KB and 64 KiB (what the ALSA
// input holds) comes back byte for byte, with the short message sent after
// each one after it, although the dumps are larger than the sequencer's pool
// takes at once. Runs where there is a sequencer (the ALSA guest:
// ../shared/alsa-vm/run-in-alsa-vm.sh BUILD/tests ./platform_tests
// --gtest_filter='AlsaLongSend.*'); skipped elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/midi_backend.h"
#include "platform/midi_device.h"

namespace {

constexpr int in_wait_seconds = 20;

struct Heard {
    unsigned msg;
    uintptr_t param1;
    std::vector<uint8_t> bytes;
};

std::mutex heard_lock;
std::condition_variable heard_changed;
std::vector<Heard> heard;

void record(MidiHandle*, unsigned msg, uintptr_t, uintptr_t param1, uintptr_t) {
    Heard h{msg, param1, {}};
    if (msg == MIM_LONGDATA) {
        const MIDIHDR* b = reinterpret_cast<const MIDIHDR*>(param1);
        h.bytes.assign(b->data, b->data + b->bytes_recorded);
    }
    std::lock_guard<std::mutex> g(heard_lock);
    heard.push_back(std::move(h));
    heard_changed.notify_all();
}

unsigned device_like(bool input, const char* name) {
    unsigned n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
    for (unsigned i = 0; i < n; ++i) {
        if (input) {
            MIDIINCAPS caps;
            if (midiInGetDevCapsA(i, &caps, sizeof caps) == 0 &&
                std::string(caps.product_name).find(name) != std::string::npos)
                return i;
        } else {
            MIDIOUTCAPS caps;
            if (midiOutGetDevCapsA(i, &caps, sizeof caps) == 0 &&
                std::string(caps.product_name).find(name) != std::string::npos)
                return i;
        }
    }
    return n;
}

TEST(AlsaLongSend, DumpsComeBackThroughMidiThroughWholeAndInOrder) {
    if (!std::filesystem::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer here";
    const char* was = std::getenv("ZINDO_MIDI");
    std::string before = was != nullptr ? was : "";
    setenv("ZINDO_MIDI", "alsa", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = device_like(true, "Midi Through Port-0"),
             out_dev = device_like(false, "Midi Through Port-0");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());
    {
        std::lock_guard<std::mutex> g(heard_lock);
        heard.clear();
    }

    const size_t sizes[] = {1000, 8192, 65536};
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiInOpen(&in, in_dev, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<std::vector<char>> room(3, std::vector<char>(sizes[2]));
    MIDIHDR receive[3] = {};
    for (int i = 0; i < 3; ++i) {
        receive[i].data = room[size_t(i)].data();
        receive[i].buffer_length = uint32_t(sizes[2]);
        ASSERT_EQ(midiInPrepareHeader(in, &receive[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiInAddBuffer(in, &receive[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(midiInStart(in), MMSYSERR_NOERROR);

    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, out_dev, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    std::vector<std::vector<uint8_t>> dumps;
    MIDIHDR headers[3] = {};
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> d(sizes[i]);
        for (size_t k = 0; k < d.size(); ++k) d[k] = uint8_t((k * 13 + size_t(i)) & 0x7F);
        d.front() = 0xF0;
        d.back() = 0xF7;
        dumps.push_back(std::move(d));
    }
    for (int i = 0; i < 3; ++i) {
        headers[i].data = reinterpret_cast<char*>(dumps[size_t(i)].data());
        headers[i].buffer_length = uint32_t(dumps[size_t(i)].size());
        ASSERT_EQ(midiOutPrepareHeader(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutShortMsg(out, 0x7F3DB0u | uint32_t(i) << 8), MMSYSERR_NOERROR);
    }
    {
        // Three completions, three dumps and three notes.
        std::unique_lock<std::mutex> g(heard_lock);
        heard_changed.wait_for(g, std::chrono::seconds(in_wait_seconds), [] {
            int n = 0;
            for (const Heard& h : heard) n += h.msg == MOM_DONE || h.msg == MIM_LONGDATA || h.msg == MIM_DATA;
            return n >= 9;
        });
    }
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    for (MIDIHDR& h : receive) EXPECT_EQ(midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
    setenv("ZINDO_MIDI", before.c_str(), 1);
    midi_devices_refresh();

    std::vector<Heard> got;
    int done = 0;
    {
        std::lock_guard<std::mutex> g(heard_lock);
        for (Heard& h : heard) {
            if (h.msg == MOM_DONE) ++done;
            if (h.msg == MIM_DATA || (h.msg == MIM_LONGDATA && !h.bytes.empty())) got.push_back(h);
        }
    }
    // The sending side's promise: every dump completed, none refused or cut
    // off, and what arrived came whole and in the order sent. The receiving
    // side is this process's own input, whose sequencer queue may overflow
    // on a slow machine (the ALSA guest is emulated): only when it counted no
    // loss must everything have arrived.
    EXPECT_EQ(done, 3);
    uint64_t in_lost = 0, out_lost = 0;
    midi_device_losses(&in_lost, &out_lost);
    EXPECT_EQ(out_lost, 0u);
    for (const MIDIHDR& h : headers) {
        EXPECT_EQ(h.bytes_recorded, h.buffer_length);
        EXPECT_EQ(h.flags & MHDR_FAILED, 0u);
    }
    std::string seen;
    for (const Heard& h : got) seen += (h.msg == MIM_DATA ? " note" : " dump:" + std::to_string(h.bytes.size()));
    if (in_lost == 0) {
        EXPECT_EQ(got.size(), 6u) << seen;
    }
    size_t next = 0;  // the first dump that may still come
    for (size_t k = 0; k < got.size(); ++k) {
        if (got[k].msg != MIM_LONGDATA) continue;
        while (next < 3 && got[k].bytes.size() != dumps[next].size()) ++next;
        ASSERT_LT(next, 3u) << "a dump came back of a size never sent, or out of order:" << seen;
        EXPECT_TRUE(got[k].bytes == dumps[next]) << "dump " << next << " differs";
        ++next;
    }
}

}  // namespace
