// NotePairScorePlayer: when entries are due, how pauses keep the time already
// passed, rates, looping, failures of the scheduler, and play_pair's ends.
// Timing is driven with given times far in the future (run_task does what
// the scheduler would at the due time), so it is exact.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "scores/note_pair_score_player.h"
#include "tests/scores/score_env.h"
#include "tests/scores/smf_writer.h"

namespace {

using score_test::count_of;
using score_test::far_future;
using score_test::ScoreEnv;
using score_test::wait_for;
using smf::Track;

struct Played {
    int key;
    float rate;
    int due;
};
std::mutex played_lock;
std::vector<Played> played;

void record(const NotePair* p, float rate, int due) {
    std::lock_guard<std::mutex> hold(played_lock);
    played.push_back({p->message.data1, rate, due});
}
std::vector<Played> played_now() {
    std::lock_guard<std::mutex> hold(played_lock);
    return played;
}

class NotePairScorePlayerTest : public ScoreEnv {
protected:
    void SetUp() override {
        ScoreEnv::SetUp();
        std::lock_guard<std::mutex> hold(played_lock);
        played.clear();
    }
    // Program changes 1, 2, 3 ... at the given ticks (96 ticks = 1000).
    SharedRef<NotePairScore> score_at(std::initializer_list<uint32_t> ticks) {
        Track t;
        uint32_t last = 0;
        uint8_t n = 1;
        for (uint32_t tick : ticks) {
            t.event(tick - last, {0xC0, n++});
            last = tick;
        }
        return score_of(t);
    }
    SharedRef<NotePairScore> score_of(const Track& t) {
        smf::write("score.mid", smf::file(0, 96, {t}));
        SharedRef<MidiFile> file(new MidiFile("score.mid", &z->sink));
        ScoreSource source(file, z.get());
        source.route_unassigned(0);
        return SharedRef<NotePairScore>(new NotePairScore(source));
    }
    // What play does, at a given time.
    void start(NotePairScorePlayer& p, int now) {
        locked([&] {
            p.playing = 1;
            p.do_start(now);
        });
    }
    // What stop does, at a given time.
    void halt(NotePairScorePlayer& p, int now) {
        locked([&] {
            if (p.pause(now) == 0) p.playing = 0;
        });
    }
};

TEST_F(NotePairScorePlayerTest, EmptyScoreNeverPlays) {
    NotePairScorePlayer p(z.get(), score_at({}), record);
    p.play();
    EXPECT_EQ(p.playing, 0);
    EXPECT_TRUE(scheduled(NotePairScorePlayer::tick).empty());
}

TEST_F(NotePairScorePlayerTest, PlayRunsTheTaskAndStopCancelsIt) {
    NotePairScorePlayer p(z.get(), score_at({0, 96 * 7200}), record);   // the second an hour later
    p.play();
    EXPECT_EQ(p.playing, 1);
    ASSERT_TRUE(wait_for([] { return played_now().size() == 1; }));
    EXPECT_EQ(played_now()[0].key, 1);
    std::vector<Task> tasks = scheduled(NotePairScorePlayer::tick);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].arg, &p);
    p.stop();
    EXPECT_EQ(p.playing, 0);
    EXPECT_EQ(p.index, 1);
    EXPECT_TRUE(scheduled(NotePairScorePlayer::tick).empty());
    p.stop();   // stopping a stopped player does nothing
    EXPECT_EQ(output().find("Warning"), std::string::npos);
}

TEST_F(NotePairScorePlayerTest, EntriesAreDueAtScoreTimesTimesTheRate) {
    NotePairScorePlayer p(z.get(), score_at({0, 96, 288}), record);
    p.rate = 0.5f;
    int t0 = far_future();
    start(p, t0);
    EXPECT_EQ(p.task->task.time, t0);
    EXPECT_EQ(run_task(p.task), 500);
    EXPECT_EQ(run_task(p.task), 1000);
    EXPECT_EQ(p.task->task.time, t0 + 1500);
    std::vector<Played> v = played_now();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].due, t0);
    EXPECT_EQ(v[1].due, t0 + 500);
    EXPECT_EQ(v[1].rate, 0.5f);
}

TEST_F(NotePairScorePlayerTest, NonLoopingPlayerStopsAtTheEndAndStartsAgainFromTheBeginning) {
    NotePairScorePlayer p(z.get(), score_at({0, 96}), record);
    int t0 = far_future();
    start(p, t0);
    run_task(p.task);
    EXPECT_EQ(run_task(p.task), -1);
    EXPECT_EQ(p.playing, 0);
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(p.elapsed, -1);
    EXPECT_TRUE(scheduled(NotePairScorePlayer::tick).empty());
    start(p, t0 + 5000);
    EXPECT_EQ(p.task->task.time, t0 + 5000);   // entry 0 at once
    run_task(p.task);
    EXPECT_EQ(played_now().back().key, 1);
    halt(p, t0 + 5000);
}

