// ScorePlayer: what it sends and records, the resets at stop and at the end
// of a pass, the restore at play, transforms, muting, timing across pauses,
// and the function task. Timing is driven with given times far in the future
// (run_task does what the scheduler would at the due time); tests of play and
// stop themselves let the scheduler run the first event and wait for it.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "scores/score_parser.h"
#include "scores/score_player.h"
#include "tests/scores/score_env.h"
#include "tests/scores/smf_writer.h"

namespace {

using score_test::count_of;
using score_test::far_future;
using score_test::ScoreEnv;
using score_test::wait_for;
using smf::Track;

// What a send call carried, cut down to status and two data bytes. Node and time are dropped, so
// expected lists can be written as plain triples.
struct Sent {
    uint8_t status, d1, d2;
    bool operator==(const Sent& o) const { return status == o.status && d1 == o.d1 && d2 == o.d2; }
};
// Lets gtest print readable values when a comparison fails. The casts to int are needed because a
// uint8_t would print as a character, and the stream goes back to decimal after the status.
std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << std::hex << int(s.status) << std::dec << " " << int(s.d1) << " " << int(s.d2);
}

// Guards the list below, since play() lets the scheduler send events while the test is reading.
std::mutex sent_lock;
std::vector<Sent> sent;

// The send function given to the players here. It copies the bytes out of the message at once and
// keeps no pointer to it.
void record(const Message* m) {
    std::lock_guard<std::mutex> hold(sent_lock);
    sent.push_back({m->status, m->data1, m->data2});
}
// Returns a copy made under the lock, so a test can compare or index it while more events arrive.
std::vector<Sent> sent_now() {
    std::lock_guard<std::mutex> hold(sent_lock);
    return sent;
}
// The short messages sent, meta events left out.
std::vector<Sent> short_sent() {
    // Meta events arrive with status 0xF4, as the end of track does in the looping test. Without
    // them, a test can wait for a number of notes and controllers whatever tempo or end events the
    // track holds.
    std::vector<Sent> v;
    for (const Sent& s : sent_now())
        if (s.status != 0xF4) v.push_back(s);
    return v;
}
void clear_sent() {
    std::lock_guard<std::mutex> hold(sent_lock);
    sent.clear();
}

constexpr uint32_t hour = 96 * 7200;   // ticks, at 96 per quarter and 500000 us per quarter

class ScorePlayerTest : public ScoreEnv {
protected:
    // The list is global and outlives each test, so it is emptied before every one.
    void SetUp() override {
        ScoreEnv::SetUp();
        clear_sent();
    }
    // Goes through a real file in the current directory, overwritten by each call. The score holds
    // what it read, so a later call does not disturb an earlier score. With 96 ticks per quarter
    // and the default tempo, 96 ticks become 1000 demimilliseconds.
    SharedRef<Score> score_of(const std::vector<Track>& tracks) {
        smf::write("score.mid", smf::file(1, 96, tracks));
        MidiFile file("score.mid", &z->sink);
        SharedRef<Score> s(new Score(z.get()));
        s->read_from(file);
        return s;
    }
    SharedRef<Score> score_of(const Track& t) { return score_of(std::vector<Track>{t}); }
    // Stands in for play() where the time matters: do_start gets the given time, so due times are
    // exact offsets from it. The lock is held because the scheduler may be running tasks, and
    // playing is set first, as the player is to count as running from here on.
    void start(ScorePlayer& p, int now) {
        locked([&] {
            p.playing = 1;
            p.do_start(now);
        });
    }
    // The counterpart of start, with a given time. playing is cleared only when pause returns 0;
    // after a failed pause the player still counts as running.
    void halt(ScorePlayer& p, int now) {
        locked([&] {
            if (p.pause(now) == 0) p.playing = 0;
        });
    }
    static SharedRef<ScoreTransform> transposer(int n) { return SharedRef<ScoreTransform>(new Transposer(n)); }
};

