// The runs of a parser driven by a function task that keeps itself going
// (BlurpParser, K2500BlinkenLightsParser, the ping parsers' probe): each start
// of the parser is a new run, and its task carries the run's number, so that
// a task of an earlier run (the parser chosen again before that task's last
// turn) ends itself, as the current one does once `active` is cleared.
#pragma once

#include <cstdint>

#include "scheduler/scheduler.h"
#include "timing/clock.h"

// The argument a run's task carries.
inline void* task_run_id(unsigned run) { return reinterpret_cast<void*>(uintptr_t(run)); }

// Begins the next run: active set, the run counted and its task inserted,
// first due `first` demimilliseconds from now. Under the big lock: a task of
// an earlier run may still be waiting for its last turn on the scheduler
// thread.
inline void begin_task_run(Scheduler& s, int& active, unsigned& run, int (*task)(void*), int32_t first) {
    active = 1;
    ++run;
    Task t;
    t.kind = functask;
    t.func = task;
    t.arg = task_run_id(run);
    t.time = time_add(clock_now(), first);
    s.insert(t);
}
