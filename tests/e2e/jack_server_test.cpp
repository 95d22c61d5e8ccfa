// The real program and the JACK server it talks to, as a user meets them: a
// server killed and started again while Zindo runs, a client started after
// Zindo, the words for a ZINDO_MIDI or client name that cannot be had, a second
// Zindo on the same server, and input stamped by frame at a long period. The
// tests that kill a server or change the period start a server of their own
// beside the shared one, named after it.
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/jack_e2e.h"

namespace {

using namespace jack_e2e;

std::string base_server() {
    const char* s = std::getenv("JACK_DEFAULT_SERVER");
    return s != nullptr && *s != '\0' ? s : "default";
}

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A dummy-driven server of the test's own, through scripts/jack-dummy.sh.
class OwnServer {
public:
    OwnServer(const std::string& suffix, int period)
        : name_(test_support::own_jack_server(0, base_server() + "-" + suffix)), period_(period) {}
    ~OwnServer() { script("stop"); }
    OwnServer(const OwnServer&) = delete;
    OwnServer& operator=(const OwnServer&) = delete;

    bool start() { return script("start") == 0; }
    // kill -9 of the server this test started, by its pid.
    void kill_hard() {
        std::string pid = read_text(pid_file());
        if (pid.empty()) return;
        pid_t p = pid_t(std::stol(pid));
        ::kill(p, SIGKILL);
        for (int i = 0; i < 100 && ::kill(p, 0) == 0; ++i) sleep_ms(50);
        fs::remove(pid_file());
    }
    std::string env() const { return "JACK_DEFAULT_SERVER=" + name_; }
    std::string ports() const {
        fs::path file = fs::temp_directory_path() / ("zindo_ports_" + name_ + ".txt");
        std::system((env() + " JACK_NO_START_SERVER=1 jack_lsp > " + quoted(file.string()) + " 2>&1").c_str());
        return read_text(file);
    }
    const std::string& name() const { return name_; }
    std::string log() const { return read_text(fs::temp_directory_path() / ("zindo-jackd-" + name_ + ".log")); }
    // Runs f with this server as the default one of this process (for a Peer).
    template <typename F>
    auto as_default(F f) {
        std::string old = base_server();
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        auto r = f();
        setenv("JACK_DEFAULT_SERVER", old.c_str(), 1);
        return r;
    }

private:
    fs::path pid_file() const { return fs::temp_directory_path() / ("zindo-jackd-" + name_ + ".pid"); }
    int script(const char* what) {
        std::string command = env() + " ZINDO_JACK_PERIOD=" + std::to_string(period_) + " ZINDO_JACK_LOG=" +
                              quoted((fs::temp_directory_path() / ("zindo-jackd-" + name_ + ".log")).string()) +
                              " TMPDIR=" + quoted(fs::temp_directory_path().string()) + " bash " +
                              quoted(std::string(ZINDO_SOURCE_DIR) + "/scripts/jack-dummy.sh") + " " + what +
                              " > /dev/null 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string name_;
    int period_;
};

using JackServer = JackTest;

TEST_F(JackServer, AKilledServerIsOneWarningAndTheClientComesBackAtTheNextMenu) {
    OwnServer server("lost", 64);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own:\n" << server.log());
    }
    Program zindo(dir_, "nothing " + quoted("Zindo Pelkwin:out"), server.env() + " ZINDO_MIDI=jack,virtual");
    ASSERT_TRUE(zindo.start_parser("BlurpParser"));
    sleep_ms(500);
    server.kill_hard();
    ASSERT_TRUE(
        zindo.wait_for("Warning: the JACK server has gone away, taking input nodes \"Zindo Pelkwin:in\" "
                       "(node 0) and output nodes \"Zindo Pelkwin:out\" (node 0)\n",
                       10))
        << zindo.output();
    sleep_ms(1500);  // BlurpParser goes on sending, 13 notes a second
    std::string out = zindo.output();
    EXPECT_EQ(count_of(out, "has gone away"), 2) << "the server Warning and one for the node:\n" << out;
    EXPECT_EQ(
        count_of(out, "Warning: on \"Zindo Pelkwin:out\" (node 0) output error -- The device has gone away.\n"), 1)
        << out;

