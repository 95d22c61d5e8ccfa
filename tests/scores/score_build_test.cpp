// Building scores in one pass gives exactly what building them the plain way
// gives. The plain way is written out here as directly as the rules read:
// every routed event copied, merged by a stable sort on time (on equal times
// the lower list first), times converted event by event, the end of each
// note-on and pedal press found by a search forward from it, consumed ends
// struck out. It is compared entry by entry, payloads included, with
// NotePairScore and Score on the file shapes that were once slow, on random
// files, and on the tunes abc2midi ships with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "scores/note_pair_score.h"
#include "scores/score.h"
#include "tests/scores/score_env.h"
#include "tests/scores/smf_writer.h"

namespace {

namespace fs = std::filesystem;
using score_test::count_of;
using score_test::ScoreEnv;
using score_test::TempDir;
using smf::Bytes;
using smf::Track;

struct Entry {
    int time, duration, node, status, data1, data2;
    const ExtendedData* ext;
    bool operator==(const Entry& o) const {
        return time == o.time && duration == o.duration && node == o.node && status == o.status &&
               data1 == o.data1 && data2 == o.data2 && ext == o.ext;
    }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "{" << e.time << " dur " << e.duration << " node " << e.node << " " << std::hex << e.status << " "
              << e.data1 << " " << e.data2 << std::dec << " ext " << e.ext << "}";
}

Entry entry_of(const Message& m, int duration) {
    return {m.time, duration, m.node, m.status, m.data1, m.data2, m.ext.get()};
}

// The first difference, so that a failure names one entry rather than
// printing two lists of thousands.
void expect_same(const std::vector<Entry>& got, const std::vector<Entry>& want, const std::string& what) {
    EXPECT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (!(got[i] == want[i])) {
            ADD_FAILURE() << what << ": entry " << i << " is " << got[i] << ", the plain way gives " << want[i];
            return;
        }
    }
}

// Ticks to demimilliseconds, each event's time worked out from its tempo
// segment's start.
void plain_conversion(std::vector<Message>& w, int division) {
    int16_t d = int16_t(division);
    if (!usable_division(d)) d = default_division;
    if (d < 0) {
        int fps = -int(int8_t(uint8_t(uint16_t(d) >> 8)));
        long double frames = fps == 29 ? 29.97L : fps;
        long double per_tick = 2000.0L / (frames * (d & 0xFF));
        for (Message& m : w) m.time = clamp_to_int(m.time * per_tick + 0.5L);
        return;
    }
    long double tempo = 500000, segment_tick = 0, segment_time = 0;
    for (Message& m : w) {
        long double t = m.time;
        long double x = tempo / d * 0.002L * (t - segment_tick);
        m.time = clamp_to_int(segment_time + x + 0.5L);
        if (m.is_meta(0x51)) {
            tempo = m.ext->meta.tempo;
            segment_tick = t;
            segment_time += clamp_to_int(x + 0.5L);
        }
    }
}

void plain_merge(std::vector<Message>& w) {
    std::stable_sort(w.begin(), w.end(), [](const Message& a, const Message& b) { return a.time < b.time; });
}

bool plain_meta(const Message& m) {
    return m.status == extended_status && m.ext.get() != nullptr && m.ext->ed_type == ed_meta;
}

bool plain_pedal(const Message& m, int value) {
    return kind_of(m.status) == int(MessageKind::control_change) && m.status < 0xF0 && m.data1 == 64 &&
           m.data2 == value;
}

struct PlainPairs {
    std::vector<Entry> entries;
    int unended_notes = 0;
    int unended_pedals = 0;
};

