// The two score parsers of the real program over a JACK server: Zindo reads a
// small test_MIDI_file.mid written here (known note times across a tempo
// change), zindo_peer presses keys into Zindo's own ports and records what
// comes out. Key 60 must play the file as it is, key 72 an octave up at double
// speed, and releasing a key must stop its player. The bounds on times are
// generous: these machines are shared, and the tests run beside others.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "e2e/jack_e2e.h"
#include "scores/smf_writer.h"

namespace {

using namespace jack_e2e;

// The file: division 480, 120 bpm until tick 960 (1000 ms), then 240 bpm; the
// notes on channel 2, some ended by note-offs and some by velocity-0 note-ons.
struct FileNote {
    uint32_t tick;
    uint32_t length;    // ticks
    int key;
    double ms;          // its time through the tempo map
    double length_ms;
};
const FileNote file_notes[] = {
    {0, 240, 60, 0, 250},        {240, 120, 64, 250, 125},   {480, 480, 67, 500, 500},
    {960, 240, 72, 1000, 125},   {1200, 240, 71, 1125, 125}, {1440, 480, 69, 1250, 250},
    {1920, 480, 67, 1500, 250},
};
const int channel = 2;

void write_test_file(const fs::path& path) {
    smf::Track tempo_map;
    tempo_map.tempo(0, 500000).tempo(960, 250000).end(1440);
    // Ends and starts in time order, as the events of one track.
    struct Edge {
        uint32_t tick;
        int order;   // ends before starts at the same tick
        int key;
    };
    std::vector<Edge> edges;
    for (const FileNote& n : file_notes) {
        edges.push_back({n.tick, 1, n.key});
        edges.push_back({n.tick + n.length, 0, n.key});
    }
    std::stable_sort(edges.begin(), edges.end(), [](const Edge& x, const Edge& y) {
        return x.tick != y.tick ? x.tick < y.tick : x.order < y.order;
    });
    smf::Track notes;
    notes.text(0, 3, "melody");
    uint32_t at = 0;
    for (const Edge& e : edges) {
        uint8_t key = uint8_t(e.key);
        if (e.order == 1) notes.event(e.tick - at, {0x90 | channel, key, 100});
        else if (key % 2 == 0) notes.event(e.tick - at, {0x80 | channel, key, 64});
        else notes.event(e.tick - at, {0x90 | channel, key, 0});
        at = e.tick;
    }
    notes.end(0);
    smf::write(path.string(), smf::file(1, 480, {tempo_map, notes}));
}

bool is_note_on(const PeerEvent& e) {
    return e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] != 0;
}

// A release: a note on with velocity 0, or a note off.
bool is_release(const PeerEvent& e) {
    return e.bytes.size() == 3 &&
           (((e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] == 0) || (e.bytes[0] & 0xF0) == 0x80);
}

std::string listing(const std::vector<PeerEvent>& events) {
    std::string s;
    char b[8];
    for (const PeerEvent& e : events) {
        s += std::to_string(e.ms) + " ";
        for (int v : e.bytes) {
            std::snprintf(b, sizeof b, " %02X", v);
            s += b;
        }
        s += "\n";
    }
    return s;
}

// One key held: pressed and released at these times of the peer's recording.
struct Hold {
    int key;
    double pressed_ms;
    double released_ms;
};

// What the parsers differ in: score_parser turns off the notes a player left
// sounding when it stops; NotePairScoreParser lets them end at their time.
enum class AtStop { notes_end_at_their_time, notes_are_turned_off };

// The notes played for a hold, with their releases: the file's notes up to the
// release (at the speed and transposition of the key), in order, and nothing
// more; each note ended after its length, or at the stop.
void check_hold(const std::vector<PeerEvent>& events, const Hold& hold, double window_end_ms, AtStop at_stop) {
    const double scale = std::pow(2.0, (60 - hold.key) / 12.0);
    const int shift = hold.key - 60;
    const double slack = 20;   // ms, for a busy machine
    std::vector<const FileNote*> expected;
    for (const FileNote& n : file_notes)
        if (n.ms * scale < hold.released_ms - hold.pressed_ms) expected.push_back(&n);

    std::vector<size_t> onsets;
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].ms >= hold.pressed_ms && events[i].ms < window_end_ms && is_note_on(events[i]))
            onsets.push_back(i);
    std::vector<int> keys, expected_keys;
    for (size_t i : onsets) keys.push_back(events[i].bytes[1]);
    for (const FileNote* n : expected) expected_keys.push_back(n->key + shift);
    ASSERT_EQ(keys, expected_keys) << "key " << hold.key << " held from " << hold.pressed_ms << " to "
                                   << hold.released_ms << " ms\n" << listing(events);

    const double first = events[onsets[0]].ms;
    EXPECT_GE(first, hold.pressed_ms) << listing(events);
    EXPECT_LE(first, hold.pressed_ms + 50) << "the first note came late\n" << listing(events);
    for (size_t k = 0; k < onsets.size(); ++k) {
        const PeerEvent& on = events[onsets[k]];
        const FileNote& n = *expected[k];
        EXPECT_EQ(on.bytes[0], 0x90 | channel) << listing(events);
        EXPECT_EQ(on.bytes[2], 100) << listing(events);
        const std::string which = "note " + std::to_string(k) + " of key " + std::to_string(hold.key);
        EXPECT_NEAR(on.ms - first, n.ms * scale, slack) << which << "\n" << listing(events);

        auto end = std::find_if(events.begin() + long(onsets[k]) + 1, events.end(), [&](const PeerEvent& e) {
            return is_release(e) && e.bytes[1] == on.bytes[1] && (e.bytes[0] & 0x0F) == channel;
        });
        ASSERT_NE(end, events.end()) << which << " never ended\n" << listing(events);
        double end_ms = first + (n.ms + n.length_ms) * scale;
        if (at_stop == AtStop::notes_are_turned_off) end_ms = std::min(end_ms, hold.released_ms);
        EXPECT_NEAR(end->ms, end_ms, slack) << "the end of " << which << "\n" << listing(events);
    }
}

