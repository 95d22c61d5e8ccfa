// The entry point run in-process, with two parsers of its own registered for
// this test program only: one that records the settings it was built with, and
// one whose constructor throws the program's exception.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/menu.h"
#include "core/zindo.h"
#include "hook_capture.h"

namespace {

// Calls zindo_main with standard input read from a file and standard output captured, picking a
// test parser by its menu number. The parsers are registered by static objects, so they are in the
// menu before any test starts. A parser is gone when the run returns, so it leaves its findings in
// these globals, which the test resets before each run and reads afterwards.
std::string seen_input;
std::string seen_output;
int recorder_deletions = 0;

class Recorder : public Parser {
public:
    explicit Recorder(Zindo* r) {
        seen_input = r->settings.input_name;
        seen_output = r->settings.output_name;
    }
    ~Recorder() override { ++recorder_deletions; }
};

class Thrower : public Parser {
public:
    explicit Thrower(Zindo* r) {
        // Reported before the throw, so that the test can check that this error comes out ahead of
        // the abnormal ending.
        report_error(&r->sink, "the thrower threw");
        throw Zindo_Pelkwin::exception();
    }
};

Parser* make_recorder(Zindo* r) { return new Recorder(r); }
Parser* make_thrower(Zindo* r) { return new Thrower(r); }

// Named to sort after every real parser.
ParserEntry recorder_entry(make_recorder, "zz_test_recorder");
ParserEntry thrower_entry(make_thrower, "zz_test_thrower");

// Menu numbers start at 1, so the entry at index 4 is number 5 and 0 is free to mean that the name
// was not found.
int number_of(const char* name) {
    for (int i = 0; i < parser_count(); ++i) {
        if (std::string(parser_name(i)) == name) return i + 1;
    }
    return 0;
}

class MenuMainTest : public ::testing::Test {
protected:
    void SetUp() override { setenv("ZINDO_MIDI", "virtual", 1); }
    // Runs before dir is destroyed, so standard input no longer reads the file in that directory
    // when its life ends.
    void TearDown() override { std::freopen("/dev/null", "r", stdin); }

    // Runs the entry point on the given standard input; returns its standard output.
    std::string run(const std::string& input, std::vector<const char*> args, int* status) {
        { std::ofstream("input") << input; }
        // The writing stream above is closed by its own scope, so the whole text is on disk here.
        // On failure the return comes before the capture starts, and status keeps the caller's
        // value.
        if (std::freopen("input", "r", stdin) == nullptr) {
            ADD_FAILURE() << "cannot read the input file";
            return "";
        }
        // args is a copy, so the caller's table is unchanged. The program name counts too: two
        // node names make an argument count of 3.
        args.insert(args.begin(), "zindo");
        ::testing::internal::CaptureStdout();
        *status = zindo_main(int(args.size()), const_cast<char**>(args.data()));
        return ::testing::internal::GetCapturedStdout();
    }

    hook_capture::TempDir dir;
};

TEST_F(MenuMainTest, OnlyExactlyTwoArgumentsNameTheNodes) {
    // Declared before the table, which keeps a pointer to its characters. Of the 80 characters 49
    // are expected to arrive.
    const std::string long_name(80, 'n');
    struct Case {
        std::vector<const char*> args;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {{}, "sound blaster", "sound blaster"},
        {{"in"}, "sound blaster", "sound blaster"},
        {{"in", "out"}, "in", "out"},
        {{"in", "out", "more"}, "sound blaster", "sound blaster"},
        {{long_name.c_str(), "out"}, std::string(49, 'n'), "out"},
    };
    int choice = number_of("zz_test_recorder");
    // A 0 would be typed into the menu as if it were a choice.
    ASSERT_GT(choice, 0);
    for (const Case& c : cases) {
        // Without the reset, a name left by the previous case could pass for this one's, as
        // several cases expect the same names.
        seen_input = seen_output = "";
        recorder_deletions = 0;
        int status = -1;
        std::string out = run(std::to_string(choice) + "\n\n0\n", c.args, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(seen_input, c.input);
        EXPECT_EQ(seen_output, c.output);
        EXPECT_EQ(recorder_deletions, 1) << "the parser outlived its run";
        EXPECT_NE(out.find("Info: zz_test_recorder now active.\n"), std::string::npos) << out;
    }
}

TEST_F(MenuMainTest, TheProgramsExceptionEndsItAbnormally) {
    int status = -1;
    std::string out = run(std::to_string(number_of("zz_test_thrower")) + "\n\n", {}, &status);
    EXPECT_EQ(status, 1);
    size_t error = out.find("Error: the thrower threw\n");
    size_t abnormal = out.find("Zindo Pelkwin terminated abnormally. Press return to continue\n");
    // Both must be found before they are compared: npos is the largest size_t, so a missing second
    // text would still satisfy the comparison.
    ASSERT_NE(error, std::string::npos) << out;
    ASSERT_NE(abnormal, std::string::npos) << out;
    EXPECT_LT(error, abnormal);
    // The environment is gone: a new one may be made.
    hook_capture::clear();
    Zindo again(hook_capture::settings(0));
    // The capture was cleared first, so this can only be the new environment's banner.
    EXPECT_TRUE(hook_capture::wait_for("for Linux.\n"));
}

}  // namespace