// nodes[i] is the node of track i, or -1 when the track is not routed;
// extras keep their own nodes and come after the tracks.
PlainPairs plain_pairs(const MidiFile& f, const std::vector<int>& nodes, std::vector<Message> extras) {
    std::stable_sort(extras.begin(), extras.end(),
                     [](const Message& a, const Message& b) { return a.time < b.time; });
    std::vector<Message> w;
    for (int t = 0; t < f.track_count; ++t) {
        const EventList* events = f.events(t);
        if (nodes[size_t(t)] < 0 || events == nullptr) continue;
        for (int e = 0; e < events->count; ++e) {
            w.push_back(events->items[e]);
            w.back().node = uint8_t(nodes[size_t(t)]);
        }
    }
    w.insert(w.end(), extras.begin(), extras.end());
    plain_merge(w);
    plain_conversion(w, int16_t(f.division));
    Message struck;
    struck.set_meta(1, reinterpret_cast<const uint8_t*>("zap me"), 6);
    PlainPairs out;
    for (size_t i = 0; i < w.size(); ++i) {
        const Message& m = w[i];
        if (plain_meta(m)) continue;
        int duration = -1;
        bool note = m.status < 0xF0 && kind_of(m.status) == int(MessageKind::note_on) && m.data2 != 0;
        bool pedal = !note && plain_pedal(m, 127);
        for (size_t j = i; (note || pedal) && j < w.size(); ++j) {
            if (note ? m.is_ended_by(w[j]) : plain_pedal(w[j], 0)) {
                duration = w[j].time - m.time;
                w[j] = struck;
                break;
            }
        }
        if (note && duration < 0) ++out.unended_notes;
        if (pedal && duration < 0) ++out.unended_pedals;
        out.entries.push_back(entry_of(m, duration));
    }
    return out;
}

std::vector<Entry> plain_score(const MidiFile& f, int node) {
    std::vector<Message> w;
    for (int t = 0; t < f.track_count; ++t) {
        const EventList* events = f.events(t);
        for (int e = 0; events != nullptr && e < events->count; ++e) {
            w.push_back(events->items[e]);
            w.back().node = uint8_t(node);
        }
    }
    plain_merge(w);
    plain_conversion(w, int16_t(f.division));
    std::vector<Entry> out;
    for (const Message& m : w) out.push_back(entry_of(m, -1));
    return out;
}

std::vector<Entry> entries_of(const NotePairScore& s) {
    std::vector<Entry> v;
    for (int i = 0; i < s.count; ++i) v.push_back(entry_of(s.pairs[i].message, s.pairs[i].duration));
    return v;
}

std::vector<Entry> entries_of(const Score& s) {
    std::vector<Entry> v;
    for (int i = 0; i < s.event_count(); ++i) v.push_back(entry_of(s.events->items[i], -1));
    return v;
}

// The shapes of the benchmark, small.
Bytes friendly_file(int events, bool one_tick, bool unmatched) {
    std::mt19937 rng(7);
    std::vector<Track> tracks(8);
    for (int t = 0; t < 8; ++t) {
        auto delta = [&](uint32_t d) { return one_tick ? 0u : d; };
        tracks[t].event(0, {uint8_t(0xC0 | t), uint8_t(t * 8)});
        for (int written = 1; written + 2 < events / 8; written += unmatched ? 1 : 2) {
            uint8_t key = uint8_t(36 + rng() % 60);
            tracks[t].event(delta(10 + rng() % 100), {uint8_t(0x90 | t), key, uint8_t(64 + rng() % 60)});
            if (!unmatched) tracks[t].event(delta(30 + rng() % 200), {key, 0});
            if (t == 0 && rng() % 50 == 0) tracks[t].tempo(0, 400000 + rng() % 200000);
        }
        tracks[t].end();
    }
    return smf::file(1, 480, tracks);
}

Bytes many_tracks_file(int count) {
    std::vector<Track> tracks(static_cast<size_t>(count));
    for (int t = 0; t < count; ++t) {
        uint8_t channel = uint8_t(t % 16), key = uint8_t(36 + t % 60);
        tracks[size_t(t)]
            .event(uint32_t(t), {uint8_t(0x90 | channel), key, 100})
            .event(1, {uint8_t(0x80 | channel), key, 0})
            .end();
    }
    return smf::file(1, 480, tracks);
}

