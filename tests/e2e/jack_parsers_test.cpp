// The real program over a JACK server, as a user runs it: ZINDO_MIDI=jack, the
// menu choice on standard input, and zindo_peer playing into it and recording
// what it sends. Two ways of wiring are used, as a user would: naming the
// peer's ports on the command line (Zindo then opens ports of its own and
// connects them), and connecting to Zindo's own ports ("Zindo Pelkwin:in" and
// "Zindo Pelkwin:out" by default) from outside.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>

#include "e2e/jack_e2e.h"
#include "tests/support/text.h"

namespace {

using namespace jack_e2e;

bool is_note_on(const PeerEvent& e, int key, int velocity) {
    return e.bytes.size() == 3 && e.bytes[0] == 0x90 && e.bytes[1] == key && e.bytes[2] == velocity;
}

// A release: a note on with velocity 0, or a note off.
bool is_release(const PeerEvent& e, int key) {
    return e.bytes.size() == 3 && e.bytes[1] == key &&
           ((e.bytes[0] == 0x90 && e.bytes[2] == 0) || e.bytes[0] == 0x80);
}

std::string hex(const std::vector<int>& bytes) {
    std::string s;
    char b[4];
    for (int v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        s += b;
    }
    return s;
}

std::string listing(const std::vector<PeerEvent>& events) {
    std::string s;
    for (const PeerEvent& e : events) s += std::to_string(e.ms) + "  " + hex(e.bytes) + "\n";
    return s;
}

// Each test gives the program a client name of its own (ZINDO_CLIENT_NAME),
// so that any other Zindo on the server (another test program's, a user's)
// cannot take its connections. The default name has a test of its own.
std::string jack_lsp_output() {
    fs::path file = fs::temp_directory_path() / ("zindo_jack_lsp_" + std::to_string(getpid()) + ".txt");
    std::system(("jack_lsp > " + quoted(file.string()) + " 2>&1").c_str());
    std::string text = read_text(file);
    fs::remove(file);
    return text;
}

class JackParsers : public JackTest {
protected:
    void SetUp() override {
        JackTest::SetUp();
        name_ = "Zindo e2e " + std::to_string(Clock::now().time_since_epoch().count() % 1000000007);
    }
    std::string env() const { return "ZINDO_CLIENT_NAME=" + quoted(name_); }
    std::string port(const char* which) const { return quoted(name_ + ":" + which); }

    std::string name_;
};

TEST_F(JackParsers, PrintParserShowsExactlyTheMessagesPlayed) {
    // The peer first: Zindo lists its ports as devices and opens them by name.
    Peer peer(dir_, "zp_print", "-w -t 1600 @500 90 3C 64 +10 82 3C 40 +10 B0 07 64 +10 C3 05 +10 EF 00 40 "
                                "+10 F2 10 20 +10 sysex:300 +10 F8 +10 F0 07 00 01 F7 +10 FE +10 F0 7E 00 06 01 F7");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    Program zindo(dir_, "zp_print:out zp_print:in", env());
    ASSERT_TRUE(zindo.start_parser("print_parser"));
    ASSERT_TRUE(peer.wait_connected()) << peer.messages();
    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);

    std::string out = zindo.output();
    EXPECT_NE(out.find("Info: SUCCESS: \"zp_print:out\" matched to \"zp_print:out\"\n"), std::string::npos) << out;
    std::vector<std::string> lines = lines_after(out, "To choose a new parser, press return.");
    // The peer quitting while the parser runs is said once, among the lines.
    ASSERT_FALSE(lines.empty()) << out;
    EXPECT_EQ(lines.back(),
              "Warning: the JACK port \"zp_print:out\" has gone away; Zindo's input from it is "
              "connected again when it comes back");
    lines.pop_back();
    std::string sysex300 = "sysex non-commercial: F0 7D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ... (300 bytes)";
    std::vector<std::string> expected = {
        "chan 2 note  60 off vel  64",
        "chan 0  MASTER VOLUME AT 100.",
        "chan 3 prog   5",
        "chan F bend 0",
        "SONG POSITION: 4112.",
        sysex300,
        "TIMING CLOCK.",
        "sysex manufacturer Kurzweil: F0 07 00 01 F7 (5 bytes)",
        "ACTIVE SENSING.",
        "sysex inquiry message: F0 7E 00 06 01 F7 (6 bytes)",
    };
    ASSERT_EQ(lines.size(), expected.size() + 1) << out;
    // The note on carries its arrival time, which no test can know.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("time: +[0-9A-F]{1,8} chan 0 note  60 on vel 100"))) << lines[0];
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i + 1], expected[i]);
    // The peer had gone when the menu came back: its nodes keep their numbers, gone.
    EXPECT_EQ(out.find("Warning: Couldn't find output \"zp_print:out\""), std::string::npos) << out;
}