    ASSERT_TRUE(server.start());
    auto peer = server.as_default([&] { return std::make_unique<Peer>(dir_, "zp_back", "-t 30000"); });
    ASSERT_TRUE(peer->wait_ready()) << peer->messages();
    size_t from = zindo.output().size();
    zindo.type("\n");
    ASSERT_TRUE(zindo.wait_for("Please select a parser", 20, from));
    // At the menu, before any choice: the client is back, for a patchbay to see.
    std::string at_menu = server.ports();
    EXPECT_NE(at_menu.find("Zindo Pelkwin:in\n"), std::string::npos) << at_menu;
    ASSERT_TRUE(zindo.start_parser("WhatNodesParser"));
    out = zindo.output().substr(from);
    // The node numbers stayed with their devices; the newcomer's come after.
    EXPECT_NE(out.find("Output Nodes:\n  Zindo Pelkwin:out\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  zp_back:in\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("attempt to write output when not open"), std::string::npos) << out;
    EXPECT_NE(out.find("  zp_back:out\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Zindo Pelkwin:in\n"), std::string::npos) << out;
    std::string ports = server.ports();
    EXPECT_NE(ports.find("Zindo Pelkwin:in\n"), std::string::npos) << ports;
    EXPECT_NE(ports.find("Zindo Pelkwin:out\n"), std::string::npos) << ports;
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0) << zindo.output();
    EXPECT_EQ(count_of(zindo.output(), "has gone away"), 2) << zindo.output();
    peer->stop();
}

// The server killed and started again while BlurpParser plays to a device:
// Zindo's client comes back by itself, with the port of the open device, and
// the synthesizer started again on the new server is played without Return.
TEST_F(JackServer, AServerThatComesBackMidRunIsPlayedAgainWithoutReturn) {
    OwnServer server("back", 64);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own:\n" << server.log());
    }
    auto first = server.as_default([&] { return std::make_unique<Peer>(dir_, "zp_resynth", "-w -t 800"); });
    ASSERT_TRUE(first->wait_ready()) << first->messages();
    Program zindo(dir_, "nothing zp_resynth:in", server.env());
    ASSERT_TRUE(zindo.start_parser("BlurpParser"));
    ASSERT_TRUE(first->wait_connected()) << first->messages();
    first->wait();
    server.kill_hard();
    ASSERT_TRUE(zindo.wait_for("Warning: the JACK server has gone away", 10)) << zindo.output();
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(zindo.wait_for("Warning: the JACK server is back", 20)) << zindo.output();
    std::string ports = server.ports();
    EXPECT_NE(ports.find("Zindo Pelkwin:out\n"), std::string::npos) << ports;
    auto again = server.as_default([&] { return std::make_unique<Peer>(dir_, "zp_resynth", "-w -t 1000"); });
    ASSERT_TRUE(again->wait_connected(10)) << again->messages() << zindo.output();
    EXPECT_EQ(again->wait(), 0) << again->messages();
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0) << zindo.output();
    int ons = 0;
    for (const PeerEvent& e : again->events()) ons += e.bytes.size() == 3 && e.bytes[0] == 0x90 && e.bytes[2] != 0;
    EXPECT_GE(ons, 3) << zindo.output();
    EXPECT_EQ(count_of(zindo.output(), "the JACK server is back"), 1) << zindo.output();
}

