// The real program as a careless user meets it: words and huge numbers at the
// menu, a log that is a FIFO, a device or over its size limit, escape
// sequences in arguments and settings, closed standard descriptors, and
// SIGINT, SIGTERM and SIGHUP in the middle of a run. Every run has a directory
// of its own and a generous time limit, so that a hang fails the test instead
// of holding it; each checks that the program ended by itself and that the
// terminal got no escape byte.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char menu_head[] = "\nPlease select a parser by choosing a number from below:\n\t 0. exit\n";
const char return_prompt[] = "To choose a new parser, press return.\n";

using test_support::count_of;
using test_support::read_text;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The menu number of a parser, read from the menu the program prints.
int number_of(const std::string& menu, const std::string& name) {
    std::smatch m;
    std::regex entry("\\t([ \\d]\\d)\\. " + name + "\\n");
    return std::regex_search(menu, m, entry) ? std::stoi(m[1]) : 0;
}

class CarelessTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        dir_ = fs::temp_directory_path() /
               ("zindo_careless_" + std::to_string(Clock::now().time_since_epoch().count()) + "_" +
                std::to_string(++serial));
        fs::create_directories(dir_);
        dir_ = fs::canonical(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs a bash script in the run's directory; the program is $ZINDO and
    // runs with the virtual loopback only and without colour.
    int script(const std::string& body) {
        std::ofstream(dir_ / "script.sh") << "cd '" << dir_.string() << "'\nZINDO='" << ZINDO_BINARY
                                          << "'\nexport ZINDO_MIDI=virtual NO_COLOR=\n"
                                          << body << "\n";
        return std::system(("bash '" + (dir_ / "script.sh").string() + "'").c_str());
    }

    const std::string& menu() {
        static std::string text;
        if (text.empty()) {
            script("echo 0 | timeout 60 \"$ZINDO\" > menu 2>&1");
            text = read_text(dir_ / "menu");
        }
        return text;
    }

    fs::path dir_;
};

// One row of the table: what is set up in the directory, how the program is
// started, what it reads, and what it must print (and never print).
struct Case {
    const char* what;
    std::string setup;  // bash, run first
    std::string launch;  // bash words before the program (a ulimit, environment)
    std::string arguments;  // bash words after it
    std::string input;  // {quiet} stands for the number of WhatNodesParser
    int status;
    std::vector<std::string> shown;  // {dir} stands for the run's directory
    std::vector<std::string> never;
    int menus;  // menus printed
    std::string log;  // the log file's content afterwards; "-" when none may exist
};

