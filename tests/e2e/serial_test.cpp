// The real program with a MIDIator on COM1 played through a pseudo-terminal:
// ZINDO_COM1 leads to the slave side and the test is the interface on the
// master side. The program is driven through its menu on a pipe, and what it
// prints is read back from a file, waiting for each line with a generous
// deadline.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

#include "tests/support/stalled_pty.h"
#include "tests/support/text.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using test_support::count_of;
using test_support::read_text;

// A pseudo-terminal pair; the master side plays the interface.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        // Close-on-exec, or the program would hold the master open too and
        // never see it close.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = ptsname(master);
    }
    ~Pty() { hang_up(); }
    void hang_up() {
        if (master >= 0) ::close(master);
        master = -1;
    }
    void write(std::initializer_list<unsigned char> bytes) {
        std::vector<unsigned char> b(bytes);
        ASSERT_EQ(::write(master, b.data(), b.size()), ssize_t(b.size()));
    }
};

// The program, started in a directory of its own with standard input on a
// pipe and standard output and error in a file.
class Program {
public:
    Program(const fs::path& dir, const std::vector<std::string>& env, const std::vector<std::string>& args)
        : out_(dir / ("output" + std::to_string(++runs_))) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        std::vector<std::string> strings;
        for (char** e = environ; *e != nullptr; ++e) strings.emplace_back(*e);
        for (const std::string& e : env) strings.push_back(e);
        std::vector<char*> envp;
        for (std::string& s : strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings = {ZINDO_BINARY};
        for (const std::string& a : args) argv_strings.push_back(a);
        std::vector<char*> argv;
        for (std::string& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);
        std::string out = out_.string();
        std::string where = dir.string();
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(where.c_str()) != 0) _exit(126);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(p[0], 0);
            dup2(fd, 1);
            dup2(fd, 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        ::close(p[0]);
        in_ = p[1];
    }
    ~Program() {
        if (in_ >= 0) ::close(in_);
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void type(const std::string& text) { ASSERT_EQ(::write(in_, text.data(), text.size()), ssize_t(text.size())); }
    void signal(int number) { kill(pid_, number); }
    std::string output() const { return read_text(out_); }
    // Waits until the output holds the piece count times.
    bool wait_for(const std::string& piece, size_t count = 1) {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            if (count_of(output(), piece) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    // Ends the input and waits for the program to end by itself: its status,
    // or -1 when it did not end in time.
    int finish() {
        ::close(in_);
        in_ = -1;
        auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

private:
    static inline int runs_ = 0;  // each run writes a file of its own
    fs::path out_;
    pid_t pid_ = -1;
    int in_ = -1;
    bool ended_ = false;
};

// The menu number of a parser, from the first menu in the output.
std::string menu_number(const std::string& out, const std::string& name) {
    std::smatch m;
    std::regex entry("\\t *(\\d+)\\. " + name + "\\n");
    return std::regex_search(out, m, entry) ? m[1].str() : "";
}

class SerialProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        dir_ = fs::temp_directory_path() /
               ("zindo_serial_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Starts the program with COM1 leading to path, input and output on it.
    Program* start(const std::string& path, const std::vector<std::string>& more_env = {}) {
        std::vector<std::string> env = {"ZINDO_MIDI=virtual", "NO_COLOR=1", "ZINDO_SERIAL_PORTS=1",
                                        "ZINDO_COM1=" + path};
        env.insert(env.end(), more_env.begin(), more_env.end());
        program_.reset(new Program(dir_, env, {"COM1", "COM1"}));
        return program_.get();
    }
    // Chooses a parser by name at the menu-th menu and waits until it runs.
    void choose(const std::string& name, size_t menu = 1) {
        Program& p = *program_;
        ASSERT_TRUE(p.wait_for("\t 0. exit\n", menu)) << p.output();
        std::string number = menu_number(p.output(), name);
        ASSERT_FALSE(number.empty()) << p.output();
        size_t runs = count_of(p.output(), name + " now active.");
        p.type(number + "\n");
        ASSERT_TRUE(p.wait_for(name + " now active.", runs + 1)) << p.output();
    }

    fs::path dir_;
    std::unique_ptr<Program> program_;
};

// Clock and system exclusive among the notes, as a keyboard sends them while
// it plays: every message comes out whole and in order, and nothing is warned
// about.
TEST_F(SerialProgramTest, RealTimeAndSystemExclusiveAmongNotesComeOutWhole) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    Program& p = *start(pty.slave);
    choose("print_parser");
    pty.write({0x90, 0x41, 0xF8, 0x40});
    pty.write({0x90, 0x3C, 0x40, 0xF8, 0x3E, 0x40});
    pty.write({0xF0, 0x43, 0x10, 0x4C, 0x00, 0xF7});
    pty.write({0x80, 0x3C, 0x00});
    ASSERT_TRUE(p.wait_for("chan 0 note  60 off vel   0")) << p.output();
    std::string out = p.output();
    std::regex lines(
        "TIMING CLOCK\\.\\n"
        "time: +[0-9A-F]+ chan 0 note  65 on vel  64\\n"
        "time: +[0-9A-F]+ chan 0 note  60 on vel  64\\n"
        "TIMING CLOCK\\.\\n"
        "time: +[0-9A-F]+ chan 0 note  62 on vel  64\\n"
        "sysex [^\\n]*: F0 43 10 4C 00 F7 \\(6 bytes\\)\\n"
        "chan 0 note  60 off vel   0\\n");
    EXPECT_TRUE(std::regex_search(out, lines)) << out;
    p.type("\n0\n");
    EXPECT_EQ(p.finish(), 0);
    out = p.output();
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("unrecognized system message"), std::string::npos) << out;
}

// A line whose far side never reads (its buffer is full before the program
// starts), with notes going out to it all the while: Return and 0 end the
// program within its closing's second, what the line did not take is told
// in one Warning, and a SIGTERM during the end still ends the program, by
// that signal (before, the end waited half a second for each byte queued).
TEST_F(SerialProgramTest, AStalledLineDoesNotHoldTheEndAndASigtermDuringItEndsTheProgram) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    int filler = test_support::fill_until_stalled(pty.slave);
    ASSERT_GE(filler, 0);
    Program& p = *start(pty.slave);
    choose("octave_parser");
    pty.write({0x90, 0x3C, 0x40});  // repeats until its release: the queue fills
    ASSERT_TRUE(p.wait_for("Warning: unable to write to COM1\n")) << p.output();
    p.type("\n");
    ASSERT_TRUE(p.wait_for("\t 0. exit\n", 2)) << p.output();
    p.type("0\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.signal(SIGTERM);
    int status = p.finish();
    ::close(filler);
    std::string out = p.output();
    EXPECT_TRUE(status == 128 + SIGTERM || status == 0) << status << "\n" << out;
    std::regex told(
        "Warning: COM1 took nothing more for 1000 ms while it closed: [0-9]+ messages? to it dropped\n");
    EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), told), std::sregex_iterator()), 1) << out;
}

