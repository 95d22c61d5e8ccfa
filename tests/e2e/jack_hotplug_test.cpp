// A rig that changes while the program runs, over JACK: a client that appears
// while notes are pending takes none of them, a keyboard or a synthesizer
// that quits and comes back under the same name is connected again while the
// parser runs, without Return, and so is a client named on the command line
// that comes late.
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <sstream>
#include <memory>
#include <regex>
#include <string>
#include <algorithm>
#include <vector>

#include "e2e/jack_e2e.h"

namespace {

using namespace jack_e2e;

using JackHotplug = JackTest;

bool is_on(const PeerEvent& e) { return e.bytes.size() == 3 && (e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] != 0; }
bool is_off(const PeerEvent& e) {
    return e.bytes.size() == 3 &&
           ((e.bytes[0] & 0xF0) == 0x80 || ((e.bytes[0] & 0xF0) == 0x90 && e.bytes[2] == 0));
}

std::string listing(const std::vector<PeerEvent>& events) {
    std::string text;
    for (const PeerEvent& e : events) {
        text += std::to_string(e.ms);
        for (int b : e.bytes) text += " " + std::to_string(b);
        text += "\n";
    }
    return text;
}

// octave_parser holds a note, Return leaves its repeats going, and a new client
// appears before the next choice rebuilds the node tables: the repeats and the
// releases at exit still reach the recorder, and the newcomer gets nothing.
TEST_F(JackHotplug, ANewcomerWhileNotesArePendingTakesNoneOfThem) {
    Peer held(dir_, "zp_held", "-w -t 6000 @300 90 3C 5A");
    ASSERT_TRUE(held.wait_ready()) << held.messages();
    Program zindo(dir_, "zp_held:out zp_held:in");
    ASSERT_TRUE(zindo.start_parser("octave_parser"));
    ASSERT_TRUE(held.wait_connected()) << held.messages();
    sleep_ms(700);
    size_t from = zindo.output().size();
    zindo.type("\n");  // the repeats go on
    ASSERT_TRUE(zindo.wait_for("Please select a parser", 20, from));
    {
        Peer newcomer(dir_, "zp_newcomer", "-t 2500");
        ASSERT_TRUE(newcomer.wait_ready()) << newcomer.messages();
        ASSERT_TRUE(zindo.start_parser("WhatNodesParser"));  // the tables are brought up to date
        sleep_ms(600);
        from = zindo.output().size();
        zindo.type("\n");
        ASSERT_TRUE(zindo.wait_for("Please select a parser", 20, from));
        EXPECT_EQ(newcomer.wait(), 0);
        EXPECT_TRUE(newcomer.events().empty()) << listing(newcomer.events());
    }
    zindo.type("0\n");
    EXPECT_EQ(zindo.finish(), 0) << zindo.output();
    EXPECT_EQ(held.wait(), 0) << held.messages();

    std::string out = zindo.output();
    if (over_pipewire()) {  // which may still list a client of the test before, ending, first
        size_t outputs = out.find("Output Nodes:\n");
        EXPECT_NE(outputs, std::string::npos) << out;
        EXPECT_NE(out.find("\n  zp_held:in\n", outputs), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("Output Nodes:\n  zp_held:in\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("  zp_newcomer:in\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("attempt to write output when not open"), std::string::npos) << out;
    // Every note-on has its release (the repeats overlap; the program's
    // releases at exit may add more), and the last word is a release.
    std::vector<PeerEvent> events = held.events();
    int ons = 0, offs = 0;
    for (const PeerEvent& e : events) {
        ons += is_on(e);
        offs += is_off(e);
    }
    EXPECT_GE(ons, 5) << listing(events);
    EXPECT_GE(offs, ons) << listing(events);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(is_off(events.back())) << listing(events);
}

// The recorder's time 0 is the moment Zindo connected to it again, so every
// note it plays after that is expected at the parser.
TEST_F(JackHotplug, AKeyboardThatQuitsAndComesBackIsConnectedAgainWhileTheParserRuns) {
    Program zindo(dir_, "zp_keys:out nothing");
    {
        Peer first(dir_, "zp_keys", "-w -t 800 @100 90 30 40");
        ASSERT_TRUE(first.wait_ready()) << first.messages();
        ASSERT_TRUE(zindo.start_parser("print_parser"));
        EXPECT_EQ(first.wait(), 0) << first.messages();
    }
    ASSERT_TRUE(zindo.wait_for("\"zp_keys:out\" has gone away", 10)) << zindo.output();
    for (int round = 0; round < 3; ++round) {
        Peer again(dir_, "zp_keys", "-w -t 600 @100 90 31 40 +50 90 32 40 +50 90 33 40");
        ASSERT_TRUE(again.wait_ready()) << again.messages();
        // Generous: the deadline only ends a test that fails.
        ASSERT_TRUE(again.wait_connected(10)) << again.messages() << zindo.output();
        EXPECT_EQ(again.wait(), 0) << again.messages();
    }
    sleep_ms(300);
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0) << zindo.output();
    std::string out = zindo.output();
    auto played = [&](int key) {
        std::regex note("note +" + std::to_string(key) + " on");
        return std::distance(std::sregex_iterator(out.begin(), out.end(), note), std::sregex_iterator());
    };
    EXPECT_EQ(played(48), 1) << out;
    for (int key : {49, 50, 51}) EXPECT_EQ(played(key), 3) << key << "\n" << out;
}

// Both names on the command line belong to a client started after the parser
// was chosen: the fallbacks are said, and while the parser runs the newcomer
// becomes its input and its output, with one Info line each, and plays
// through: octave_parser repeats the note the newcomer plays back to it.
// Nothing is released there that never sounded, and nothing is left sounding.
TEST_F(JackHotplug, AClientNamedOnTheCommandLineThatComesLateIsTakenWhileTheParserRuns) {
    Program zindo(dir_, "zp_late:out zp_late:in");
    ASSERT_TRUE(zindo.start_parser("octave_parser"));
    EXPECT_NE(zindo.output().find("Warning: Couldn't find input \"zp_late:out\""), std::string::npos)
        << zindo.output();
    size_t from = zindo.output().size();
    // Played late enough for PipeWire's link, which carries data some
    // periods after the connection is told; the key stays down (PipeWire
    // turns a note on of velocity 0 into a note off, which octave_parser does
    // not take), and the releases at the end reach the peer.
    Peer late(dir_, "zp_late", "-w -t 20000 @800 90 3C 41");
    ASSERT_TRUE(late.wait_ready()) << late.messages();
    ASSERT_TRUE(late.wait_connected(10)) << late.messages() << zindo.output();
    for (int i = 0; i < 200 && late.events().size() < 6; ++i) sleep_ms(50);
    std::string during = zindo.output().substr(from);  // before Return
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0) << zindo.output();
    late.stop();
    std::string out = zindo.output();
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_NE(during.find("Info: \"zp_late:out\" is here now: the input is \"zp_late:out\"\n"), std::string::npos)
        << out;
    EXPECT_NE(during.find("Info: \"zp_late:in\" is here now: the output is \"zp_late:in\"\n"), std::string::npos)
        << out;
    EXPECT_EQ(count("is here now"), 2u) << out;
    EXPECT_EQ(count("SUCCESS: \"zp_late"), 0u) << out;
    std::vector<PeerEvent> events = late.events();
    int ons = 0;
    int sounding[16][128] = {};
    for (const PeerEvent& e : events) {
        int& n = sounding[e.bytes[0] & 0x0F][e.bytes[1] & 0x7F];
        if (is_on(e)) {
            ++ons;
            ++n;
        } else if (is_off(e)) {
            EXPECT_GT(n, 0) << "a release of a key not sounding at " << e.ms << " ms\n" << listing(events);
            if (n > 0) --n;
        }
    }
    EXPECT_GE(ons, 3) << listing(events) << out;
    for (int c = 0; c < 16; ++c)
        for (int k = 0; k < 128; ++k) EXPECT_EQ(sounding[c][k], 0) << c << "/" << k << " left sounding";
}

// Both ends of a take-over over JACK: a patchbay has connected Zindo's own
// output port (the fallback) to a recorder, and octave_parser keeps a note
// sounding there (its repeats overlap) when the synthesizer named on the
// command line comes. The note sounding on the fallback is released there,
// the synthesizer plays the repeats from then on, and neither hears a
// release of a note it never got or is left with one sounding.
TEST_F(JackHotplug, ALateSynthesizerTakesTheNotesAndTheFallbackGetsItsReleases) {
    Peer keys(dir_, "zp_keys", "-w -t 20000 @800 90 3C 50");
    ASSERT_TRUE(keys.wait_ready()) << keys.messages();
    Program zindo(dir_, "zp_keys:out zp_late:in");
    ASSERT_TRUE(zindo.start_parser("octave_parser"));
    Peer patch(dir_, "zp_patch", "-w -i 'Zindo Pelkwin:out' -t 20000");
    ASSERT_TRUE(patch.wait_connected(10)) << patch.messages() << zindo.output();
    ASSERT_TRUE(keys.wait_connected(10)) << keys.messages() << zindo.output();
    for (int i = 0; i < 200 && patch.events().size() < 6; ++i) sleep_ms(50);  // repeating there
    Peer late(dir_, "zp_late", "-w -t 20000");
    ASSERT_TRUE(late.wait_connected(10)) << late.messages() << zindo.output();
    for (int i = 0; i < 200 && late.events().size() < 6; ++i) sleep_ms(50);
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0) << zindo.output();
    late.stop();
    patch.stop();
    keys.stop();
    std::string out = zindo.output();
    EXPECT_NE(out.find("Info: \"zp_late:in\" is here now: the output is \"zp_late:in\"\n"), std::string::npos)
        << out;
    for (Peer* p : {&patch, &late}) {
        std::vector<PeerEvent> events = p->events();
        SCOPED_TRACE(listing(events));
        int ons = 0;
        int sounding[16][128] = {};
        for (const PeerEvent& e : events) {
            int& n = sounding[e.bytes[0] & 0x0F][e.bytes[1] & 0x7F];
            if (is_on(e)) {
                ++ons;
                ++n;
            } else if (is_off(e)) {
                EXPECT_GT(n, 0) << "a release of a key not sounding at " << e.ms << " ms";
                if (n > 0) --n;
            }
        }
        EXPECT_GE(ons, 3);
        for (int c = 0; c < 16; ++c)
            for (int k = 0; k < 128; ++k) EXPECT_EQ(sounding[c][k], 0) << c << "/" << k << " left sounding";
    }
}