// A file that cannot be opened leaves a score without events. play() must then neither set playing
// nor schedule a task, as there would be no event to run.
TEST_F(ScorePlayerTest, EmptyScoreNeverPlays) {
    MidiFile missing("missing.mid", &z->sink);
    SharedRef<Score> s(new Score(z.get()));
    s->read_from(missing);
    ScorePlayer p(z.get(), s, record);
    p.play();
    EXPECT_EQ(p.playing, 0);
    EXPECT_TRUE(scheduled(ScorePlayer::tick).empty());
}

TEST_F(ScorePlayerTest, StopSilencesHeldNotesAndPlayRestoresThem) {
    Track t;
    // The release is an hour off, so after the two events at time 0 nothing more is sent while the
    // test looks at stop and play.
    t.event(0, {0x90, 60, 100}).event(0, {0xB0, 7, 90}).event(hour, {0x80, 60, 0}).end();
    ScorePlayer p(z.get(), score_of(t), record);
    p.play();
    ASSERT_TRUE(wait_for([] { return short_sent().size() == 2; }));
    EXPECT_EQ(short_sent(), (std::vector<Sent>{{0x90, 60, 100}, {0xB0, 7, 90}}));
    clear_sent();
    p.stop();
    EXPECT_EQ(p.playing, 0);
    // Stop resets only what the score changed: the held key gets velocity 0, and controller 7 goes
    // back to 127 together with its low half, controller 39.
    EXPECT_EQ(sent_now(), (std::vector<Sent>{{0x90, 60, 0}, {0xB0, 7, 127}, {0xB0, 39, 127}}));
    clear_sent();
    p.play();
    // The restore comes before the next event, which is an hour away.
    EXPECT_EQ(sent_now(), (std::vector<Sent>{{0xB0, 7, 90}, {0xB0, 39, 0}, {0x90, 60, 32}}));
    // The index still points at the release, so playing goes on from there and the first two
    // events are not sent again.
    EXPECT_EQ(p.index, 2);
    p.stop();
}

TEST_F(ScorePlayerTest, EachPassEndsWithAResetAndLoopsAtOnce) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(0, {0xC0, 5}).end(96);
    ScorePlayer p(z.get(), score_of(t), record);
    p.loop = 1;
    start(p, far_future());
    // run_task returns the wait until the next run: 0 from the note to the program change at the
    // same time, then 1000 for the 96 ticks to the end of track. A return of -1 would end the
    // task.
    EXPECT_EQ(run_task(p.task), 0);
    EXPECT_EQ(run_task(p.task), 1000);
    EXPECT_EQ(run_task(p.task), 0);   // end of track, the last event: event 0 at once
    std::vector<Sent> expected = {{0x90, 60, 100}, {0xC0, 5, 0}, {0xF4, 0, 0}, {0x90, 60, 0}, {0xC0, 0, 0}};
    EXPECT_EQ(sent_now(), expected);
    // The reset does not change the record: the second pass counts on from it.
    EXPECT_EQ(p.states->state(0, 0)->key_count[60], 1);
    run_task(p.task);
    // The track never releases key 60, so its count goes from 1 to 2 when the second pass sends
    // the note-on again.
    EXPECT_EQ(p.states->state(0, 0)->key_count[60], 2);
    EXPECT_EQ(p.playing, 1);
    halt(p, p.due_time);
}

