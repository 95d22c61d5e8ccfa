// The beat clock: musical time beside the scheduler's half-milliseconds. Beats
// are counted from a start at a tempo in beats per minute, our own or the one
// of a MIDI clock arriving on an input, and parsers schedule tasks at a beat or
// at a fraction of one. What is meant for a beat is handed to the output ahead
// of it, by the output's lead (MIDIsvc::send_ahead_us), and sent with
// MIDIsvc::send_at for the microsecond of the beat, so that it leaves at the
// beat. Everything here runs under the environment's big lock: on the
// scheduler thread (handlers, tasks) or on a thread holding it.
//
// Following a MIDI clock: the clocks (F8) are numbered as they come, and a
// straight line fitted by least squares through the arrival times of the
// last fit_size of them gives the tick's length (the tempo) and where the next
// ticks fall (the phase): jitter of the clocks averages out, and a clock that
// falls well off the line twice running (a change of tempo, a gap) starts the
// fit again from the last few ticks, so that a new tempo is taken within a
// beat. Start (FA), Continue (FB) and Song Position (F2) place the beats: the
// first clock after Start is beat 0, after Continue the clock at the song
// position (24 clocks a beat, 6 a sixteenth). Stop (FC) halts the beats; the
// clocks that go on meanwhile keep the tempo. Clocks with no Start give their
// tempo to the beats, which keep their own phase. No clock for a second, and
// the beats go on at the clock's own tempo from where they are, said once.
#pragma once

#include <cstdint>

#include "base/text_win.h"

class Scheduler;
struct Message;

// A task at a beat. Called once the beat is nearer than its output's lead
// (at the beat itself on an output that cannot place sends in time), with the
// beat and the microsecond it falls on, on the program's clock (clock_now_us);
// at_us may lie a little in the past when the beat came sooner than foreseen.
// It sends what belongs to the beat with MIDIsvc::send_at(&m, at_us) and
// returns the beats to its next run (a fraction is fine: 1.0 / 24), or a
// negative number to end.
using BeatFunc = double (*)(void* arg, double beat, int64_t at_us);

class BeatClock;
struct BeatTask {
    BeatFunc func = nullptr;  // null: the record is free
    void* arg = nullptr;
    double beat = 0;  // the next beat it runs for
    double step = 0;  // what it returned last (0: not run yet)
    uint8_t node = 0;
    BeatClock* owner = nullptr;
    void* scheduled = nullptr;  // the scheduler's record that runs it
    int32_t due = 0;  // that record's due time
    unsigned generation = 0;  // of the beats' placing it was scheduled under
};
using BeatHandle = BeatTask*;

// Tempos in beats per minute.
constexpr double tempo_least = 20.0;
constexpr double tempo_most = 300.0;
constexpr double tempo_default = 120.0;
// A beat's instant that is not known (the beats are halted).
constexpr int64_t beat_time_unknown = INT64_MIN;

// ZINDO_TEMPO: 20 to 300 beats per minute, decimals allowed; unset, 120. A
// value that is not such a tempo gets one Warning on sink and 120.
double zindo_tempo(text_win** sink);

class BeatClock {
public:
    static constexpr int task_count = 64;
    static constexpr int fit_size = 64;
    // How long without a clock before the beats go back to their own tempo.
    static constexpr int64_t clock_timeout_us = 1000000;

    enum class Source {
        own,  // our own tempo and phase
        clock_tempo,  // a clock's tempo, our own phase (clocks with no Start)
        clock,  // a running clock's tempo and phase
    };

    BeatClock(Scheduler* s, text_win** sink);
    BeatClock(const BeatClock&) = delete;
    BeatClock& operator=(const BeatClock&) = delete;

    // Own time: beat 0 at at_us, at bpm (clamped to 20..300); whatever clock
    // was followed is let go. Beats run from there. With an output node, our
    // own beats keep that output's clock (JACK's frames, whose pace may part
    // from ours by some 100 ppm): a beat lasts 60 / bpm seconds of it.
    void start(int64_t at_us, double bpm, int node = -1);
    // Our own tempo from now on (now_us), without a jump in phase; 1 when bpm
    // is out of range (nothing changes). While a clock is followed, it is the
    // tempo the beats go back to when the clock stops coming.
    int set_tempo(double bpm, int64_t now_us);
    double own_tempo() const { return own_bpm; }

