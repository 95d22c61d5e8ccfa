// The Standard MIDI File reader: events with absolute tick times, running
// status, system exclusive and meta events, the reader's warnings, and files
// that lie about their lengths and counts. Every fixture is written by the
// test; the reader reads it from disk into a block of exactly the file's
// size, so a read past the end is caught by AddressSanitizer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "scores/midi_file.h"
#include "tests/scores/score_env.h"
#include "tests/scores/smf_writer.h"

namespace {

using score_test::count_of;
using score_test::Reports;
using score_test::TempDir;
using smf::Bytes;
using smf::operator+;
using smf::Track;

// Builds MIDI files as bytes, has MidiFile parse them, and checks the header fields, events and
// warnings that result. Most fixtures go through read, which writes the bytes to a temporary
// folder, parses the file with a sink that gathers warnings, and returns the parsed file and the
// warning text together in a ReadResult. Tests then look up events by track and index. The status
// byte for running status lives in file_running_status, outside any MidiFile, so a track that
// opens with data bytes depends on what was read before it.
struct ReadResult {
    std::unique_ptr<MidiFile> file;
    std::string reports;
    // Checks neither the list nor the index, so the caller has to know that the event exists. The
    // reference points into the file's own list and lasts as long as `file` does.
    const Message& event(int track, int i) const { return file->events(track)->items[i]; }
    int count(int track) const {
        EventList* e = file->events(track);
        // -1 tells a track without a list apart from a track whose list is empty.
        return e != nullptr ? e->count : -1;
    }
};

ReadResult read(const Bytes& bytes) {
    TempDir dir;
    smf::write(dir.file("t.mid"), bytes);
    Reports reports;
    ReadResult r;
    // Parsing happens inside the constructor, so the warnings can be collected right after it.
    r.file = std::make_unique<MidiFile>(dir.file("t.mid").c_str(), reports.sink());
    r.reports = reports.text();
    return r;
}

TEST(MidiFileTest, ReadsAFormat0FileWithRunningStatus) {
    Track t;
    // The second event has no status byte and takes over 0x90. Its velocity 0 means a release, but
    // the reader keeps it as the note-on it was written as.
    t.event(0, {0x90, 60, 100}).event(96, {60, 0}).end();
    ReadResult r = read(smf::file(0, 96, {t}));
    EXPECT_EQ(r.reports, "");
    EXPECT_EQ(r.file->chunk_type, 0x4D546864u);   // MThd
    EXPECT_EQ(r.file->header_length, 6u);
    EXPECT_EQ(r.file->format, 0);
    EXPECT_EQ(r.file->track_count, 1);
    EXPECT_EQ(r.file->division, 96);
    EXPECT_EQ(r.file->tracks->items[0].chunk_type, 0x4D54726Bu);   // MTrk
    EXPECT_EQ(r.file->tracks->items[0].length, t.data.size());
    // Two notes and the end of the track, which is stored as an event like the others.
    ASSERT_EQ(r.count(0), 3);
    const Message& on = r.event(0, 0);
    EXPECT_EQ(on.time, 0);
    EXPECT_EQ(on.status, 0x90);
    EXPECT_EQ(on.data1, 60);
    EXPECT_EQ(on.data2, 100);
    EXPECT_EQ(on.node, 0);
    EXPECT_TRUE(on.ext.is_null());
    const Message& off = r.event(0, 1);
    EXPECT_EQ(off.time, 96);
    EXPECT_EQ(off.status, 0x90);
    EXPECT_EQ(off.data1, 60);
    EXPECT_EQ(off.data2, 0);
    const Message& end = r.event(0, 2);
    EXPECT_EQ(end.time, 96);
    // Status 0xF4 marks an event whose content is in `ext`, for meta and system exclusive events
    // alike; ed_type tells the two apart.
    EXPECT_EQ(end.status, 0xF4);
    ASSERT_FALSE(end.ext.is_null());
    EXPECT_EQ(end.ext->ed_type, ed_meta);
    EXPECT_EQ(end.ext->meta.type, 0x2F);
}

TEST(MidiFileTest, TwoByteEventsReadOneDataByteWithRunningStatus) {
    Track t;
    // Statuses 0xC0 to 0xDF take one data byte. If the reader took two after a running status, the
    // delta time of the following event would be swallowed as data and the rest of the track would
    // shift.
    t.event(0, {0xC3, 5}).event(10, {7}).event(0, {0xD3, 90}).event(5, {91}).event(0, {0x90, 1, 2}).end();
    ReadResult r = read(smf::file(0, 96, {t}));
    ASSERT_EQ(r.count(0), 6);
    const int times[] = {0, 10, 10, 15, 15};
    const uint8_t statuses[] = {0xC3, 0xC3, 0xD3, 0xD3, 0x90};
    const uint8_t data1[] = {5, 7, 90, 91, 1};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(r.event(0, i).time, times[i]) << i;
        EXPECT_EQ(r.event(0, i).status, statuses[i]) << i;
        EXPECT_EQ(r.event(0, i).data1, data1[i]) << i;
        // The second data byte is 0 where the message has none; just the note at index 4 carries
        // one.
        EXPECT_EQ(r.event(0, i).data2, i == 4 ? 2 : 0) << i;
    }
}