// A looping pass that never waits would be resent without pause: the player
// plays it once, resets as at every end of a pass, and stops with a word.
TEST_F(ScorePlayerTest, LoopingPassThatLastsNoTimePlaysOnceAndStops) {
    Track one_instant, tempo_zero;
    // A pass is measured from its first event to its last, so the silence before tick 96 does not
    // count and this one lasts 0.
    one_instant.event(96, {0x90, 60, 100}).event(0, {0xC0, 5}).end();
    // At tempo 0 a tick takes no time, so ticks 96, 192 and 288 all fall at time 0 although the
    // deltas differ. The tempo event itself makes this track one event longer.
    tempo_zero.tempo(0, 0).event(96, {0x90, 60, 100}).event(96, {0xC0, 5}).end(96);
    struct Case {
        const char* name;
        Track track;
        int events;
    } cases[] = {{"every event at one instant", one_instant, 3}, {"tempo 0", tempo_zero, 4}};
    for (const Case& c : cases) {
        clear_sent();
        ScorePlayer p(z.get(), score_of(c.track), record);
        p.loop = 1;
        start(p, far_future());
        // All events but the last ask to be run again at once. The last would do the same in a
        // normal loop, but here it must return -1.
        for (int i = 1; i < c.events; ++i) EXPECT_EQ(run_task(p.task), 0) << c.name;
        EXPECT_EQ(run_task(p.task), -1) << c.name;
        EXPECT_EQ(p.playing, 0) << c.name;
        EXPECT_EQ(p.index, 0) << c.name;
        EXPECT_TRUE(scheduled(ScorePlayer::tick).empty()) << c.name;
        // Both tracks give the same list because the tempo and end events are filtered out.
        EXPECT_EQ(short_sent(), (std::vector<Sent>{{0x90, 60, 100}, {0xC0, 5, 0}, {0x90, 60, 0}, {0xC0, 0, 0}}))
            << c.name;
        EXPECT_EQ(count_of(output(),
                           "Warning: ScorePlayer stops instead of looping: a pass through its score "
                           "lasts 0 demimilliseconds\n"),
                  1u)
            << c.name;
        // Empties the captured output so that the next case counts only its own warning.
        score_test::clear_captured();
    }
}

// A release with no note-on before it leaves the count at 0, so the resets
// send nothing for that key.
TEST_F(ScorePlayerTest, ReleaseWithoutANoteOnSendsNoNoteOffsAtTheReset) {
    Track t;
    t.event(0, {0x80, 60, 0}).end(96);
    ScorePlayer p(z.get(), score_of(t), record);
    p.loop = 1;
    start(p, far_future());
    run_task(p.task);
    EXPECT_EQ(run_task(p.task), 0);  // the end of the pass, with its reset
    EXPECT_EQ(p.states->state(0, 0)->key_count[60], 0);
    EXPECT_EQ(short_sent(), (std::vector<Sent>{{0x80, 60, 0}}));
    halt(p, p.due_time);
    EXPECT_EQ(short_sent(), (std::vector<Sent>{{0x80, 60, 0}}));
}

TEST_F(ScorePlayerTest, NonLoopingPlayerResetsAndStopsAtTheEnd) {
    Track t;
    t.event(0, {0x90, 60, 100}).end(96);
    ScorePlayer p(z.get(), score_of(t), record);
    start(p, far_future());
    run_task(p.task);
    // The end of track resets the note and returns -1, which ends the task. The index is back at
    // 0, so a later play would begin with the first event.
    EXPECT_EQ(run_task(p.task), -1);
    EXPECT_EQ(p.playing, 0);
    EXPECT_EQ(p.index, 0);
    EXPECT_EQ(short_sent(), (std::vector<Sent>{{0x90, 60, 100}, {0x90, 60, 0}}));
}