    // The tempo the beats go at now, followed or our own.
    double tempo() const;
    Source source() const { return src; }
    // Beats advance: false after Stop, and after Start until its first clock.
    bool running() const;
    // The instant of a beat (beat_time_unknown while halted), and the beat
    // at an instant (while halted, where the beats stand).
    int64_t us_of_beat(double beat) const;
    double beat_at(int64_t us) const;

    // Tasks at beats; null func or a full table (64) gives 1. The output
    // node decides the lead. handle, when given, names it for cancel.
    int at_beat(double beat, uint8_t node, BeatFunc func, void* arg, BeatHandle* handle = nullptr);
    int cancel(BeatHandle handle);
    // The record of slot i, for a walk of the pending tasks (null: free).
    const BeatTask* task(int i) const { return tasks[i].func ? &tasks[i] : nullptr; }

    // A note for an instant (a beat's at_us): on an output that places sends
    // in time, the note and its release duration_us later, both for their
    // instants; on any other, the note now and its release a task that many
    // microseconds (on the half-millisecond grid) later. 1 when the release
    // finds no task record.
    int play_note_at(const Message& on, int64_t at_us, int64_t duration_us);

    // Following: hand every system message of the input here (its
    // arrival_us is the clock's instant); other messages are ignored. The
    // second form takes the status, data bytes and arrival as they are.
    void follow(const Message* m);
    void follow_at(uint8_t status, uint8_t d1, uint8_t d2, int64_t arrival_us);
    // Lets go of a clock that has not come for a second (said once, Info).
    // The beat tasks call it; call it yourself to ask.
    void check_clock(int64_t now_us);
    // Ticks fitted now, and the microseconds of a tick (for tests).
    int fitted() const { return count; }
    double tick_us() const { return tick; }

    // Back to the state of a new clock: own time at 120, not started, no
    // tasks (each still scheduled is cancelled).
    void reset();

private:
    static int run_task(void* record);
    int32_t schedule(BeatTask& t, int64_t now_us);
    // The beats moved: every task looks again now.
    void replan();
    int end_run(int result) {
        in_run = nullptr;
        return result;
    }
    void own_anchor(int64_t at_us);
    int64_t to_out(int64_t us) const;
    int64_t from_out(int64_t out_us) const;
    void fit();
    void restart_fit_from(int keep);
    void clock_tick(int64_t at_us);
    double fit_at(int64_t index) const;

    Scheduler* s;
    text_win** sink;
    BeatTask tasks[task_count];

    Source src = Source::own;
    double own_bpm = tempo_default;
    // Anchored beats (own time, and a clock's tempo without its phase):
    // beat anchor_beat at anchor_us, one beat every beat_us. These, and the
    // ticks of a clock followed, are kept on the clock of clock_node (JACK's
    // frames, where a clock arriving was stamped and a click will be
    // written), else on ours.
    int64_t anchor_us = 0;
    double anchor_beat = 0;
    double beat_us = 500000;
    int clock_node = -1;  // the output whose clock our own beats keep (-1: ours)
    bool started = false;

    // The clock: the arrival of each tick numbered by `index` in a ring, the
    // line fitted through them (the time of the last tick and a tick's
    // length), the song position of the next tick while running.
    int64_t at[fit_size] = {};
    int64_t index_of[fit_size] = {};
    int count = 0;  // ticks in the fit
    int64_t next_index = 0;  // the number the next tick gets
    double line_last = 0;  // fitted time of the last tick (us, from last_us)
    int64_t last_us = 0;  // arrival of the last tick
    double tick = 500000.0 / 24;
    double spread = 0;  // the ticks' mean squared distance from the line
    int off_line = 0;  // ticks running that fell off the line, and on which side
    bool transport = false;  // Start or Continue came (and no Stop since)
    bool placed = false;  // a tick has come since: song positions are on the line
    int64_t song_next = 0;  // song position (in ticks) of the next tick
    int64_t song_offset = 0;  // song position - index, for the ticks since placed
    int64_t last_seen_us = 0;  // the last clock or transport message
    // One more each time the beats are placed anew (a start, Start,
    // Continue, a song position): tasks find their next beat again.
    unsigned generation = 0;
    BeatTask* in_run = nullptr;  // the task whose function runs now
};
