// RecorderParser in the real program over a JACK server: zindo_peer plays a
// scripted phrase (notes, a controller, pitch bend, program change, channel
// pressure, a system exclusive and a clock byte among them) at frame-accurate
// times into Zindo; the take written at Return must hold the same bytes, read
// by the project's reader and by mido, at the times they were sent. Then the
// take, renamed test_MIDI_file.mid, is played by score_parser and
// NotePairScoreParser in a second Zindo into a third that records again: the
// second take must match the first.
//
// How close the times must be follows from the stamps: an input message is
// stamped in microseconds from its event's frame, and the take keeps it to
// its 0.1 ms ticks, so a time measured from the first message is within
// 0.1 ms of the truth, plus the dummy driver's frame clock drifting from the
// system's by a few 100 ppm over the phrase: 0.5 ms holds with room to spare.
// A system exclusive is checked for its place in the order only.
//
// A take played back is as late as the player's scheduler, which a loaded
// machine can hold up now and then: each event may be off by that allowance,
// and the median event by what the stamps of the two takes allow plus the
// scheduler's 0.5 ms unit and a period of the server (the player's output
// goes out by the period after the scheduler sent it, which a loaded machine
// bends too). How close playback comes on a quiet machine is a benchmark's
// figure (bench/), not this test's.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "e2e/jack_e2e.h"
#include "scores/midi_file.h"
#include "scores/recorder_parser.h"

namespace {

using namespace jack_e2e;

// The phrase: the time of each event in ms and its bytes; -1 marks the
// clock byte, which a file has no place for.
struct Sent {
    double ms;
    std::vector<int> bytes;
};
const std::vector<Sent> phrase = {
    {100, {0x90, 0x3C, 0x64}},   {117, {0xB0, 0x07, 0x5A}},
    {131, {0xE0, 0x00, 0x50}},   {140, {0xF8}},
    {152, {0xC0, 0x05}},         {170, {0xF0, 0x7D, 0x00, 0x01, 0x02, 0x03, 0x04, 0xF7}},
    {183, {0xD0, 0x4D}},         {190, {0x90, 0x40, 0x50}},
    {199.5, {0x80, 0x3C, 0x40}}, {230, {0x80, 0x40, 0x00}},
};

// What the stamps allow (see above): a tick, and the drift over the phrase.
constexpr double stamp_slack_ms = 0.5;

std::string script_of(const std::vector<Sent>& events) {
    std::string s;
    char b[16];
    for (const Sent& e : events) {
        std::snprintf(b, sizeof b, "@%g", e.ms);
        s += b;
        for (int v : e.bytes) {
            std::snprintf(b, sizeof b, " %02X", v);
            s += b;
        }
        s += " ";
    }
    return s;
}

bool is_sysex(const PeerEvent& e) { return !e.bytes.empty() && e.bytes[0] == 0xF0; }

std::string listing(const std::vector<PeerEvent>& events) {
    std::string s;
    char b[8];
    for (const PeerEvent& e : events) {
        s += std::to_string(e.ms);
        for (int v : e.bytes) {
            std::snprintf(b, sizeof b, " %02X", v);
            s += b;
        }
        s += "\n";
    }
    return s;
}

// A take by the project's reader: times in ms from the first message.
std::vector<PeerEvent> read_take(const fs::path& path) {
    text_win window;
    text_win* sink = &window;
    file_running_status = 0;
    MidiFile f(path.string().c_str(), &sink);
    std::vector<PeerEvent> out;
    const EventList* list = f.events(0);
    EXPECT_EQ(f.division, take_division);
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        const Message& m = list->items[i];
        PeerEvent e{m.time * double(take_tempo_us) / take_division / 1000.0, {}};
        const ExtendedData* x = m.ext.get();
        if (x != nullptr && x->ed_type == ed_meta) continue;
        if (x != nullptr)
            e.bytes.assign(x->sysex.data, x->sysex.data + x->sysex.length);
        else
            e.bytes = {m.status, m.data1, m.data2};
        if (x == nullptr) e.bytes.resize(size_t(status_length(m.status)));
        out.push_back(e);
    }
    return out;
}