TEST_F(ScorePlayerTest, TransformsChangeWhatIsSentAndRecorded) {
    Track t;
    t.event(0, {0x90, 120, 100}).event(0, {0x90, 5, 100}).event(hour, {0xC0, 1}).end();
    ScorePlayer up(z.get(), score_of(t), record);
    up.add_transform(transposer(15));
    start(up, far_future());
    run_task(up.task);
    run_task(up.task);
    // 120 + 15 = 135 is past the last MIDI key, yet the record uses it as it is, while the message
    // sent gets 135 - 12 = 123. Keeping the record unfolded means that two keys folded onto the
    // same one stay apart.
    EXPECT_EQ(up.states->state(0, 0)->key_count[135], 1);   // recorded unfolded
    EXPECT_EQ(up.states->state(0, 0)->key_count[20], 1);
    EXPECT_EQ(sent_now(), (std::vector<Sent>{{0x90, 123, 100}, {0x90, 20, 100}}));   // sent folded
    halt(up, up.due_time);

    clear_sent();
    // The score is shared with the first player. Each player has its own transforms and record, so
    // the counts below start from 0.
    ScorePlayer down(z.get(), up.score, record);
    down.add_transform(transposer(-10));
    down.muted = 1;   // no resets sent, to keep the check short
    start(down, far_future());
    run_task(down.task);
    run_task(down.task);
    EXPECT_EQ(down.states->state(0, 0)->key_count[110], 1);
    // 5 - 10 = -5, which is 251 as an unsigned byte, and the record counts it there.
    EXPECT_EQ(down.states->state(0, 0)->key_count[251], 1);
    halt(down, down.due_time);
}

TEST_F(ScorePlayerTest, ReplacingATransformMovesTheSoundingNotes) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(hour, {0x80, 60, 0}).end();
    ScorePlayer p(z.get(), score_of(t), record);
    p.add_transform(transposer(3));
    // Nothing has played yet, so there are no notes to move and nothing to send.
    EXPECT_TRUE(sent_now().empty());
    p.play();
    ASSERT_TRUE(wait_for([] { return sent_now().size() == 1; }));
    EXPECT_EQ(sent_now()[0], (Sent{0x90, 63, 100}));
    clear_sent();
    p.add_transform(transposer(5));
    // A second transposer takes the place of the first and is not stacked on it: key 60 goes to
    // 65, not to 60 + 3 + 5 = 68.
    EXPECT_EQ(p.transform_count, 1);
    EXPECT_EQ(static_cast<Transposer*>(p.transforms[0].get())->semitones, 5);
    // The old pitch is turned off before the new one is turned on, again at the restore velocity
    // of 32.
    EXPECT_EQ(sent_now(), (std::vector<Sent>{{0x90, 63, 0}, {0x90, 65, 32}}));
    // The count moves with the note. The release of key 60 will be transposed to 65 by the new
    // transform, so it must find its count there.
    EXPECT_EQ(p.states->state(0, 0)->key_count[65], 1);
    EXPECT_EQ(p.states->state(0, 0)->key_count[63], 0);
    EXPECT_EQ(p.playing, 1);
    // Changing the transform leaves exactly one event task; a second one would play the score
    // twice.
    EXPECT_EQ(scheduled(ScorePlayer::tick).size(), 1u);
    clear_sent();
    p.stop();
    EXPECT_EQ(sent_now(), (std::vector<Sent>{{0x90, 65, 0}}));
}

TEST_F(ScorePlayerTest, AddingATransformToAStoppedPlayerSendsNothing) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(hour, {0x80, 60, 0}).end();
    ScorePlayer p(z.get(), score_of(t), record);
    // Muted while it runs and halts, so that the list is still empty when the transforms are
    // added.
    p.muted = 1;
    start(p, far_future());
    run_task(p.task);
    halt(p, p.due_time);
    p.muted = 0;
    // Holds on to the old record, to show that the change builds a new one and leaves this one as
    // it was, with key 60 still counted.
    SharedRef<ChannelStateSet> before = p.states;
    p.add_transform(transposer(2));
    p.add_transform(SharedRef<ScoreTransform>(new Transposer(4)));
    EXPECT_TRUE(sent_now().empty());
    EXPECT_EQ(p.transform_count, 1);
    EXPECT_NE(p.states.get(), before.get());
    // 60 + 4 = 64: the second transposer replaced the first, otherwise the count would be at 66.
    EXPECT_EQ(p.states->state(0, 0)->key_count[64], 1);
    EXPECT_EQ(before->state(0, 0)->key_count[60], 1);
}