// The port Zindo opens for a device it plays to is "out 1", and "out 1"
// again once the server has been killed and started again and the next run
// opens it afresh.
TEST_F(JackServer, TheExtraOutputPortKeepsItsNameAcrossTheServersReturn) {
    OwnServer server("out1", 64);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own:\n" << server.log());
    }
    auto far = server.as_default([&] { return std::make_unique<Peer>(dir_, "zp_far", "-t 60000"); });
    ASSERT_TRUE(far->wait_ready()) << far->messages();
    Program zindo(dir_, "nothing zp_far:in", server.env());
    ASSERT_TRUE(zindo.start_parser("BlurpParser"));
    std::string ports = server.ports();
    EXPECT_NE(ports.find("Zindo Pelkwin:out 1\n"), std::string::npos) << ports;
    far->stop();
    server.kill_hard();
    ASSERT_TRUE(zindo.wait_for("Warning: the JACK server has gone away", 10)) << zindo.output();
    ASSERT_TRUE(server.start());
    far = server.as_default([&] { return std::make_unique<Peer>(dir_, "zp_far", "-t 60000"); });
    ASSERT_TRUE(far->wait_ready()) << far->messages();
    size_t from = zindo.output().size();
    zindo.type("\n");
    ASSERT_TRUE(zindo.wait_for("Please select a parser", 20, from));
    zindo.type(std::to_string(zindo.menu_number("BlurpParser")) + "\n");
    ASSERT_TRUE(zindo.wait_for("Info: BlurpParser now active.\n", 20, from)) << zindo.output();
    ports = server.ports();
    EXPECT_NE(ports.find("Zindo Pelkwin:out 1\n"), std::string::npos) << ports << zindo.output();
    EXPECT_EQ(ports.find("Zindo Pelkwin:out 2"), std::string::npos) << ports;
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0) << zindo.output();
    far->stop();
}

TEST_F(JackServer, AClientStartedAfterZindoIsListedAtTheNextChoiceAndListedGoneOnceItEnds) {
    Program zindo(dir_, "");
    ASSERT_TRUE(zindo.wait_for("\t 0. exit\n", 30)) << zindo.output();
    size_t from;
    {
        Peer late(dir_, "zp_late", "-t 1500");
        ASSERT_TRUE(late.wait_ready()) << late.messages();
        from = zindo.output().size();
        ASSERT_TRUE(zindo.start_parser("WhatNodesParser"));
        std::string out = zindo.output().substr(from);
        EXPECT_NE(out.find("  zp_late:in\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  zp_late:out\n"), std::string::npos) << out;
        EXPECT_EQ(late.wait(), 0);
    }
    from = zindo.output().size();
    zindo.type("\n");
    ASSERT_TRUE(zindo.wait_for("Please select a parser", 20, from));
    from = zindo.output().size();
    zindo.type(std::to_string(zindo.menu_number("WhatNodesParser")) + "\n");
    ASSERT_TRUE(zindo.wait_for("Info: WhatNodesParser now active.\n", 20, from)) << zindo.output();
    std::string out = zindo.output().substr(from);
    // Gone, it keeps its numbers.
    EXPECT_NE(out.find("  zp_late:in (gone)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  zp_late:out (gone)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Zindo Pelkwin:in\n"), std::string::npos) << out;
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
}

// What the program says at start for each set-up, and what it must not say.
struct StartCase {
    const char* what;
    std::string env;
    std::vector<std::pair<std::string, int>> said;  // what the output holds, and how often
    std::vector<std::string> not_said;  // fragments it must not hold
};