// The same take through mido.
std::vector<PeerEvent> read_take_with_mido(const fs::path& dir, const fs::path& path) {
    std::ofstream(dir / "read_take.py")
        << "import sys, mido\n"
           "f = mido.MidiFile(sys.argv[1])\n"
           "tempo, t = 500000, 0\n"
           "for m in f.tracks[0]:\n"
           "    t += m.time\n"
           "    if m.is_meta:\n"
           "        if m.type == 'set_tempo': tempo = m.tempo\n"
           "        continue\n"
           "    print(mido.tick2second(t, f.ticks_per_beat, tempo) * 1000, m.hex())\n";
    std::string command = "/usr/bin/python3 " + quoted((dir / "read_take.py").string()) + " " +
                          quoted(path.string()) + " > " + quoted((dir / "mido.out").string()) + " 2>&1";
    std::vector<PeerEvent> out;
    if (std::system(command.c_str()) != 0) {
        ADD_FAILURE() << "mido could not read " << path << ":\n" << read_text(dir / "mido.out");
        return out;
    }
    std::istringstream lines(read_text(dir / "mido.out"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        PeerEvent e{};
        words >> e.ms;
        for (std::string b; words >> b;) e.bytes.push_back(std::stoi(b, nullptr, 16));
        out.push_back(e);
    }
    return out;
}

// The name of the take a run's output announces (written at Return, or
// recovered at the start), or "".
std::string take_in(const std::string& out) {
    std::smatch m;
    return std::regex_search(
               out, m,
               std::regex("Info: (Recorded|Recovered a take of) \\d+ messages to (take-[0-9-]+\\.mid)"
                          "(, [^\n]*)?\n"))
               ? m[2].str()
               : "";
}

class JackRecorder : public JackTest {
protected:
    void SetUp() override {
        JackTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        id_ = std::to_string(std::random_device{}() % 100000000);
    }
    std::string client(const std::string& role) const { return "Zindo " + role + " " + id_; }
    std::string own_ports(const std::string& role) const {
        return quoted(client(role) + ":in") + " " + quoted(client(role) + ":out");
    }
    std::string env(const std::string& role) const { return "ZINDO_CLIENT_NAME=" + quoted(client(role)); }
    fs::path folder(const std::string& name) const {
        fs::create_directories(dir_ / name);
        return dir_ / name;
    }

    // Records what the peer plays into Zindo; the take's path, or empty.
    fs::path record_from_peer(const std::string& where, std::string* out) {
        fs::path d = folder(where);
        Program zindo(d, own_ports("rec"), env("rec"));
        EXPECT_TRUE(zindo.start_parser("RecorderParser"));
        if (HasFailure()) return {};
        Peer peer(d, "zp_rec_" + id_, "-t 400 -o " + quoted(client("rec") + ":in") + " " + script_of(phrase));
        EXPECT_EQ(peer.wait(), 0) << peer.messages();
        EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
        *out = zindo.output();
        std::string name = take_in(*out);
        EXPECT_NE(name, "") << *out;
        return name.empty() ? fs::path() : d / name;
    }

    // The take plays through the parser in one Zindo into another that records
    // it; the second take's path.
    fs::path play_and_record_again(const fs::path& take, const std::string& parser, double hold_ms) {
        fs::path play = folder("play_" + parser), again = folder("again_" + parser);
        fs::copy_file(take, play / "test_MIDI_file.mid");
        Program recorder(again, own_ports("again"), env("again"));
        EXPECT_TRUE(recorder.start_parser("RecorderParser"));
        Program player(play, own_ports("play"), env("play"));
        EXPECT_TRUE(player.start_parser(parser));
        if (HasFailure()) return {};
        std::string connect = "JACK_NO_START_SERVER=1 timeout 10 jack_connect " + quoted(client("play") + ":out") +
                              " " + quoted(client("again") + ":in");
        EXPECT_EQ(std::system(connect.c_str()), 0);
        char script[96];
        std::snprintf(script, sizeof script, "@100 90 3C 64 @%g 80 3C 40", 100 + hold_ms);
        Peer peer(
            play, "zp_play_" + id_,
            "-t " + std::to_string(int(hold_ms) + 400) + " -o " + quoted(client("play") + ":in") + " " + script);
        EXPECT_EQ(peer.wait(), 0) << peer.messages();
        EXPECT_EQ(player.stop_parser_and_exit(), 0);
        EXPECT_EQ(recorder.stop_parser_and_exit(), 0);
        std::string out = recorder.output();
        EXPECT_EQ(player.output().find("Warning:"), std::string::npos) << player.output();
        std::string name = take_in(out);
        EXPECT_NE(name, "") << out;
        return name.empty() ? fs::path() : again / name;
    }

    std::string id_;
};

TEST_F(JackRecorder, APhraseFromAPeerComesBackFromTheTakeAsItWasSent) {
    std::string out;
    fs::path take = record_from_peer("rec", &out);
    if (take.empty()) return;
    EXPECT_NE(out.find("Info: Recorded 9 messages to "), std::string::npos) << out;
    EXPECT_NE(out.find("Info: Left out 1 real-time message: a MIDI file has no place for them\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Warning:"), std::string::npos) << out;

    std::vector<PeerEvent> got = read_take(take);
    std::vector<Sent> expected;
    for (const Sent& s : phrase)
        if (s.bytes[0] != 0xF8) expected.push_back(s);
    ASSERT_EQ(got.size(), expected.size()) << listing(got);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, expected[i].bytes) << i << "\n" << listing(got);
        if (is_sysex(got[i])) {
            EXPECT_GE(got[i].ms, got[i - 1].ms) << listing(got);
            EXPECT_LE(got[i].ms, got[i + 1].ms) << listing(got);
        } else {
            EXPECT_NEAR(got[i].ms, expected[i].ms - expected[0].ms, stamp_slack_ms) << i << "\n" << listing(got);
        }
    }
    if (std::system("/usr/bin/python3 -c 'import mido' > /dev/null 2>&1") != 0) GTEST_SKIP() << "no python3-mido";
    std::vector<PeerEvent> by_mido = read_take_with_mido(dir_, take);
    ASSERT_EQ(by_mido.size(), got.size()) << listing(by_mido);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(by_mido[i].bytes, got[i].bytes) << i;
        EXPECT_NEAR(by_mido[i].ms, got[i].ms, 1e-6) << i;
    }
}