TEST_F(JackHotplug, ASynthesizerThatQuitsAndComesBackIsPlayedAgain) {
    Program zindo(dir_, "nothing zp_synth:in");
    {
        Peer first(dir_, "zp_synth", "-w -t 600");
        ASSERT_TRUE(first.wait_ready()) << first.messages();
        ASSERT_TRUE(zindo.start_parser("BlurpParser"));
        EXPECT_EQ(first.wait(), 0) << first.messages();
    }
    sleep_ms(400);  // BlurpParser's notes meanwhile go nowhere
    Peer again(dir_, "zp_synth", "-w -t 4000");
    ASSERT_TRUE(again.wait_ready()) << again.messages();
    ASSERT_TRUE(again.wait_connected(10)) << again.messages() << zindo.output();
    sleep_ms(1000);
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0) << zindo.output();
    EXPECT_EQ(again.wait(), 0) << again.messages();
    int ons = 0;
    for (const PeerEvent& e : again.events()) ons += is_on(e);
    EXPECT_GE(ons, 3) << listing(again.events());
    // The synthesizer that came back hears no release of a note it never
    // got (one started before it went, or while it was away), and is left
    // with nothing sounding.
    int sounding[16][128] = {};
    for (const PeerEvent& e : again.events()) {
        int& n = sounding[e.bytes[0] & 0x0F][e.bytes[1] & 0x7F];
        if (is_on(e)) {
            ++n;
        } else if (is_off(e)) {
            EXPECT_GT(n, 0) << "a release of a key not sounding at " << e.ms << " ms\n" << listing(again.events());
            if (n > 0) --n;
        }
    }
    for (int c = 0; c < 16; ++c)
        for (int k = 0; k < 128; ++k) EXPECT_EQ(sounding[c][k], 0) << c << "/" << k << " left sounding";
    std::string out = zindo.output();
    // Once gone, once back; the notes sent meanwhile said once.
    auto count = [&](const std::string& what) {
        int n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("\"zp_synth:in\" has gone away"), 1) << out;
    EXPECT_EQ(count("\"zp_synth:in\" is back"), 1) << out;
    // Its node's number is its place among the server's input ports: the
    // only one on the test's jackd; PipeWire may list others before it.
    const std::regex gone(std::string("on \"zp_synth:in\" \\(node ") + (over_pipewire() ? "[0-9]+" : "0") +
                          "\\) the device has gone");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), gone), std::sregex_iterator()), 1) << out;
}