TEST(MidiFileTest, SysexBecomesTheCompleteMessage) {
    Track t;
    // The file holds the bytes after 0xF0, here three. The reader puts 0xF0 back in front, which
    // gives the length of 4 checked below.
    t.sysex(0, {0x43, 0x12, 0xF7}).end();
    ReadResult r = read(smf::file(0, 96, {t}));
    ASSERT_EQ(r.count(0), 2);
    const Message& m = r.event(0, 0);
    EXPECT_EQ(m.status, 0xF4);
    ASSERT_FALSE(m.ext.is_null());
    EXPECT_EQ(m.ext->ed_type, ed_sysex);
    ASSERT_EQ(m.ext->sysex.length, 4);
    EXPECT_EQ(Bytes(m.ext->sysex.data, m.ext->sysex.data + 4), (Bytes{0xF0, 0x43, 0x12, 0xF7}));
    EXPECT_EQ(m.data1, 0);
    EXPECT_EQ(m.data2, 0);
}

TEST(MidiFileTest, MetaEventsAreDecoded) {
    Track t;
    // The three tempo bytes form one big-endian number: 7 * 65536 + 161 * 256 + 32 = 500000
    // microseconds per quarter note.
    t.raw({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}).text(0, 0x03, "Melody").end();
    ReadResult r = read(smf::file(1, 480, {t}));
    ASSERT_EQ(r.count(0), 3);
    EXPECT_TRUE(r.event(0, 0).is_meta(0x51));
    EXPECT_EQ(r.event(0, 0).ext->meta.tempo, 500000);
    EXPECT_STREQ(r.event(0, 1).ext->meta.text->text, "Melody");
}

TEST(MidiFileTest, DeltaTimesAreVariableLengthAndAccumulate) {
    Track t;
    // Each byte gives 7 bits, and a set top bit means that another follows: 81 00 is 1 * 128 + 0 =
    // 128, and 83 FF 7F is 3 * 16384 + 127 * 128 + 127 = 65535.
    t.raw({0x81, 0x00, 0x90, 60, 1}).raw({0x83, 0xFF, 0x7F, 0x80, 60, 0}).raw({0xFF, 0xFF, 0xFF, 0x7F, 0x90, 1, 1});
    ReadResult r = read(smf::file(0, 96, {t}));
    // The track has no end event; the reader accepts that without a warning and adds none.
    ASSERT_EQ(r.count(0), 3);
    EXPECT_EQ(r.event(0, 0).time, 128);
    EXPECT_EQ(r.event(0, 1).time, 128 + 65535);
    EXPECT_EQ(r.event(0, 2).time, 128 + 65535 + 0x0FFFFFFF);   // the largest quantity, 4 bytes
    EXPECT_EQ(r.reports, "");
}