TEST_F(JackParsers, InputIsDecodedAsTheStandardSaysAndWhatIsDroppedIsCountedInTheRun) {
    // A clock inside a note and inside a system exclusive, each in one event;
    // a note cut by another status; a system exclusive over the limit in
    // pieces; one at the limit; and ten at the limit in one JACK period,
    // none lost.
    Peer peer(dir_, "zp_decode",
              "-w -t 1600 @500 [ 90 41 F8 40 ] +10 [ F0 7D 01 F8 02 F7 ] +10 [ 90 3C ] [ 80 3C 00 ] "
              "+10 sysex:3000/256+0.1 +10 sysex:1024 +10 sysex:1024 sysex:1024 sysex:1024 sysex:1024 sysex:1024 "
              "sysex:1024 sysex:1024 sysex:1024 sysex:1024 sysex:1024");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    Program zindo(dir_, "zp_decode:out zp_decode:in", env() + " ZINDO_SYSEX_LIMIT=1K");
    ASSERT_TRUE(zindo.start_parser("print_parser"));
    ASSERT_TRUE(peer.wait_connected()) << peer.messages();
    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);

    std::string out = zindo.output();
    // The parser's lines in order; the Warnings come from another thread, at
    // their own moment among them, and are looked for on their own below.
    std::vector<std::string> lines;
    for (const std::string& line : lines_after(out, "To choose a new parser, press return."))
        if (line.rfind("Warning: ", 0) != 0) lines.push_back(line);
    ASSERT_GE(lines.size(), 7u) << out;
    EXPECT_EQ(lines[0], "TIMING CLOCK.") << out;
    EXPECT_TRUE(std::regex_search(lines[1], std::regex("chan 0 note  65 on vel  64$"))) << out;
    EXPECT_EQ(lines[2], "TIMING CLOCK.") << out;
    EXPECT_EQ(lines[3], "sysex non-commercial: F0 7D 01 02 F7 (5 bytes)") << out;
    EXPECT_EQ(lines[4], "chan 0 note  60 off vel   0") << out;
    // The node's number is its place among the server's output ports: the
    // peer's alone on the test's jackd, but PipeWire may list ports of its
    // own (a MIDI bridge, a client of another test still going) before it.
    const std::string node = std::string("\\(node ") + (over_pipewire() ? "[0-9]+" : "0") + "\\)";
    EXPECT_TRUE(std::regex_search(out, std::regex("Warning: on \"zp_decode:out\" " + node +
                                                  " an incomplete message \\(status 0x90\\) cut short by a status "
                                                  "byte was dropped\n")))
        << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex("Warning: on \"zp_decode:out\" " + node +
                                          " a sysex message of 3000 bytes was dropped: longer than the limit "
                                          "of 1024 bytes \\(ZINDO_SYSEX_LIMIT\\)\n")))
        << out;
    EXPECT_EQ(test_support::count_of(
                  out, "sysex non-commercial: F0 7D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ... (1024 bytes)"),
              11u)
        << out;
    const std::string lost =
        "Lost in this run: 1 malformed input messages dropped, 1 system exclusive messages longer than the limit "
        "dropped\n";
    EXPECT_EQ(test_support::count_of(out, "Warning: " + lost), 1u) << out;
    // A loaded server's missed periods may join the log's line: they are not this test's.
    const std::string log = without_missed_periods(read_text(dir_ / "Zindo.log"));
    EXPECT_NE(log.find("\n" + lost), std::string::npos) << log;
}