TEST_F(JackServer, SetUpsThatCannotBeHadGetOneWarningThatSaysWhy) {
    std::string cut(63, 'z');
    std::vector<StartCase> cases = {
        {"a backend that does not exist",
         "ZINDO_MIDI=midi",
         {{"Warning: ZINDO_MIDI names \"midi\", which is not a MIDI backend; the backends are ", 1}},
         {}},
        {"one of two names misspelt",
         "ZINDO_MIDI=virtual,jak",
         {{"Warning: ZINDO_MIDI names \"jak\", which is not a MIDI backend; the backends are ", 1}},
         {"\"virtual\""}},
        {"jack named, no server",
         "ZINDO_MIDI=jack JACK_DEFAULT_SERVER=zindo_absent_server",
         {{"Warning: ZINDO_MIDI names jack, but the JACK server \"zindo_absent_server\" is not running\n", 1}},
         {}},
        {"a backend taken only where it answers, as the start script names it",
         "ZINDO_MIDI='synth?,virtual' ZINDO_SOUNDFONT=/nonexistent.sf2",
         {},
         {"ZINDO_MIDI", "synth"}},
        {"an optional name misspelt",
         "ZINDO_MIDI='virtual,snyth?'",
         {{"Warning: ZINDO_MIDI names \"snyth?\", which is not a MIDI backend; the backends are ", 1}},
         {}},
        {"nothing named, no server: quiet as ever",
         "ZINDO_MIDI= JACK_DEFAULT_SERVER=zindo_absent_server",
         {},
         {"JACK", "ZINDO_MIDI"}},
        {"a client name longer than JACK takes",
         "ZINDO_CLIENT_NAME=" + std::string(80, 'z'),
         {{"Warning: ZINDO_CLIENT_NAME is longer than the 63 characters JACK allows; using \"" + cut + "\"\n", 1},
          // its own ports, input and output node 0: the client is there
          {"using \"" + cut.substr(0, 31) + "\" instead\n", 2}},
         {"refused"}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        Program zindo(dir_, "", c.env);
        ASSERT_TRUE(zindo.wait_for("\t 0. exit\n", 30)) << zindo.output();
        zindo.type("0\n");
        EXPECT_EQ(zindo.finish(), 0);
        std::string out = zindo.output();
        for (const auto& [line, times] : c.said) EXPECT_EQ(count_of(out, line), times) << line << "\n" << out;
        for (const std::string& bit : c.not_said)
            EXPECT_EQ(out.find(bit), std::string::npos) << bit << "\n" << out;
        if (c.said.empty()) {
            for (const char* w : {"Warning: ZINDO", "Warning: JACK"})
                EXPECT_EQ(out.find(w), std::string::npos) << out;
        }
    }
}

TEST_F(JackServer, ASecondZindoIsToldItsNewNameAndItsDefaultsFollowIt) {
    Program first(dir_ / ".", "", "");
    ASSERT_TRUE(first.wait_for("\t 0. exit\n", 30)) << first.output();
    fs::create_directories(dir_ / "second");
    Program second(dir_ / "second", quoted("Zindo Pelkwin:in") + " " + quoted("Zindo Pelkwin:out"));
    ASSERT_TRUE(second.wait_for("\t 0. exit\n", 30)) << second.output();
    second.type("0\n");
    EXPECT_EQ(second.finish(), 0);
    first.type("0\n");
    EXPECT_EQ(first.finish(), 0);
    std::string out = second.output();
    EXPECT_EQ(count_of(out,
                       "Warning: JACK named this client \"Zindo Pelkwin-01\", since \"Zindo Pelkwin\" is taken "
                       "(another Zindo?); set ZINDO_CLIENT_NAME to choose a name\n"),
              1)
        << out;
    EXPECT_NE(out.find("Info: SUCCESS: \"Zindo Pelkwin:in\" matched to \"Zindo Pelkwin-01:in\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Info: SUCCESS: \"Zindo Pelkwin:out\" matched to \"Zindo Pelkwin-01:out\"\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(first.output().find("Warning: JACK named"), std::string::npos);
}

TEST_F(JackServer, AtALongPeriodEachEventIsStampedByItsFrame) {
    OwnServer server("1024", 1024);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own:\n" << server.log());
    }
    Program zindo(dir_, quoted("Zindo Pelkwin:in") + " nothing", server.env() + " ZINDO_MIDI=jack");
    ASSERT_TRUE(zindo.start_parser("print_parser"));
    // Forty note-ons 3 ms apart: seven or so in each 21 ms period.
    std::string script = "@200";
    for (int i = 0; i < 40; ++i) script += (i ? " +3 90 " : " 90 ") + std::to_string(30 + i) + " 40";
    auto peer = server.as_default([&] {
        return std::make_unique<Peer>(dir_, "zp_stamps",
                                      "-o " + quoted("Zindo Pelkwin:in") + " -t 1500 " + script);
    });
    ASSERT_EQ(peer->wait(), 0) << peer->messages();
    sleep_ms(500);
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
    std::string out = zindo.output();
    std::regex note("time: +([0-9A-F]+) chan 0 note +([0-9]+) on");
    std::vector<long> times;
    for (std::sregex_iterator m(out.begin(), out.end(), note), end; m != end; ++m)
        times.push_back(std::stol((*m)[1], nullptr, 16));
    ASSERT_EQ(times.size(), 40u) << out;
    for (size_t i = 1; i < times.size(); ++i)
        EXPECT_TRUE(times[i] - times[i - 1] >= 4 && times[i] - times[i - 1] <= 8)
            << "note " << i << ": " << times[i] - times[i - 1] << " demimilliseconds after the last";
    EXPECT_NEAR(double(times.back() - times.front()), 39 * 6, 3);
}

// A flood of notes and of system exclusives longer than the receive buffers
// (a Warning each) while nobody reads the program's standard output: JACK's
// process thread never waits for the console, so the server finds no cycle
// of Zindo's client unfinished.
TEST_F(JackServer, AFloodWhileTheConsoleIsStalledLeavesNoCycleUnfinished) {
    OwnServer server("flood", 64);
    if (!server.start()) {
        ZINDO_NO_JACK_SERVER("could not start a server of its own:\n" << server.log());
    }
    fs::path console = dir_ / "console";
    ASSERT_EQ(std::system(("mkfifo " + quoted(console.string())).c_str()), 0);
    std::string reader = "sh -c " +
                         quoted("echo $$ > " + quoted((dir_ / "reader.pid").string()) + "; exec cat " +
                                quoted(console.string()) + " > " + quoted((dir_ / "output").string())) +
                         " &";
    ASSERT_EQ(std::system(reader.c_str()), 0);
    std::string command = "cd " + quoted(dir_.string()) +
                          " && exec env -u ZINDO_CLIENT_NAME ZINDO_MIDI=jack NO_COLOR= ZINDO_SYSEX_LIMIT=6400 " +
                          server.env() + " timeout 120 " + quoted(ZINDO_BINARY) + " " +
                          quoted("Zindo Pelkwin:in") + " nothing > console 2>&1";
    FILE* zindo = popen(command.c_str(), "w");
    ASSERT_NE(zindo, nullptr);
    auto type = [&](const std::string& text) {
        std::fputs(text.c_str(), zindo);
        std::fflush(zindo);
    };
    fs::path output = dir_ / "output";
    ASSERT_TRUE(wait_for_text(output, "\t 0. exit\n", 30));
    sleep_ms(200);
    std::smatch m;
    std::string menu = read_text(output);
    ASSERT_TRUE(std::regex_search(menu, m, std::regex("\t([ \\d]\\d)\\. print_parser\n")));
    type(std::to_string(std::stoi(m[1])) + "\n");
    ASSERT_TRUE(wait_for_text(output, "Info: print_parser now active.\n", 30));
    int late_before = count_of(server.log(), "Zindo Pelkwin was not finished");
    pid_t reader_pid = pid_t(std::stol(read_text(dir_ / "reader.pid")));
    ::kill(reader_pid, SIGSTOP);
    std::string script;
    for (int ms = 0; ms < 3000; ++ms) {
        script += " @" + std::to_string(ms + 300) + " 90 3C 40";
        if (ms % 20 == 0) script += " @" + std::to_string(ms + 300) + ".5 sysex:7000";
    }
    auto peer = server.as_default([&] {
        return std::make_unique<Peer>(dir_, "zp_flood", "-o " + quoted("Zindo Pelkwin:in") + " -t 4000" + script);
    });
    int peer_status = peer->wait();
    int late = count_of(server.log(), "Zindo Pelkwin was not finished") - late_before;
    ::kill(reader_pid, SIGCONT);
    type("\n");
    ASSERT_TRUE(wait_for_text(output, "Please select a parser", 60, menu.size()));
    type("0\n");
    EXPECT_EQ(pclose(zindo), 0);
    EXPECT_EQ(peer_status, 0) << peer->messages();
    // A thread that waits for the console misses every cycle of the stall
    // (over 2,000 in these 3 s); a sanitizer build on a busy machine may miss
    // one for reasons of its own. bench/jack_process_cost.sh measures it exactly.
    EXPECT_LT(late, 5) << server.log();
    // Each system exclusive is over the limit: a Warning each, said once the
    // console takes output again.
    EXPECT_NE(
        read_text(output).find("a sysex message of 7000 bytes was dropped: longer than the limit of 6400 bytes"),
        std::string::npos)
        << "the Warnings were said";
}

}  // namespace