// Each stopping error is reported once per parsing pass, so twice per track.
TEST(MidiFileTest, IllegalSystemMessageAndEscapeEndTheTrack) {
    for (uint8_t status : {0xF2, 0xF1, 0xF8, 0xFE, 0xF7}) {
        Track t;
        // Three good events come before the bad status and an end comes after it. A count of 3
        // shows that the good ones are kept and that nothing after the bad byte is read.
        t.event(0, {0x90, 60, 100}).event(10, {0x80, 60, 0}).event(0, {0xC0, 1}).event(0, {status, 1, 2}).end();
        ReadResult r = read(smf::file(0, 96, {t}));
        EXPECT_EQ(r.count(0), 3) << int(status);
        const char* text = status == 0xF7 ? "Warning: MIDI file contains an escape: not implemented yet\n"
                                          : "Warning: MIDI file contains an illegal system message\n";
        EXPECT_EQ(count_of(r.reports, text), 2u) << r.reports;
    }
}

// What cannot be opened as a file is reported once, with the reason and,
// for a relative path, the folder it was looked for in; a folder or a FIFO
// of the name is not opened at all (a FIFO would wait for a writer).
TEST(MidiFileTest, WhatCannotBeOpenedIsReportedOnceAndHasNoTracks) {
    TempDir dir;
    std::filesystem::create_directory("folder.mid");
    ASSERT_EQ(std::system("mkfifo fifo.mid"), 0);
    // Warnings about a relative path name this folder, while the absolute path from dir.file is
    // reported without one.
    std::string folder = std::filesystem::current_path().string();
    struct Case {
        std::string path;
        std::string warning;
    } cases[] = {
        {"no_such_file.mid",
         "Couldn't open MIDI file \"no_such_file.mid\" in " + folder + ": No such file or directory"},
        {dir.file("gone.mid"),
         "Couldn't open MIDI file \"" + dir.file("gone.mid") + "\": No such file or directory"},
        {"folder.mid", "Couldn't open MIDI file \"folder.mid\" in " + folder + ": it is a folder"},
        {"fifo.mid", "Couldn't open MIDI file \"fifo.mid\" in " + folder + ": it is not a regular file"},
    };
    for (const Case& c : cases) {
        Reports reports;
        MidiFile f(c.path.c_str(), reports.sink());
        EXPECT_EQ(reports.text(), "Warning: " + c.warning + "\n");
        EXPECT_EQ(f.track_count, 0) << c.path;
        EXPECT_TRUE(f.tracks.is_null()) << c.path;
        // Without a track list, events has to answer null instead of indexing into it.
        EXPECT_EQ(f.events(0), nullptr) << c.path;
    }
}

TEST(MidiFileTest, ZeroTracksReadsNothingAfterTheHeader) {
    Track t;
    t.event(0, {0xF2}).end();   // would be reported if read
    ReadResult r = read(smf::header(0, 0, 96) + smf::chunk("MTrk", t.data));
    EXPECT_EQ(r.file->track_count, 0);
    // Unlike a file that could not be opened, a file with zero tracks does have a track list.
    ASSERT_FALSE(r.file->tracks.is_null());
    EXPECT_EQ(r.file->tracks->count, 0);
    // The first item is read although the count is 0, so the list must hold one blank item even
    // then.
    EXPECT_TRUE(r.file->tracks->items[0].events.is_null());
    EXPECT_EQ(r.reports, "");
}