// System exclusive longer than one receive buffer is assembled from several,
// clock bytes inside it go on at once, and one longer than all the buffers
// together is dropped with one Warning, leaving the input as good as before.
TEST_F(SerialProgramTest, LongSystemExclusiveIsAssembledAndTooLongOneDroppedOnce) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    Program& p = *start(pty.slave, {"ZINDO_SYSEX_LIMIT=4K"});
    choose("print_parser");
    std::vector<unsigned char> long_one = {0xF0, 0x7D};
    for (int i = 0; i < 298; ++i) long_one.push_back(uint8_t(i & 0x7F));
    long_one.insert(long_one.begin() + 150, 0xF8);
    long_one.push_back(0xF7);
    std::vector<unsigned char> too_long = {0xF0, 0x7D};
    too_long.resize(7000, 0x11);
    too_long.push_back(0xF7);
    auto send = [&](const std::vector<unsigned char>& b) {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(pty.master, b.data() + done, b.size() - done);
            ASSERT_GT(n, 0);
            done += size_t(n);
        }
    };
    send(long_one);
    ASSERT_TRUE(p.wait_for("F0 7D 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D ... (301 bytes)\n")) << p.output();
    send(too_long);
    pty.write({0x90, 0x3C, 0x40});
    ASSERT_TRUE(p.wait_for("chan 0 note  60 on vel  64")) << p.output();
    p.type("\n0\n");
    EXPECT_EQ(p.finish(), 0);
    std::string out = p.output();
    EXPECT_EQ(count_of(out, "TIMING CLOCK."), 1u) << out;
    EXPECT_EQ(count_of(out, "Warning: "), 2u) << out;
    EXPECT_EQ(
        count_of(out, "Warning: Lost in this run: 1 system exclusive messages longer than the limit dropped\n"),
        1u)
        << out;
    EXPECT_EQ(count_of(out,
                       "Warning: A sysex message of 7001 bytes, longer than the limit of 4096 bytes "
                       "(ZINDO_SYSEX_LIMIT), was dropped on COM1\n"),
              1u)
        << out;
    EXPECT_EQ(count_of(out, "sysex non-commercial:"), 1u) << out;
}