// A synthesizer that had gone when the parser was chosen: its node opens all
// the same, and the synthesizer is played once it is back.
TEST_F(JackHotplug, ASynthesizerGoneWhenTheParserStartsIsPlayedOnceItIsBack) {
    Program zindo(dir_, "nothing zp_later:in");
    {
        Peer first(dir_, "zp_later", "-t 300");
        ASSERT_TRUE(first.wait_ready()) << first.messages();
        ASSERT_TRUE(zindo.wait_for("\t 0. exit\n", 30)) << zindo.output();
        EXPECT_EQ(first.wait(), 0);
    }
    ASSERT_TRUE(zindo.start_parser("BlurpParser"));
    Peer again(dir_, "zp_later", "-w -t 5000");
    ASSERT_TRUE(again.wait_connected(10)) << again.messages() << zindo.output();
    sleep_ms(2000);  // BlurpParser's first notes come about a second after it starts
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0) << zindo.output();
    EXPECT_EQ(again.wait(), 0) << again.messages();
    int ons = 0;
    for (const PeerEvent& e : again.events()) ons += is_on(e);
    EXPECT_GE(ons, 3) << listing(again.events()) << zindo.output();
    EXPECT_EQ(zindo.output().find("couldn't open"), std::string::npos) << zindo.output();
}

