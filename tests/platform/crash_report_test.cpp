// The crash report's line: whose code the faulting address lies in, from the
// table of module ranges, the module being loaded and the running parser.
#include "platform/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace {

// Checks the sentence crash_describe builds from a signal number and a code address, without any
// real crash. The sentence also depends on state set beforehand through other calls: the table of
// module ranges, the module being loaded and the running parser. That state outlives a single
// test, so the tests put it back to null or remove their range when done.
std::string line(int signal, uintptr_t pc) {
    char text[1024];
    crash_describe(signal, pc, text, sizeof text);
    return text;
}

TEST(CrashReport, TheLineNamesWhoseCodeItWasAndTheRunningParser) {
    // The range includes its start and excludes its end: 0x10000 is reported as the module's code,
    // 0x20000 as the program's own.
    int slot = crash_module_add(0x10000, 0x20000, "/mods/mine.so");
    ASSERT_GE(slot, 0);
    struct Case {
        const char* what;
        int signal;
        uintptr_t pc;
        const char* loading;
        const char* parser;
        std::string expected;
    } cases[] = {
        {"in a module, while its parser runs", SIGSEGV, 0x10000, nullptr, "mine_parser",
         "Zindo Pelkwin crashed with a segmentation fault (SIGSEGV) in the code of the parser module "
         "/mods/mine.so, while mine_parser ran."},
        {"just past the module's end: the program's own", SIGBUS, 0x20000, nullptr, "mine_parser",
         "Zindo Pelkwin crashed with a bus error (SIGBUS) in the program's own code, while mine_parser ran."},
        {"between runs", SIGFPE, 0x5000, nullptr, nullptr,
         "Zindo Pelkwin crashed with an arithmetic error (SIGFPE) in the program's own code, with no parser "
         "running."},
        {"while a module loads", SIGILL, 0x5000, "/mods/new.so", nullptr,
         "Zindo Pelkwin crashed with an illegal instruction (SIGILL) while loading the parser module "
         "/mods/new.so (in its static constructors), with no parser running."},
    };
    for (const Case& c : cases) {
        // Both are set for each row, null included, so nothing carries over from the row before.
        crash_module_loading(c.loading);
        crash_parser_running(c.parser);
        EXPECT_EQ(line(c.signal, c.pc), c.expected) << c.what;
    }
    // Unloaded, its range is nobody's.
    crash_module_remove(slot);
    crash_parser_running(nullptr);
    crash_module_loading(nullptr);
    // The same address as in the first row, which named the module then, now counts as the
    // program's own code.
    EXPECT_EQ(
        line(SIGSEGV, 0x10000),
        "Zindo Pelkwin crashed with a segmentation fault (SIGSEGV) in the program's own code, with no parser "
        "running.");
}

TEST(CrashReport, AParserNameSetTwiceShowsTheLatestAndALongLineIsCut) {
    crash_parser_running("first_parser");
    crash_parser_running("second_parser");
    EXPECT_NE(line(SIGSEGV, 1).find("while second_parser ran."), std::string::npos);
    char small[16];
    crash_describe(SIGSEGV, 1, small, sizeof small);
    // The 16 bytes hold 15 characters and the terminating zero, so the line stops after the "c" of
    // "crashed".
    EXPECT_EQ(std::string(small), "Zindo Pelkwin c");
    crash_parser_running(nullptr);
}

}  // namespace