TEST_F(NotePairScorePlayerTest, LoopingPlayerPlaysTheFirstEntryWithTheLast) {
    NotePairScorePlayer p(z.get(), score_at({0, 96}), record);
    p.loop = 1;
    int t0 = far_future();
    start(p, t0);
    run_task(p.task);
    EXPECT_EQ(run_task(p.task), 0);   // the last entry: entry 0 due in the same instant
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(p.playing, 1);
    run_task(p.task);
    std::vector<Played> v = played_now();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2].key, 1);
    EXPECT_EQ(v[2].due, v[1].due);
    halt(p, t0 + 1000);
}

// A looping pass that never waits would be resent without pause: the player
// plays it once and stops with a word.
TEST_F(NotePairScorePlayerTest, LoopingPassThatLastsNoTimePlaysOnceAndStops) {
    Track one_instant, tempo_zero, tiny;
    one_instant.event(96, {0xC0, 1}).event(0, {0xC0, 2}).event(0, {0xC0, 3});
    tempo_zero.tempo(0, 0).event(96, {0xC0, 1}).event(96, {0xC0, 2}).event(96, {0xC0, 3});
    tiny.event(0, {0xC0, 1}).event(1, {0xC0, 2}).event(1, {0xC0, 3});  // 10 apart, at rate 0.01
    struct Case {
        const char* name;
        Track track;
        float rate;
    } cases[] = {{"every entry at one instant", one_instant, 1.0f},
                 {"tempo 0", tempo_zero, 1.0f},
                 {"every gap rounds to nothing at the rate", tiny, 0.01f}};
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> hold(played_lock);
            played.clear();
        }
        NotePairScorePlayer p(z.get(), score_of(c.track), record);
        p.loop = 1;
        p.rate = c.rate;
        start(p, far_future());
        EXPECT_EQ(run_task(p.task), 0) << c.name;
        EXPECT_EQ(run_task(p.task), 0) << c.name;
        EXPECT_EQ(run_task(p.task), -1) << c.name;
        EXPECT_EQ(p.playing, 0) << c.name;
        EXPECT_EQ(p.index, 0) << c.name;
        EXPECT_EQ(played_now().size(), 3u) << c.name;
        EXPECT_TRUE(scheduled(NotePairScorePlayer::tick).empty()) << c.name;
        EXPECT_EQ(count_of(output(),
                           "Warning: NotePairScorePlayer stops instead of looping: a pass through its "
                           "score lasts 0 demimilliseconds\n"),
                  1u)
            << c.name;
        score_test::clear_captured();
    }
}

// A pass that waited once loops on, even when it was paused and resumed
// after that wait.
TEST_F(NotePairScorePlayerTest, PassThatWaitedLoopsOnAcrossAPause) {
    NotePairScorePlayer p(z.get(), score_at({0, 96, 96}), record);
    p.loop = 1;
    int t0 = far_future();
    start(p, t0);
    EXPECT_EQ(run_task(p.task), 1000);
    halt(p, t0 + 300);
    start(p, t0 + 5000);
    EXPECT_EQ(run_task(p.task), 0);
    EXPECT_EQ(run_task(p.task), 0);  // the last entry: entry 0 in the same instant
    EXPECT_EQ(p.playing, 1);
    EXPECT_EQ(run_task(p.task), 1000);
    halt(p, p.due_time);
    EXPECT_EQ(output().find("Warning"), std::string::npos) << output();
}

// Entries at 0 and 1000: pause some time after the first, change the rate or
// not, start again at t1.
TEST_F(NotePairScorePlayerTest, PauseKeepsTheScoreTimeThatPassed) {
    struct Case {
        int paused_after;
        float rate_before, rate_after;
        int due_after_restart;
        int late;
    } cases[] = {
        {300, 1.0f, 1.0f, 700, 0},
        {300, 1.0f, 0.5f, 350, 0},
        {600, 2.0f, 1.0f, 700, 0},      // 600 real at rate 2 is 300 of the score
        {1500, 1.0f, 1.0f, -500, 500},  // paused after the entry was due: late
    };
    for (const Case& c : cases) {
        NotePairScorePlayer p(z.get(), score_at({0, 96}), record);
        p.rate = c.rate_before;
        int t0 = far_future();
        start(p, t0);
        run_task(p.task);
        halt(p, t0 + c.paused_after);
        EXPECT_EQ(p.playing, 0);
        p.set_rate(c.rate_after);   // stopped: only stores the rate
        int t1 = t0 + 100000;
        start(p, t1);
        EXPECT_EQ(p.task->task.time, t1 + c.due_after_restart) << c.paused_after;
        EXPECT_EQ(p.due_time, t1 + c.due_after_restart);
        std::string late = "Warning: NotePairScorePlayer is running " + std::to_string(c.late) + " demimilliseconds late\n";
        EXPECT_EQ(count_of(output(), late), c.late > 0 ? 1u : 0u) << c.paused_after;
        EXPECT_EQ(run_task(p.task), -1);   // the last entry
        EXPECT_EQ(played_now().back().due, t1 + c.due_after_restart);
    }
}

