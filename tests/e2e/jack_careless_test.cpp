// JACK client names that hold escape sequences (another client's, and Zindo's
// own), listed and matched by the real program: they reach the terminal only
// with visible stand-ins.
#include <algorithm>

#include "jack_e2e.h"

namespace jack_e2e {
namespace {

TEST_F(JackTest, AClientNameWithEscapesIsShownWithStandIns) {
    const std::string name = "evil\x1b[2J\x1b]0;pwned\x07";
    Peer peer(dir_, name, "-e -t 8000");
    ASSERT_TRUE(peer.wait_ready()) << peer.messages();
    Program zindo(dir_, quoted("evil\x1b[2J") + " " + quoted("\x1b]0;pwned\x07"));
    ASSERT_TRUE(zindo.start_parser("WhatNodesParser"));
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
    std::string out = zindo.output();
    const std::string shown = "evil?[2J?]0;pwned?";
    EXPECT_NE(out.find("Info: SUCCESS: \"evil?[2J\" matched to \"" + shown + ":out\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Info: SUCCESS: \"?]0;pwned?\" matched to \"" + shown + ":in\"\n"), std::string::npos);
    std::vector<std::string> outputs = lines_after(out, "Output Nodes:");
    EXPECT_NE(std::find(outputs.begin(), outputs.end(), "  " + shown + ":in"), outputs.end()) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "an escape byte reached the terminal";
    EXPECT_EQ(out.find('\x07'), std::string::npos);
}

// Zindo's own client, named with an escape sequence: its ports are listed and
// matched like any other, with the stand-in.
TEST_F(JackTest, OurOwnClientNameWithAnEscapeIsShownWithAStandIn) {
    Program zindo(dir_, "", "ZINDO_CLIENT_NAME=" + quoted("Z\x1b[2J"));
    ASSERT_TRUE(zindo.start_parser("WhatNodesParser"));
    EXPECT_EQ(zindo.stop_parser_and_exit(), 0);
    std::string out = zindo.output();
    std::vector<std::string> inputs = lines_after(out, "Input Nodes:");
    EXPECT_NE(std::find(inputs.begin(), inputs.end(), "  Z?[2J:in"), inputs.end()) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "an escape byte reached the terminal";
}

}  // namespace
}  // namespace jack_e2e
