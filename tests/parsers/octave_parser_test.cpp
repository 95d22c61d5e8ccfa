// octave_parser on the fake backend: a held key repeats every 150
// demimilliseconds until a velocity-0 note on; note-off messages do not stop
// it; the pool of 50 notes runs out at the 51st key; a repeat task that cannot
// be scheduled gives its pool element back.
#include "parsers/octave_parser.h"

#include <algorithm>

#include "tests/parsers/parser_env.h"

namespace parser_test {
namespace {

uint32_t note_word(int key, int velocity) { return pack_short(0x90, uint8_t(key), uint8_t(velocity)); }

Message note_on(int32_t time, int key, int velocity) {
    Message m;
    m.set_short(int(MessageKind::note_on), 0, key, velocity, 0);
    m.time = time;
    return m;
}

class OctaveTest : public ParserEnv {
protected:
    void SetUp() override {
        ParserEnv::SetUp();
        ASSERT_EQ(free_notes(), octave_module::pool_notes);
        start("octave_parser");
    }
    // Repeat tasks outlive the parser and hold pool elements: release every key
    // and let them end, so that the next test finds the pool full.
    void TearDown() override {
        locked([] {
            std::fill(std::begin(octave_module::released), std::end(octave_module::released), 1);
            return 0;
        });
        EXPECT_TRUE(wait_for([this] { return free_notes() == octave_module::pool_notes; }));
        ParserEnv::TearDown();
    }
    // The pool is the scheduler thread's, so read it under the big lock.
    int free_notes() {
        return locked([] { return octave_module::note_pool.free_count(); });
    }
    void handle(const Message& m) {
        locked([&] {
            octave_module::note_on_handler(&m);
            return 0;
        });
    }
    // Takes the scheduled repeat task of a note out of the schedule, so that the
    // test can run its function by hand; returns its pool element.
    octave_module::Repeat* take_repeat_task() {
        return locked([this]() -> octave_module::Repeat* {
            for (ScheduledRecord* rec = z->s.head; rec != nullptr; rec = rec->next) {
                if (rec->task.func != octave_module::repeat_note) continue;
                auto* element = static_cast<octave_module::Repeat*>(rec->task.arg);
                EXPECT_EQ(z->s.cancel(rec), 0);
                return element;
            }
            return nullptr;
        });
    }
    int repeat(octave_module::Repeat* element) {
        return locked([&] { return octave_module::repeat_note(element); });
    }
    static int note_ons_of(int key, int velocity) {
        std::vector<uint32_t> words = short_words();
        return int(std::count(words.begin(), words.end(), note_word(key, velocity)));
    }
};

TEST_F(OctaveTest, ANoteSoundsAtOnceAndRepeatsUntilAVelocityZeroNoteOn) {
    // Holding the big lock throughout keeps the scheduler thread still, so the
    // test plays its part: it runs the repeat task's function by hand.
    CriticalSection::Guard hold(z->big_lock);
    fake_clear_sends();
    int32_t t = clock_now();
    handle(note_on(t, 60, 90));
    EXPECT_EQ(short_words(), (std::vector<uint32_t>{note_word(60, 90)}));
    std::vector<Task> repeats = scheduled(octave_module::repeat_note);
    ASSERT_EQ(repeats.size(), 1u);
    EXPECT_EQ(time_diff(repeats[0].time, t), 150);
    std::vector<Task> releases = scheduled(nullptr);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].kind, msgtask);
    EXPECT_EQ(releases[0].msg.packed(), note_word(60, 0));
    EXPECT_EQ(free_notes(), octave_module::pool_notes - 1);

    // The runs due at T + 150 and T + 300 sound the note again; a release
    // arriving before T + 450 makes that run the last one.
    octave_module::Repeat* element = take_repeat_task();
    ASSERT_NE(element, nullptr);
    EXPECT_EQ(element->note.data1, 60);
    EXPECT_EQ(element->note.node, octave_module::out);
    EXPECT_EQ(repeat(element), 150);
    EXPECT_EQ(repeat(element), 150);
    handle(note_on(time_add(t, 400), 60, 0));
    EXPECT_EQ(repeat(element), -1);
    EXPECT_EQ(free_notes(), octave_module::pool_notes);
    EXPECT_EQ(short_words(), (std::vector<uint32_t>(3, note_word(60, 90))));
    EXPECT_EQ(scheduled(nullptr).size(), 3u);   // each repetition's own release
}