TEST_F(JackParsers, PingParserTimesALoopbackAndCountsDropsWhenItIsCut) {
    Program zindo(dir_, port("in") + " " + port("out"), env());
    ASSERT_TRUE(zindo.start_parser("PingParser"));
    {
        // An echo wired to Zindo's own ports, for three and a half seconds.
        Peer echo(dir_, "zp_echo", "-e -t 3500 -o " + port("in") + " -i " + port("out"));
        ASSERT_TRUE(echo.wait_ready()) << echo.messages();
        EXPECT_EQ(echo.wait(), 0) << echo.messages();
        std::vector<PeerEvent> probes = echo.events();
        // The probes cycle through note on 60, note on 61, note off 60, note off 61.
        const std::vector<std::vector<int>> cycle = {{0x90, 60, 64}, {0x90, 61, 64}, {0x80, 60, 64}, {0x80, 61, 64}};
        ASSERT_GE(probes.size(), 2u) << listing(probes);
        for (size_t i = 1; i < probes.size(); ++i) {
            auto at = std::find(cycle.begin(), cycle.end(), probes[i - 1].bytes);
            ASSERT_NE(at, cycle.end()) << listing(probes);
            EXPECT_EQ(probes[i].bytes, cycle[size_t(at - cycle.begin() + 1) % 4]) << listing(probes);
            EXPECT_NEAR(probes[i].ms - probes[i - 1].ms, 1000, 50) << listing(probes);
        }
    }
    sleep_ms(2600);   // the loop is cut: two more probes go unanswered
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);

    std::vector<std::string> lines = lines_after(zindo.output(), "To choose a new parser, press return.");
    std::regex answered("message: (\\d+) time: (-?\\d+) demimilliseconds");
    std::regex dropped("Dropped message (\\d+)");
    int next = 0, answers = 0, drops = 0;
    for (const std::string& line : lines) {
        std::smatch m;
        if (std::regex_match(line, m, answered)) {
            EXPECT_EQ(drops, 0) << "an answer after the loop was cut: " << line;
            EXPECT_EQ(std::stoi(m[1]), next);
            int t = std::stoi(m[2]);
            EXPECT_GE(t, 0) << line;
            EXPECT_LE(t, 40) << line;   // a round trip of a few periods, generously
            ++answers;
        } else if (std::regex_match(line, m, dropped)) {
            EXPECT_EQ(std::stoi(m[1]), next);
            ++drops;
        } else {
            ADD_FAILURE() << "unexpected line: " << line;
            continue;
        }
        ++next;
    }
    EXPECT_GE(answers, 2) << zindo.output();
    EXPECT_GE(drops, 1) << zindo.output();
}

TEST_F(JackParsers, SysexPingParserOverZindosOwnPortsConnectedToEachOther) {
    Program zindo(dir_, port("in") + " " + port("out"), env());
    ASSERT_TRUE(zindo.start_parser("SysexPingParser"));
    ASSERT_EQ(std::system(("jack_connect " + port("out") + " " + port("in")).c_str()), 0);
    sleep_ms(3500);
    ASSERT_EQ(std::system(("jack_disconnect " + port("out") + " " + port("in")).c_str()), 0);
    sleep_ms(2600);
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);

    std::vector<std::string> lines = lines_after(zindo.output(), "To choose a new parser, press return.");
    std::regex answered("message: (\\d+) time: (\\d+) demimilliseconds");
    int answers = 0, drops = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (std::regex_match(lines[i], m, answered)) {
            EXPECT_EQ(drops, 0) << lines[i];
            EXPECT_EQ(std::stoi(m[1]), int(i));
            EXPECT_LE(std::stoi(m[2]), 40) << lines[i];
            ++answers;
        } else {
            EXPECT_EQ(lines[i], "Dropped message " + std::to_string(i));
            ++drops;
        }
    }
    EXPECT_GE(answers, 2) << zindo.output();
    EXPECT_GE(drops, 1) << zindo.output();
}