// What the program holds, read from /proc: its descriptors, its threads, its
// resident memory.
struct Holdings {
    int fds = 0;
    std::string fd_targets;  // what each descriptor is, for a failure's message
    int threads = 0;
    long rss_kb = 0;  // anonymous memory only (RssAnon)
    long shared_kb = 0;  // JACK's shared port buffers and the mapped files (RssShmem, RssFile)
};

Holdings holdings(pid_t pid) {
    Holdings h;
    std::error_code e;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", e);
         !e && it != fs::directory_iterator(); it.increment(e)) {
        ++h.fds;
        std::error_code l;
        h.fd_targets += it->path().filename().string() + " " + fs::read_symlink(it->path(), l).string() + "\n";
    }
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) h.threads = std::stoi(line.substr(8));
        if (line.rfind("RssAnon:", 0) == 0) h.rss_kb = std::stol(line.substr(8));
        if (line.rfind("RssShmem:", 0) == 0 || line.rfind("RssFile:", 0) == 0)
            h.shared_kb += std::stol(line.substr(9));
    }
    return h;
}

// The program started in dir: the process whose executable is the binary
// and whose working directory is dir (the test's own, so no other matches).
pid_t program_in(const fs::path& dir) {
    std::error_code e;
    for (const auto& entry : fs::directory_iterator("/proc", e)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code e1, e2;
        fs::path exe = fs::read_symlink(entry.path() / "exe", e1);
        fs::path cwd = fs::read_symlink(entry.path() / "cwd", e2);
        if (!e1 && !e2 && exe == fs::path(ZINDO_BINARY) && fs::equivalent(cwd, dir, e1))
            return pid_t(std::stol(name));
    }
    return 0;
}

