// The real program on the virtual MIDI loopback alone: the node names on the
// command line, the node lister's listing, and the monitor opening and closing
// its input (with its receive buffers) run after run without a Warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/text.h"

namespace {

namespace fs = std::filesystem;

using test_support::count_of;
using test_support::read_text;

class VirtualTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("zindo_virtual_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The program's output for this standard input; a hang ends in a failure.
    std::string run(const std::string& input, const std::string& arguments = "") {
        std::ofstream(dir_ / "input", std::ios::binary) << input;
        std::string command = "cd '" + dir_.string() +
                              "' && cat input | env ZINDO_MIDI=virtual NO_COLOR= timeout 60 '" +
                              std::string(ZINDO_BINARY) + "' " + arguments + " > output 2>&1; echo $? > status";
        EXPECT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(std::atoi(read_text(dir_ / "status").c_str()), 0) << read_text(dir_ / "output");
        return read_text(dir_ / "output");
    }

    // The menu number of a parser, read from the program's own menu.
    int choice_of(const std::string& name) {
        std::smatch m;
        std::string out = run("0\n");
        if (!std::regex_search(out, m, std::regex("\t *(\\d+)\\. " + name + "\n"))) return -1;
        return std::stoi(m[1]);
    }

    fs::path dir_;
};

TEST_F(VirtualTest, TheNodeListerShowsTheLoopback) {
    int lister = choice_of("WhatNodesParser");
    ASSERT_GT(lister, 0);
    std::string out = run(std::to_string(lister) + "\n\n0\n");
    EXPECT_NE(out.find("\nOutput Nodes:\n  Zindo virtual out\n\nInput Nodes:\n  Zindo virtual in\n\n"
                       "Info: WhatNodesParser now active.\n"),
              std::string::npos)
        << out;
    // Without names that match, node 0 of each kind is taken, with a Warning.
    EXPECT_NE(out.find("Warning: Couldn't find input \"sound blaster\", using \"Zindo virtual in\" instead\n"),
              std::string::npos);
}

TEST_F(VirtualTest, TheMonitorOpensAndClosesItsInputRunAfterRun) {
    int monitor = choice_of("print_parser");
    int lister = choice_of("WhatNodesParser");
    ASSERT_GT(monitor, 0);
    ASSERT_GT(lister, 0);
    std::string m = std::to_string(monitor) + "\n\n";
    std::string out = run(m + std::to_string(lister) + "\n\n" + m + "0\n", "VIRTUAL virtual");
    EXPECT_NE(out.find("Info: SUCCESS: \"VIRTUAL\" matched to \"Zindo virtual in\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Info: SUCCESS: \"virtual\" matched to \"Zindo virtual out\"\n"), std::string::npos);
    EXPECT_EQ(count_of(out, "Info: print_parser now active.\n"), 2u) << out;
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

}  // namespace

namespace {

// Over the loopback a round trip is the delivery thread's hand-over after the
// send: far below a probe period; every probe is answered.
TEST_F(VirtualTest, LatencyParserMeasuresTheLoopbacksOwnDelivery) {
    int n = choice_of("LatencyParser");
    ASSERT_GT(n, 0);
    std::string out = run(std::to_string(n) + "\n\n0\n");
    std::regex trip("round trip (\\d+): (\\d+\\.\\d{3}) ms\n");
    int count = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), trip); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ(std::stoi((*it)[1]), ++count) << out;
        double ms = std::stod((*it)[2]);
        EXPECT_GE(ms, 0) << out;
        EXPECT_LT(ms, 100) << out;
    }
    EXPECT_GE(count, 1) << out;  // the parser runs 300 ms at least: the first probe goes at 100
    EXPECT_NE(out.find("round trips: " + std::to_string(count) + " answered, 0 lost; min "), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Dropped probe"), std::string::npos) << out;
}

}  // namespace