// The track count is an unsigned 16-bit number: 32,768 to 65,535 tracks are
// read like any other count.
TEST(MidiFileTest, TrackCountsAbove32767AreRead) {
    Track t;
    t.event(0, {0x90, 60, 100}).end();
    // 65535 is the largest count the field can hold; taken as a signed 16-bit number it would be
    // -1.
    Bytes bytes = smf::header(1, 65535, 96);
    for (int i = 0; i < 65535; ++i) bytes = std::move(bytes) + smf::chunk("MTrk", t.data);
    ReadResult r = read(bytes);
    EXPECT_EQ(r.reports, "");
    ASSERT_EQ(r.file->track_count, 65535);
    EXPECT_EQ(r.count(65534), 2);
    EXPECT_EQ(r.event(65534, 0).data1, 60);
    // 0x8001 is 32769. The warning has to show that number, while track_count falls to the one
    // track present.
    ReadResult cut = read(smf::header(0, 0x8001, 96) + smf::chunk("MTrk", t.data));
    EXPECT_EQ(cut.file->track_count, 1);
    EXPECT_EQ(cut.reports, "Warning: MIDI file is truncated: 1 of its 32769 tracks are present\n");
}

// A Warning that every track draws is printed for the first ten, then summed
// up in one line.
TEST(MidiFileTest, AWarningOfEveryTrackIsSummedUpAfterTen) {
    Track damaged, illegal;
    // 0x81 announces another byte of the delta time, but the chunk ends there.
    damaged.event(0, {0x90, 60, 100}).raw({0x81});
    illegal.event(0, {0x90, 60, 100}).event(0, {0xF2});
    Bytes bytes = smf::header(1, 50, 96);
    for (int i = 0; i < 25; ++i) bytes = std::move(bytes) + smf::chunk("MTrk", damaged.data);
    for (int i = 0; i < 25; ++i) bytes = std::move(bytes) + smf::chunk("MTrk", illegal.data);
    ReadResult r = read(bytes);
    ASSERT_EQ(r.file->track_count, 50);
    EXPECT_EQ(r.count(49), 1);
    // Ten printed warnings and one summary for each of the two kinds: 2 * (10 + 1) = 22.
    EXPECT_EQ(count_of(r.reports, "Warning: "), 22u) << r.reports;
    EXPECT_EQ(count_of(r.reports, "is truncated: an event runs past the end of its chunk\n"), 10u);
    EXPECT_NE(r.reports.find("Warning: MIDI file track 9 is truncated"), std::string::npos);
    // Tracks 0 to 9 used up the ten, so track 10 is the first to be counted silently. With 25
    // damaged tracks, 15 are left for the summary.
    EXPECT_EQ(r.reports.find("track 10 is truncated"), std::string::npos);
    EXPECT_EQ(count_of(r.reports, "Warning: MIDI file contains an illegal system message\n"), 10u);
    // Each illegal track is reported by both of its parsing runs.
    EXPECT_NE(r.reports.find(
                  "Warning: 15 more MIDI file tracks are truncated: an event runs past the end of its chunk\n"),
              std::string::npos)
        << r.reports;
    // The 25 illegal tracks give 50 reports over two parsing passes, and 10 of them were printed.
    EXPECT_NE(r.reports.find("Warning: 40 more illegal system messages in MIDI file tracks\n"), std::string::npos)
        << r.reports;
}

TEST(MidiFileTest, RunningStatusCarriesIntoTheNextTrackAndFile) {
    Track first, second;
    first.event(0, {0xB2, 7, 100}).end();
    second.event(0, {10, 64}).end();   // data bytes: the status of the first track
    ReadResult r = read(smf::file(1, 96, {first, second}));
    // The note data and the end. The end event of the first track did not clear the status that
    // the second one relies on.
    ASSERT_EQ(r.count(1), 2);
    EXPECT_EQ(r.event(1, 0).status, 0xB2);
    EXPECT_EQ(r.event(1, 0).data1, 10);
    EXPECT_EQ(r.event(1, 0).data2, 64);
    Track alone;
    alone.event(0, {11, 65}).end();
    // This is a separate MidiFile, yet its first event still gets 0xB2, since the status outlives
    // the file that set it.
    ReadResult next = read(smf::file(0, 96, {alone}));
    EXPECT_EQ(next.event(0, 0).status, 0xB2);
    // With no status read yet the status is 0 (a three-byte length).
    file_running_status = 0;
    ReadResult fresh = read(smf::file(0, 96, {alone}));
    EXPECT_EQ(fresh.event(0, 0).status, 0);
    EXPECT_EQ(fresh.event(0, 0).data1, 11);
    EXPECT_EQ(fresh.event(0, 0).data2, 65);
}

