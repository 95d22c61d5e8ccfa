// The run log, written through the environment as the menu uses it, each test
// in a directory of its own.
#include "core/log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/zindo.h"
#include "hook_capture.h"

namespace {

using hook_capture::wait_for;

// An entry's closing line must equal this string exactly, all 78 characters.
const std::string dashes(78, '-');

class Counted : public Parser {
public:
    // Shared by every instance, so a test can still read the count once the parsers themselves are
    // gone.
    static inline int deletions = 0;
    ~Counted() override { ++deletions; }
};

class LogFileTest : public ::testing::Test {
protected:
    // The captured text and the count are process-wide; without the reset, a test could match
    // output or deletions left by an earlier one.
    void SetUp() override {
        setenv("ZINDO_MIDI", "virtual", 1);
        hook_capture::clear();
        Counted::deletions = 0;
    }
    // As a fixture member it is made before SetUp and outlives the test body, so the relative
    // log_file_name resolves inside it throughout.
    hook_capture::TempDir dir;
};

// A file that cannot be opened gives an empty vector, not a failure, so callers check the size or
// search the result.
std::vector<std::string> lines_of(const char* path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(LogFileTest, EachRunAppendsOneEntryClosedByDashes) {
    { std::ofstream(log_file_name) << "an earlier entry\n"; }
    {
        Zindo z(hook_capture::settings(1));
        z.install_parser(ParserHandle(new Counted), "first");
        z.install_parser(ParserHandle(new Counted), "second");
        // The empty handle ends the second run without starting a third, so two entries are
        // expected.
        z.install_parser(ParserHandle(), "");
    }
    std::vector<std::string> lines = lines_of(log_file_name);
    // The earlier line plus four checked lines for each of two runs: 1 + 2 * 4 = 9.
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[0], "an earlier entry");
    EXPECT_EQ(lines.back(), dashes);

    const std::regex system_line(R"(on .+ \(Linux \d+\.\d+ build \d+( \[.+\])?\) by .+)");
    const std::regex times_line(R"(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} to \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4})");
    std::vector<std::string> runs;
    for (size_t i = 1; i < lines.size(); ++i) {
        // An entry starts at index 1, behind the earlier line, or right after a line of dashes.
        // The final dashes have no line after them and so start nothing.
        if (i == 1 || lines[i - 1] == dashes) {
            runs.push_back(lines[i]);
            // Fatal, since the lines up to i + 3 are indexed next.
            ASSERT_LT(i + 3, lines.size());
            EXPECT_TRUE(std::regex_match(lines[i + 1], system_line)) << lines[i + 1];
            EXPECT_TRUE(std::regex_match(lines[i + 2], times_line)) << lines[i + 2];
            EXPECT_EQ(lines[i + 3], "");
        }
    }
    EXPECT_EQ(runs, (std::vector<std::string>{"Zindo Pelkwin 1.8a running first", "Zindo Pelkwin 1.8a running second"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), dashes), 2);
}

// A run that received nothing tells no input queue usage; the rest is there.
TEST_F(LogFileTest, ARunThatReceivedNothingLogsNoInputQueueUsage) {
    {
        Zindo z(hook_capture::settings(1));
        z.install_parser(ParserHandle(new Counted), "quiet");
        z.install_parser(ParserHandle(), "");
    }
    std::vector<std::string> lines = lines_of(log_file_name);
    // Finding this heading proves an entry was written, so the absence checked next means
    // something.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Scheduler Lateness:"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "Input Queue Usage:"), lines.end());
}

TEST_F(LogFileTest, AnUnwritableLogIsReportedAndTheChangeGoesOn) {
    // A directory cannot be opened for appending, even by root.
    std::filesystem::create_directory(log_file_name);
    Zindo z(hook_capture::settings(1));
    z.install_parser(ParserHandle(new Counted), "first");
    z.install_parser(ParserHandle(new Counted), "second");
    // Only the replaced parser is gone; the second is still installed in z.
    EXPECT_EQ(Counted::deletions, 1);
    std::string path = (std::filesystem::current_path() / log_file_name).string();
    EXPECT_TRUE(
        wait_for("Warning: Unable to write \"" + path + "\": Not a regular file\nInfo: second now active.\n"));
}

TEST_F(LogFileTest, WithStatisticsOffTheFileIsNeverTouched) {
    {
        Zindo z(hook_capture::settings(0));
        z.install_parser(ParserHandle(new Counted), "first");
        z.install_parser(ParserHandle(new Counted), "second");
    }
    // The second parser was still installed when the block ended, so destroying z must have
    // deleted it.
    EXPECT_EQ(Counted::deletions, 2);
    EXPECT_FALSE(std::filesystem::exists(log_file_name));
}

}  // namespace
