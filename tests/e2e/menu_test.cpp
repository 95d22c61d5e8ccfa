// The real program driven through its menu: standard input from a pipe,
// standard output captured, the virtual MIDI loopback only, each run in a
// directory of its own and under a time limit, so that a hang fails the test.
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

// Each test hands run() a whole session of input lines, then judges the captured output, the exit
// status and, where a parser ran, the Zindo.log left in the run's directory. The heading below
// marks where a menu begins: counting it tells how often the program came back to its menu, and
// menu_names() reads the parser list that follows it. Tests that need a parser's number first do a
// run that only exits, so the list comes from the program itself.
const char menu_head[] = "\nPlease select a parser by choosing a number from below:\n\t 0. exit\n";

using test_support::count_of;
using test_support::read_text;

// The directory is removed in TearDown, and a second run in the same test overwrites the input,
// output and status files in it.
struct ProgramRun {
    std::string out;
    int status;
    fs::path dir;
};

class MenuTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter keeps directories apart within one process even if two tests read the same
        // clock value.
        static int serial = 0;
        dir_ = fs::temp_directory_path() /
               ("zindo_menu_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
                std::to_string(++serial));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs the program with input fed through a pipe; status 124 means it hung.
    ProgramRun run(const std::string& input, const std::string& arguments = "") {
        // The stream is a temporary, closed at the end of this statement, so the input is complete
        // before the shell reads it.
        std::ofstream(dir_ / "input", std::ios::binary) << input;
        // A pipeline's status is that of its last command, here the program under timeout. The
        // echo after it saves that number, so system() reports the result of the echo and not of
        // the program.
        std::string command = "cd '" + dir_.string() + "' && cat input | env ZINDO_MIDI=virtual NO_COLOR= timeout 60 '" +
                              std::string(ZINDO_BINARY) + "' " + arguments + " > output 2>&1; echo $? > status";
        EXPECT_EQ(std::system(command.c_str()), 0);
        ProgramRun r;
        r.out = read_text(dir_ / "output");
        r.status = std::atoi(read_text(dir_ / "status").c_str());
        r.dir = dir_;
        return r;
    }

    fs::path dir_;
};

// The parser names of the first menu in the output, in their order.
std::vector<std::string> menu_names(const std::string& out) {
    std::vector<std::string> names;
    size_t at = out.find(menu_head);
    if (at == std::string::npos) return names;
    // sizeof counts the terminating null, so one less lands just past the heading.
    std::istringstream lines(out.substr(at + sizeof menu_head - 1));
    // Numbers fill two columns, as " 7" or "12"; stoi skips the leading space.
    std::regex entry(R"(\t([ \d]\d)\. (\S+))");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        // Only the next number in sequence is taken: after two names the line must say 3, so the
        // list ends at the first line that is something else.
        if (!std::regex_match(line, m, entry) || std::stoi(m[1]) != int(names.size()) + 1) break;
        names.push_back(m[2]);
    }
    return names;
}

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char may hold, hence the unsigned
    // parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

TEST_F(MenuTest, ZeroEndsTheProgramAfterOneMenu) {
    ProgramRun r = run("0\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Info: This is Zindo Pelkwin version 1.8a for Linux.\n"), std::string::npos) << r.out;
    EXPECT_LT(r.out.find("for Linux."), r.out.find(menu_head));
    EXPECT_EQ(count_of(r.out, menu_head), 1u) << r.out;

    std::vector<std::string> names = menu_names(r.out);
    ASSERT_FALSE(names.empty()) << r.out;
    for (size_t i = 1; i < names.size(); ++i) EXPECT_LE(lower(names[i - 1]), lower(names[i]));
    // The menu is the last thing written, and nothing else reached a pipe in colour.
    std::string last = "\t" + std::string(names.size() < 10 ? " " : "") + std::to_string(names.size()) + ". " +
                       names.back() + "\n";
    // The number is padded to two columns: the ninth entry would end the output as " 9. name", the
    // tenth as "10. name".
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    // run() leaves NO_COLOR empty, so it is the redirected output that keeps colour away here.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_FALSE(fs::exists(r.dir / "Zindo.log"));
}

// Words, empty lines and other numbers are refused: see careless_test.cpp.
TEST_F(MenuTest, OnlyZeroAndTheEndOfInputEndTheProgram) {
    // The empty string is end of input straight away; the last case is a zero with no newline
    // after it.
    for (const char* input : {"0\n", "", "-0\n", "\t0 \n", "0"}) {
        ProgramRun r = run(input);
        EXPECT_EQ(r.status, 0) << '"' << input << '"';
        EXPECT_EQ(count_of(r.out, menu_head), 1u) << '"' << input << '"' << r.out;
        EXPECT_EQ(r.out.find("Not a valid choice."), std::string::npos);
    }
}

