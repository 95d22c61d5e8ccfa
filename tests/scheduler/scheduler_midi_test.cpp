// The scheduler inside a running environment over the fake MIDI backend:
// message and note tasks go out through the MIDI service at their due times,
// play_note sends at once and releases later, and input wakes the thread to
// deliver it to the current parser.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/parser.h"
#include "core/zindo.h"
#include "tests/support/midi_fake.h"
#include "platform/sync.h"
#include "timing/clock.h"

namespace {

int ignore_text(const char*, int) { return 0; }

// Each captured send together with the clock when the test first saw it.
struct SeenSend {
    uint32_t word;
    int32_t seen_at;
};

class SchedulerMidiTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_midi_install({"Fake In"}, {"Fake Out"});
        Settings settings;
        copy_setting_name(settings.input_name, "fake in");
        copy_setting_name(settings.output_name, "fake out");
        settings.output_hook = ignore_text;
        z = std::make_unique<Zindo>(settings);
        out = z->midi.open_output();
    }
    void TearDown() override {
        z.reset();
        fake_midi_remove();
    }

    // Polls the capture every millisecond until n sends have been seen.
    std::vector<SeenSend> watch_sends(size_t n) {
        std::vector<SeenSend> seen;
        for (int waited = 0; seen.size() < n && waited < 10000; ++waited) {
            std::vector<FakeSend> sends = fake_sends();
            int32_t now = clock_now();
            for (size_t k = seen.size(); k < sends.size(); ++k) seen.push_back({sends[k].word, now});
            sleep_ms(1);
        }
        return seen;
    }

    Message note_on(uint8_t key, uint8_t velocity) {
        Message m;
        m.node = out;
        m.status = 0x90;
        m.data1 = key;
        m.data2 = velocity;
        return m;
    }

    std::unique_ptr<Zindo> z;
    uint8_t out = 0;
};

}  // namespace

// A note task sends its note at its due time and the same note with velocity
// 0 a duration (msg.time) later; a message task sends once.
TEST_F(SchedulerMidiTest, NoteAndMessageTasksSendAtTheirTimes) {
    int32_t due = time_add(clock_now(), 40);
    Task note;
    note.kind = notetask;
    note.time = due;
    note.msg = note_on(60, 100);
    note.msg.time = 100;
    Task single;
    single.kind = msgtask;
    single.time = time_add(due, 20);
    single.msg = note_on(64, 90);
    ASSERT_EQ(z->s.insert(note), 0);
    ASSERT_EQ(z->s.insert(single), 0);

    std::vector<SeenSend> seen = watch_sends(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].word, pack_short(0x90, 60, 100));
    EXPECT_EQ(seen[1].word, pack_short(0x90, 64, 90));
    EXPECT_EQ(seen[2].word, pack_short(0x90, 60, 0));
    EXPECT_GE(time_diff(seen[0].seen_at, due), -1);
    EXPECT_GE(time_diff(seen[2].seen_at, time_add(due, 100)), -1);
    sleep_ms(20);
    EXPECT_EQ(fake_sends().size(), 3u);
    CriticalSection::Guard hold(z->big_lock);
    EXPECT_EQ(z->s.task_pool.count, 0);
}

TEST_F(SchedulerMidiTest, PlayNoteSendsNowAndReleasesLater) {
    int32_t start = clock_now();
    ASSERT_EQ(z->s.play_note(note_on(72, 80), 60), 0);
    ASSERT_EQ(fake_sends().size(), 1u);   // at once, on this thread
    EXPECT_EQ(fake_sends()[0].word, pack_short(0x90, 72, 80));
    std::vector<SeenSend> seen = watch_sends(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].word, pack_short(0x90, 72, 0));
    EXPECT_GE(time_diff(seen[1].seen_at, time_add(start, 60)), -1);
}

namespace {

std::atomic<int> notes_handled{0};
std::atomic<bool> handled_on_scheduler{false};
Zindo* env = nullptr;

void count_note(const Message*) {
    handled_on_scheduler.store(env->s.on_scheduler_thread());
    notes_handled.fetch_add(1);
}

}  // namespace

// Input signals the thread while it waits for a far task; it hands the input
// to the parser on its own thread and the task stays scheduled.
TEST_F(SchedulerMidiTest, InputWakesTheThreadToDeliverIt) {
    env = z.get();
    notes_handled.store(0);
    auto* parser = new Parser;
    parser->note_on = count_note;
    z->install_parser(ParserHandle(parser), "counting");
    z->midi.open_input(false);
    Task far;
    far.kind = msgtask;
    far.time = time_add(clock_now(), 200000);
    far.msg = note_on(1, 1);
    ASSERT_EQ(z->s.insert(far), 0);
    sleep_ms(5);

    ASSERT_TRUE(fake_inject_short(0, pack_short(0x90, 60, 100), 10));
    for (int waited = 0; notes_handled.load() == 0 && waited < 5000; ++waited) sleep_ms(1);
    EXPECT_EQ(notes_handled.load(), 1);
    EXPECT_TRUE(handled_on_scheduler.load());
    EXPECT_TRUE(fake_sends().empty());
    z->install_parser(ParserHandle(), "");
    z->midi.close_inputs();
}