TEST(MidiFileTest, AnyChunkTypeIsReadAsATrack) {
    Track t;
    t.event(0, {0x90, 1, 1}).end();
    ReadResult r = read(smf::header(2, 2, 96) + smf::chunk("XFIH", t.data) + smf::chunk("MTrk", t.data));
    EXPECT_EQ(r.file->format, 2);
    ASSERT_EQ(r.file->track_count, 2);
    // The four letters XFIH as a big-endian number. The type is recorded but does not decide
    // whether the chunk is read.
    EXPECT_EQ(r.file->tracks->items[0].chunk_type, 0x58464948u);
    EXPECT_EQ(r.count(0), 2);
    EXPECT_EQ(r.count(1), 2);
}

// The format lets later versions lengthen the header; the tracks follow it.
TEST(MidiFileTest, ALongerHeaderIsSkipped) {
    Track t;
    t.event(0, {0x90, 1, 1}).end();
    // A header length of 10 puts the first track at byte 8 + 10 = 18; a reader that assumed the
    // usual 6 would look for it at byte 14.
    ReadResult r = read(smf::header(0, 1, 96, 10) + smf::chunk("MTrk", t.data));
    EXPECT_EQ(r.file->header_length, 10u);
    EXPECT_EQ(r.file->division, 96);
    ASSERT_EQ(r.file->track_count, 1);
    EXPECT_EQ(r.count(0), 2);
    EXPECT_EQ(r.reports, "");
}