TEST_F(ScorePlayerTest, MutedPlayerRecordsSilentlyAndUnmutedPlayRestores) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(0, {0xE0, 0, 0x50}).event(hour, {0x80, 60, 0}).end();
    ScorePlayer p(z.get(), score_of(t), record);
    p.muted = 1;
    p.play();
    // Nothing is sent while muted, so the index is what shows that both events at time 0 have run.
    // It is read under the lock because the scheduler advances it.
    ASSERT_TRUE(wait_for([&] { return locked([&] { return p.index == 2; }); }));
    p.stop();
    EXPECT_TRUE(sent_now().empty());
    EXPECT_EQ(p.states->state(0, 0)->key_count[60], 1);
    p.muted = 0;
    p.play();
    // What was recorded while muted is now sent, the pitch bend before the note.
    EXPECT_EQ(sent_now(), (std::vector<Sent>{{0xE0, 0, 0x50}, {0x90, 60, 32}}));
    p.stop();
}

TEST_F(ScorePlayerTest, PauseKeepsTheScoreTimeThatPassed) {
    struct Case {
        int paused_after;
        float rate_after;
        int due_after_restart;
        int late;
    } cases[] = {{300, 1.0f, 700, 0}, {300, 0.5f, 350, 0}, {1400, 1.0f, -400, 400}};
    for (const Case& c : cases) {
        Track t;
        t.event(0, {0xC0, 1}).event(96, {0xC0, 2}).end();
        ScorePlayer p(z.get(), score_of(t), record);
        int t0 = far_future();
        start(p, t0);
        run_task(p.task);
        halt(p, t0 + c.paused_after);
        p.set_rate(c.rate_after);
        // The long gap must not show in the result: only the time played before the pause counts.
        int t1 = t0 + 100000;
        start(p, t1);
        EXPECT_EQ(p.task->task.time, t1 + c.due_after_restart) << c.paused_after;
        std::string late = "Warning: ScorePlayer is running " + std::to_string(c.late) + " demimilliseconds late\n";
        EXPECT_EQ(count_of(output(), late), c.late > 0 ? 1u : 0u);
        halt(p, t1);
    }
}

TEST_F(ScorePlayerTest, FailedInsertResetsAndStops) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(hour, {0x80, 60, 0}).end();
    ScorePlayer p(z.get(), score_of(t), record);
    p.muted = 1;
    start(p, far_future());
    run_task(p.task);
    halt(p, p.due_time);
    p.muted = 0;
    // Takes up the task pool, so that the insert in play() fails. The tasks are cancelled right
    // after, before anything else needs a slot.
    std::vector<TaskHandle> filled = fill_pool(0);
    p.play();
    cancel_all(filled);
    EXPECT_EQ(p.playing, 0);
    EXPECT_EQ(p.elapsed, -1);
    // Restored, then reset when the start failed.
    EXPECT_EQ(sent_now(), (std::vector<Sent>{{0x90, 60, 32}, {0x90, 60, 0}}));
    EXPECT_EQ(count_of(output(), "Warning: r->s.insert failed\n"), 1u);
}

TEST_F(ScorePlayerTest, FailedCancelChangesNothing) {
    Track t;
    t.event(0, {0x90, 60, 100}).event(hour, {0x80, 60, 0}).end();
    ScorePlayer p(z.get(), score_of(t), record);
    start(p, far_future());
    // Cancels the task behind the player's back. stop, set_rate and add_transform each have to
    // cancel it first, and when that fails they must leave the player as it was and warn, hence
    // three warnings.
    z->s.cancel(p.task);
    p.stop();
    p.set_rate(2.0f);
    p.add_transform(transposer(1));
    EXPECT_EQ(p.playing, 1);
    EXPECT_EQ(p.rate, 1.0f);
    EXPECT_EQ(p.transform_count, 0);
    EXPECT_TRUE(sent_now().empty());
    EXPECT_EQ(count_of(output(), "Warning: r->s.cancel failed\n"), 3u);
    // Cleared by hand, since stop() cannot do it once its cancel fails.
    p.playing = 0;
}

