// Playback: the timing both score players share (NotePairScorePlayer and
// ScorePlayer). Entries are due at nominal times derived from the score, not
// from the moment the previous one ran, so scheduler lateness does not
// accumulate; a pause keeps the score time already passed since the previous
// entry, so that play resumes inside the gap; the rate scales the score's time.
// Everything here runs under the big lock and the player's own lock, or on
// the scheduler thread in the player's task, and allocates nothing.
#pragma once

#include <cstdint>

#include "scheduler/scheduler.h"

class Zindo;

struct Playback {
    int playing = 0;
    int muted = 0;
    int loop = 0;
    TaskHandle task = nullptr;
    float rate = 1.0f;
    int index = 0;
    int elapsed = -1;
    int last_time = 0;
    int due_time = 0;
    // Non-zero once the current pass has waited between two entries. A
    // looping pass that never waits would resend the score without pause on
    // the scheduler thread, so such a player stops after one pass.
    int pass_waited = 0;

    // Schedules the player's task (tick, with arg) for the entry at index,
    // starting at now: at once, or for the rest of the gap a pause left
    // (gap: the score time from the entry before to this one). `who` names
    // the player in the Warnings. False, and the player stopped, when the
    // scheduler refuses the task.
    bool schedule(Zindo* r, int now, long double gap, TaskFunc tick, void* arg, const char* who);
    // Cancels the task and keeps the score time passed since the last entry;
    // 1 when the task cannot be cancelled (it is running).
    int pause(Zindo* r, int now);
    // The entry at index has gone: moves on. True at the end of a pass, with
    // index back at 0 and `waited` saying whether the pass waited at all.
    bool step(int count, bool* waited);
    // The task's delay to the next entry, from the score times of the one
    // that went and the next, due on the nominal grid.
    int delay_to(long double previous, long double next);
};