namespace {
std::atomic<int> flood_task_runs{0};
int count_run(void*) {
    flood_task_runs.fetch_add(1);
    return 2;   // due again a millisecond later
}
void ignore_note(const Message*) {}
}  // namespace

// Input that never stops still leaves room for the tasks that are due: a
// musician's dense controller stream must not silence the scheduled notes.
TEST_F(SchedulerMidiTest, AFloodOfInputDoesNotStarveDueTasks) {
    auto* parser = new Parser;
    parser->note_on = ignore_note;
    z->install_parser(ParserHandle(parser), "flooded");
    z->midi.open_input(false);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        uint32_t stamp = 0;
        while (flooding.load()) fake_inject_short(0, pack_short(0x90, 60, 100), ++stamp / 1000);
    });
    sleep_ms(20);
    flood_task_runs.store(0);
    Task t;
    t.kind = functask;
    t.func = count_run;
    t.time = clock_now();
    ASSERT_EQ(z->s.insert(t), 0);
    sleep_ms(300);
    flooding.store(false);
    flood.join();
    // About 300 runs in an idle world; a starved task runs a handful of times.
    EXPECT_GT(flood_task_runs.load(), 50) << flood_task_runs.load();
    z->install_parser(ParserHandle(), "");
    z->midi.close_inputs();
}

namespace {
std::atomic<int> beside_runs{0};
int count_beside(void*) {
    beside_runs.fetch_add(1);
    return 2;
}
std::mutex said_lock;
std::string said;
int keep_text(const char* text, int n) {
    std::lock_guard<std::mutex> g(said_lock);
    said.append(text, size_t(n));
    return n;
}
}  // namespace

// A system exclusive that the device takes its time over (here: never, until
// the test says) holds up neither the scheduler nor what follows it: the
// notes due after it and a periodic task all run while the device still
// holds it, and nobody waits for it or says it was late.
TEST_F(SchedulerMidiTest, ALongSendGoingOutHoldsUpNoTask) {
    z.reset();
    fake_midi_install({"Fake In"}, {"Fake Out"});
    Settings settings;
    copy_setting_name(settings.input_name, "fake in");
    copy_setting_name(settings.output_name, "fake out");
    settings.output_hook = keep_text;
    z = std::make_unique<Zindo>(settings);
    out = z->midi.open_output();
    {
        std::lock_guard<std::mutex> g(said_lock);
        said.clear();
    }
    fake_set_auto_done(false);
    std::vector<uint8_t> dump(1u << 20, 0x55);
    dump.front() = 0xF0;
    dump.back() = 0xF7;
    int32_t due = time_add(clock_now(), 20);
    Task sysex;
    sysex.kind = msgtask;
    sysex.time = due;
    sysex.msg.set_sysex(dump.data(), int(dump.size()));
    sysex.msg.node = out;
    Task after;
    after.kind = msgtask;
    after.time = due;  // same due time, pushed later: runs right after it
    after.msg = note_on(60, 100);
    Task later = after;
    later.time = time_add(due, 2);
    later.msg = note_on(61, 100);
    Task beside;
    beside.kind = functask;
    beside.func = count_beside;
    beside.time = due;
    beside_runs.store(0);
    ASSERT_EQ(z->s.insert(sysex), 0);
    ASSERT_EQ(z->s.insert(after), 0);
    ASSERT_EQ(z->s.insert(later), 0);
    TaskHandle beside_handle = nullptr;
    ASSERT_EQ(z->s.insert(beside, &beside_handle), 0);
    sysex.msg.ext.release();  // the node's hold on the bytes is the only one left

    std::vector<SeenSend> seen = watch_sends(3);
    for (int waited = 0; beside_runs.load() < 50 && waited < 20000; ++waited) sleep_ms(1);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].word, 0u);  // the long one
    EXPECT_EQ(seen[1].word, pack_short(0x90, 60, 100));
    EXPECT_EQ(seen[2].word, pack_short(0x90, 61, 100));
    EXPECT_GE(beside_runs.load(), 50);
    EXPECT_EQ(fake_outstanding_long_sends(0), 1) << "all of it ran while the device held the dump";
    EXPECT_TRUE(fake_deliver_done(0));
    EXPECT_EQ(z->s.cancel(beside_handle), 0);
    z.reset();
    std::lock_guard<std::mutex> g(said_lock);
    EXPECT_EQ(said.find("Warning"), std::string::npos) << said;
}