TEST_F(JackRecorder, ATakePlayedBackThroughTheScoreParsersIsRecordedAgainAsItWas) {
    std::string out;
    fs::path take = record_from_peer("rec", &out);
    if (take.empty()) return;
    std::vector<PeerEvent> first = read_take(take);
    const double length_ms = first.back().ms;
    // The key is let go after one pass. score_parser plays the file as it is:
    // the first take's events are the second's first ones. NotePairScoreParser
    // ends its notes with note-ons of velocity 0 and starts its loop's next
    // pass at the last note's start: each event of the first take must have
    // one of its own in the second, a note's end matching either form.
    const double close = 2 * stamp_slack_ms;  // both takes
    const double slack = close + 7.5;  // and a scheduler held up
    const double median_close = close + 0.5 + 1000.0 * 64 / 48000;  // a unit, a period (scripts/jack-dummy.sh)
    auto median_of = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    for (const char* parser : {"score_parser", "NotePairScoreParser"}) {
        fs::path again = play_and_record_again(take, parser, length_ms + 20);
        if (again.empty()) return;
        std::vector<PeerEvent> second = read_take(again);
        std::vector<double> errors;
        if (std::string(parser) == "score_parser") {
            ASSERT_GE(second.size(), first.size()) << parser << "\n" << listing(second);
            for (size_t i = 0; i < first.size(); ++i) {
                EXPECT_EQ(second[i].bytes, first[i].bytes) << parser << " " << i << "\n" << listing(second);
                if (!is_sysex(first[i])) {
                    EXPECT_NEAR(second[i].ms, first[i].ms, slack) << parser << " " << i << "\n" << listing(second);
                    errors.push_back(std::fabs(second[i].ms - first[i].ms));
                }
            }
            EXPECT_LE(median_of(errors), median_close) << parser << "\n" << listing(second);
            continue;
        }
        auto normal = [](std::vector<int> b) {
            if (b.size() == 3 && ((b[0] & 0xF0) == 0x80 || ((b[0] & 0xF0) == 0x90 && b[2] == 0)))
                b = {0x80 | (b[0] & 0x0F), b[1], 0};
            return b;
        };
        std::vector<bool> used(second.size(), false);
        for (const PeerEvent& e : first) {
            bool found = false;
            for (size_t j = 0; j < second.size() && !found; ++j) {
                if (used[j] || normal(second[j].bytes) != normal(e.bytes)) continue;
                if (!is_sysex(e) && std::fabs(second[j].ms - e.ms) > slack) continue;
                used[j] = found = true;
                if (!is_sysex(e)) errors.push_back(std::fabs(second[j].ms - e.ms));
            }
            EXPECT_TRUE(found) << parser << ": nothing in the second take for the event at " << e.ms
                               << " ms\nfirst:\n"
                               << listing(first) << "second:\n"
                               << listing(second);
        }
        EXPECT_LE(median_of(errors), median_close) << parser << "\nfirst:\n"
                                                   << listing(first) << "second:\n"
                                                   << listing(second);
    }
}