// Score functions.

struct Call {
    void* arg;
    ScorePlayer* player;
};
// The calls made to remember, in order. SetUp empties the list, as it outlives each test.
std::vector<Call> calls;
void remember(void* arg, ScorePlayer* player) { calls.push_back({arg, player}); }

class ScoreFunctionTest : public ScorePlayerTest {
protected:
    void SetUp() override {
        ScorePlayerTest::SetUp();
        calls.clear();
        Track t;
        // Events at 0 and 1000, with the end of track also at 1000. Each test adds its own
        // functions before it makes a player.
        t.event(0, {0xC0, 1}).event(96, {0xC0, 2}).end();
        score = score_of(t);
    }
    SharedRef<Score> score;
    // Only their addresses matter: they tell the two functions' calls apart.
    int a = 1, b = 2;
};

TEST_F(ScoreFunctionTest, NoFunctionsNoFunctionTask) {
    ScorePlayer p(z.get(), score, record);
    start(p, far_future());
    EXPECT_TRUE(scheduled(ScorePlayer::func_callback).empty());
    // -1 means that no function is waiting to run.
    EXPECT_EQ(p.function_index, -1);
    halt(p, p.due_time);
    EXPECT_EQ(output().find("Warning"), std::string::npos);
}

TEST_F(ScoreFunctionTest, FunctionsRunAtScoreTimes) {
    score->add_function(remember, &a, 500);
    score->add_function(remember, &b, 1500);
    ScorePlayer p(z.get(), score, record);
    p.rate = 2.0f;   // function times are not scaled
    int t0 = far_future();
    start(p, t0);
    ASSERT_EQ(p.function_index, 0);
    // Due after 500 and not 1000, although the rate of 2 would double event times. The return
    // value below is likewise the plain gap, 1500 - 500 = 1000.
    EXPECT_EQ(p.function_task->task.time, t0 + 500);
    EXPECT_EQ(run_task(p.function_task), 1000);
    EXPECT_EQ(p.function_index, 1);
    EXPECT_EQ(run_task(p.function_task), -1);
    EXPECT_EQ(p.function_index, -1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arg, &a);
    EXPECT_EQ(calls[0].player, &p);
    EXPECT_EQ(calls[1].arg, &b);
    halt(p, t0);
}

TEST_F(ScoreFunctionTest, PauseCancelsTheFunctionTaskAndStartFindsThePosition) {
    score->add_function(remember, &a, 500);
    score->add_function(remember, &b, 1500);
    ScorePlayer p(z.get(), score, record);
    int t0 = far_future();
    start(p, t0);
    halt(p, t0 + 100);
    EXPECT_EQ(p.function_index, -1);
    EXPECT_TRUE(scheduled(ScorePlayer::func_callback).empty());
    start(p, t0 + 5000);   // still before event 0: position 100
    // 100 had passed before the pause, so 500 - 100 = 400 remain.
    EXPECT_EQ(p.function_task->task.time, t0 + 5400);
    run_task(p.task);      // event 0
    halt(p, t0 + 5000 + 700);
    start(p, t0 + 9000);   // position 0 + 700: the second function is next
    EXPECT_EQ(p.function_index, 1);
    // The function at 500 is already behind position 700 and is passed over. The next is due after
    // 1500 - 700 = 800.
    EXPECT_EQ(p.function_task->task.time, t0 + 9800);
    halt(p, t0 + 9000);
}

