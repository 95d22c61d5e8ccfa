// Helpers of the tests over JACK: the real program with its standard input as
// a pipe, the zindo_peer tool playing and recording beside it, and a lock that
// makes these tests take turns on the one server (ctest runs test processes in
// parallel, and they would all meet as "Zindo Pelkwin"). A test fails (under
// the test command) or skips itself (by hand) when no JACK server answers
// (scripts/jack-dummy.sh starts one).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/jack_servers.h"
#include "tests/support/text.h"

namespace jack_e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline bool server_answers() {
    return std::system("JACK_NO_START_SERVER=1 timeout 10 jack_lsp > /dev/null 2>&1") == 0;
}

// True when the server is PipeWire's JACK (tests/pipewire/run.sh says so).
// PipeWire hands a note on with velocity 0 to the next client as a note off
// with velocity 64 (pipewire-jack 0.3.65), where jackd passes the bytes on.
inline bool over_pipewire() {
    const char* v = std::getenv("ZINDO_E2E_PIPEWIRE");
    return v != nullptr && v[0] == '1';
}

// A message as Zindo sent it, where PipeWire changed it on the way: the note
// on with velocity 0 that came as a note off with velocity 64. For tests in
// which Zindo sends no note off of its own.
inline std::vector<int> as_sent(std::vector<int> bytes) {
    if (over_pipewire() && bytes.size() == 3 && (bytes[0] & 0xF0) == 0x80 && bytes[2] == 0x40)
        bytes = {0x90 | (bytes[0] & 0x0F), bytes[1], 0};
    return bytes;
}

inline std::string peer_path() { return std::string(ZINDO_BUILD_DIR) + "/tools/zindo_peer"; }

using test_support::read_text;

inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The output without the word of periods a loaded server missed (its xruns,
// which other clients at work or a busy machine cause): the tests hold on a
// server that is not quiet; the xrun test reads the output whole.
inline std::string without_missed_periods(const std::string& out) {
    static const std::regex alone(
        "Warning: Lost in this run: [0-9]+ JACK periods missed: what arrived in them may be lost\n");
    static const std::regex beside(", [0-9]+ JACK periods missed: what arrived in them may be lost\n");
    return std::regex_replace(std::regex_replace(out, alone, ""), beside, "\n");
}

// Waits until the file holds text (from `from` on); false after the deadline.
inline bool wait_for_text(const fs::path& file, const std::string& text, double seconds, size_t from = 0) {
    auto end = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::string now = read_text(file);
        if (now.size() > from && now.find(text, from) != std::string::npos) return true;
        if (Clock::now() > end) return false;
        sleep_ms(20);
    }
}

// One directory per test, and the cross-process turn on the server. A lock
// left behind by a test that was killed goes stale after ten minutes.
class JackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server_answers()) {
            ZINDO_NO_JACK_SERVER("no JACK server answers (start one with scripts/jack-dummy.sh start)");
        }
        std::signal(SIGPIPE, SIG_IGN);   // a program that died must fail the test, not end it
        auto give_up = Clock::now() + std::chrono::minutes(15);
        // Kept: a test that moves to a server of its own lets go of this one.
        lock_ = lock_path();
        for (;;) {
            std::error_code e;
            if (fs::create_directory(lock_, e)) break;
            auto age = fs::file_time_type::clock::now() - fs::last_write_time(lock_, e);
            if (!e && age > std::chrono::minutes(10)) fs::remove(lock_, e);
            ASSERT_LT(Clock::now(), give_up) << "another test holds " << lock_;
            sleep_ms(100);
        }
        locked_ = true;
        static int serial = 0;
        dir_ = fs::temp_directory_path() /
               ("zindo_jack_" + std::to_string(Clock::now().time_since_epoch().count()) + "_" + std::to_string(++serial));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_, ignored);
        if (locked_) fs::remove(lock_, ignored);
    }
    // One turn per server: tests on another server (JACK_DEFAULT_SERVER) do
    // not wait for these.
    static fs::path lock_path() {
        const char* server = std::getenv("JACK_DEFAULT_SERVER");
        std::string name = server != nullptr && *server != '\0' ? server : "default";
        return fs::temp_directory_path() / ("zindo-jack-e2e-" + name + ".lock");
    }

    fs::path dir_;
    fs::path lock_;
    bool locked_ = false;
};

