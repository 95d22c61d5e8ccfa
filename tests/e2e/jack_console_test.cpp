// The real program over JACK with standard output into a pipe nobody reads,
// while a flood of notes and over-long system exclusive reaches print_parser:
// nothing waits for the stalled console but the main thread, Return and the
// end go through, and once the pipe drains the program says how much text it
// dropped and what the run lost.
#include <algorithm>

#include "jack_e2e.h"

namespace jack_e2e {
namespace {

class JackConsole : public JackTest {};

TEST_F(JackConsole, AStalledConsoleHoldsUpNothingAndIsToldWhatItMissed) {
    // 3 s of notes at 50,000 a second, with a 6,500-byte system exclusive
    // (longer than the receive buffers) every tenth of a second.
    {
        std::ofstream script(dir_ / "flood.txt");
        script << "@300\n";
        for (int i = 0; i < 150000; ++i) {
            if (i % 5000 == 0) script << "+0.02 sysex:6500\n";
            script << "+0.02 90 " << std::hex << (i % 128) << std::dec << " 40\n";
        }
    }
    Peer peer(dir_, "zp_console", "-w -t 6000 -f " + quoted((dir_ / "flood.txt").string()));
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();

    // The menu number of print_parser, from a run that ends at once.
    std::string probe = "cd " + quoted(dir_.string()) + " && echo 0 | env -u ZINDO_CLIENT_NAME ZINDO_MIDI=jack " +
                        "ZINDO_CLIENT_NAME=zp_console_zindo timeout 60 " + quoted(ZINDO_BINARY) + " > menu 2>&1";
    ASSERT_EQ(std::system(probe.c_str()), 0);
    std::smatch m;
    std::string menu = read_text(dir_ / "menu");
    ASSERT_TRUE(std::regex_search(menu, m, std::regex("\t *(\\d+)\\. print_parser\n"))) << menu;
    std::string choice = m[1];

    // Standard output is a FIFO whose only reader never reads, until the end.
    std::string script =
        "cd " + quoted(dir_.string()) +
        " && mkfifo out.fifo in.fifo && "
        "{ sleep 600 < out.fifo & hold=$!; "
        "  ( env -u ZINDO_CLIENT_NAME ZINDO_MIDI=jack NO_COLOR= ZINDO_CLIENT_NAME=zp_console_zindo timeout 120 " +
        quoted(ZINDO_BINARY) +
        " zp_console:out zp_console:in < in.fifo > out.fifo 2>&1; echo $? > status ) & program=$!; "
        "  exec 4> in.fifo; sleep 2; echo " +
        choice +
        " >&4; "
        "  sleep 2; echo >&4; sleep 2; "
        "  cat out.fifo > output & sleep 0.5; kill $hold; "
        "  sleep 1; echo 0 >&4; exec 4>&-; "
        "  wait $program; }";
    ASSERT_EQ(std::system(script.c_str()), 0);
    EXPECT_EQ(peer.wait(), 0) << peer.messages();

    // A flood on a loaded server may miss periods: their word is not this test's.
    std::string out = without_missed_periods(read_text(dir_ / "output"));
    EXPECT_EQ(read_text(dir_ / "status"), "0\n") << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_TRUE(std::regex_search(out, std::regex("\nWarning: \\d+ characters of output dropped: the console was "
                                                  "not keeping up\n")))
        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_TRUE(
        std::regex_search(out, std::regex("\nWarning: Lost in this run: .*\\d+ characters of console output "
                                          "dropped\n")))
        << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    // The menu came back after Return, and the end was reached.
    EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 10);
    EXPECT_NE(out.rfind("Please select a parser"), std::string::npos);
    EXPECT_NE(read_text(dir_ / "Zindo.log").find("\nLost in this run: "), std::string::npos);
}

}  // namespace
}  // namespace jack_e2e