// An adapter unplugged while a parser runs (the far side of the line closes)
// and plugged in again: one Warning, and the next parser start opens the port
// afresh, though its outputs stayed open.
TEST_F(SerialProgramTest, ALostPortIsOpenedAgainAtTheNextParserStart) {
    auto first = std::make_unique<Pty>();
    ASSERT_GE(first->master, 0);
    fs::path link = dir_ / "ttyMIDI";
    fs::create_symlink(first->slave, link);
    Program& p = *start(link.string());
    choose("octave_parser");  // opens output 1 and the input of COM1
    first->hang_up();
    ASSERT_TRUE(p.wait_for(
        "Warning: COM1 hung up or went away; it is opened again when it comes back or at the next parser start"))
        << p.output();

    Pty second;  // the adapter comes back, under the same name
    ASSERT_GE(second.master, 0);
    fs::remove(link);
    fs::create_symlink(second.slave, link);
    p.type("\n");
    choose("print_parser", 2);
    second.write({0x90, 0x3C, 0x40});
    EXPECT_TRUE(p.wait_for("chan 0 note  60 on vel  64")) << p.output();
    p.type("\n0\n");
    EXPECT_EQ(p.finish(), 0);
    std::string out = p.output();
    EXPECT_EQ(count_of(out, "hung up or went away"), 1u) << out;
}

// The same while the parser runs: the adapter plugged in again is taken back
// by itself, and the running parser hears it without a Return.
TEST_F(SerialProgramTest, APortThatComesBackWhileTheParserRunsIsHeardAgain) {
    auto first = std::make_unique<Pty>();
    ASSERT_GE(first->master, 0);
    fs::path link = dir_ / "ttyMIDI";
    fs::create_symlink(first->slave, link);
    Program& p = *start(link.string());
    choose("print_parser");
    first->hang_up();
    ASSERT_TRUE(p.wait_for("Warning: COM1 hung up or went away")) << p.output();
    Pty second;
    ASSERT_GE(second.master, 0);
    fs::remove(link);
    fs::create_symlink(second.slave, link);
    // Set up again once the line is raw (a master reports its slave's settings).
    auto deadline = Clock::now() + std::chrono::seconds(20);
    termios t{};
    while (Clock::now() < deadline && (tcgetattr(second.master, &t) != 0 || (t.c_lflag & ICANON) != 0))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(t.c_lflag & ICANON, tcflag_t(0));
    second.write({0x90, 0x3C, 0x40});
    EXPECT_TRUE(p.wait_for("chan 0 note  60 on vel  64")) << p.output();
    p.type("\n0\n");
    EXPECT_EQ(p.finish(), 0);
    EXPECT_EQ(count_of(p.output(), "hung up or went away"), 1u) << p.output();
}

// System exclusive goes out of a MIDIator too: SysexPingParser's probe
// reaches the far side whole, and its return is timed.
TEST_F(SerialProgramTest, SystemExclusiveGoesOutAndComesBack) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    Program& p = *start(pty.slave);
    choose("SysexPingParser");
    std::vector<int> got;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (got.size() < 3 && Clock::now() < deadline) {
        pollfd pf{pty.master, POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        unsigned char b[16];
        ssize_t n = ::read(pty.master, b, sizeof b);
        for (ssize_t i = 0; i < n; ++i) got.push_back(b[i]);
    }
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<int>(got.begin(), got.begin() + 3), (std::vector<int>{0xF0, 0x7D, 0xF7}));
    pty.write({0xF0, 0x7D, 0xF7});
    EXPECT_TRUE(p.wait_for("message: 0 time: ")) << p.output();
    p.type("\n0\n");
    EXPECT_EQ(p.finish(), 0);
    // Only the modem lines, which a pseudo-terminal has not, are warned about.
    std::string out = p.output();
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Warning") != std::string::npos) {
            EXPECT_NE(line.find("Failed to "), std::string::npos) << line;
        }
    EXPECT_EQ(count_of(out, "sysex"), 0u) << out;
}

// A ZINDO_COM1 path is taken whole or not at all: one longer than a path may
// be is refused, and one that is merely long opens what it names. Cut short,
// either would name the victim, and MIDI would be written into it.
TEST_F(SerialProgramTest, PortPathsAreNeverCutIntoOtherFiles) {
    fs::path victim = dir_ / "victim";
    std::string base = dir_.string() + "/";
    // A path whose first n characters are the victim's, padded with slashes.
    auto victim_within = [&](size_t n, const std::string& rest) {
        return base + std::string(n - base.size() - std::strlen("victim"), '/') + "victim" + rest;
    };
    const struct {
        std::string path;
        std::string warning;
    } cases[] = {
        {victim_within(4095, "/and/more"),
         "Warning: ZINDO_COM1 is longer than a path may be (4095 characters): COM1 not opened\n"},
        {victim_within(255, "-not-the-victim"), "Warning: Error opening COM1\n"},
    };
    for (const auto& c : cases) {
        std::ofstream(victim, std::ios::trunc) << "precious\n";
        Program& p = *start(c.path);
        choose("BlurpParser");  // sends notes to COM1 by itself
        // Its notes go nowhere (and quietly: the Warning of the opening
        // has said why).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        p.type("\n0\n");
        EXPECT_EQ(p.finish(), 0);
        std::string out = p.output();
        EXPECT_EQ(count_of(out, c.warning), 1u) << c.path.size() << "\n" << out.substr(0, 2000);
        EXPECT_EQ(read_text(victim), "precious\n") << c.path.size();
    }
}

}  // namespace
