// The score players' shared timing: see scores/playback.h.
#include "scores/playback.h"

#include "core/zindo.h"
#include "scores/note_pair_score.h"
#include "timing/clock.h"

bool Playback::schedule(Zindo* r, int now, long double gap, TaskFunc tick, void* arg, const char* who) {
    last_time = now;
    int d = now;
    if (elapsed != -1 && index > 0) d = time_add(now, clamp_to_int((gap - elapsed) * rate));
    due_time = d;
    if (time_before(d, now))
        report_warning(&r->sink, "%s is running %ld demimilliseconds late", who, long(time_diff(now, d)));
    Task t;
    t.kind = functask;
    t.time = due_time;
    t.func = tick;
    t.arg = arg;
    if (r->s.insert(t, &task) == 0) return true;
    report_warning(&r->sink, "r->s.insert failed");
    elapsed = -1;
    playing = 0;
    return false;
}

int Playback::pause(Zindo* r, int now) {
    if (r->s.cancel(task) != 0) {
        report_warning(&r->sink, "r->s.cancel failed\r");
        return 1;
    }
    if (elapsed == -1) elapsed = 0;
    elapsed = clamp_to_int(elapsed + time_diff(now, last_time) / static_cast<long double>(rate));
    return 0;
}

bool Playback::step(int count, bool* waited) {
    if (++index < count) return false;
    index = 0;
    elapsed = -1;
    *waited = pass_waited != 0;
    pass_waited = 0;
    return true;
}

int Playback::delay_to(long double previous, long double next) {
    last_time = due_time;
    int delay = clamp_to_int((next - previous) * rate + 0.5L);
    // An entry may be due before the one that went (a transform moved it);
    // it is then due at once, and a delay of -1 would end the task.
    if (delay < 0) delay = 0;
    if (delay > 0) pass_waited = 1;
    due_time = time_add(due_time, delay);
    elapsed = -1;
    return delay;
}
