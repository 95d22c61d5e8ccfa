// The environment under pressure, on the fake backend: a console that stops
// taking output while a flood reaches the monitor, Return against that flood,
// the releases of every pending note as the environment ends, and the run's
// losses said once at its end.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/parser.h"
#include "core/zindo.h"
#include "tests/support/midi_fake.h"
#include "timing/clock.h"

namespace {

// A console that can be made to stop taking output: the writer thread then
// sits inside the hook until it is let go.
std::mutex console_mutex;
std::condition_variable console_changed;
bool console_stalled = false;
std::string console_text;

int stallable_console(const char* text, int) {
    std::unique_lock<std::mutex> lock(console_mutex);
    console_changed.wait(lock, [] { return !console_stalled; });
    console_text += text;
    console_changed.notify_all();
    return 0;
}

void stall_console(bool stalled) {
    std::lock_guard<std::mutex> lock(console_mutex);
    console_stalled = stalled;
    console_changed.notify_all();
}

std::string console() {
    std::lock_guard<std::mutex> lock(console_mutex);
    return console_text;
}

bool console_shows(const std::string& wanted) {
    std::unique_lock<std::mutex> lock(console_mutex);
    return console_changed.wait_for(lock, std::chrono::seconds(20),
                                    [&] { return console_text.find(wanted) != std::string::npos; });
}

ParserFactory factory_of(const char* name) {
    for (int i = 0; i < parser_count(); ++i)
        if (std::strcmp(parser_name(i), name) == 0) return parser_factory(i);
    return nullptr;
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

class RealTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_dir = std::filesystem::current_path();
        dir = std::filesystem::temp_directory_path() /
              ("zindo_rt_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        {
            std::lock_guard<std::mutex> lock(console_mutex);
            console_stalled = false;
            console_text.clear();
        }
        fake_midi_install({"Fake In"}, {"Fake Out"});
        Settings settings;
        copy_setting_name(settings.input_name, "fake in");
        copy_setting_name(settings.output_name, "fake out");
        settings.output_hook = stallable_console;
        z = std::make_unique<Zindo>(settings);
    }
    void TearDown() override {
        stall_console(false);
        z.reset();
        fake_midi_remove();
        std::filesystem::current_path(previous_dir);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void start(const char* name) {
        ParserFactory f = factory_of(name);
        ASSERT_NE(f, nullptr) << name;
        z->install_parser(ParserHandle(f(z.get())), name);
    }

    // A device thread playing note-ons as fast as it can until stopped.
    void start_flood() {
        flooding.store(true);
        flood = std::thread([this] {
            uint32_t n = 0;
            while (flooding.load()) {
                ++n;
                fake_inject_short(0, pack_short(0x90, uint8_t(n % 128), 100), n / 1000);
            }
        });
    }
    void stop_flood() {
        flooding.store(false);
        if (flood.joinable()) flood.join();
    }

    std::unique_ptr<Zindo> z;
    std::filesystem::path dir, previous_dir;
    std::atomic<bool> flooding{false};
    std::thread flood;
};

// The monitor prints every message while the console takes nothing: the
// scheduler thread never waits for it, so Return (on the main thread) takes
// effect at once, and once the console drains it says how much was dropped.
TEST_F(RealTimeTest, ReturnWinsAgainstAFloodWhileTheConsoleIsStalled) {
    start("print_parser");
    z->midi.open_input(false);
    start_flood();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stall_console(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // Return: the parser goes at once, although the main thread itself then
    // waits for the console to say what the run lost.
    std::atomic<double> took{-1};
    auto began = std::chrono::steady_clock::now();
    std::thread watcher([&] {
        while (current_parser.load() != nullptr && ms_since(began) < 20000)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        took.store(ms_since(began));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stall_console(false);
    });
    z->install_parser(ParserHandle(), "");
    watcher.join();
    stop_flood();
    EXPECT_LT(took.load(), 5000) << "Return took " << took.load() << " ms";
    std::printf("Return under a flood with the console stalled: %.1f ms\n", took.load());

    EXPECT_TRUE(console_shows(" characters of output dropped: the console was not keeping up\n")) << console();
    EXPECT_TRUE(console_shows("Warning: Lost in this run: ")) << console();
    EXPECT_NE(console().find(" characters of console output dropped"), std::string::npos) << console();
    // No sample of the queue's usage is larger than the queue.
    EXPECT_LE(z->midi.input_queue_usage.maximum, input_queue_capacity);
    EXPECT_GT(z->midi.input_queue_usage.maximum, 0);
    z->midi.close_inputs();
    z.reset();  // ends: the writer is no longer stuck
}

// A note's release is sent whatever way the environment ends, once, and only
// for a note that sounds: a note task that has not sounded yet and a pending
// note-off of a key never started send nothing, other tasks are dropped, and
// a release cancelled by the outgoing parser as the environment ends still
// goes out (and is not sent again).
namespace {
Scheduler* canceller_scheduler = nullptr;
TaskHandle cancelled_release = nullptr;
class Canceller : public Parser {
public:
    ~Canceller() override { canceller_scheduler->cancel(cancelled_release); }
};
}  // namespace

TEST_F(RealTimeTest, EveryPendingNoteIsReleasedAsTheEnvironmentEnds) {
    uint8_t out = z->midi.open_output();
    int32_t now = clock_now();
    auto task = [&](int kind, int delay, uint8_t status, uint8_t key, uint8_t velocity, int duration) {
        Task t;
        t.kind = kind;
        t.time = time_add(now, delay);
        t.msg.set_short(0, 0, key, velocity, out);
        t.msg.status = status;
        t.msg.time = duration;
        return t;
    };
    // Sounds now, releases in 20 s.
    ASSERT_EQ(z->s.insert(task(notetask, 0, 0x90, 60, 90, 40000)), 0);
    // Due in 20 s: neither has sounded.
    ASSERT_EQ(z->s.insert(task(notetask, 40000, 0x91, 61, 90, 100)), 0);
    ASSERT_EQ(z->s.insert(task(msgtask, 40000, 0x92, 62, 90, 0)), 0);  // a note-on to come: dropped
    ASSERT_EQ(z->s.insert(task(msgtask, 40000, 0xC0, 5, 0, 0)), 0);  // a program change: dropped
    ASSERT_EQ(z->s.insert(task(msgtask, 40000, 0x83, 63, 40, 0)), 0);  // a note-off: sent
    Message played;
    played.set_short(int(MessageKind::note_on), 4, 64, 100, out);
    ASSERT_EQ(z->s.play_note(played, 40000), 0);
    // A parser that cancels its pending release as it goes.
    Message held;
    held.set_short(int(MessageKind::note_on), 5, 65, 100, out);
    z->midi.send(&held);
    Task release = task(msgtask, 40000, 0x95, 65, 0, 0);
    ASSERT_EQ(z->s.insert(release, &cancelled_release), 0);
    canceller_scheduler = &z->s;
    z->install_parser(ParserHandle(new Canceller), "canceller");
    for (int i = 0; i < 2000 && fake_sends().size() < 3; ++i) sleep_ms(1);

    z.reset();
    std::vector<uint32_t> words;
    for (const FakeSend& s : fake_sends()) words.push_back(s.word);
    // Sounded first: 60 by its task, 64 by play_note, 65 by hand; then the
    // releases as the environment ends.
    ASSERT_GE(words.size(), 3u);
    std::vector<uint32_t> sounded(words.begin(), words.begin() + 3);
    std::sort(sounded.begin(), sounded.end());
    EXPECT_EQ(sounded, (std::vector<uint32_t>{pack_short(0x90, 60, 90), pack_short(0x94, 64, 100),
                                              pack_short(0x95, 65, 100)}));
    // Each a release (a note-off, or a note-on of velocity 0) of one of the
    // three, once.
    std::vector<std::pair<int, int>> released;
    for (size_t i = 3; i < words.size(); ++i) {
        uint32_t w = words[i];
        bool is_release = (w & 0xF0) == 0x80 || ((w & 0xF0) == 0x90 && (w >> 16) == 0);
        EXPECT_TRUE(is_release) << std::hex << w;
        released.push_back({int(w & 0x0F), int((w >> 8) & 0x7F)});
    }
    std::sort(released.begin(), released.end());
    EXPECT_EQ(released, (std::vector<std::pair<int, int>>{{0, 60}, {4, 64}, {5, 65}}));
}

// Return in the middle of a burst, then the end: the burst plays on after
// Return as before, and whatever of it is pending at the end is released.
TEST_F(RealTimeTest, EveryNoteOfABurstIsReleasedAtReturnThenTheEnd) {
    start("BlurpParser");
    // The first burst starts a second after the parser; wait for a few notes.
    for (int i = 0; i < 5000; ++i) {
        int ons = 0;
        for (const FakeSend& s : fake_sends()) ons += (s.word & 0xF0) == 0x90 && (s.word >> 16) != 0;
        if (ons >= 3) break;
        sleep_ms(1);
    }
    z->install_parser(ParserHandle(), "");
    z.reset();
    // Every release is of a key sounding (never one that did not start, never
    // twice), and nothing is left sounding.
    std::map<int, int> sounding;
    int ons = 0;
    for (const FakeSend& s : fake_sends()) {
        int key = int((s.word >> 8) & 0x7F);
        int kind = int(s.word & 0xF0);
        if (kind == 0x90 && ((s.word >> 16) & 0x7F) != 0) {
            ++sounding[key];
            ++ons;
        } else if (kind == 0x80 || kind == 0x90) {
            EXPECT_GT(sounding[key], 0) << "a release of key " << key << ", not sounding";
            --sounding[key];
        }
    }
    EXPECT_GE(ons, 3);
    for (const auto& k : sounding) EXPECT_EQ(k.second, 0) << "key " << k.first << " left sounding";
}

// Input lost to a full queue during a run is said once at its end, on the
// console and in the log entry; a run that lost nothing says nothing.
TEST_F(RealTimeTest, ARunsLossesAreSaidOnceAtItsEnd) {
    auto* p = new Parser;
    p->note_on = [](const Message*) {};
    z->install_parser(ParserHandle(p), "lossy");
    z->midi.open_input(false);
    {
        // The scheduler thread cannot take anything meanwhile.
        CriticalSection::Guard hold(z->big_lock);
        for (int i = 0; i < input_queue_capacity + 25; ++i) fake_inject_short(0, pack_short(0x90, 60, 1), 0);
    }
    z->install_parser(ParserHandle(), "");
    const char* said = "Warning: Lost in this run: 25 input messages dropped on a full input queue\n";
    EXPECT_TRUE(console_shows(said)) << console();

    auto* quiet = new Parser;
    z->install_parser(ParserHandle(quiet), "quiet");
    z->install_parser(ParserHandle(), "");
    z->midi.close_inputs();
    z.reset();
    std::string text = console();
    size_t first = text.find(said);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Lost in this run", first + std::strlen(said)), std::string::npos) << text;

    std::ifstream in("Zindo.log");
    std::stringstream log;
    log << in.rdbuf();
    std::string entries = log.str();
    size_t line = entries.find("\nLost in this run: 25 input messages dropped on a full input queue\n");
    EXPECT_NE(line, std::string::npos) << entries;
    EXPECT_EQ(entries.find("Lost in this run", line + 2), std::string::npos) << entries;
}

// A flood that feeds itself: each message handled queues the next, so the
// scheduler thread always has input waiting and never has to sleep. On one
// core with the main thread, a real-time scheduler that never sleeps keeps
// the main thread from even reaching the big lock until the flood ends; the
// Return must instead come while it still goes on.
constexpr int self_flood_length = 1000000;
std::atomic<int> self_flood_handled{0};
std::atomic<int> self_flood_cpu{-1};

void feed_self_flood(const Message*) {
    int n = self_flood_handled.fetch_add(1) + 1;
    if (n == 1) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(self_flood_cpu.load(), &one);
        sched_setaffinity(0, sizeof one, &one);  // the scheduler thread joins the main thread's core
    }
    if (n < self_flood_length) fake_inject_short(0, pack_short(0x90, uint8_t(n % 128), 100), uint32_t(n / 1000));
}

struct SelfFloodParser : Parser {
    SelfFloodParser() { note_on = feed_self_flood; }
};

TEST_F(RealTimeTest, ReturnComesWhileAFloodKeepsTheSchedulerThreadBusyOnTheMainThreadsCore) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    self_flood_cpu.store(sched_getcpu());
    CPU_SET(self_flood_cpu.load(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    self_flood_handled.store(0);
    z->install_parser(ParserHandle(new SelfFloodParser), "self flood");
    z->midi.open_input(false);
    fake_inject_short(0, pack_short(0x90, 60, 100), 0);
    while (self_flood_handled.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    z->install_parser(ParserHandle(), "");
    int handled = self_flood_handled.load();
    sched_setaffinity(0, sizeof all, &all);
    EXPECT_LT(handled, self_flood_length) << "the main thread ran only once the flood was over";
}

}  // namespace

namespace {

std::atomic<int32_t> probe_sent{0};
std::atomic<int> probes_back{0};
std::atomic<int> earliest_trip{1 << 30};
int trips[400];

void probe_returned(const Message* m) {
    int trip = time_diff(m->time, probe_sent.load());
    int n = probes_back.fetch_add(1);
    if (n < 400) trips[n] = trip;
    if (trip < earliest_trip.load()) earliest_trip.store(trip);
}

}  // namespace

// On the virtual loopback a message comes back stamped at the clock's reading
// when it was sent: the stamp, the input's start and the clock agree to the
// demimillisecond, so a round trip is never negative, wherever in a
// millisecond the input was started and the message sent.
TEST(RoundTrip, TheLoopbackNeverReturnsAMessageBeforeItWasSent) {
    Settings settings;
    copy_setting_name(settings.input_name, "zindo virtual in");
    copy_setting_name(settings.output_name, "zindo virtual out");
    settings.output_hook = [](const char*, int) { return 0; };
    auto z = std::make_unique<Zindo>(settings);
    probes_back.store(0);
    earliest_trip.store(1 << 30);
    int sent = 0;
    // Each run starts the input at another point of a millisecond.
    for (int run = 0; run < 8; ++run) {
        auto* p = new Parser;
        p->note_on = probe_returned;
        z->install_parser(ParserHandle(p), "round trip");
        uint8_t out = z->midi.open_output();
        z->midi.open_input(false);
        for (int i = 0; i < 25; ++i) {
            int before = probes_back.load();
            Message m;
            m.set_short(int(MessageKind::note_on), 9, 37, 100, out);
            {
                CriticalSection::Guard hold(z->big_lock);
                probe_sent.store(clock_now());
                z->midi.send(&m);
            }
            ++sent;
            for (int w = 0; w < 2000 && probes_back.load() == before; ++w)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            // Somewhere else in the next millisecond.
            std::this_thread::sleep_for(std::chrono::microseconds(300 + 137 * (i % 7)));
        }
        z->install_parser(ParserHandle(), "");
        z->midi.close_inputs();
        std::this_thread::sleep_for(std::chrono::microseconds(211 * run));
    }
    z.reset();
    EXPECT_EQ(probes_back.load(), sent);
    EXPECT_GE(earliest_trip.load(), 0) << "a message came back before it was sent";
}
