// The crash report's line: whose code the faulting address lies in, from the
// table of module ranges, the module being loaded and the running parser.
#include "platform/crash_report.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/temp_dir.h"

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

// Two crashes on two threads of a child process: the first one's report is
// held up on a standard error that takes nothing (a full pipe) and the
// second thread crashes meanwhile. The first report is still written whole,
// its log entry and its line, and the process ends by the first signal.
TEST(CrashReport, ASecondCrashWaitsForTheFirstReportToBeWritten) {
    test_support::TempDir dir("zindo_crash");
    std::string log = dir.file("Zindo.log");
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        crash_report_install();
        crash_parser_running("first_parser");
        crash_log_prepare(log.c_str(), "Zindo Pelkwin 1.8a running first_parser\nnow to ", 0);
        // Fill the pipe: from here on a write to standard error waits.
        fcntl(STDERR_FILENO, F_SETFL, O_NONBLOCK);
        static const char junk[4096] = {};
        while (write(STDERR_FILENO, junk, sizeof junk) > 0) {
        }
        fcntl(STDERR_FILENO, F_SETFL, 0);
        static std::atomic<bool> first{false};
        std::thread second([] {
            while (!first.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            pthread_kill(pthread_self(), SIGBUS);
        });
        first.store(true);
        raise(SIGSEGV);
        _exit(0);  // not reached
    }
    close(err[1]);
    // Whatever the child does, standard error is left full for a while, then
    // read to its end.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string line =
        "Zindo Pelkwin crashed with a segmentation fault (SIGSEGV) in the program's own code, while first_parser "
        "ran.";
    EXPECT_NE(said.find("\n" + line + "\n"), std::string::npos);
    EXPECT_EQ(said.find("SIGBUS"), std::string::npos);
    std::ifstream in(log);
    std::stringstream entry;
    entry << in.rdbuf();
    EXPECT_NE(entry.str().find("running first_parser\nnow to "), std::string::npos) << entry.str();
    EXPECT_NE(entry.str().find("\n\n" + line + "\n-----"), std::string::npos) << entry.str();
}

}  // namespace