TEST_F(JackParsers, TheClientIsZindoPelkwinWithPortsInAndOutListedAfterOtherClients) {
    // The peer stays until the end, however long the program takes to start.
    Peer peer(dir_, "zp_default", "-t 120000");
    struct StopAtEnd {
        Peer& peer;
        ~StopAtEnd() { peer.stop(); }
    } stop_at_end{peer};
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    std::string before = jack_lsp_output();
    if (before.find("Zindo Pelkwin:") != std::string::npos)
        GTEST_SKIP() << "another client is named Zindo Pelkwin already:\n" << before;
    Program zindo(dir_, "Pelkwin:in Pelkwin:out");
    ASSERT_TRUE(zindo.wait_for("\t 0. exit\n", 30)) << zindo.output();
    std::string ports = jack_lsp_output();
    if (ports.find("Zindo Pelkwin-") != std::string::npos) {
        zindo.type("0\n");
        GTEST_SKIP() << "another Zindo Pelkwin came onto the server meanwhile:\n" << ports;
    }
    if (over_pipewire()) {  // which lists ports by direction, not by client, ours first at times
        EXPECT_NE(("\n" + ports).find("\nZindo Pelkwin:in\n"), std::string::npos) << ports;
        EXPECT_NE(("\n" + ports).find("\nZindo Pelkwin:out\n"), std::string::npos) << ports;
    } else {
        EXPECT_NE(ports.find("\nZindo Pelkwin:in\nZindo Pelkwin:out\n"), std::string::npos) << ports;
    }
    zindo.type("0\n");
    EXPECT_EQ(zindo.finish(), 0);
    std::string out = zindo.output();
    // Matched to our own ports, not to the peer's (listed first, and named
    // differently), and nothing about JACK on the way.
    EXPECT_NE(out.find("Info: SUCCESS: \"Pelkwin:in\" matched to \"Zindo Pelkwin:in\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Info: SUCCESS: \"Pelkwin:out\" matched to \"Zindo Pelkwin:out\"\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("jack"), std::string::npos) << out;
    // The ports went with the program (PipeWire may take a moment to say so).
    std::string after = jack_lsp_output();
    for (int i = 0; i < 100 && after != before; ++i) {
        sleep_ms(100);
        after = jack_lsp_output();
    }
    EXPECT_EQ(after, before) << "the ports went with the program";
}

TEST_F(JackParsers, BlurpParserPlaysItsRunOnceASecondWithoutDrift) {
    const double recorded_ms = 11600;
    Peer peer(dir_, "zp_blurp", "-u -w -t 11600");   // -u: the dummy driver's frames drift
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    Program zindo(dir_, port("in") + " zp_blurp:in", env());
    ASSERT_TRUE(zindo.start_parser("BlurpParser"));
    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);

    std::vector<PeerEvent> events = peer.events();
    const double late = scheduler_max_lateness_ms(dir_);  // each note may be this late
    // A period the server missed on a loaded machine may lose what was in it
    // on the way to the peer, whoever sent it (PipeWire drops a late client's
    // period and tells the peer nothing). A note or a release that never came
    // is let pass only for such a period: near an xrun the peer was told of
    // (within 100 ms), or within the count of periods the program itself says
    // it missed. Otherwise every one must come.
    const std::vector<double> xruns = peer.xrun_ms();
    std::smatch said;
    std::string out = zindo.whole_output();
    const unsigned missed = std::regex_search(out, said,
                                              std::regex("Lost in this run: (.*, )?([0-9]+) JACK periods missed"))
                                ? unsigned(std::stoul(said[2]))
                                : 0;
    unsigned lost = 0;
    auto may_be_lost = [&](double ms) {
        bool near = std::any_of(xruns.begin(), xruns.end(),
                                [&](double x) { return std::fabs(x - ms) <= 100 + late; });
        if (!near && lost >= missed) return false;
        ++lost;
        return true;
    };
    auto onset = [&](int key, double ms, double within) {
        auto it = std::find_if(events.begin(), events.end(), [&](const PeerEvent& e) {
            return e.bytes.size() == 3 && e.bytes[0] == 0x90 && e.bytes[1] == key && e.bytes[2] == 64 &&
                   std::fabs(e.ms - ms) <= within;
        });
        return it == events.end() ? nullptr : &*it;
    };
    auto first_onset = std::find_if(events.begin(), events.end(), [](const PeerEvent& e) {
        return e.bytes.size() == 3 && e.bytes[0] == 0x90 && e.bytes[2] == 64;
    });
    ASSERT_NE(first_onset, events.end()) << listing(events);
    ASSERT_EQ(first_onset->bytes[1], 60) << listing(events);
    const double first = first_onset->ms;
    // Whole bursts only: the recording may end inside the last one.
    size_t bursts = 0;
    while (first + 1000.0 * double(bursts) + 25.0 * 12 + 20 + late < recorded_ms) ++bursts;
    ASSERT_GE(bursts, 10u) << listing(events);
    for (size_t b = 0; b < bursts; ++b) {
        double start = first + 1000.0 * double(b);
        if (const PeerEvent* on = onset(60, start, 20 + late)) start = on->ms;
        for (int i = 0; i < 13; ++i) {
            double due = start + 25.0 * i;
            const PeerEvent* on = onset(60 + i, due, 8 + late);
            if (on == nullptr) {
                ASSERT_TRUE(may_be_lost(due)) << "burst " << b << ": no onset of key " << 60 + i << " near " << due
                                              << " ms (" << peer.messages() << ")\n"
                                              << listing(events);
                continue;
            }
            if (on->ms > recorded_ms - 300) continue;  // its release came after the recording
            // Its release, about 250 ms later, and surely before the key's
            // next onset a second after it.
            auto release = std::find_if(events.begin(), events.end(), [&](const PeerEvent& e) {
                return e.ms > on->ms && e.ms < on->ms + 500 + late && is_release(e, on->bytes[1]);
            });
            if (release == events.end()) {
                ASSERT_TRUE(may_be_lost(on->ms + 250))
                    << "no release of the note at " << on->ms << " ms (" << peer.messages() << ")\n"
                    << listing(events);
                continue;
            }
            // The dummy driver's timeline bends by some milliseconds on a
            // loaded machine (onsets were seen 5 ms early there): a wide bound.
            EXPECT_NEAR(release->ms - on->ms, 250, 25 + late) << listing(events);
        }
    }
    if (lost > 0) std::printf("(%u messages lost on the way to the peer in missed periods)\n", lost);
    for (const PeerEvent& e : events) {
        std::vector<int> b = as_sent(e.bytes);
        EXPECT_TRUE(b.size() == 3 && b[0] == 0x90 && b[1] >= 60 && b[1] <= 72 && (b[2] == 64 || b[2] == 0))
            << hex(e.bytes);
    }
}

TEST_F(JackParsers, OctaveParserRepeatsEverySeventyFiveMillisecondsUntilTheRelease) {
    // Key 60 held for 190 ms: it sounds at once and again at 75 and 150 ms; the
    // release, between 150 and 225 ms, stops it.
    Peer peer(dir_, "zp_octave", "-w -t 1500 @500 90 3C 5A +190 90 3C 00");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    Program zindo(dir_, "zp_octave:out zp_octave:in", env());
    ASSERT_TRUE(zindo.start_parser("octave_parser"));
    EXPECT_EQ(peer.wait(), 0) << peer.messages();
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);

    std::vector<PeerEvent> events = peer.events();
    std::vector<double> ons, offs;
    for (const PeerEvent& e : events) {
        if (is_note_on(e, 60, 90)) ons.push_back(e.ms);
        else if (is_release(e, 60)) offs.push_back(e.ms);
        else ADD_FAILURE() << "unexpected " << hex(e.bytes);
    }
    ASSERT_EQ(ons.size(), 3u) << listing(events);
    ASSERT_EQ(offs.size(), 3u) << listing(events);
    const double late = scheduler_max_lateness_ms(dir_);  // each repeat may be this late
    EXPECT_NEAR(ons[0], 500, 15 + late) << listing(events);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(ons[i] - ons[0], 75.0 * double(i), 5 + late) << listing(events);
        EXPECT_NEAR(offs[i] - ons[i], 125, 5 + late) << listing(events);
    }
}

TEST_F(JackParsers, GlissParserPlaysTheCoarseBendAndReleasesThePreviousKey) {
    Peer peer(dir_, "zp_gliss", "-w -t 2500 @500 E0 00 40 +50 E5 7F 41 +50 E0 00 42");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    Program zindo(dir_, "zp_gliss:out zp_gliss:in", env());
    ASSERT_TRUE(zindo.start_parser("gliss_parser"));
    ASSERT_TRUE(peer.wait_connected()) << peer.messages();
    sleep_ms(1200);   // after the bends, before the peer stops: removing the parser releases the last key
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
    EXPECT_EQ(peer.wait(), 0) << peer.messages();

    std::vector<PeerEvent> events = peer.events();
    std::vector<std::vector<int>> sent;
    for (const PeerEvent& e : events) sent.push_back(as_sent(e.bytes));
    std::vector<std::vector<int>> expected = {{0x90, 0x40, 120}, {0x90, 0x41, 120}, {0x90, 0x40, 0},
                                              {0x90, 0x42, 120}, {0x90, 0x41, 0},   {0x90, 0x42, 0}};
    EXPECT_EQ(sent, expected) << listing(events);
}

}  // namespace
