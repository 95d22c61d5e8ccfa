// The environment: one instance at a time, and the installing and removing of
// parsers with their reports.
#include "core/zindo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "hook_capture.h"
#include "timing/clock.h"

namespace {

using hook_capture::captured;
using hook_capture::wait_for;

// Creates environments and watches them through the capture hook, the global current_parser and a
// count of deleted parsers. Window text arrives from another thread, so the tests wait for it
// before they compare, whereas deletions and current_parser are checked as soon as a call returns.
// Only one environment may exist at a time, so each must be destroyed before the next is made.
const char banner[] = "Info: This is Zindo Pelkwin version 1.8a for Linux.\n";

class Counted : public Parser {
public:
    static inline int deletions = 0;
    ~Counted() override { ++deletions; }
};

class ZindoTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZINDO_MIDI", "virtual", 1);
        hook_capture::clear();
        Counted::deletions = 0;
    }
    hook_capture::TempDir dir;
};

std::atomic<int> task_runs{0};

int count_run(void*) {
    ++task_runs;
    return -1;
}

TEST_F(ZindoTest, ASecondEnvironmentIsRefusedAndTheFirstGoesOn) {
    // Held by pointer so that the test can destroy it midway and then make another.
    auto first = std::make_unique<Zindo>(hook_capture::settings(0));
    ASSERT_TRUE(wait_for(banner));

    // The refused one never opened its window with the hook: its error goes to
    // the console, which its window's closing writes out before the throw ends.
    ::testing::internal::CaptureStdout();
    EXPECT_THROW(Zindo second(hook_capture::settings(0)), Zindo_Pelkwin::exception);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Error: You can't make more than one Zindo at a time!\n");

    first->install_parser(ParserHandle(new Counted), "Counted");
    EXPECT_TRUE(wait_for("Info: Counted now active.\n"));
    EXPECT_EQ(current_parser.load(), first->parser.get());
    Task t;
    t.kind = functask;
    // Due at once, so the wait below, at most 2000 times 5 ms or about 10 seconds, is ample for a
    // working scheduler.
    t.time = clock_now();
    t.func = count_run;
    task_runs = 0;
    ASSERT_EQ(first->s.insert(t), 0);
    for (int i = 0; i < 2000 && task_runs.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(task_runs.load(), 1) << "the first environment's scheduler stopped";

    first.reset();
    EXPECT_EQ(Counted::deletions, 1);
    EXPECT_EQ(current_parser.load(), nullptr);

    // Forgets the first environment's banner, which would otherwise satisfy the wait.
    hook_capture::clear();
    Zindo again(hook_capture::settings(0));
    EXPECT_TRUE(wait_for(banner));
}

TEST_F(ZindoTest, InstallingTheEmptyHandleWithNoParserPrintsNothing) {
    Zindo z(hook_capture::settings(1));
    ASSERT_TRUE(wait_for(banner));
    // Taken after the banner has arrived, or the banner itself could show up in the text compared
    // below.
    size_t before = captured().size();
    z.install_parser(ParserHandle(), "");
    // Anything the install had printed would come out ahead of the marker, so silence is proved
    // without waiting for a time to pass.
    print(&z.window, "marker");
    ASSERT_TRUE(wait_for("marker"));
    EXPECT_EQ(captured().substr(before), "marker");
    EXPECT_FALSE(std::filesystem::exists("Zindo.log"));
}

TEST_F(ZindoTest, ReplacingAParserDeletesTheOutgoingOneUnderTheChange) {
    Zindo z(hook_capture::settings(0));
    z.install_parser(ParserHandle(new Counted), "one");
    // Kept only to compare addresses; the handle owns the parser.
    Parser* second = new Counted;
    z.install_parser(ParserHandle(second), "two");
    EXPECT_EQ(Counted::deletions, 1);
    EXPECT_EQ(current_parser.load(), second);
    z.install_parser(ParserHandle(), "");
    EXPECT_EQ(Counted::deletions, 2);
    EXPECT_EQ(current_parser.load(), nullptr);
    // The two reports must be adjacent, so nothing may be printed between them.
    EXPECT_TRUE(wait_for("Info: one now active.\nInfo: two now active.\n"));
}

}  // namespace