Bytes one_key_file(int notes) {
    Track t;
    for (int i = 0; i < notes; ++i) t.event(10, {0x90, 60, 100});
    for (int i = 0; i < notes; ++i) t.event(10, {0x80, 60, 0});
    return smf::file(0, 480, {t.end()});
}

// Anything a file can hold that pairing looks at: notes, velocity-0
// note-ons and note-offs on few keys and channels so that they meet, pedal
// presses and releases and other pedal values, data bytes with the top bit
// set, a first track in running status from no status at all (status 0),
// tempo changes (0 included), sysex and text, many events at one tick.
Bytes random_file(std::mt19937& rng, int tracks, int events) {
    std::vector<Track> list(static_cast<size_t>(tracks));
    for (int t = 0; t < tracks; ++t) {
        Track& track = list[size_t(t)];
        if (t == 0 && rng() % 2 == 0) track.event(0, {60, 0});  // no status read yet in the test
        for (int e = 0; e < events; ++e) {
            uint32_t delta = rng() % 3 == 0 ? 0 : rng() % 40;
            uint8_t channel = uint8_t(rng() % 3),
                    key = uint8_t(rng() % 8 == 0 ? 0x80 + 60 + rng() % 3 : 60 + rng() % 3);
            switch (rng() % 12) {
            case 0:
            case 1:
            case 2: track.event(delta, {uint8_t(0x90 | channel), key, uint8_t(1 + rng() % 127)}); break;
            case 3: track.event(delta, {uint8_t(0x90 | channel), key, 0}); break;
            case 4:
            case 5: track.event(delta, {uint8_t(0x80 | channel), key, uint8_t(rng() % 128)}); break;
            case 6: track.event(delta, {uint8_t(0xB0 | channel), 64, 127}); break;
            case 7: track.event(delta, {uint8_t(0xB0 | channel), 64, uint8_t(rng() % 2 == 0 ? 0 : 100)}); break;
            case 8: track.tempo(delta, rng() % 4 == 0 ? 0 : 200000 + rng() % 600000); break;
            case 9: track.sysex(delta, {0x7D, uint8_t(rng() % 128), 0xF7}); break;
            case 10: track.text(delta, 1, "x"); break;
            default: track.event(delta, {uint8_t(0xC0 | channel), uint8_t(rng() % 128)}); break;
            }
        }
        track.end();
    }
    int divisions[] = {96, 480, 1, 0, (256 - 25) << 8 | 40};
    return smf::file(1, divisions[rng() % 5], list);
}

class ScoreBuildTest : public ScoreEnv {
protected:
    SharedRef<MidiFile> load(const Bytes& bytes) {
        file_running_status = 0;
        smf::write("score.mid", bytes);
        return SharedRef<MidiFile>(new MidiFile("score.mid", &z->sink));
    }

    // Builds both scores of the file and compares them with the plain way;
    // nodes as for plain_pairs, extras added to the source.
    void compare(const SharedRef<MidiFile>& f, const std::string& what, std::vector<int> nodes = {},
                 const std::vector<Message>& extras = {}) {
        if (nodes.empty()) nodes.assign(size_t(f->track_count), 0);
        ScoreSource source(f, z.get());
        for (int t = 0; t < source.track_count(); ++t) {
            source.track_routed[t] = nodes[size_t(t)] >= 0;
            source.track_node[t] = uint8_t(nodes[size_t(t)] < 0 ? 0 : nodes[size_t(t)]);
        }
        for (const Message& m : extras) ASSERT_EQ(source.add_extra_message(m), 0);
        score_test::clear_captured();
        NotePairScore pairs(source);
        PlainPairs want = plain_pairs(*f, nodes, extras);
        expect_same(entries_of(pairs), want.entries, what + ", NotePairScore");

        // Every Warning of a kind up to ten, then one line for the rest.
        std::string text = output();
        auto expect_summed = [&](int n, const std::string& line, const std::string& more) {
            EXPECT_EQ(count_of(text, "Warning: " + line + "\n"), size_t(std::min(n, 10))) << what;
            std::string rest = "Warning: " + std::to_string(n - 10) + " more " + more + "\n";
            EXPECT_EQ(count_of(text, rest), n > 10 ? 1u : 0u) << what << ": " << rest;
        };
        expect_summed(want.unended_notes, "Note-on found with no matching note-end",
                      "note-ons found with no matching note-end");
        expect_summed(want.unended_pedals, "Sustain-pedal-down found with no matching sustain-pedal-up",
                      "sustain-pedal-downs found with no matching sustain-pedal-up");

        Score score(z.get());
        score.read_from(*f);
        int node = score.event_count() > 0 ? score.events->items[0].node : 0;
        EXPECT_EQ(node, z->midi.open_output()) << what;
        expect_same(entries_of(score), plain_score(*f, node), what + ", Score");
    }
};