TEST_F(CarelessTest, EachCarelessInputGetsItsClearWordAndNothingElseIsTouched) {
    int quiet = number_of(menu(), "WhatNodesParser");
    ASSERT_GT(quiet, 0) << menu();
    const std::string invalid = "Not a valid choice.\n";
    const std::string not_regular = "Warning: Unable to write \"{dir}/Zindo.log\": Not a regular file\n";
    const std::vector<std::string> no_run = {"now active."};
    const Case cases[] = {
        // The menu: only 0 and the end of the input end the program.
        {"beyond int", "", "", "", "4294967297\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"beyond long long", "", "", "", "99999999999999999999999\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"below int", "", "", "", "-2147483649\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"a word", "", "", "", "clear\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"a number as a word", "", "", "", "one\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"a parser's name", "", "", "", "WhatNodesParser\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"an empty line", "", "", "", "\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"a negative number", "", "", "", "-3\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"a number and more", "", "", "", "{quiet}x\n0\n", 0, {invalid}, no_run, 2, "-"},
        // One answer however long its line: its rest is not read as 0.
        {"a line of 100 digits", "", "", "", "1" + std::string(99, '0') + "\n0\n", 0, {invalid}, no_run, 2, "-"},
        {"a long line at the return prompt",
         "",
         "",
         "",
         "{quiet}\n" + std::string(120, '0') + "\n{quiet}\n\n0\n",
         0,
         {"Info: WhatNodesParser now active.\n"},
         {invalid},
         3,
         ""},
        {"0 with spaces", "", "", "", "  0 \n", 0, {}, {invalid}, 1, "-"},
        {"the end of the input", "", "", "", "", 0, {}, {invalid}, 1, "-"},
        {"a choice with spaces",
         "",
         "",
         "",
         " {quiet} \n\n0\n",
         0,
         {"Info: WhatNodesParser now active.\n"},
         {invalid},
         2,
         ""},
        // The log: refused before it can block, write errors reported.
        {"a FIFO as the log",
         "mkfifo Zindo.log",
         "",
         "",
         "{quiet}\n\n0\n",
         0,
         {not_regular, "Info: WhatNodesParser now active.\n"},
         {},
         2,
         "-"},
        {"a device as the log",
         "ln -s /dev/full Zindo.log",
         "",
         "",
         "{quiet}\n\n{quiet}\n\n0\n",
         0,
         {not_regular},
         {},
         3,
         "-"},
        {"a FIFO as the log in a folder named with an escape",
         "mkdir $'sub\\e[2J' && mkfifo $'sub\\e[2J/Zindo.log' && cp input $'sub\\e[2J/'",
         "cd $'sub\\e[2J' &&",
         "",
         "{quiet}\n\n0\n",
         0,
         {"Warning: Unable to write \"{dir}/sub?[2J/Zindo.log\": Not a regular file\n"},
         {},
         2,
         "-"},
        {"a log over the size limit",
         "printf 'an earlier entry\\n' > Zindo.log",
         "ulimit -f 0;",
         "",
         "{quiet}\n\n0\n",
         0,
         {"Warning: Unable to write \"{dir}/Zindo.log\": File too large\n"},
         {},
         2,
         "an earlier entry\n"},
        // Escape sequences in what the user or a device hands the program.
        {"escapes in the node names",
         "",
         "",
         "$'\\e[31mred' $'\\e]0;pwned\\a'",
         "0\n",
         0,
         {"Warning: Couldn't find input \"?[31mred\", using \"Zindo virtual in\" instead\n",
          "Warning: Couldn't find output \"?]0;pwned?\", using \"Zindo virtual out\" instead\n"},
         {"\a", "\x9b"},
         1,
         "-"},
        {"a C1 escape in a node name",
         "",
         "",
         "$'\\x9b31m' $'\\xc2\\x9b2J'",
         "0\n",
         0,
         {"Warning: Couldn't find input \"?31m\", using", "Warning: Couldn't find output \"??2J\", using"},
         {"\x9b"},
         1,
         "-"},
        {"an escape in ZINDO_SERIAL_PORTS",
         "",
         "ZINDO_SERIAL_PORTS=$'\\e'",
         "",
         "{quiet}\n\n0\n",
         0,
         {"  MIDIator MS-124W input on COM?\n", "  MIDIator MS-124W output 4 on COM?\n"},
         {},
         2,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove(dir_ / "Zindo.log", ignored);
        std::string input = c.input;
        replace_all(input, "{quiet}", std::to_string(quiet));
        std::ofstream(dir_ / "input", std::ios::binary) << input;
        // Through cat, so that the output is a pipe (not subject to a ulimit)
        // and its status is the program's.
        ASSERT_EQ(script(c.setup + "\n( (" + c.launch + " exec timeout 60 \"$ZINDO\" " + c.arguments +
                         " < input 2>&1); echo $? > status) | cat > output"),
                  0);
        std::string out = read_text(dir_ / "output");
        EXPECT_EQ(std::atoi(read_text(dir_ / "status").c_str()), c.status) << out;
        EXPECT_EQ(out.find('\x1b'), std::string::npos) << "an escape byte reached the terminal";
        EXPECT_EQ(count_of(out, menu_head), size_t(c.menus)) << out;
        for (std::string text : c.shown) {
            replace_all(text, "{dir}", dir_.string());
            EXPECT_NE(out.find(text), std::string::npos) << text << "\nin\n" << out;
        }
        for (const std::string& text : c.never)
            EXPECT_EQ(out.find(text), std::string::npos) << text << '\n' << out;
        if (c.log == "-") {
            // Nothing written anywhere: no file, or the FIFO or link left as it was.
            struct stat st;
            if (lstat((dir_ / "Zindo.log").c_str(), &st) == 0) {
                EXPECT_TRUE(S_ISFIFO(st.st_mode) || S_ISLNK(st.st_mode)) << "a log was written";
                if (S_ISLNK(st.st_mode)) {
                    EXPECT_EQ(fs::read_symlink(dir_ / "Zindo.log"), "/dev/full");
                }
            }
        } else if (c.log.empty()) {
            EXPECT_EQ(read_text(dir_ / "Zindo.log").rfind("Zindo Pelkwin 1.8a running WhatNodesParser\n", 0), 0u);
        } else {
            EXPECT_EQ(read_text(dir_ / "Zindo.log"), c.log);
        }
    }
}

// A program started by the test itself, so that it can be signalled by its id
// and its descriptors looked at while it runs.
class Program {
public:
    // closed: the standard descriptors to start it without; ignore_hup: SIGHUP
    // ignored as nohup leaves it.
    Program(const fs::path& dir, std::vector<int> closed = {}, bool ignore_hup = false) : dir_(dir) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            int out = open("output", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fds[0], 0);
            dup2(out, 1);
            dup2(out, 2);
            for (int fd : closed) close(fd);
            close(fds[0]);
            close(fds[1]);
            close(out);
            setenv("ZINDO_MIDI", "virtual", 1);
            setenv("NO_COLOR", "", 1);
            signal(SIGHUP, ignore_hup ? SIG_IGN : SIG_DFL);
            execl(ZINDO_BINARY, ZINDO_BINARY, static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        input_ = fds[1];
    }
    ~Program() {
        if (input_ >= 0) close(input_);
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    void type(const std::string& text) {
        ASSERT_EQ(write(input_, text.data(), text.size()), ssize_t(text.size()));
    }
    void close_input() {
        close(input_);
        input_ = -1;
    }
    std::string output() const { return read_text(dir_ / "output"); }
    bool wait_for(const std::string& text, size_t times = 1, double seconds = 30) {
        for (auto end = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < end;) {
            if (count_of(output(), text) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void signal_it(int signal) { kill(pid_, signal); }
    // Waits for the end; false when it did not come within seconds.
    bool wait_end(double seconds) {
        for (auto end = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < end;) {
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                ended_ = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The exit status, or minus the signal that ended the process.
    int exit_status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_); }
    std::string descriptor(int fd) const {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd), error).string();
    }
    pid_t pid() const { return pid_; }

private:
    fs::path dir_;
    pid_t pid_ = -1;
    int input_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// SIGINT, SIGTERM and SIGHUP in the middle of a run end the program as the
// end of input does: the parser removed, its run logged, within 1.5 s; then
// the process ends by that signal, so that its shell knows.
TEST_F(CarelessTest, AStopSignalEndsTheRunningParserAndLogsIt) {
    struct SignalCase {
        int signal;
        const char* parser;
    } cases[] = {
        {SIGINT, "octave_parser"}, {SIGTERM, "BlurpParser"},   {SIGHUP, "WhatNodesParser"},
        {SIGINT, "print_parser"},  {SIGTERM, "octave_parser"}, {SIGHUP, "BlurpParser"},
    };
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " during " + c.parser);
        int choice = number_of(menu(), c.parser);
        ASSERT_GT(choice, 0);
        std::error_code ignored;
        fs::remove(dir_ / "Zindo.log", ignored);
        Program p(dir_);
        ASSERT_TRUE(p.wait_for(menu_head));
        p.type(std::to_string(choice) + "\n");
        ASSERT_TRUE(p.wait_for(return_prompt)) << p.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto sent = Clock::now();
        p.signal_it(c.signal);
        ASSERT_TRUE(p.wait_end(30)) << "the program did not end";
        double seconds = std::chrono::duration<double>(Clock::now() - sent).count();
        EXPECT_LT(seconds, 1.5);
        EXPECT_EQ(p.exit_status(), -c.signal) << "not ended by its signal after the orderly end";
        std::string out = p.output();
        EXPECT_EQ(count_of(out, menu_head), 1u) << out;
        EXPECT_EQ(out.find("Interrupted again"), std::string::npos);
        EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
        std::string log = read_text(dir_ / "Zindo.log");
        EXPECT_EQ(log.rfind("Zindo Pelkwin 1.8a running " + std::string(c.parser) + "\n", 0), 0u) << log;
        EXPECT_EQ(count_of(log, std::string(78, '-') + "\n"), 1u);
    }
}

TEST_F(CarelessTest, AStopSignalAtTheMenuEndsTheProgramWithoutALog) {
    Program p(dir_);
    ASSERT_TRUE(p.wait_for(menu_head));
    p.signal_it(SIGTERM);
    ASSERT_TRUE(p.wait_end(30));
    EXPECT_EQ(p.exit_status(), -SIGTERM);
    EXPECT_FALSE(fs::exists(dir_ / "Zindo.log"));
}

// A second Ctrl-C does not wait for the orderly end. Two signals of one kind
// sent close together may merge into one, and the orderly end may be over
// before a second one lands; so the program is held stopped while an
// interrupt and a termination are sent, and both reach it together when it
// goes on: the second always comes while the first's orderly end has not
// even begun.
TEST_F(CarelessTest, ASecondInterruptEndsTheProgramAtOnce) {
    int choice = number_of(menu(), "octave_parser");
    ASSERT_GT(choice, 0);
    Program p(dir_);
    ASSERT_TRUE(p.wait_for(menu_head));
    p.type(std::to_string(choice) + "\n");
    ASSERT_TRUE(p.wait_for(return_prompt));
    p.signal_it(SIGSTOP);
    p.signal_it(SIGINT);
    p.signal_it(SIGTERM);
    p.signal_it(SIGCONT);
    ASSERT_TRUE(p.wait_end(30));
    // Whichever of the two a thread took first, the other ended it, by its own signal.
    EXPECT_TRUE(p.exit_status() == -SIGINT || p.exit_status() == -SIGTERM) << p.exit_status();
    EXPECT_NE(p.output().find("\nInterrupted again: Zindo Pelkwin ends at once.\n"), std::string::npos)
        << p.output();
}

// Under nohup SIGHUP is ignored, and stays so.
TEST_F(CarelessTest, AnIgnoredHangUpStaysIgnored) {
    Program p(dir_, {}, true);
    ASSERT_TRUE(p.wait_for(menu_head));
    p.signal_it(SIGHUP);
    EXPECT_FALSE(p.wait_end(0.5)) << "SIGHUP ended a program started under nohup";
    p.type("0\n");
    ASSERT_TRUE(p.wait_end(30));
    EXPECT_EQ(p.exit_status(), 0);
}

// Closed standard descriptors are opened on /dev/null before anything else
// can take their numbers: no log, port or socket ever becomes standard output.
TEST_F(CarelessTest, ClosedStandardDescriptorsAreOpenedOnDevNull) {
    {
        // No standard input: the end of the input, at once.
        Program p(dir_, {0});
        ASSERT_TRUE(p.wait_end(30)) << "the program waited for input that cannot come";
        EXPECT_EQ(p.exit_status(), 0);
        EXPECT_EQ(count_of(p.output(), menu_head), 1u) << p.output();
    }
    int quiet = number_of(menu(), "WhatNodesParser");
    ASSERT_GT(quiet, 0);
    for (int fd : {1, 2}) {
        SCOPED_TRACE("descriptor " + std::to_string(fd) + " closed");
        std::error_code ignored;
        fs::remove(dir_ / "Zindo.log", ignored);
        Program p(dir_, {fd});
        // The program reads its menu choice once it has started up.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(p.descriptor(fd), "/dev/null");
        p.type(std::to_string(quiet) + "\n\n" + std::to_string(quiet) + "\n\n0\n");
        ASSERT_TRUE(p.wait_end(30));
        EXPECT_EQ(p.exit_status(), 0);
        std::string log = read_text(dir_ / "Zindo.log");
        EXPECT_EQ(count_of(log, "Zindo Pelkwin 1.8a running WhatNodesParser\n"), 2u) << log;
        EXPECT_EQ(log.find("Please select"), std::string::npos) << log;
    }
}

}  // namespace