TEST_F(ScoreFunctionTest, FunctionsMayStopAndStartTheirPlayer) {
    // The stop and play happen inside the running function task. They must neither end that task
    // nor schedule another, and the index must still lead to the function at 600, so the task
    // returns 600 - 500 = 100.
    score->add_function([](void*, ScorePlayer* p) { p->stop(); p->play(); }, nullptr, 500);
    score->add_function(remember, &b, 600);
    ScorePlayer p(z.get(), score, record);
    p.loop = 1;   // so that the end of a pass, in real time, cannot end the function task
    int t0 = far_future();
    start(p, t0);
    EXPECT_EQ(run_task(p.function_task), 100);
    EXPECT_EQ(p.playing, 1);
    EXPECT_EQ(scheduled(ScorePlayer::func_callback).size(), 1u);   // no second function task
    EXPECT_EQ(scheduled(ScorePlayer::tick).size(), 1u);
    EXPECT_EQ(output().find("something is wrong"), std::string::npos);
    p.stop();
}

TEST_F(ScoreFunctionTest, InconsistentFunctionStateIsReported) {
    score->add_function(remember, &a, 500);
    ScorePlayer p(z.get(), score, record);
    // An index past the single function. The callback has to check it before using it, so it
    // returns -1 and calls nothing.
    p.function_index = 3;
    EXPECT_EQ(ScorePlayer::func_callback(&p), -1);
    EXPECT_TRUE(calls.empty());
    int t0 = far_future();
    start(p, t0);   // a function task is registered already
    EXPECT_TRUE(scheduled(ScorePlayer::func_callback).empty());
    std::string text = output();
    EXPECT_EQ(count_of(text, "Warning: Something is wrong in ScorePlayer::func_callback()\n"), 1u);
    EXPECT_EQ(count_of(text, "Warning: something is wrong in ScorePlayer::do_start\n"), 1u);
    // Back to the value for no function task, which is the true state here, before the player is
    // halted.
    p.function_index = -1;
    halt(p, t0);
}

TEST_F(ScoreFunctionTest, FailedFunctionInsertLetsEventsPlayOn) {
    score->add_function(remember, &a, 500);
    ScorePlayer p(z.get(), score, record);
    // Leaves room for one task. The event task takes it, so the insert of the function task fails,
    // and the events must play on without it.
    std::vector<TaskHandle> filled = fill_pool(1);
    start(p, far_future());
    cancel_all(filled);
    EXPECT_EQ(p.playing, 1);
    EXPECT_EQ(p.function_index, -1);
    EXPECT_EQ(count_of(output(), "Warning: r->s.insert failed for functask in ScorePlayer::do_start\n"), 1u);
    halt(p, p.due_time);
    start(p, far_future());   // the next start schedules it
    EXPECT_EQ(scheduled(ScorePlayer::func_callback).size(), 1u);
    halt(p, p.due_time);
}

TEST_F(ScoreFunctionTest, FunctionTaskEndsWithTheLastPass) {
    score->add_function(remember, &a, 500);
    // Lies beyond the end of track at 1000, so a single pass never reaches it. Its task must go
    // when the pass ends and not wait for that time.
    score->add_function(remember, &b, 5000);
    ScorePlayer p(z.get(), score, record);
    start(p, far_future());
    run_task(p.task);
    EXPECT_EQ(run_task(p.task), 0);
    EXPECT_EQ(run_task(p.task), -1);   // end of track at 1000
    EXPECT_EQ(p.playing, 0);
    EXPECT_EQ(p.function_index, -1);
    EXPECT_TRUE(scheduled(ScorePlayer::func_callback).empty());
}

TEST_F(ScoreFunctionTest, DestroyedPlayerTakesItsFunctionTaskAlong) {
    score->add_function(remember, &a, 500);
    // Held by pointer so that the player can be destroyed before the check on the scheduler.
    auto p = std::make_unique<ScorePlayer>(z.get(), score, record);
    start(*p, far_future());
    // As after a function stopped its player: the function task runs alone.
    locked([&] {
        z->s.cancel(p->task);
        p->playing = 0;
    });
    // The function task carries the player's address as its argument, so if it outlived the
    // player, its next run would use freed memory.
    p.reset();
    EXPECT_TRUE(scheduled(ScorePlayer::func_callback).empty());
}

}  // namespace