TEST_F(ScoreBuildTest, ShapesThatWereSlowGiveThePlainWaysScores) {
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"friendly", friendly_file(4000, false, false)},
        {"every note-on unmatched", friendly_file(3000, false, true)},
        {"32767 tracks of one note each", many_tracks_file(32767)},
        {"every event at one tick", friendly_file(4000, true, false)},
        {"long overlapping notes on one key", one_key_file(1500)},
    };
    for (const Case& c : cases) compare(load(c.bytes), c.name);
}

TEST_F(ScoreBuildTest, RandomFilesGiveThePlainWaysScores) {
    std::mt19937 rng(2024);
    for (int i = 0; i < 60; ++i) {
        // Now and then more tracks than one heap merges at once: short ones
        // (sorted) and, once in a while, longer ones (merged in two rounds).
        bool many = i % 10 == 9, long_ones = i % 20 == 19;
        int tracks = many ? 257 + int(rng() % 1000) : 1 + int(rng() % 6);
        int events = long_ones ? 70 + int(rng() % 40) : many ? 1 + int(rng() % 20) : 20 + int(rng() % 200);
        SharedRef<MidiFile> f = load(random_file(rng, tracks, events));
        // Some tracks routed elsewhere or left out, and now and then extra
        // messages of their own nodes.
        std::vector<int> nodes;
        for (int t = 0; t < f->track_count; ++t) nodes.push_back(rng() % 5 == 0 ? -1 : int(rng() % 3));
        std::vector<Message> extras;
        for (int e = 0; i % 3 == 0 && e < 30; ++e) {
            Message m;
            m.time = int(rng() % 500);
            m.node = uint8_t(rng() % 3);
            m.status = uint8_t(rng() % 2 == 0 ? 0x90 : 0x80);
            m.data1 = uint8_t(60 + rng() % 3);
            m.data2 = uint8_t(rng() % 2 == 0 ? 0 : 100);
            extras.push_back(m);
        }
        compare(f, "random file " + std::to_string(i), nodes, extras);
    }
}

// The tunes of the mido cross-check, whose readings mido confirms there.
TEST_F(ScoreBuildTest, Abc2midiTunesGiveThePlainWaysScores) {
    const char* const examples = "/usr/share/doc/abcmidi/examples";
    if (!fs::exists("/usr/bin/abc2midi") || !fs::is_directory(examples))
        GTEST_SKIP() << "abc2midi is not installed";
    TempDir tunes;
    for (const fs::directory_entry& e : fs::directory_iterator(examples)) {
        if (e.path().extension() != ".abc") continue;
        fs::copy_file(e.path(), e.path().filename());
        std::string command = "/usr/bin/abc2midi '" + e.path().filename().string() + "' -silent > /dev/null 2>&1";
        EXPECT_NE(std::system(command.c_str()), -1);
    }
    int files = 0;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::current_path())) {
        if (e.path().extension() != ".mid") continue;
        file_running_status = 0;
        SharedRef<MidiFile> f(new MidiFile(e.path().c_str(), &z->sink));
        compare(f, e.path().filename().string());
        ++files;
    }
    EXPECT_GE(files, 10);
}

}  // namespace
