// The MIDI service inside a whole environment, with the scheduler thread
// draining the input queue: a full queue while the scheduler is held off, and
// messages through the virtual loopback from send to handler.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/zindo.h"
#include "tests/support/midi_fake.h"
#include "timing/clock.h"

namespace {

// Each test builds a whole Zindo around a Listener, whose handlers run on the scheduler thread and
// leave their results in globals: the notes counter for injected input, the got list for the
// loopback. The test thread polls those globals through eventually() instead of being signalled.
// Since they outlive a test, each test resets the one it uses before sending anything.
int hook(const char*, int) { return 0; }

// The condition is called with no lock held, so it must take the locks it needs itself. It is
// tested before the deadline, so one that already holds returns without sleeping.
bool eventually(const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::atomic<int> notes{0};
// What arrived, copied out: a Message's payload count is for one thread only.
struct Got {
    int32_t time;
    uint8_t status, data1, data2;
    std::vector<uint8_t> bytes;
};
std::mutex got_lock;
std::vector<Got> got;

void count_note(const Message*) { ++notes; }

// A message without ext leaves bytes empty. The copy is finished before got_lock is taken, so the
// lock covers only the append.
void keep(const Message* m) {
    Got g{m->time, m->status, m->data1, m->data2, {}};
    if (m->ext) g.bytes.assign(m->ext->sysex.data, m->ext->sysex.data + m->ext->sysex.length);
    std::lock_guard<std::mutex> hold(got_lock);
    got.push_back(g);
}

class Listener : public Parser {
public:
    // With loop set, notes and system messages share one handler, so got keeps them in the order
    // they were handled.
    Listener(Zindo* r, bool loop) {
        if (loop) {
            note_on = keep;
            system = keep;
            r->midi.open_output();
        } else {
            note_on = count_note;
        }
        r->midi.open_input(loop);
    }
};

Settings settings_for(const char* in, const char* out) {
    Settings s;
    s.output_hook = hook;
    copy_setting_name(s.input_name, in);
    copy_setting_name(s.output_name, out);
    return s;
}

TEST(ServiceInEnvironment, TheQueueHoldsAThousandRecordsUntilTheSchedulerRuns) {
    fake_midi_install({"Fake In"}, {"Fake Out"});
    {
        Zindo z(settings_for("fake in", "fake out"));
        z.install_parser(ParserHandle(new Listener(&z, false)), "Listener");
        notes = 0;
        {
            // Holding big_lock keeps the handlers from running, so 1001 injections leave 1000
            // queued; the last is dropped although its injection still returns true. The scope has
            // to end before the waits below, or notes could never rise.
            CriticalSection::Guard hold(z.big_lock);
            for (uint32_t i = 0; i < 1001; ++i) ASSERT_TRUE(fake_inject_short(0, 0x643C90, i));
            EXPECT_EQ(input_queue_count(), 1000);
            EXPECT_EQ(input_queue_high_water(), 1000);
            EXPECT_EQ(notes.load(), 0);
        }
        EXPECT_TRUE(eventually([] { return notes.load() == 1000; }));
        EXPECT_TRUE(eventually([] { return input_queue_count() == 0; }));
        // The wait above ends as soon as the count touches 1000; this pause gives a surplus note
        // time to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(notes.load(), 1000);
        z.install_parser(ParserHandle(), "");
        z.midi.close_inputs();
    }
    fake_midi_remove();
}

TEST(ServiceInEnvironment, MessagesComeBackThroughTheVirtualLoopback) {
    setenv("ZINDO_MIDI", "virtual", 1);
    {
        std::lock_guard<std::mutex> hold(got_lock);
        got.clear();
    }
    {
        Zindo z(settings_for("zindo virtual", "zindo virtual"));
        z.install_parser(ParserHandle(new Listener(&z, true)), "Listener");
        std::vector<uint8_t> bytes(300, 0x2A);
        bytes.front() = 0xF0;
        bytes.back() = 0xF7;
        Message sx;
        sx.set_sysex(bytes.data(), int(bytes.size()));
        Message note;
        note.set_short(int(MessageKind::note_on), 3, 60, 100, 0);
        int32_t before = clock_now();
        z.midi.send(&note);
        z.midi.send(&sx);
        // got_lock is not recursive and keep() needs it too, so the test takes it for itself only
        // after this wait.
        ASSERT_TRUE(eventually([] {
            std::lock_guard<std::mutex> hold(got_lock);
            return got.size() == 2;
        }));
        std::lock_guard<std::mutex> hold(got_lock);
        EXPECT_EQ(got[0].status, 0x93);
        EXPECT_EQ(got[0].data1, 60);
        EXPECT_EQ(got[0].data2, 100);
        // Stamped when sent, to the millisecond of the input's clock.
        EXPECT_GE(time_diff(got[0].time, before), -4);
        EXPECT_LE(time_diff(got[0].time, clock_now()), 4);
        // The status of a system exclusive is 0xF4, not its first byte; the 0xF0 and 0xF7 stay in
        // the 300 payload bytes.
        EXPECT_EQ(got[1].status, 0xF4);
        EXPECT_EQ(got[1].bytes, bytes);
        got.clear();
    }
    unsetenv("ZINDO_MIDI");
}

// A short send with nothing queued reaches the input queue before send
// returns, on the sender's thread; one sent behind a dump waits its turn on
// the loopback's thread and comes back after it.
TEST(ServiceInEnvironment, TheLoopbackHandsAShortSendOverAtOnceAndKeepsOrderBehindADump) {
    setenv("ZINDO_MIDI", "virtual", 1);
    {
        std::lock_guard<std::mutex> hold(got_lock);
        got.clear();
    }
    {
        Zindo z(settings_for("zindo virtual", "zindo virtual"));
        z.install_parser(ParserHandle(new Listener(&z, true)), "Listener");
        std::vector<uint8_t> bytes(70000, 0x11);
        bytes.front() = 0xF0;
        bytes.back() = 0xF7;
        Message sx;
        sx.set_sysex(bytes.data(), int(bytes.size()));
        Message first, second;
        first.set_short(int(MessageKind::note_on), 0, 60, 100, 0);
        second.set_short(int(MessageKind::note_on), 0, 61, 100, 0);
        {
            // The scheduler is held off: what reaches the queue stays there.
            CriticalSection::Guard hold(z.big_lock);
            int before = input_queue_count();
            z.midi.send(&first);
            EXPECT_EQ(input_queue_count(), before + 1);
            z.midi.send(&sx);
            z.midi.send(&second);
        }
        ASSERT_TRUE(eventually([] {
            std::lock_guard<std::mutex> hold(got_lock);
            return got.size() == 3;
        }));
        std::lock_guard<std::mutex> hold(got_lock);
        EXPECT_EQ(got[0].data1, 60);
        EXPECT_EQ(got[1].bytes, bytes);
        EXPECT_EQ(got[2].data1, 61);
        got.clear();
    }
    unsetenv("ZINDO_MIDI");
}

}  // namespace