TEST_F(OctaveTest, AHeldKeyRepeatsOnTheGridOfItsArrivalAndANoteOffDoesNotStopIt) {
    fake_clear_sends();
    uint32_t stamp = stamp_now();
    int32_t arrival = time_add(z->midi.input_start_time, int32_t(2 * stamp));
    ASSERT_TRUE(fake_inject_short(0, note_word(62, 100), stamp));
    ASSERT_TRUE(wait_for([] { return note_ons_of(62, 100) >= 2; }));
    // A release sent as a note-off message is not even delivered.
    ASSERT_TRUE(inject(pack_short(0x80, 62, 64)));
    int before = note_ons_of(62, 100);
    ASSERT_TRUE(wait_for([&] { return note_ons_of(62, 100) >= before + 2; }));
    std::vector<Task> repeats = scheduled(octave_module::repeat_note);
    ASSERT_EQ(repeats.size(), 1u);
    EXPECT_EQ(time_diff(repeats[0].time, arrival) % 150, 0);

    ASSERT_TRUE(inject(note_word(62, 0)));
    ASSERT_TRUE(wait_for([this] { return free_notes() == octave_module::pool_notes; }));
    ASSERT_TRUE(wait_for([this] { return scheduled(nullptr).empty(); }));
    // Every repetition was released, and nothing sounded after the last release.
    std::vector<uint32_t> words = short_words();
    EXPECT_EQ(note_ons_of(62, 0), note_ons_of(62, 100));
    EXPECT_EQ(words.back(), note_word(62, 0));
    sleep_ms_real(200);
    EXPECT_EQ(short_words().size(), words.size());
}

TEST_F(OctaveTest, TheFiftyFirstHeldKeySoundsOnceAndDrawsAWarning) {
    fake_clear_sends();
    int32_t t = clock_now();
    for (int key = 0; key < 50; ++key) handle(note_on(t, key, 90));
    EXPECT_EQ(free_notes(), 0);
    EXPECT_EQ(output().find("allocate failed"), std::string::npos);
    handle(note_on(t, 50, 90));
    ASSERT_TRUE(wait_for([] { return output().find("Warning: allocate failed\n") != std::string::npos; }));
    EXPECT_EQ(note_ons_of(50, 90), 1);
    std::vector<Task> repeats = scheduled(octave_module::repeat_note);
    EXPECT_EQ(repeats.size(), 50u);
    for (const Task& r : repeats) EXPECT_NE(static_cast<octave_module::Repeat*>(r.arg)->note.data1, 50);
}

TEST_F(OctaveTest, ARepeatTaskThatCannotBeScheduledGivesItsElementBack) {
    // Leave the scheduler one free record: the note's release takes it.
    std::vector<TaskHandle> fillers;
    locked([&] {
        Task idle;
        idle.func = [](void*) { return -1; };
        idle.time = time_add(clock_now(), 1000000);
        TaskHandle h = nullptr;
        while (z->s.pool.free_count() > 1 && z->s.insert(idle, &h) == 0) fillers.push_back(h);
        return 0;
    });
    fake_clear_sends();
    handle(note_on(clock_now(), 64, 90));
    ASSERT_TRUE(
        wait_for([] { return output().find("Warning: insert failed in octave parser\n") != std::string::npos; }));
    EXPECT_EQ(free_notes(), octave_module::pool_notes);
    EXPECT_EQ(short_words(), (std::vector<uint32_t>{note_word(64, 90)}));
    EXPECT_TRUE(scheduled(octave_module::repeat_note).empty());
    locked([&] {
        for (TaskHandle h : fillers) z->s.cancel(h);
        return 0;
    });
}

}  // namespace
}  // namespace parser_test