// SIGKILL mid-take, then the next start in that folder: the journal left
// behind becomes the take, every message the peer sent more than 0.5 s
// before the kill in it byte for byte, at its time to 0.5 ms; the note still
// held is released at the take's end.
TEST_F(JackRecorder, ATakeKilledMidwayIsRecoveredAtTheNextStart) {
    fs::path d = folder("killed");
    std::vector<Sent> held = phrase;
    held.push_back({240, {0x90, 0x43, 0x30}});  // never released
    {
        Program zindo(d, own_ports("kill"), env("kill"));
        ASSERT_TRUE(zindo.start_parser("RecorderParser"));
        ASSERT_GT(zindo.pid(), 0);
        // The peer's last message goes at 240 ms and it stays to 400: by the
        // kill 0.6 s later the last is more than 0.7 s old.
        Peer peer(d, "zp_kill_" + id_, "-t 400 -o " + quoted(client("kill") + ":in") + " " + script_of(held));
        EXPECT_EQ(peer.wait(), 0) << peer.messages();
        sleep_ms(600);
        ASSERT_EQ(kill(zindo.pid(), SIGKILL), 0);
        zindo.finish();
        EXPECT_EQ(take_in(zindo.output()), "") << zindo.output();
    }
    std::vector<std::string> left;
    for (const fs::directory_entry& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    EXPECT_EQ(std::count_if(left.begin(), left.end(),
                            [](const std::string& n) { return n.find(".journal") != std::string::npos; }),
              1);

    fs::remove(d / "output");
    Program again(d, own_ports("again"), env("again"));
    ASSERT_TRUE(again.wait_for("\t 0. exit\n", 30)) << again.output();
    std::string out = again.output();
    EXPECT_EQ(again.stop_parser_and_exit(), 0);
    EXPECT_NE(out.find("Info: Recovered a take of 10 messages to take-"), std::string::npos) << out;
    EXPECT_NE(out.find(".mid, 1 held note released at its end\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Warning:"), std::string::npos) << out;
    std::string name = take_in(out);
    ASSERT_NE(name, "") << out;
    for (const fs::directory_entry& e : fs::directory_iterator(d))
        EXPECT_NE(e.path().extension(), ".journal") << "the journal goes once it is a take";

    std::vector<PeerEvent> got = read_take(d / name);
    std::vector<Sent> expected;
    for (const Sent& s : held)
        if (s.bytes[0] != 0xF8) expected.push_back(s);
    expected.push_back({240, {0x80, 0x43, 0x40}});  // the take's end
    ASSERT_EQ(got.size(), expected.size()) << listing(got);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, expected[i].bytes) << i << "\n" << listing(got);
        if (!is_sysex(got[i])) {
            EXPECT_NEAR(got[i].ms, expected[i].ms - expected[0].ms, stamp_slack_ms) << i << "\n" << listing(got);
        }
    }
}