TEST_F(MenuTest, ANumberAboveTheCountIsRefusedAndTheMenuShownAgain) {
    size_t count = menu_names(run("0\n").out).size();
    ASSERT_GT(count, 0u);
    // The first number past the list: with 12 parsers, 13 is refused and the 0 then ends the
    // program.
    ProgramRun r = run(std::to_string(count + 1) + "\n0\n");
    EXPECT_EQ(r.status, 0);
    size_t refused = r.out.find("Not a valid choice.\n");
    ASSERT_NE(refused, std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, menu_head), 2u);
    EXPECT_GT(r.out.find(menu_head, refused), refused);
}

// Picks a parser that runs quietly on the loopback, else the first one.
int pick_parser(const std::vector<std::string>& names, std::string* name) {
    for (const char* wanted : {"WhatNodesParser", "print_parser", "BlurpParser"}) {
        auto at = std::find(names.begin(), names.end(), wanted);
        if (at != names.end()) {
            *name = *at;
            // Menu numbers start at 1, so index 0 is choice 1.
            return int(at - names.begin()) + 1;
        }
    }
    *name = names.front();
    // front() needs a list that is not empty, which the callers assert first.
    return 1;
}

TEST_F(MenuTest, AParserRunsUntilReturnAndIsLogged) {
    std::vector<std::string> names = menu_names(run("0\n").out);
    ASSERT_FALSE(names.empty());
    std::string name;
    int choice = pick_parser(names, &name);

    // The number starts the parser, the empty line is the return that removes it, and the 0
    // answers the second menu.
    ProgramRun r = run(std::to_string(choice) + "\n\n0\n");
    EXPECT_EQ(r.status, 0);
    size_t active = r.out.find("Info: " + name + " now active.\n");
    size_t prompt = r.out.find("To choose a new parser, press return.\n");
    ASSERT_NE(active, std::string::npos) << r.out;
    ASSERT_NE(prompt, std::string::npos) << r.out;
    EXPECT_LT(active, prompt);
    EXPECT_EQ(count_of(r.out, menu_head), 2u);
    EXPECT_GT(r.out.rfind(menu_head), prompt);

    std::string log = read_text(r.dir / "Zindo.log");
    // rfind from position 0 can match only at the very start, so nothing may precede this line.
    EXPECT_EQ(log.rfind("Zindo Pelkwin 1.8a running " + name + "\n", 0), 0u) << log;
    // The earlier run that only listed the parsers shares this directory but writes no log, so the
    // one rule belongs to this run.
    EXPECT_EQ(count_of(log, std::string(78, '-') + "\n"), 1u);
}

TEST_F(MenuTest, TheEndOfInputAtTheReturnPromptRemovesTheParserAndEnds) {
    std::vector<std::string> names = menu_names(run("0\n").out);
    ASSERT_FALSE(names.empty());
    std::string name;
    int choice = pick_parser(names, &name);

    // Input ends right after the choice, so the wait for return meets the end of the file; a
    // single menu shows the program did not go back for another choice.
    ProgramRun r = run(std::to_string(choice) + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("To choose a new parser, press return.\n"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, menu_head), 1u);
    EXPECT_NE(read_text(r.dir / "Zindo.log").find("running " + name + "\n"), std::string::npos);
}

TEST_F(MenuTest, OverlongNodeNamesOnTheCommandLineAreCutSafely) {
    ProgramRun r = run("0\n", std::string(200, 'i') + " " + std::string(200, 'o'));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count_of(r.out, menu_head), 1u);
    EXPECT_EQ(r.out.find(std::string(50, 'i')), std::string::npos) << "a name longer than its field";
}

// On a terminal (a pseudo-terminal from script(1)) reports are coloured by
// kind; TERM=dumb and a non-empty NO_COLOR turn colour off.
TEST_F(MenuTest, ColourOnlyOnATerminalThatWantsIt) {
    if (std::system("command -v script > /dev/null 2>&1") != 0) GTEST_SKIP() << "script(1) is not installed";
    struct Case {
        const char* environment;
        bool coloured;
    };
    const Case cases[] = {{"TERM=xterm NO_COLOR=", true}, {"TERM=dumb NO_COLOR=", false}, {"TERM=xterm NO_COLOR=1", false}};
    for (const Case& c : cases) {
        // The -e option makes script return the program's own exit status, so the assertion below
        // sees it; the transcript goes to /dev/null and the terminal's output to the file.
        std::string command = "cd '" + dir_.string() + "' && (sleep 1; echo 0) | env ZINDO_MIDI=virtual " + c.environment +
                              " timeout 60 script -qec '" + std::string(ZINDO_BINARY) + "' /dev/null > output 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << c.environment;
        std::string out = read_text(dir_ / "output");
        bool green_info = out.find("\x1b[92mInfo: This is Zindo Pelkwin version 1.8a for Linux.") != std::string::npos;
        EXPECT_EQ(green_info, c.coloured) << c.environment << '\n' << out;
        // Any escape at all counts here, not just the green one of the version line.
        EXPECT_EQ(out.find('\x1b') != std::string::npos, c.coloured) << c.environment;
        if (c.coloured) {
            EXPECT_NE(out.find("\x1b[0m"), std::string::npos);
        }
    }
}

}  // namespace