// Hostile and damaged files: the reader keeps what it could read, warns, and
// never reads beyond the chunk or the file.
TEST(MidiFileTest, DamagedFilesKeepWhatWasRead) {
    Track good;
    // These two events take 8 bytes, the number that the truncation warnings below give as
    // present.
    good.event(0, {0x90, 60, 100}).event(10, {0x80, 60, 0});   // two events, no end yet
    auto with = [&](std::initializer_list<uint8_t> tail) {
        // Each case extends its own copy, so the broken bytes of one do not end up in the next.
        Track t = good;
        t.raw(tail);
        return smf::file(0, 96, {t});
    };
    // `warning` may be just a part of the expected text, and `events` is -1 where no track could
    // be read.
    struct Case {
        const char* name;
        Bytes bytes;
        int track_count;
        int events;   // of track 0
        const char* warning;
    } cases[] = {
        {"delta time cut by the chunk end", with({0x81}), 1, 2, "track 0 is truncated: an event runs past the end of its chunk"},
        {"delta time of five bytes", with({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 1, 1}), 1, 2,
         "track 0 contains a variable-length quantity longer than 4 bytes"},
        {"missing data byte", with({0x00, 0x90, 60}), 1, 2, "an event runs past the end of its chunk"},
        {"missing data byte, running status", with({0x00, 60}), 1, 2, "an event runs past the end of its chunk"},
        {"event missing after its delta time", with({0x00}), 1, 2, "an event runs past the end of its chunk"},
        {"sysex longer than the chunk", with({0x00, 0xF0, 0x7F, 0x43}), 1, 2, "an event runs past the end of its chunk"},
        {"sysex length of five bytes", with({0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}), 1, 2,
         "variable-length quantity longer than 4 bytes"},
        {"meta longer than the chunk", with({0x00, 0xFF, 0x01, 0x20, 'a'}), 1, 2, "an event runs past the end of its chunk"},
        {"meta without its type", with({0x00, 0xFF}), 1, 2, "an event runs past the end of its chunk"},
        {"meta without its length", with({0x00, 0xFF, 0x51}), 1, 2, "an event runs past the end of its chunk"},
        {"chunk longer than the file", smf::header(0, 1, 96) + smf::chunk("MTrk", good.data, 1000), 1, 2,
         "MIDI file is truncated: track 0 has 8 of its 1000 bytes"},
        {"chunk length that cannot be allocated", smf::header(0, 1, 96) + smf::chunk("MTrk", good.data, 0xFFFFFFFF), 1, 2,
         "MIDI file is truncated: track 0 has 8 of its 4294967295 bytes"},
        {"more tracks declared than present", smf::header(1, 3, 96) + smf::chunk("MTrk", good.data), 1, 2,
         "MIDI file is truncated: 1 of its 3 tracks are present"},
        {"huge track count", smf::header(1, 0x7FFF, 96) + smf::chunk("MTrk", good.data), 1, 2,
         "MIDI file is truncated: 1 of its 32767 tracks are present"},
        {"chunk header cut", smf::header(0, 1, 96) + Bytes{'M', 'T', 'r'}, 0, -1,
         "MIDI file is truncated: 0 of its 1 tracks are present"},
        {"header cut", Bytes{'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1}, 0, -1,
         "MIDI file is truncated: its header is incomplete"},
        {"header length beyond the file", smf::header(0, 1, 96, 6) + Bytes{}, 0, -1,
         "MIDI file is truncated: 0 of its 1 tracks are present"},
    };
    // The last case declares its header as longer than the file.
    cases[16].bytes[7] = 200;
    for (const Case& c : cases) {
        ReadResult r = read(c.bytes);
        // The count is of tracks found, not declared: a header that claims 32767 with one chunk
        // behind it gives 1.
        EXPECT_EQ(r.file->track_count, c.track_count) << c.name;
        if (c.events >= 0) {
            ASSERT_EQ(r.count(0), c.events) << c.name;
            // The last good event must come through unchanged, whatever broken bytes follow it.
            EXPECT_EQ(r.event(0, 1).status, 0x80) << c.name;
            EXPECT_EQ(r.event(0, 1).time, 10) << c.name;
        }
        EXPECT_NE(r.reports.find(c.warning), std::string::npos) << c.name << ": " << r.reports;
        // These warnings come once although a track is parsed twice, unlike those for an illegal
        // status.
        EXPECT_EQ(count_of(r.reports, c.warning), 1u) << c.name << ": " << r.reports;
    }
}

TEST(MidiFileTest, TimesBeyondTheTickRangeStayAtTheLargest) {
    Track t;
    for (int i = 0; i < 9; ++i) t.raw({0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 1});   // 9 x (2^28 - 1) > 2^31
    ReadResult r = read(smf::file(0, 96, {t}));
    ASSERT_EQ(r.count(0), 9);
    // Eight steps of 268435455 make 2147483640, just 7 below INT_MAX, so this time is still exact
    // and the ninth step is the first to be held back.
    EXPECT_EQ(r.event(0, 7).time, 8 * 0x0FFFFFFF);
    EXPECT_EQ(r.event(0, 8).time, INT_MAX);
    EXPECT_EQ(count_of(r.reports, "lasts longer than"), 1u) << r.reports;
}

TEST(MidiFileTest, ReadsBytesHeldInMemory) {
    Track t;
    t.event(0, {0x90, 60, 100}).end();
    Bytes bytes = smf::file(0, 96, {t});
    Reports reports;
    // This constructor takes a pointer and a size instead of a path, so no file is written.
    MidiFile f(bytes.data(), int64_t(bytes.size()), reports.sink());
    EXPECT_EQ(reports.text(), "");
    ASSERT_EQ(f.track_count, 1);
    EXPECT_EQ(f.events(0)->count, 2);
}

}  // namespace

