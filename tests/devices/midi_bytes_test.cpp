// The MIDI byte-stream decoder, as a table of byte streams and what each must
// give: short messages, pieces of system exclusive and the events of what was
// dropped; and the one table of message lengths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/midi_bytes.h"

namespace {

// Records what the decoder hands out as text: "90 3C 40" for a message,
// "piece F0 7D ..." / "last F0 ... F7" for system exclusive, "! cut message 90"
// for an event. Lends rooms of room_size bytes, at most rooms_left of them.
struct Recorder {
    std::vector<std::string> out;
    uint32_t room_size = 4;
    int rooms_left = 1000;
    uint8_t rooms[8][64];
    int next_room = 0;

    static std::string hex(uint32_t b) {
        char t[4];
        std::snprintf(t, sizeof t, "%02X", unsigned(b));
        return t;
    }
    static void message(void* c, uint32_t word) {
        uint8_t status = uint8_t(word);
        std::string s = hex(status);
        for (int i = 1; i < midi_status_length(status); ++i) s += " " + hex((word >> (8 * i)) & 0xFF);
        static_cast<Recorder*>(c)->out.push_back(s);
    }
    static uint32_t room(void* c, uint8_t** r) {
        auto* self = static_cast<Recorder*>(c);
        if (self->rooms_left == 0) return 0;
        --self->rooms_left;
        *r = self->rooms[self->next_room++ % 8];
        return self->room_size;
    }
    static void piece(void* c, uint8_t* bytes, uint32_t n, bool last) {
        std::string s = last ? "last" : "piece";
        for (uint32_t i = 0; i < n; ++i) s += " " + hex(bytes[i]);
        static_cast<Recorder*>(c)->out.push_back(s);
    }
    static void event(void* c, MidiBytesEvent code, uint8_t b) {
        static_cast<Recorder*>(c)->out.push_back(std::string("! ") + midi_bytes_event_name(code) + " " + hex(b));
    }
    MidiBytesSink sink() { return midi_bytes_sink(this, message, room, piece, event); }
};

struct DecoderCase {
    const char* description;
    std::vector<uint8_t> bytes;
    std::vector<std::string> out;
    uint32_t sysex_limit = 0;
    uint32_t room_size = 4;
    int rooms = 1000;
};

void PrintTo(const DecoderCase& c, std::ostream* os) { *os << c.description; }

class MidiBytesDecoderTest : public ::testing::TestWithParam<DecoderCase> {};

TEST_P(MidiBytesDecoderTest, Decodes) {
    const DecoderCase& c = GetParam();
    Recorder r;
    r.room_size = c.room_size;
    r.rooms_left = c.rooms;
    MidiByteDecoder d(r.sink(), c.sysex_limit);
    d.feed(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(r.out, c.out);
}

const DecoderCase decoder_cases[] = {
    {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {"90 3C 40", "90 3E 40"}},
    {"two-byte messages under running status", {0xC0, 0x05, 0x06}, {"C0 05", "C0 06"}},
    {"clock between data bytes", {0x90, 0x41, 0xF8, 0x40}, {"F8", "90 41 40"}},
    {"clock between messages keeps running status",
     {0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x40},
     {"90 3C 40", "F8", "90 3E 40"}},
    {"active sensing right after the status", {0xB0, 0xFE, 0x07, 0x64}, {"FE", "B0 07 64"}},
    {"every real-time byte", {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF}, {"F8", "FA", "FB", "FC", "FE", "FF"}},
    {"a status where data was due cuts the message",
     {0x90, 0x3C, 0x80, 0x3C, 0x00},
     {"! cut message 90", "80 3C 00"}},
    {"a status right after a status cuts it", {0xE0, 0xC1, 0x09}, {"! cut message E0", "C1 09"}},
    {"data before any status is dropped once for the run",
     {0x3C, 0x40, 0x3E, 0x90, 0x3C, 0x40},
     {"! stray data 3C", "90 3C 40"}},
    {"system common messages end running status",
     {0x90, 0x3C, 0x40, 0xF2, 0x01, 0x02, 0xF1, 0x33, 0xF3, 0x04, 0xF6, 0x3E},
     {"90 3C 40", "F2 01 02", "F1 33", "F3 04", "F6", "! stray data 3E"}},
    {"a system common message cut by a status",
     {0xF2, 0x01, 0xF8, 0xF3, 0x02},
     {"F8", "! cut message F2", "F3 02"}},
    {"undefined system common bytes are ignored with their data",
     {0x90, 0x3C, 0x40, 0xF4, 0x3E, 0x40, 0xF5, 0x01, 0x80, 0x3C, 0x00},
     {"90 3C 40", "! undefined status F4", "! undefined status F5", "80 3C 00"}},
    {"undefined real-time bytes change nothing",
     {0x90, 0x3C, 0xF9, 0x40, 0xFD, 0x3E, 0x40},
     {"! undefined status F9", "90 3C 40", "! undefined status FD", "90 3E 40"}},
    {"a short system exclusive in one piece", {0xF0, 0x7D, 0xF7}, {"last F0 7D F7"}},
    {"a six-byte system exclusive in two pieces",
     {0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7},
     {"piece F0 43 10 4C", "last 00 F7"}},
    {"a system exclusive that fills its room exactly", {0xF0, 0x01, 0x02, 0xF7}, {"last F0 01 02 F7"}},
    {"real time inside a system exclusive",
     {0xF0, 0x01, 0xF8, 0x02, 0x03, 0xFE, 0x04, 0xF7},
     {"F8", "FE", "piece F0 01 02 03", "last 04 F7"}},
    {"a system exclusive ends running status",
     {0x90, 0x3C, 0x40, 0xF0, 0x7D, 0xF7, 0x3E, 0x40},
     {"90 3C 40", "last F0 7D F7", "! stray data 3E"}},
    {"a status inside a system exclusive drops it and starts its own",
     {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x3C, 0x40},
     {"piece F0 01 02 03", "! cut sysex 90", "90 3C 40"}},
    {"a new system exclusive cuts the open one",
     {0xF0, 0x01, 0xF0, 0x02, 0xF7},
     {"! cut sysex F0", "last F0 02 F7"}},
    {"an end of exclusive with none open", {0xF7, 0x90, 0x3C, 0x40}, {"! stray end F7", "90 3C 40"}},
    {"an end of exclusive where data was due", {0x90, 0x3C, 0xF7}, {"! cut message 90", "! stray end F7"}},
    {"a system exclusive at the limit",
     {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7},
     {"piece F0 01 02 03", "last 04 F7"},
     6},
    {"a system exclusive over the limit is dropped once",
     {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF7, 0xF0, 0x7D, 0xF7},
     {"piece F0 01 02 03", "! sysex too long F7", "last F0 7D F7"},
     6},
    {"over the limit, then cut: still one event",
     {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x90, 0x3C, 0x40},
     {"! sysex too long 90", "90 3C 40"},
     4},
    {"no room for a system exclusive at all",
     {0xF0, 0x01, 0xF7, 0xC0, 0x05},
     {"! sysex no room F0", "C0 05"},
     0,
     4,
     0},
    {"room runs out in the middle",
     {0xF0, 0x01, 0x02, 0x03, 0x04, 0x05, 0xF7, 0xF8},
     {"piece F0 01 02 03", "! sysex no room 04", "F8"},
     0,
     4,
     1},
};

std::string test_name(const ::testing::TestParamInfo<DecoderCase>& info) {
    std::string name;
    for (const char* p = info.param.description; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, MidiBytesDecoderTest, ::testing::ValuesIn(decoder_cases), test_name);

// The same stream fed in chunks of every size gives the same results, and a
// flush hands out what a chunk held without ending the message.
TEST(MidiBytesDecoder, ChunksAndFlushesKeepTheMessageWhole) {
    const std::vector<uint8_t> stream = {0x90, 0x3C, 0x40, 0xF0, 0x01, 0xF8, 0x02, 0x03, 0x04,
                                         0x05, 0xF7, 0x3E, 0x40, 0x90, 0x41, 0xF8, 0x40};
    Recorder whole;
    MidiByteDecoder(whole.sink()).feed(stream.data(), stream.size());
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        Recorder r;
        MidiByteDecoder d(r.sink());
        for (size_t at = 0; at < stream.size(); at += chunk)
            d.feed(stream.data() + at, std::min(chunk, stream.size() - at));
        EXPECT_EQ(r.out, whole.out) << chunk;
    }
    Recorder r;
    r.room_size = 64;
    MidiByteDecoder d(r.sink());
    d.feed(stream.data(), 8);  // up to and with 0x03
    EXPECT_TRUE(d.in_sysex());
    d.flush_sysex();
    d.flush_sysex();  // nothing more to hand out
    d.feed(stream.data() + 8, stream.size() - 8);
    EXPECT_EQ(r.out, (std::vector<std::string>{"90 3C 40", "F8", "piece F0 01 02 03", "last 04 05 F7",
                                               "! stray data 3E", "F8", "90 41 40"}));
}

TEST(MidiBytesDecoder, ResetForgetsRunningStatusAndTheMessageInProgress) {
    Recorder r;
    MidiByteDecoder d(r.sink());
    d.feed(0x90);
    d.feed(0x3C);
    EXPECT_TRUE(d.in_message());
    EXPECT_EQ(d.running_status(), 0x90);
    d.reset();
    EXPECT_FALSE(d.in_message());
    EXPECT_EQ(d.running_status(), 0);
    d.feed(0x40);
    EXPECT_EQ(r.out, (std::vector<std::string>{"! stray data 40"}));
}

// Random streams, biased towards status bytes so that every state meets every
// kind of byte: whatever comes in, each message handed out is well formed
// (its status, then exactly its data bytes, all below 0x80), and each system
// exclusive put together from its pieces runs from F0 to F7 with only data
// bytes between.
TEST(MidiBytesDecoder, AnyStreamGivesOnlyWellFormedMessages) {
    struct Checker {
        std::vector<uint8_t> sysex;
        uint8_t room[5];
        int messages = 0, sysexes = 0;
        static void message(void* c, uint32_t word) {
            auto* self = static_cast<Checker*>(c);
            uint8_t status = uint8_t(word);
            int n = midi_status_length(status);
            ASSERT_TRUE(status >= 0x80 && status != 0xF0 && status != 0xF7 && !midi_is_undefined(status))
                << std::hex << word;
            for (int i = 1; i < 3; ++i) {
                uint8_t b = uint8_t(word >> (8 * i));
                if (i < n) {
                    ASSERT_LT(b, 0x80) << std::hex << word;
                } else {
                    ASSERT_EQ(b, 0) << std::hex << word;
                }
            }
            EXPECT_EQ(word >> 24, 0u);
            ++self->messages;
        }
        static uint32_t lend(void* c, uint8_t** r) {
            *r = static_cast<Checker*>(c)->room;
            return sizeof room;
        }
        static void piece(void* c, uint8_t* bytes, uint32_t n, bool last) {
            auto* self = static_cast<Checker*>(c);
            ASSERT_TRUE(bytes == self->room && n >= 1 && n <= sizeof room);
            self->sysex.insert(self->sysex.end(), bytes, bytes + n);
            if (!last) return;
            ASSERT_GE(self->sysex.size(), 2u);
            EXPECT_EQ(self->sysex.front(), 0xF0);
            EXPECT_EQ(self->sysex.back(), 0xF7);
            for (size_t i = 1; i + 1 < self->sysex.size(); ++i) EXPECT_LT(self->sysex[i], 0x80);
            EXPECT_LE(self->sysex.size(), 16u);  // the limit
            self->sysex.clear();
            ++self->sysexes;
        }
        static void event(void* c, MidiBytesEvent code, uint8_t) {
            auto* self = static_cast<Checker*>(c);
            // A dropped system exclusive never ends: what was handed out of it goes.
            if (code == MidiBytesEvent::cut_sysex || code == MidiBytesEvent::sysex_too_long ||
                code == MidiBytesEvent::sysex_no_room)
                self->sysex.clear();
        }
    } checker;
    MidiBytesSink sink = midi_bytes_sink(&checker, Checker::message, Checker::lend, Checker::piece,
                                         Checker::event);
    MidiByteDecoder d(sink, 16);
    uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int i = 0; i < 200000; ++i) {
        uint32_t r = next();
        uint8_t b = r % 4 == 0    ? uint8_t(0x80 | (next() & 0x7F))
                    : r % 16 == 1 ? 0xF0
                    : r % 16 == 2 ? 0xF7
                                  : uint8_t(next() & 0x7F);
        d.feed(b);
        if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_GT(checker.messages, 1000);
    EXPECT_GT(checker.sysexes, 10);
}

TEST(MidiStatusLength, FollowsTheStandard) {
    const int channel[7] = {3, 3, 3, 3, 2, 2, 3};
    for (int kind = 0; kind < 7; ++kind)
        for (int low = 0; low < 16; ++low)
            EXPECT_EQ(midi_status_length(uint8_t(0x80 | kind << 4 | low)), channel[kind]) << kind;
    // F0 counts its status byte alone; F4 F5 F9 FD are undefined and carry no data.
    const int system[16] = {1, 2, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    for (int low = 0; low < 16; ++low) EXPECT_EQ(midi_status_length(uint8_t(0xF0 | low)), system[low]) << low;
    EXPECT_EQ(midi_status_length(0x7F), 0);
}

}  // namespace

namespace {

// The fast paths (a whole short message as one event, a run of system
// exclusive data in one copy) give exactly what the bytes one by one give:
// random streams, cut into random events, through both, with small rooms and
// a limit so that every boundary is met.
TEST(MidiBytesFastPaths, GiveWhatTheBytesOneByOneGive) {
    uint32_t seed = 777;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes;
        for (int i = 0; i < 400; ++i) {
            uint32_t r = next() % 40;
            bytes.push_back(r < 24   ? uint8_t(next() & 0x7F)
                            : r < 30 ? uint8_t(0x80 | (next() & 0x6F))
                            : r < 33 ? 0xF0
                            : r < 36 ? 0xF7
                                     : uint8_t(0xF1 + next() % 15));
        }
        Recorder one, fast;
        one.room_size = fast.room_size = 1 + next() % 7;
        one.rooms_left = fast.rooms_left = 100000;
        uint32_t limit = next() % 3 == 0 ? 0 : 4 + next() % 20;
        MidiByteDecoder slow_decoder(one.sink(), limit), fast_decoder(fast.sink(), limit);
        for (uint8_t b : bytes) slow_decoder.feed(b);
        for (size_t i = 0; i < bytes.size();) {
            size_t k = std::min<size_t>(bytes.size() - i, 1 + next() % 5);
            fast_decoder.feed_event(bytes.data() + i, k);
            i += k;
        }
        ASSERT_EQ(fast.out, one.out) << "round " << round;
    }
}

}  // namespace
