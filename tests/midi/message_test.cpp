// Messages: building short messages, their MIDI lengths, system-exclusive
// payloads shared between copies, and recognising the end of a note.
#include <gtest/gtest.h>

#include <cstring>

#include "midi/message.h"

namespace {

TEST(MessageTest, SetShortBuildsStatusFromKindAndChannel) {
    struct Case {
        int kind, channel, d1, d2, node;
        uint8_t status;
        int length;
    } cases[] = {
        {4, 15, 5, 0, 2, 0xCF, 2},     // program change
        {1, 0, 60, 64, 3, 0x90, 3},    // note on
        {9, 0, 60, 64, 3, 0x90, 3},    // only the low three bits of the kind count
        {7, 8, 0, 0, 1, 0xF8, 1},      // system: the channel selects the message
        {6, 3, 0x7F, 0x40, 0, 0xE3, 3},
    };
    for (const Case& c : cases) {
        Message m;
        m.time = 1234;
        m.set_short(c.kind, c.channel, c.d1, c.d2, c.node);
        EXPECT_EQ(m.status, c.status) << c.kind;
        EXPECT_EQ(m.data1, c.d1);
        EXPECT_EQ(m.data2, c.d2);
        EXPECT_EQ(m.node, c.node);
        EXPECT_EQ(m.length(), c.length);
        EXPECT_EQ(m.time, 1234);   // left as it was
        EXPECT_TRUE(m.ext.is_null());
    }
}

TEST(MessageTest, LengthFollowsTheStatusTable) {
    // 0xF0 without a payload and the extended marker 0xF4 have no MIDI form;
    // the undefined F5, F9 and FD are one byte, as the standard has them.
    const int system_lengths[16] = {0, 2, 3, 2, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    const int channel_lengths[7] = {3, 3, 3, 3, 2, 2, 3};
    for (int kind = 0; kind < 7; ++kind) {
        for (int channel : {0, 15}) {
            Message m;
            m.status = uint8_t(0x80 | kind << 4 | channel);
            EXPECT_EQ(m.length(), channel_lengths[kind]) << std::hex << int(m.status);
        }
    }
    for (int low = 0; low < 16; ++low) {
        Message m;
        m.status = uint8_t(0xF0 | low);
        EXPECT_EQ(m.length(), system_lengths[low]) << std::hex << int(m.status);
    }
}

TEST(MessageTest, LengthOfF0IsItsSysexPayloadLength) {
    const uint8_t bytes[] = {0xF0, 0x7D, 0x01, 0xF7};
    Message m;
    m.set_sysex(bytes, 4);
    m.status = 0xF0;
    EXPECT_EQ(m.length(), 4);
    m.ext->ed_type = ed_meta;
    EXPECT_EQ(m.length(), 0);
    m.ext.release();
    EXPECT_EQ(m.length(), 0);
}

TEST(MessageTest, PackedFormHoldsStatusAndDataBytes) {
    Message m;
    m.set_short(1, 2, 60, 100, 0);
    EXPECT_EQ(m.packed(), 0x643C92u);
}

TEST(MessageTest, SysexPayloadIsSharedByCopiesAndFreedOnce) {
    const uint8_t bytes[] = {0xF0, 0x7D, 0xF7};
    Message m;
    m.node = 4;
    m.data1 = 9;
    m.time = 77;
    m.set_sysex(bytes, 3);
    EXPECT_EQ(m.status, 0xF4);
    ASSERT_FALSE(m.ext.is_null());
    EXPECT_EQ(m.ext->ed_type, ed_sysex);
    EXPECT_EQ(m.ext->sysex.length, 3);
    EXPECT_EQ(std::memcmp(m.ext->sysex.data, bytes, 3), 0);
    EXPECT_EQ(m.ext.count(), 1);
    EXPECT_EQ(m.node, 4);
    EXPECT_EQ(m.data1, 9);
    EXPECT_EQ(m.time, 77);
    {
        Message copy = m;
        EXPECT_EQ(m.ext.count(), 2);
        EXPECT_EQ(copy.ext.get(), m.ext.get());
        EXPECT_EQ(copy.ext->sysex.data[1], 0x7D);
    }
    EXPECT_EQ(m.ext.count(), 1);   // the copy's release; the last one frees (LeakSanitizer checks)
}

TEST(MessageTest, NewSysexLeavesACopysPayloadIntact) {
    const uint8_t first[] = {0xF0, 0x01, 0xF7};
    const uint8_t second[] = {0xF0, 0x02, 0x03, 0xF7};
    Message m;
    m.set_sysex(first, 3);
    Message copy = m;
    m.set_sysex(second, 4);
    EXPECT_NE(copy.ext.get(), m.ext.get());
    EXPECT_EQ(copy.ext.count(), 1);
    EXPECT_EQ(copy.ext->sysex.length, 3);
    EXPECT_EQ(copy.ext->sysex.data[1], 0x01);
    EXPECT_EQ(m.ext->sysex.length, 4);
    EXPECT_EQ(m.ext->sysex.data[2], 0x03);
}

TEST(MessageTest, IsEndedByNeedsANoteEndOnTheSameNodeChannelAndKey) {
    Message on;
    on.node = 1;
    on.status = 0x92;
    on.data1 = 60;
    on.data2 = 100;
    struct Case {
        uint8_t status, key, velocity, node;
        bool ends;
    } cases[] = {
        {0x82, 60, 64, 1, true},    // note off
        {0x92, 60, 0, 1, true},     // note on, velocity 0
        {0x93, 60, 0, 1, false},    // another channel
        {0x92, 60, 1, 1, false},    // a sounding note on
        {0x82, 60, 0, 2, false},    // another node
        {0x82, 61, 0, 1, false},    // another key
        {0xA2, 60, 0, 1, false},    // key pressure
    };
    for (const Case& c : cases) {
        Message other;
        other.status = c.status;
        other.data1 = c.key;
        other.data2 = c.velocity;
        other.node = c.node;
        EXPECT_EQ(on.is_ended_by(other), c.ends) << std::hex << int(c.status) << " node " << int(c.node);
    }
}

TEST(ByteBufferTest, AssignCopiesExactlyAndClearEmpties) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ByteBuffer b;
    EXPECT_EQ(b.assign(bytes, 5), 5);
    EXPECT_EQ(b.length, 5);
    EXPECT_EQ(b.data[4], 5);
    EXPECT_EQ(b.assign(bytes + 1, 2), 2);   // reallocated to the exact size
    EXPECT_EQ(b.length, 2);
    EXPECT_EQ(b.data[0], 2);
    b.clear();
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.length, 0);
}

TEST(ByteBufferTest, AssignFromItsOwnBytesKeepsThem) {
    const uint8_t bytes[] = {1, 2, 3, 4, 5};
    ByteBuffer b;
    b.assign(bytes, 5);
    EXPECT_EQ(b.assign(b.data + 1, 3), 3);
    ASSERT_EQ(b.length, 3);
    EXPECT_EQ(std::memcmp(b.data, bytes + 1, 3), 0);
}

}  // namespace
