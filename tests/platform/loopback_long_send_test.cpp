// Long sends through the virtual loopback under the device layer: system
// exclusive of 1 KB, 64 KiB and 1 MiB comes back byte for byte, each send
// completing in the background, and the short message sent after each one
// comes back after it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/midi_backend.h"
#include "platform/midi_device.h"

namespace {

// Sends three dumps, each followed by a short message, from the virtual output to the virtual
// input and checks that all six come back intact and in order. Both devices report to the same
// callback, which appends to a shared list under a lock and wakes the test. The test waits on that
// list, closes the devices, and only then compares the events with what it sent.
struct Heard {
    unsigned msg;
    uintptr_t param1;
    std::vector<uint8_t> bytes;
};

std::mutex heard_lock;
std::condition_variable heard_changed;
std::vector<Heard> heard;

// For MIM_LONGDATA param1 points to the header, so the bytes are copied out here, and before the
// lock is taken to keep the hold short. For MIM_DATA param1 is the packed message itself.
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

// Returns the device count when no name matches, which is one past the last valid number; callers
// test for that with ASSERT_LT.
unsigned device_named(bool input, const char* name) {
    unsigned n = input ? midiInGetNumDevs() : midiOutGetNumDevs();
    for (unsigned i = 0; i < n; ++i) {
        if (input) {
            MIDIINCAPS caps;
            if (midiInGetDevCapsA(i, &caps, sizeof caps) == 0 && std::string(caps.product_name) == name) return i;
        } else {
            MIDIOUTCAPS caps;
            if (midiOutGetDevCapsA(i, &caps, sizeof caps) == 0 && std::string(caps.product_name) == name) return i;
        }
    }
    return n;
}

TEST(LoopbackLongSend, AnySizeComesBackWholeAndInOrder) {
    setenv("ZINDO_MIDI", "virtual", 1);
    midi_backend_override(nullptr);
    midi_devices_refresh();
    unsigned in_dev = device_named(true, "Zindo virtual in"), out_dev = device_named(false, "Zindo virtual out");
    ASSERT_LT(in_dev, midiInGetNumDevs());
    ASSERT_LT(out_dev, midiOutGetNumDevs());
    {
        std::lock_guard<std::mutex> g(heard_lock);
        heard.clear();
    }

    const size_t sizes[] = {1000, 65536, 1048576};
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiInOpen(&in, in_dev, record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    // Every buffer has room for the largest dump, 1 MiB, so each dump fits in one buffer whichever
    // it is given.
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
        // The mask keeps data bytes below 0x80, as system exclusive requires, and adding i makes
        // the dumps differ: at k = 10, dump 0 holds 130 & 0x7F = 2 and dump 1 holds 3.
        for (size_t k = 0; k < d.size(); ++k) d[k] = uint8_t((k * 13 + size_t(i)) & 0x7F);
        d.front() = 0xF0;
        d.back() = 0xF7;
        dumps.push_back(std::move(d));
    }
    for (int i = 0; i < 3; ++i) {
        // The header points straight into the dump, so dumps must stay untouched until the send
        // completes.
        headers[i].data = reinterpret_cast<char*>(dumps[size_t(i)].data());
        headers[i].buffer_length = uint32_t(dumps[size_t(i)].size());
        ASSERT_EQ(midiOutPrepareHeader(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(out, &headers[i], sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        // The shift binds before the OR: i = 0 and i = 1 both give 0x7F3DB0, since that bit is
        // already set, and i = 2 gives 0x7F3FB0.
        ASSERT_EQ(midiOutShortMsg(out, 0x7F3DB0u | uint32_t(i) << 8), MMSYSERR_NOERROR);
    }
    {
        // Three completions, three dumps and three notes.
        std::unique_lock<std::mutex> g(heard_lock);
        // Events that arrived before the wait count too, as the predicate is tested first. After a
        // timeout the test carries on, and the checks below report what is missing.
        heard_changed.wait_for(g, std::chrono::seconds(60), [] {
            int n = 0;
            for (const Heard& h : heard) n += h.msg == MOM_DONE || h.msg == MIM_LONGDATA || h.msg == MIM_DATA;
            return n >= 9;
        });
    }
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    for (MIDIHDR& h : receive) EXPECT_EQ(midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);

    std::vector<Heard> got;
    int done = 0;
    {
        std::lock_guard<std::mutex> g(heard_lock);
        for (Heard& h : heard) {
            if (h.msg == MOM_DONE) ++done;
            // Empty long buffers carry no dump, so they are left out. Dumps and notes keep their
            // order of arrival.
            if (h.msg == MIM_DATA || (h.msg == MIM_LONGDATA && !h.bytes.empty())) got.push_back(h);
        }
    }
    EXPECT_EQ(done, 3);
    // Stops the test here on any other count, because the loop below indexes up to got[5].
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        // Dump i sits at 2i with its note right after: dump 1 at index 2, its note at 3.
        const Heard& dump = got[size_t(2 * i)];
        const Heard& note = got[size_t(2 * i + 1)];
        EXPECT_EQ(dump.msg, unsigned(MIM_LONGDATA));
        EXPECT_TRUE(dump.bytes == dumps[size_t(i)])
            << "dump " << i << " differs (" << dump.bytes.size() << " bytes)";
        EXPECT_EQ(note.msg, unsigned(MIM_DATA));
        EXPECT_EQ(note.param1, uintptr_t(0x7F3DB0u | uint32_t(i) << 8));
        EXPECT_EQ(headers[i].bytes_recorded, headers[i].buffer_length);
    }
}

}  // namespace