TEST_F(NotePairScorePlayerTest, PausesAccumulate) {
    NotePairScorePlayer p(z.get(), score_at({0, 96}), record);
    int t0 = far_future();
    start(p, t0);
    run_task(p.task);
    halt(p, t0 + 300);
    start(p, t0 + 1000);
    halt(p, t0 + 1200);
    EXPECT_EQ(p.elapsed, 500);
    start(p, t0 + 2000);
    EXPECT_EQ(p.task->task.time, t0 + 2500);
    halt(p, t0 + 2000);
}

TEST_F(NotePairScorePlayerTest, MutedPlayerKeepsTimeSilently) {
    NotePairScorePlayer p(z.get(), score_at({0, 96, 192}), record);
    p.muted = 1;
    int t0 = far_future();
    start(p, t0);
    run_task(p.task);
    run_task(p.task);
    EXPECT_TRUE(played_now().empty());
    EXPECT_EQ(p.index, 2);
    p.muted = 0;
    run_task(p.task);
    ASSERT_EQ(played_now().size(), 1u);
    EXPECT_EQ(played_now()[0].key, 3);
}

TEST_F(NotePairScorePlayerTest, FailedInsertLeavesThePlayerStopped) {
    NotePairScorePlayer p(z.get(), score_at({0, 96}), record);
    std::vector<TaskHandle> filled = fill_pool(0);
    p.play();
    cancel_all(filled);
    EXPECT_EQ(p.playing, 0);
    EXPECT_EQ(p.elapsed, -1);
    EXPECT_EQ(count_of(output(), "Warning: r->s.insert failed\n"), 1u);
}

// A task that cannot be cancelled is not in the list: the player says so and
// changes nothing.
TEST_F(NotePairScorePlayerTest, FailedCancelChangesNothing) {
    NotePairScorePlayer p(z.get(), score_at({0, 96}), record);
    start(p, far_future());
    z->s.cancel(p.task);
    p.stop();
    EXPECT_EQ(p.playing, 1);
    p.set_rate(0.25f);
    EXPECT_EQ(p.rate, 1.0f);
    std::string text = output();
    EXPECT_EQ(count_of(text, "Warning: r->s.cancel failed\n"), 2u);   // the carriage return is written as a line end
    EXPECT_EQ(count_of(text, "failed attempt to cancel task -- Event not found!"), 2u);
    p.playing = 0;
}

TEST_F(NotePairScorePlayerTest, PlayPairSendsAndSchedulesTheEnd) {
    uint8_t node = z->midi.open_output();
    fake_clear_sends();
    int due = far_future();
    struct Case {
        uint8_t status, d1, d2;
        int duration;
        bool scheduled;
        uint8_t end_d2;
    } cases[] = {
        {0x91, 60, 100, 1000, true, 0},   // note-on: ended by velocity 0
        {0xB0, 64, 127, 400, true, 0},    // pedal: 127 becomes 0
        {0xC0, 5, 0, 100, true, 0},       // not a note: warned, scheduled unchanged
        {0x91, 62, 100, -1, false, 0},    // no duration: nothing more
    };
    for (const Case& c : cases) {
        NotePair pair;
        pair.message.status = c.status;
        pair.message.data1 = c.d1;
        pair.message.data2 = c.d2;
        pair.message.node = node;
        pair.duration = c.duration;
        locked([&] { play_pair(&pair, 0.5f, due, z.get()); });
    }
    std::vector<FakeSend> sends = fake_sends();
    ASSERT_EQ(sends.size(), 4u);
    EXPECT_EQ(sends[0].word, 0x643C91u);
    EXPECT_EQ(sends[1].word, 0x7F40B0u);
    std::vector<Task> ends = scheduled(nullptr);
    ASSERT_EQ(ends.size(), 3u);
    // Pushed at the front: the newest first.
    EXPECT_EQ(ends[2].kind, msgtask);
    EXPECT_EQ(ends[2].time, due + 500);
    EXPECT_EQ(ends[2].msg.status, 0x91);
    EXPECT_EQ(ends[2].msg.data1, 60);
    EXPECT_EQ(ends[2].msg.data2, 0);
    EXPECT_EQ(ends[1].time, due + 200);
    EXPECT_EQ(ends[1].msg.data2, 0);
    EXPECT_EQ(ends[0].time, due + 50);
    EXPECT_EQ(ends[0].msg.status, 0xC0);
    EXPECT_EQ(ends[0].msg.data1, 5);
    EXPECT_EQ(count_of(output(), "Warning: something which is not a note has duration - invalid!\n"), 1u);
}

}  // namespace