// The same with the kill in the middle of a stream: the peer plays a note
// on or off every 10 ms for 3 s and the program is killed 2 s in. The take
// recovered at the next start begins with what was sent, byte for byte and
// in order, at the peer's send times to 0.5 ms, holds at least every message
// sent more than 0.5 s before the kill, and nothing that was not sent.
TEST_F(JackRecorder, AKillMidStreamKeepsEveryMessageOlderThanHalfASecond) {
    fs::path d = folder("mid_stream");
    std::vector<Sent> stream;
    for (int i = 0; i < 300; ++i)
        stream.push_back({100.0 + 10 * i, {i % 2 ? 0x80 : 0x90, 0x30 + (i / 2) % 48, i % 2 ? 0x40 : 0x50}});
    double killed_ms = 0;
    const std::string name = "zp_stream_" + id_;
    {
        Program zindo(d, own_ports("stream"), env("stream"));
        ASSERT_TRUE(zindo.start_parser("RecorderParser"));
        ASSERT_GT(zindo.pid(), 0);
        Peer peer(d, name, "-a -s -t 3500 -o " + quoted(client("stream") + ":in") + " " + script_of(stream));
        ASSERT_TRUE(peer.wait_ready()) << peer.messages();
        sleep_ms(2000);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        ASSERT_EQ(kill(zindo.pid(), SIGKILL), 0);
        killed_ms = double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
        zindo.finish();
        EXPECT_EQ(peer.wait(), 0) << peer.messages();
    }
    // What the peer sent, at the instants it sent them.
    std::vector<PeerEvent> sent;
    std::istringstream lines(read_text(d / (name + ".out")));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first;
        PeerEvent e{};
        if (!(words >> first) || first != "sent" || !(words >> e.ms)) continue;
        for (std::string b; words >> b;) e.bytes.push_back(std::stoi(b, nullptr, 16));
        sent.push_back(e);
    }
    ASSERT_EQ(sent.size(), stream.size());
    size_t old_enough = 0;
    while (old_enough < sent.size() && sent[old_enough].ms < killed_ms - 500) ++old_enough;
    ASSERT_GT(old_enough, 100u);  // the kill came mid-stream
    ASSERT_LT(old_enough, sent.size());

    fs::remove(d / "output");
    Program again(d, own_ports("again"), env("again"));
    ASSERT_TRUE(again.wait_for("\t 0. exit\n", 30)) << again.output();
    std::string out = again.output();
    EXPECT_EQ(again.stop_parser_and_exit(), 0);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex("Info: Recovered a take of (\\d+) messages to (take-[0-9-]+\\.mid)")))
        << out;
    size_t kept = std::stoul(m[1]);
    EXPECT_GE(kept, old_enough) << "sent more than 0.5 s before the kill: " << old_enough;
    ASSERT_LE(kept, sent.size());
    std::vector<PeerEvent> got = read_take(d / m[2].str());
    ASSERT_GE(got.size(), kept) << listing(got);
    for (size_t i = 0; i < kept; ++i) {
        EXPECT_EQ(got[i].bytes, sent[i].bytes) << i << "\n" << listing(got);
        EXPECT_NEAR(got[i].ms, sent[i].ms - sent[0].ms, stamp_slack_ms) << i << "\n" << listing(got);
    }
    std::printf(
        "killed %.0f ms after the first message: %zu of the %zu sent before are in the take\n",
        killed_ms - sent[0].ms, kept,
        size_t(std::count_if(sent.begin(), sent.end(), [&](const PeerEvent& e) { return e.ms < killed_ms; })));
}

}  // namespace
