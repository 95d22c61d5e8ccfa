// Three system exclusive dumps sent out of one device and heard on another,
// each followed by a control change, for the long-send tests of the
// backends: the rig opens both ends under the device layer, waits for the
// completions and what comes back, closes both, and hands over what was sent
// and what was heard, in order, for the test to judge.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "devices/midi_device.h"
#include "tests/devices/alsa_through.h"

namespace long_send {

struct Heard {
    unsigned msg;
    uintptr_t param1;
    std::vector<uint8_t> bytes;
};

struct Round {
    std::vector<std::vector<uint8_t>> dumps;  // as sent, in order
    MIDIHDR headers[3] = {};                  // the sends, as the device left them
    int done = 0;                             // completions (MOM_DONE)
    std::vector<Heard> got;                   // short messages and filled dumps, as heard
};

// The control change sent after dump i.
inline uint32_t after(int i) { return 0x7F3DB0u | uint32_t(i) << 8; }

namespace detail {
inline std::mutex lock;
inline std::condition_variable changed;
inline std::vector<Heard> heard;

inline void record(MidiHandle*, unsigned msg, uintptr_t, uintptr_t param1, uintptr_t) {
    Heard h{msg, param1, {}};
    if (msg == MIM_LONGDATA) {
        const MIDIHDR* b = reinterpret_cast<const MIDIHDR*>(param1);
        h.bytes.assign(b->data, b->data + b->bytes_recorded);
    }
    std::lock_guard<std::mutex> g(lock);
    heard.push_back(std::move(h));
    changed.notify_all();
}
}  // namespace detail

using alsa_through::device_like;

// Sends dumps of `sizes` (the largest last) out of `out_dev`, each followed by
// after(i), into `in_dev` holding three receive buffers of the largest size,
// and waits up to `wait_seconds` for three completions, dumps and notes.
// Call under ASSERT_NO_FATAL_FAILURE.
inline void send_three_dumps(unsigned in_dev, unsigned out_dev, const size_t (&sizes)[3], int wait_seconds,
                             Round* r) {
    {
        std::lock_guard<std::mutex> g(detail::lock);
        detail::heard.clear();
    }
    HMIDIIN in = nullptr;
    ASSERT_EQ(midiInOpen(&in, in_dev, detail::record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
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
    ASSERT_EQ(midiOutOpen(&out, out_dev, detail::record, 0, CALLBACK_FUNCTION), MMSYSERR_NOERROR);
    for (int i = 0; i < 3; ++i) {
        std::vector<uint8_t> d(sizes[i]);
        for (size_t k = 0; k < d.size(); ++k) d[k] = uint8_t((k * 13 + size_t(i)) & 0x7F);
        d.front() = 0xF0;
        d.back() = 0xF7;
        r->dumps.push_back(std::move(d));
    }
    for (int i = 0; i < 3; ++i) {
        MIDIHDR& h = r->headers[i];
        h.data = reinterpret_cast<char*>(r->dumps[size_t(i)].data());
        h.buffer_length = uint32_t(r->dumps[size_t(i)].size());
        ASSERT_EQ(midiOutPrepareHeader(out, &h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutLongMsg(out, &h, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
        ASSERT_EQ(midiOutShortMsg(out, after(i)), MMSYSERR_NOERROR);
    }
    {
        // Three completions, three dumps and three notes.
        std::unique_lock<std::mutex> g(detail::lock);
        detail::changed.wait_for(g, std::chrono::seconds(wait_seconds), [] {
            int n = 0;
            for (const Heard& h : detail::heard) n += h.msg == MOM_DONE || h.msg == MIM_LONGDATA || h.msg == MIM_DATA;
            return n >= 9;
        });
    }
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInReset(in), MMSYSERR_NOERROR);
    for (MIDIHDR& h : receive) EXPECT_EQ(midiInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);

    std::lock_guard<std::mutex> g(detail::lock);
    for (Heard& h : detail::heard) {
        if (h.msg == MOM_DONE) ++r->done;
        if (h.msg == MIM_DATA || (h.msg == MIM_LONGDATA && !h.bytes.empty())) r->got.push_back(h);
    }
}

}  // namespace long_send