// The program, started in dir with ZINDO_MIDI=jack, its standard input a pipe
// and its output (both streams) in dir/output. A time limit ends a hang.
class Program {
public:
    Program(const fs::path& dir, const std::string& args, const std::string& env = "") : dir_(dir) {
        // The program's own id goes to dir/zindo.pid (for a test that kills it).
        std::string command = "cd " + quoted(dir.string()) +
                              " && exec env -u ZINDO_CLIENT_NAME ZINDO_MIDI=jack NO_COLOR= " + env +
                              " timeout 120 sh -c 'echo $$ > zindo.pid; exec \"$0\" \"$@\"' " +
                              quoted(ZINDO_BINARY) + " " + args + " > output 2>&1";
        pipe_ = popen(command.c_str(), "w");
    }
    ~Program() {
        if (pipe_ != nullptr) finish();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return pipe_ != nullptr; }
    void type(const std::string& text) {
        if (pipe_ == nullptr) return;
        std::fputs(text.c_str(), pipe_);
        std::fflush(pipe_);
    }
    std::string output() const { return without_missed_periods(read_text(dir_ / "output")); }
    std::string whole_output() const { return read_text(dir_ / "output"); }
    // (in the output as output() gives it, from `from` on)
    bool wait_for(const std::string& text, double seconds, size_t from = 0) const {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            std::string now = output();
            if (now.size() > from && now.find(text, from) != std::string::npos) return true;
            if (Clock::now() > end) return false;
            sleep_ms(20);
        }
    }
    // The program's process id, 0 when unknown.
    int pid() const {
        std::string text = read_text(dir_ / "zindo.pid");
        return text.empty() ? 0 : std::atoi(text.c_str());
    }
    // Closes standard input (the menu reads end of input as 0) and waits.
    int finish() {
        if (pipe_ == nullptr) return -1;
        int status = pclose(pipe_);
        pipe_ = nullptr;
        return status;
    }

    // The menu number of a parser, from the first menu shown; 0 when absent.
    int menu_number(const std::string& parser) const {
        std::smatch m;
        std::string out = output();
        std::regex entry("\t([ \\d]\\d)\\. " + parser + "\n");
        return std::regex_search(out, m, entry) ? std::stoi(m[1]) : 0;
    }

    // Starts the parser and waits until it is active; false (with the output
    // in the failure message) when it is not on the menu or did not start.
    ::testing::AssertionResult start_parser(const std::string& parser) {
        if (!wait_for("\t 0. exit\n", 30)) return ::testing::AssertionFailure() << "no menu:\n" << output();
        sleep_ms(200);   // the whole menu
        int n = menu_number(parser);
        if (n == 0) return ::testing::AssertionFailure() << parser << " is not on the menu:\n" << output();
        type(std::to_string(n) + "\n");
        if (!wait_for("Info: " + parser + " now active.\n", 30))
            return ::testing::AssertionFailure() << parser << " did not start:\n" << output();
        return ::testing::AssertionSuccess();
    }

    // Presses Return, waits for the menu again, and chooses 0.
    int stop_parser_and_exit() {
        size_t from = output().size();
        type("\n");
        wait_for("Please select a parser", 30, from);
        type("0\n");
        return finish();
    }

private:
    fs::path dir_;
    FILE* pipe_ = nullptr;
};

struct PeerEvent {
    double ms;
    std::vector<int> bytes;
};

