// The MIDI file writer against the project's reader: every kind of event the
// reader gives, at delta times on each side of the variable-length
// quantity's byte boundaries, with and without running status, in files of
// format 0 and 1, reads back as it was written, event for event.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "scores/midi_file.h"
#include "scores/midi_file_writer.h"
#include "tests/scores/score_env.h"

namespace {

using score_test::Reports;

// One line per event, with everything the reader keeps of it.
std::string describe(const Message& m) {
    char b[64];
    std::snprintf(b, sizeof b, "%d %02X %02X %02X", m.time, m.status, m.data1, m.data2);
    std::string s = b;
    const ExtendedData* e = m.ext.get();
    // A short message ends here as, for example, "0 90 3C 64": decimal tick, then status and data
    // in hex.
    if (e == nullptr) return s;
    // Both kinds of extended data hang on the same pointer, so ed_type has to be checked before
    // either part is read.
    if (e->ed_type == ed_sysex) {
        s += " sysex";
        for (int i = 0; i < e->sysex.length; ++i) s += " " + std::to_string(e->sysex.data[i]);
        return s;
    }
    // All these fields are printed whatever the meta type, so a value that lands in the wrong
    // field shows up as a difference too.
    const MetaEvent& meta = e->meta;
    std::snprintf(b, sizeof b, " meta %02X %d %d %d %d %d %d %d %d %d", meta.type, meta.tempo,
                  meta.sequence_number, meta.channel_prefix, meta.time_sig_numerator, meta.time_sig_denominator,
                  meta.key_sharps, meta.key_accidentals, meta.key_mode, meta.smpte_hours);
    s += b;
    if (!meta.text.is_null()) s += " text " + std::string(meta.text->text);
    for (int i = 0; i < meta.sequencer_data.length; ++i) s += " " + std::to_string(meta.sequencer_data.data[i]);
    return s;
}

std::vector<std::string> lines(const EventList* list) {
    std::vector<std::string> out;
    // A null list gives no lines, which lets the result of events be passed in unchecked.
    for (int i = 0; list != nullptr && i < list->count; ++i) out.push_back(describe(list->items[i]));
    return out;
}

Message short_message(int32_t tick, uint8_t status, uint8_t d1, uint8_t d2) {
    Message m;
    m.time = tick;
    m.status = status;
    m.data1 = d1;
    // The reader leaves data2 at 0 for messages with one data byte. A value kept here for 0xC0 or
    // 0xD0 would make equal events compare as different.
    m.data2 = status_length(status) == 3 ? d2 : 0;
    return m;
}

Message meta_message(int32_t tick, int type, std::vector<uint8_t> data) {
    Message m;
    m.time = tick;
    // The data may be empty, as for the end of a track, and the length is then 0.
    m.set_meta(type, data.data(), int(data.size()));
    return m;
}

Message sysex_message(int32_t tick, int n) {
    // `n` counts the 0xF0 and the 0xF7 as well, so it has to be at least 2.
    std::vector<uint8_t> b(size_t(n), 0x11);
    b.front() = 0xF0;
    b.back() = 0xF7;
    Message m;
    m.time = tick;
    m.set_sysex(b.data(), n);
    return m;
}

// Every kind of event, at times whose deltas sit on each side of the
// quantity's byte boundaries, ending with the end of the track.
std::unique_ptr<EventList> make_events(int channel) {
    std::vector<Message> m;
    // The channel is combined into the low four bits of each status, so it has to lie between 0
    // and 15.
    const uint8_t c = uint8_t(channel);
    m.push_back(meta_message(0, 0x03, {'t', 'a', 'k', 'e'}));
    m.push_back(meta_message(0, 0x51, {0x07, 0xA1, 0x20}));
    // The denominator is stored as a power of two: 6 and 3 stand for 6/8.
    m.push_back(meta_message(0, 0x58, {6, 3, 24, 8}));
    // The number of sharps is a signed byte: 0xFD is -3, three flats, and the 1 selects minor.
    m.push_back(meta_message(0, 0x59, {0xFD, 1}));
    m.push_back(meta_message(0, 0x00, {0x01, 0x02}));
    m.push_back(meta_message(0, 0x20, {5}));
    m.push_back(meta_message(0, 0x7F, {0x00, 0x21, 0x09}));
    m.push_back(short_message(0, 0x90 | c, 60, 100));
    m.push_back(short_message(127, 0x90 | c, 64, 90));  // delta 127: one byte
    m.push_back(short_message(255, 0x80 | c, 60, 0));  // 128: two
    m.push_back(short_message(255, 0x80 | c, 64, 0));  // 0, the same status
    // Ticks are absolute. Each is written as a sum whose last term is the delta: 16383 is the
    // largest that fits two bytes, and the 16384 on the next line needs a third.
    m.push_back(short_message(255 + 16383, 0xA0 | c, 64, 3));  // two
    m.push_back(short_message(255 + 16383 + 16384, 0xB0 | c, 7, 127));  // three
    m.push_back(short_message(255 + 16383 + 16384, 0xB0 | c, 10, 0));
    m.push_back(sysex_message(255 + 16383 + 16384 + 2097151, 5));  // three, a short sysex
    m.push_back(short_message(255 + 16383 + 16384 + 2097151 + 2097152, 0xC0 | c, 5, 0));  // four
    m.push_back(short_message(40000000, 0xD0 | c, 80, 0));
    m.push_back(sysex_message(40000000, 300));  // a length of two bytes
    // The gap is exactly the largest delta allowed. One tick more would have to be bridged, and
    // the events read back would no longer match one for one.
    m.push_back(short_message(40000000 + int32_t(smf_max_delta), 0xE0 | c, 0x00, 0x40));
    m.push_back(short_message(40000000 + int32_t(smf_max_delta), 0xE0 | c, 0x7F, 0x7F));
    // The list brings its own end of track. As the lists must match when read back, the writer may
    // not add a second one.
    m.push_back(meta_message(40000000 + int32_t(smf_max_delta) + 1, 0x2F, {}));
    auto list = std::make_unique<EventList>(int(m.size()));
    for (size_t i = 0; i < m.size(); ++i) list->items[i] = m[i];
    return list;
}

TEST(MidiFileWriter, WhatTheReaderReadsBackIsWhatWasWritten) {
    struct Case {
        const char* what;
        int format;
        int tracks;
        bool running_status;
    } cases[] = {
        {"format 0", 0, 1, false},
        {"format 0, running status", 0, 1, true},
        {"format 1, two tracks", 1, 2, false},
        {"format 1, two tracks, running status", 1, 2, true},
    };
    for (const Case& c : cases) {
        // Different channels make the two tracks distinguishable, so swapped tracks would fail.
        // The format 0 cases pass just the first.
        std::unique_ptr<EventList> a = make_events(0), b = make_events(9);
        const EventList* tracks[] = {a.get(), b.get()};
        std::vector<uint8_t> bytes;
        const char* reason = "";
        ASSERT_EQ(smf_encode(c.format, 960, tracks, c.tracks, c.running_status, &bytes, &reason), 0) << reason;
        Reports reports;
        // The reader keeps its running status between files. Clearing it keeps a status left by an
        // earlier test from filling in for one the writer failed to write.
        file_running_status = 0;
        MidiFile f(bytes.data(), int64_t(bytes.size()), reports.sink());
        EXPECT_EQ(reports.text(), "") << c.what;
        EXPECT_EQ(f.format, c.format) << c.what;
        EXPECT_EQ(f.division, 960) << c.what;
        ASSERT_EQ(f.track_count, c.tracks) << c.what;
        for (int t = 0; t < c.tracks; ++t)
            EXPECT_EQ(lines(f.events(t)), lines(tracks[t])) << c.what << " track " << t;
    }
}

TEST(MidiFileWriter, RunningStatusLeavesOutARepeatedStatusOnly) {
    struct Case {
        bool running_status;
        // With running status the second note loses its 0x90, so the track takes 19 bytes instead
        // of 20.
        std::vector<uint8_t> track;
    } cases[] = {
        {false, {0x00, 0x90, 60,   100,  0x00, 0x90, 64,   100,  0x00, 0xF0,
                 0x01, 0xF7, 0x00, 0x90, 60,   0,    0x00, 0xFF, 0x2F, 0x00}},
        // The system exclusive ends running status: the note after it has its status again.
        {true,
         {0x00, 0x90, 60, 100, 0x00, 64, 100, 0x00, 0xF0, 0x01, 0xF7, 0x00, 0x90, 60, 0, 0x00, 0xFF, 0x2F, 0x00}},
    };
    const uint8_t sysex[] = {0xF0, 0xF7};
    for (const Case& c : cases) {
        SmfTrackWriter w(c.running_status);
        w.add_short(0, 0x90, 60, 100);
        w.add_short(0, 0x90, 64, 100);
        // The 0xF0 is not counted in the length written to the file, so these two bytes become F0
        // 01 F7.
        w.add_sysex(0, sysex, 2);
        w.add_short(0, 0x90, 60, 0);
        std::vector<uint8_t> bytes;
        const char* reason = "";
        // No end was added to the track, yet the expected bytes finish with FF 2F 00:
        // smf_file_bytes supplies it.
        ASSERT_EQ(smf_file_bytes(0, 96, &w, 1, &bytes, &reason), 0);
        // The length is written here as three zeros and one byte, which is enough for tracks under
        // 256 bytes.
        std::vector<uint8_t> expected = {'M', 'T', 'h', 'd', 0,   0,   0,   6, 0, 0, 0,
                                         1,   0,   96,  'M', 'T', 'r', 'k', 0, 0, 0, uint8_t(c.track.size())};
        expected.insert(expected.end(), c.track.begin(), c.track.end());
        EXPECT_EQ(bytes, expected) << c.running_status;
    }
}

TEST(MidiFileWriter, AGapNoDeltaCanHoldIsBridgedAndTheTimeKept) {
    SmfTrackWriter w(true);
    w.add_short(0, 0x90, 60, 100);
    // add_short takes absolute ticks and works out the delta itself. This gap is more than three
    // of the largest deltas long.
    w.add_short(3 * smf_max_delta + 7, 0x90, 60, 0);
    w.add_short(3 * smf_max_delta + 7, 0x90, 61, 0);  // running status again after the bridge
    std::vector<uint8_t> bytes;
    const char* reason = "";
    ASSERT_EQ(smf_file_bytes(0, 96, &w, 1, &bytes, &reason), 0);
    Reports reports;
    file_running_status = 0;
    MidiFile f(bytes.data(), int64_t(bytes.size()), reports.sink());
    EXPECT_EQ(reports.text(), "");
    std::vector<std::string> notes;
    // The lines with " meta " are the end of the track and whatever fills the gap. Dropping them
    // leaves the notes, whose ticks must be exact.
    for (const std::string& l : lines(f.events(0)))
        if (l.find(" meta ") == std::string::npos) notes.push_back(l);
    const std::string late = std::to_string(3 * smf_max_delta + 7);
    EXPECT_EQ(notes, (std::vector<std::string>{"0 90 3C 64", late + " 90 3C 00", late + " 90 3D 00"}));
}

TEST(MidiFileWriter, RefusesWhatAFileCannotHold) {
    struct Case {
        const char* what;
        int format;
        int tracks;
        Message event;
    } cases[] = {
        {"format 0 with two tracks", 0, 2, short_message(0, 0x90, 1, 1)},
        {"format 3", 3, 1, short_message(0, 0x90, 1, 1)},
        {"a clock byte", 1, 1, short_message(0, 0xF8, 0, 0)},
        {"a song position", 1, 1, short_message(0, 0xF2, 1, 1)},
    };
    for (const Case& c : cases) {
        EventList a(1), b(1);
        a.items[0] = c.event;
        b.items[0] = c.event;
        // Both lists are handed over in each case; `tracks` decides how many of them the encoder
        // looks at.
        const EventList* tracks[] = {&a, &b};
        std::vector<uint8_t> bytes;
        // Starting from null shows that the encoder itself set a reason. The other tests start
        // from an empty string because they print it or ignore it.
        const char* reason = nullptr;
        EXPECT_EQ(smf_encode(c.format, 96, tracks, c.tracks, false, &bytes, &reason), 1) << c.what;
        EXPECT_NE(reason, nullptr) << c.what;
    }
    // An event after the end of its track.
    EventList t(2);
    t.items[0] = meta_message(0, 0x2F, {});
    // The note is one tick after the end event, so its position is what gets it refused; the same
    // kind of note is accepted elsewhere.
    t.items[1] = short_message(1, 0x90, 1, 1);
    const EventList* one[] = {&t};
    std::vector<uint8_t> bytes;
    const char* reason = nullptr;
    EXPECT_EQ(smf_encode(0, 96, one, 1, false, &bytes, &reason), 1);
}

}  // namespace