// Nothing but notes on the file's channel, and none left sounding at the end:
// every note-on has a release of its key and channel after it.
void check_all_released(const std::vector<PeerEvent>& events) {
    int sounding[16][128] = {};
    for (const PeerEvent& e : events) {
        ASSERT_TRUE(e.bytes.size() == 3 && (e.bytes[0] == (0x90 | channel) || e.bytes[0] == (0x80 | channel)))
            << "not a note of the file's channel\n" << listing(events);
        int& count = sounding[e.bytes[0] & 0x0F][e.bytes[1] & 0x7F];
        if (is_note_on(e)) ++count;
        else if (count > 0) --count;
    }
    for (int c = 0; c < 16; ++c)
        for (int k = 0; k < 128; ++k)
            EXPECT_EQ(sounding[c][k], 0) << "channel " << c << " key " << k << " left sounding\n" << listing(events);
}

class JackScores : public JackTest {
protected:
    void SetUp() override {
        JackTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // Names of our own on the server, so that nothing else running there
        // (another test program, a user's Zindo) meets these clients.
        std::string id = std::to_string(std::random_device{}() % 100000000);
        name_ = "Zindo scores " + id;
        peer_name_ = "zp_scores_" + id;
        write_test_file(dir_ / "test_MIDI_file.mid");
    }

    // Runs the parser, plays the holds and returns what the peer recorded.
    std::vector<PeerEvent> run(const std::string& parser, const std::vector<Hold>& holds, double record_ms) {
        Program zindo(dir_, port("in") + " " + port("out"), "ZINDO_CLIENT_NAME=" + jack_e2e::quoted(name_));
        EXPECT_TRUE(zindo.start_parser(parser));
        if (HasFailure()) return {};
        // The peer connects to Zindo's ports once the parser listens, so that
        // its time 0 comes after the parser is active.
        std::string script;
        for (const Hold& h : holds) {
            char b[96];
            std::snprintf(b, sizeof b, "@%g 90 %02X 64 @%g %s %02X %s ", h.pressed_ms, h.key, h.released_ms,
                          h.key == 60 ? "80" : "90", h.key, h.key == 60 ? "40" : "00");
            script += b;
        }
        Peer peer(dir_, peer_name_,
                  "-t " + std::to_string(int(record_ms)) + " -o " + port("in") + " -i " + port("out") + " " + script);
        EXPECT_EQ(peer.wait(), 0) << peer.messages();
        EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
        std::string out = zindo.output();
        EXPECT_EQ(out.find("Warning:"), std::string::npos) << out;
        EXPECT_EQ(out.find("Error:"), std::string::npos) << out;
        return peer.events();
    }

    void check(const std::string& parser, AtStop at_stop) {
        // Key 60 is released while note 5 (key 69) sounds, key 72 while its
        // note 5 (key 81) sounds; the next notes are far from the releases.
        const std::vector<Hold> holds = {{60, 200, 1560}, {72, 2300, 2980}};
        std::vector<PeerEvent> events = run(parser, holds, 3600);
        if (events.empty() && HasFailure()) return;
        check_hold(events, holds[0], holds[1].pressed_ms, at_stop);
        check_hold(events, holds[1], 1e9, at_stop);
        check_all_released(events);
    }

    // Zindo's own port, quoted for the shell.
    std::string port(const char* which) const { return jack_e2e::quoted(name_ + ":" + which); }

    std::string name_, peer_name_;
};

TEST_F(JackScores, NotePairScoreParserPlaysTheFileAtTheKeysSpeedAndPitchUntilTheRelease) {
    check("NotePairScoreParser", AtStop::notes_end_at_their_time);
}

TEST_F(JackScores, ScoreParserPlaysTheFileAtTheKeysSpeedAndPitchAndSilencesItAtTheRelease) {
    check("score_parser", AtStop::notes_are_turned_off);
}

}  // namespace