// zindo_peer in the background; its recording in dir/NAME.out, its messages
// in dir/NAME.err.
class Peer {
public:
    Peer(const fs::path& dir, const std::string& name, const std::string& args) : dir_(dir), name_(name) {
        // The shell says its id, which the peer takes over, on the pipe.
        std::string command = "echo $$; exec " + quoted(peer_path()) + " -n " + quoted(name) + " " + args + " > " +
                              quoted((dir / (name + ".out")).string()) + " 2> " +
                              quoted((dir / (name + ".err")).string());
        pipe_ = popen(command.c_str(), "r");
        if (pipe_ != nullptr && std::fscanf(pipe_, "%d", &pid_) != 1) pid_ = 0;
    }
    ~Peer() { wait(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool wait_ready(double seconds = 20) const { return wait_for_text(err_path(), "zindo_peer: ready\n", seconds); }
    bool wait_connected(double seconds = 30) const {
        return wait_for_text(err_path(), "zindo_peer: connected\n", seconds);
    }
    // Waits for the peer to end; its exit status.
    int wait() {
        if (pipe_ == nullptr) return status_;
        status_ = pclose(pipe_);
        pipe_ = nullptr;
        return status_;
    }
    // Ends a peer started with a long -t now, as its SIGTERM does (it still
    // writes what it recorded); its exit status.
    int stop() {
        if (pipe_ != nullptr && pid_ > 0) kill(pid_, SIGTERM);
        return wait();
    }
    std::string messages() const { return read_text(err_path()); }
    // When the server told the peer of each xrun, in the recording's ms: a
    // period missed then may have lost what was in it on the way to the peer.
    std::vector<double> xrun_ms() const {
        std::vector<double> times;
        std::string text = messages();
        static const std::regex said("zindo_peer: xrun at (-?[0-9]+) ms\n");
        for (std::sregex_iterator m(text.begin(), text.end(), said), end; m != end; ++m)
            times.push_back(std::stod((*m)[1]));
        return times;
    }
    std::vector<PeerEvent> events() const {
        std::vector<PeerEvent> list;
        std::istringstream lines(read_text(dir_ / (name_ + ".out")));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            PeerEvent e{};
            if (!(words >> e.ms)) continue;
            for (std::string b; words >> b;) e.bytes.push_back(std::stoi(b, nullptr, 16));
            list.push_back(e);
        }
        return list;
    }

private:
    fs::path err_path() const { return dir_ / (name_ + ".err"); }
    fs::path dir_;
    std::string name_;
    FILE* pipe_ = nullptr;
    pid_t pid_ = 0;
    int status_ = -1;
};

// The largest lateness of a task in the program's last run, in milliseconds,
// as the scheduler measured it on its own clock and wrote it in dir/Zindo.log
// ("Scheduler Lateness" ... "(maximum = N)", in demimilliseconds); 0 when the
// log has none. A test that times what the scheduler sent allows for it, so
// that it holds on a loaded machine by construction.
inline double scheduler_max_lateness_ms(const fs::path& dir) {
    std::string log = read_text(dir / "Zindo.log");
    size_t at = log.rfind("Scheduler Lateness:");
    if (at == std::string::npos) return 0;
    std::smatch m;
    std::string rest = log.substr(at);
    if (!std::regex_search(rest, m, std::regex("\\(maximum = (-?[0-9]+)\\)"))) return 0;
    return std::stod(m[1]) / 2;
}

// The lines of text between the first line that starts with `after` and the
// next menu.
inline std::vector<std::string> lines_after(const std::string& out, const std::string& after) {
    std::vector<std::string> lines;
    size_t at = out.find(after);
    if (at == std::string::npos) return lines;
    std::istringstream in(out.substr(out.find('\n', at) + 1));
    for (std::string line; std::getline(in, line);) {
        // The run ends at the next menu; the node names matched again as the
        // menu comes back (the tables are rebuilt then) belong to it, not to the run.
        if (line.rfind("Please select a parser", 0) == 0 || line.rfind("Warning: Couldn't find", 0) == 0 ||
            line.rfind("Info: SUCCESS:", 0) == 0)
            break;
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace jack_e2e
