// Meta events: decoding each type into the payload of an extended message,
// and the test for a meta event of a type.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "midi/message.h"

namespace {

// The data bytes in a heap block of exactly their size, so that a decoder
// reading past them is caught by AddressSanitizer.
Message meta(int type, const std::vector<uint8_t>& data) {
    // An empty vector still gets one byte here, but the decoder is then given null and length 0,
    // so that byte is never offered to it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[data.size() + (data.empty() ? 1 : 0)]);
    // The source pointer of an empty vector may be null, which memcpy does not allow even for zero
    // bytes.
    if (!data.empty()) std::memcpy(exact.get(), data.data(), data.size());
    Message m;
    // The block is freed on return, so the message must hold its own copy of any bytes the tests
    // read later.
    m.set_meta(type, data.empty() ? nullptr : exact.get(), int(data.size()));
    return m;
}

TEST(MetaEventTest, DecodesEveryTypeWithData) {
    // The three bytes are read high byte first: 0x07A120 is 500000, in microseconds per quarter
    // note.
    Message tempo = meta(0x51, {0x07, 0xA1, 0x20});
    EXPECT_EQ(tempo.status, 0xF4);
    ASSERT_FALSE(tempo.ext.is_null());
    EXPECT_EQ(tempo.ext->ed_type, ed_meta);
    EXPECT_EQ(tempo.ext->meta.tempo, 500000);
    EXPECT_TRUE(tempo.is_meta(0x51));
    EXPECT_FALSE(tempo.is_meta(0x58));

    // The second byte is a power of two, so 3 gives a denominator of 8; the other three are taken
    // as they are.
    Message time_sig = meta(0x58, {6, 3, 24, 8});
    EXPECT_EQ(time_sig.ext->meta.time_sig_numerator, 6);
    EXPECT_EQ(time_sig.ext->meta.time_sig_denominator, 8);
    EXPECT_EQ(time_sig.ext->meta.clocks_per_click, 24);
    EXPECT_EQ(time_sig.ext->meta.thirty_seconds_per_quarter, 8);

    // The first byte is signed: 0xFD is -3, split into a count of 3 and key_sharps 0 for flats. A
    // count of zero goes with the sharps.
    Message flats = meta(0x59, {0xFD, 1});
    EXPECT_EQ(flats.ext->meta.key_sharps, 0);
    EXPECT_EQ(flats.ext->meta.key_accidentals, 3);
    EXPECT_EQ(flats.ext->meta.key_mode, 1);
    Message sharps = meta(0x59, {0x02, 0});
    EXPECT_EQ(sharps.ext->meta.key_sharps, 1);
    EXPECT_EQ(sharps.ext->meta.key_accidentals, 2);
    Message none = meta(0x59, {0x00, 0});
    EXPECT_EQ(none.ext->meta.key_sharps, 1);
    EXPECT_EQ(none.ext->meta.key_accidentals, 0);

    // Two bytes, high first, read as a signed 16-bit number: 0x8001 is 32769 - 65536 = -32767.
    EXPECT_EQ(meta(0x00, {0x80, 0x01}).ext->meta.sequence_number, -32767);
    EXPECT_EQ(meta(0x00, {0x12, 0x34}).ext->meta.sequence_number, 0x1234);
    EXPECT_EQ(meta(0x20, {9}).ext->meta.channel_prefix, 9);

    // 0x61 is 011 00001 in binary: the low five bits hold the hour, the bits above them the rate.
    Message smpte = meta(0x54, {0x61, 2, 3, 4, 5});   // rate code 3, 1 hour
    EXPECT_EQ(smpte.ext->meta.smpte_rate, 3);
    EXPECT_EQ(smpte.ext->meta.smpte_hours, 1);
    EXPECT_EQ(smpte.ext->meta.smpte_minutes, 2);
    EXPECT_EQ(smpte.ext->meta.smpte_seconds, 3);
    EXPECT_EQ(smpte.ext->meta.smpte_frames, 4);
    EXPECT_EQ(smpte.ext->meta.smpte_subframes, 5);

    // The leading zero byte is kept and counted, since this data is binary and does not end at a
    // NUL as text does.
    Message sequencer = meta(0x7F, {0x00, 0x41, 0x99});
    ASSERT_EQ(sequencer.ext->meta.sequencer_data.length, 3);
    EXPECT_EQ(sequencer.ext->meta.sequencer_data.data[2], 0x99);
}

TEST(MetaEventTest, TextEventsShareATextEndingAtTheFirstNul) {
    for (int type = 1; type <= 7; ++type) {
        Message m = meta(type, {'P', 'i', 'a', 'n', 'o'});
        ASSERT_FALSE(m.ext->meta.text.is_null()) << type;
        EXPECT_STREQ(m.ext->meta.text->text, "Piano");
        EXPECT_EQ(m.ext->meta.text->length, 5);
    }
    Message cut = meta(0x03, {'a', 'b', 'c', 'd', 'e', 0, 'x', 'y', 'z'});
    EXPECT_STREQ(cut.ext->meta.text->text, "abcde");
    EXPECT_EQ(cut.ext->meta.text->length, 5);
    // Even without data a text event gets a text object, so its reader finds an empty string and
    // not a null reference.
    Message empty = meta(0x01, {});
    ASSERT_FALSE(empty.ext->meta.text.is_null());
    EXPECT_EQ(empty.ext->meta.text->length, 0);
    EXPECT_STREQ(empty.ext->meta.text->text, "");
}

TEST(MetaEventTest, OtherTypesKeepOnlyTheirType) {
    // 0x08 lies just past the text types; 0x80 and 0xFE would turn negative in a signed byte and
    // no longer compare equal.
    for (int type : {0x2F, 0x21, 0x08, 0x80, 0xFE}) {
        Message m = meta(type, {0x05, 0x06});
        EXPECT_EQ(m.ext->meta.type, type);
        EXPECT_TRUE(m.is_meta(type));
        EXPECT_TRUE(m.ext->meta.text.is_null());
        EXPECT_EQ(m.ext->meta.tempo, 0);
        EXPECT_EQ(m.ext->meta.sequencer_data.length, 0);
        EXPECT_EQ(m.ext->sysex.length, 0);
    }
}

// A file may hold a meta event shorter than its type needs: the decoder reads
// the bytes there are and takes the missing ones as 0.
TEST(MetaEventTest, ShortDataIsNotReadPastItsEnd) {
    // The missing bytes are the low ones, so the 7 stays in the top place: 458752, not 7.
    EXPECT_EQ(meta(0x51, {0x07}).ext->meta.tempo, 0x070000);
    EXPECT_EQ(meta(0x51, {}).ext->meta.tempo, 0);
    Message sig = meta(0x58, {3});
    EXPECT_EQ(sig.ext->meta.time_sig_numerator, 3);
    // A missing exponent counts as 0, and two to the power 0 is 1.
    EXPECT_EQ(sig.ext->meta.time_sig_denominator, 1);
    EXPECT_EQ(meta(0x54, {0x20, 1}).ext->meta.smpte_frames, 0);
    EXPECT_EQ(meta(0x00, {0x01}).ext->meta.sequence_number, 0x0100);
    EXPECT_EQ(meta(0x59, {}).ext->meta.key_sharps, 1);
}

TEST(MetaEventTest, DenominatorIsAnEightBitPowerOfTwo) {
    EXPECT_EQ(meta(0x58, {4, 0, 24, 8}).ext->meta.time_sig_denominator, 1);
    EXPECT_EQ(meta(0x58, {4, 7, 24, 8}).ext->meta.time_sig_denominator, 128);
    // 256 does not fit in eight bits and becomes 0, so code that divides by the denominator has to
    // expect 0. An exponent of 200 gives 0 too, though a plain shift that far is undefined in C++.
    EXPECT_EQ(meta(0x58, {4, 8, 24, 8}).ext->meta.time_sig_denominator, 0);
    EXPECT_EQ(meta(0x58, {4, 200, 24, 8}).ext->meta.time_sig_denominator, 0);
}

TEST(MetaEventTest, IsMetaIsFalseWithoutAMetaPayload) {
    // Type 0 is the telling one to ask for: a type field left at zero would match it if the kind
    // of payload were not checked first.
    Message plain;
    plain.set_short(1, 0, 60, 64, 0);
    EXPECT_FALSE(plain.is_meta(0));
    const uint8_t bytes[] = {0xF0, 0x7D, 0xF7};
    Message sysex;
    sysex.set_sysex(bytes, 3);
    EXPECT_FALSE(sysex.is_meta(0));
    Message no_payload = meta(0x51, {1, 2, 3});
    no_payload.ext.release();
    EXPECT_FALSE(no_payload.is_meta(0x51));
}

TEST(MetaEventTest, SetMetaReplacesThePayloadAndKeepsTheRest) {
    Message m = meta(0x03, {'o', 'l', 'd'});
    m.node = 2;
    m.time = 480;
    // The copy shares the payload, so set_meta must attach a new one and not write into the old;
    // the count of 1 below shows that the sharing has ended.
    Message copy = m;
    const uint8_t tempo[] = {0x07, 0xA1, 0x20};
    m.set_meta(0x51, tempo, 3);
    EXPECT_EQ(m.node, 2);
    EXPECT_EQ(m.time, 480);
    EXPECT_EQ(m.ext.count(), 1);
    EXPECT_TRUE(copy.is_meta(0x03));
    EXPECT_STREQ(copy.ext->meta.text->text, "old");
}

}  // namespace