namespace {

// A track long enough to be read in one pass (over 256 KiB of events), of
// every kind of event the reader makes, with delta times of one to three
// bytes; `ending` is written after its last event, before any end of track.
struct LongTrack {
    smf::Track track;
    int events = 0;
    uint8_t last_status = 0;  // of the last channel event
    explicit LongTrack(std::initializer_list<uint8_t> ending) {
        for (int i = 0; track.data.size() < 300000; ++i) {
            uint32_t delta = i % 7 == 0 ? 20000 : uint32_t(i % 300);
            switch (i % 5) {
            case 0:
                track.event(delta, {uint8_t(0x90 | i % 16), uint8_t(i % 128), 100});
                last_status = uint8_t(0x90 | i % 16);
                break;
            case 1: track.event(delta, {uint8_t(i % 128), 0}); break;  // running status
            case 2:
                track.event(delta, {uint8_t(0xC0 | i % 16), uint8_t(i % 128)});
                last_status = uint8_t(0xC0 | i % 16);
                break;
            case 3: track.tempo(delta, 500000 + uint32_t(i)); break;
            default: track.sysex(delta, {0x7D, uint8_t(i % 128), 0xF7}); break;
            }
            ++events;
        }
        track.raw(ending);
    }
    // Event i as written: its status and first data byte, and its time.
    static void expect(const Message& m, int i, int64_t time) {
        EXPECT_EQ(m.time, time) << i;
        switch (i % 5) {
        case 0:
            EXPECT_EQ(m.status, 0x90 | i % 16) << i;
            EXPECT_EQ(m.data1, i % 128) << i;
            break;
        case 1:
            EXPECT_EQ(m.status, 0x90 | (i - 1) % 16) << i;
            EXPECT_EQ(m.data2, 0) << i;
            break;
        case 2:
            EXPECT_EQ(m.status, 0xC0 | i % 16) << i;
            EXPECT_EQ(m.data1, i % 128) << i;
            break;
        case 3:
            ASSERT_FALSE(m.ext.is_null()) << i;
            EXPECT_EQ(m.ext->meta.tempo, 500000 + i) << i;
            break;
        default:
            ASSERT_FALSE(m.ext.is_null()) << i;
            EXPECT_EQ(m.ext->ed_type, ed_sysex) << i;
            EXPECT_EQ(m.ext->sysex.length, 4) << i;
            break;
        }
    }
};

}  // namespace

// A long track is read in one pass into room it then gives back: the same
// events, times and running status as a short one, and its damage said as
// often as a short track's (a cut-off event once, an illegal message twice).
TEST(MidiFileTest, ALongTrackIsReadInOnePassLikeAShortOne) {
    struct Case {
        std::initializer_list<uint8_t> ending;
        const char* warning;
        size_t said;
    };
    for (const Case& c : {Case{{0x00, 0xFF, 0x2F, 0x00}, "", 0},
                          Case{{0x81}, "is truncated: an event runs past the end of its chunk\n", 1},
                          Case{{0x00, 0x90, 0x40}, "is truncated: an event runs past the end of its chunk\n", 1},
                          Case{{0x00, 0xF2}, "MIDI file contains an illegal system message\n", 2}}) {
        file_running_status = 0;
        LongTrack t(c.ending);
        smf::Track after;
        after.event(0, {1, 2}).end();  // running status from the long track
        ReadResult r = read(smf::file(1, 96, {t.track, after}));
        bool ended = c.said == 0;
        ASSERT_EQ(r.count(0), t.events + (ended ? 1 : 0)) << r.reports;
        if (c.said == 0)
            EXPECT_EQ(r.reports, "");
        else
            EXPECT_EQ(count_of(r.reports, c.warning), c.said) << r.reports;
        int64_t time = 0;
        for (int i = 0; i < t.events; ++i) {
            time += i % 7 == 0 ? 20000 : i % 300;
            LongTrack::expect(r.event(0, i), i, time);
            if (HasFailure()) return;
        }
        // The long track's last whole channel event's status carries over.
        EXPECT_EQ(r.event(1, 0).status, t.last_status);
    }
}