int zindo_ports() {
    fs::path file = fs::temp_directory_path() / ("zindo_ports_" + std::to_string(getpid()) + ".txt");
    std::system(("JACK_NO_START_SERVER=1 jack_lsp > " + quoted(file.string()) + " 2>&1").c_str());
    std::istringstream lines(read_text(file));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.rfind("Zindo Pelkwin:", 0) == 0;
    fs::remove(file);
    return n;
}

// A keyboard that comes and goes a hundred times while the program goes
// menu, choice (print_parser opens it), Return: what the program holds after
// a hundred cycles more is what it held once its memory had settled (the
// first cycles grow the allocator's pools; on a loaded machine they may
// still grow them for a while after the fortieth: a rise that stops is no
// leak, one in every stretch of cycles is).
TEST_F(JackHotplug, AHundredComingsAndGoingsLeakNothing) {
    Program zindo(dir_, "zp_cycle:out nothing", "ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=1");
    ASSERT_TRUE(zindo.wait_for("\t 0. exit\n", 30)) << zindo.output();
    sleep_ms(200);
    pid_t pid = program_in(dir_);
    ASSERT_NE(pid, 0);
    int choice = zindo.menu_number("print_parser");
    ASSERT_NE(choice, 0);
    Holdings before{};
    int ports_before = 0;
    constexpr int stretch = 20;
    std::vector<long> own_kb;  // the program's own memory at cycle 40, 60, ... 140
    for (int cycle = 0; cycle < 140; ++cycle) {
        if (cycle == 40) {
            before = holdings(pid);
            ports_before = zindo_ports();
        }
        if (cycle >= 40 && cycle % stretch == 0) own_kb.push_back(holdings(pid).rss_kb);
        Peer peer(dir_, "zp_cycle", "-t 30");
        ASSERT_TRUE(peer.wait_ready()) << peer.messages();
        size_t from = zindo.output().size();
        zindo.type(std::to_string(choice) + "\n");
        ASSERT_TRUE(zindo.wait_for("Info: print_parser now active.\n", 30, from)) << zindo.output().substr(from);
        zindo.type("\n");
        ASSERT_TRUE(zindo.wait_for("Please select a parser", 30, from)) << zindo.output().substr(from);
        EXPECT_EQ(peer.wait(), 0);
    }
    sleep_ms(300);
    Holdings after = holdings(pid);
    own_kb.push_back(after.rss_kb);
    int ports_after = zindo_ports();
    zindo.type("0\n");
    EXPECT_EQ(zindo.finish(), 0) << zindo.output();
    EXPECT_EQ(after.threads, before.threads);
    EXPECT_EQ(ports_after, ports_before);
    // PipeWire's JACK library maps its memory pools into each client (a memfd
    // for each, kept and reused as PipeWire sees fit, more as peers come and
    // go) and keeps records of its own of the clients and ports it has seen,
    // so under PipeWire descriptors and memory measure that library, not the
    // program; under jackd they are exact.
    if (over_pipewire()) return;
    EXPECT_EQ(after.fds, before.fds) << "after 40 cycles:\n"
                                     << before.fd_targets << "after 140:\n"
                                     << after.fd_targets;
    // A leak of 10 KiB a cycle (one node table) grows the program's own
    // memory by 200 KiB in every stretch of 20 cycles; memory settling grows
    // it in some stretches and then no more. The pages of JACK's shared port
    // buffers and of mapped files come and go with the server's clients and
    // are not ours.
    std::string readings;
    long least_rise = 1L << 30;
    for (size_t i = 0; i < own_kb.size(); ++i) {
        readings += std::to_string(own_kb[i]) + " KiB after " + std::to_string(40 + stretch * int(i)) +
                    " cycles\n";
        if (i > 0) least_rise = std::min(least_rise, own_kb[i] - own_kb[i - 1]);
    }
    std::printf("%s", readings.c_str());
    EXPECT_LT(least_rise, 100) << "the program's own memory grew in every stretch of " << stretch << " cycles:\n"
                               << readings << "(shared and file pages: " << before.shared_kb << " KiB, then "
                               << after.shared_kb << " KiB)";
}

}  // namespace
