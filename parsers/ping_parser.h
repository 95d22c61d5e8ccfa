// PingParser: a round-trip probe with short messages. Once a second it sends a
// note on or note off and prints how long the first note message coming back
// took, in demimilliseconds. The probe's bookkeeping (PingProbe) is the one
// SysexPingParser uses too. The state and the functions are visible so that
// tests can drive the probe directly.
#pragma once

#include <cstdint>

#include "midi/message.h"

class Zindo;

// A round-trip probe: its task sends a probe every 2000 demimilliseconds, the
// first reply is timed and printed, and a probe left unanswered at the next is
// said dropped, its number used up. Its state changes under the big lock.
struct PingProbe {
    Zindo* r = nullptr;
    uint8_t out = 0;
    int active = 0;
    int sent_time = -1;  // -1 when no probe is outstanding
    int ping_count = 0;
    unsigned run = 0;  // counts the parser's runs: a task carries the one it was started in

    // The argument of the current run's task; a task of an earlier run ends itself.
    void* this_run() const { return reinterpret_cast<void*>(uintptr_t(run)); }
    // The task's first step: false when it is to end (its parser went, or
    // another run began); otherwise it says a probe left unanswered.
    bool due(void* arg);
    // The probe went at t (read before it was sent): the task's next period.
    int sent(int32_t t);
    // A reply, timed from the probe outstanding.
    void reply();
    // From the parser's constructor, its nodes open: a new run, whose task
    // (task, this_run()) first runs a period from now.
    void start(uint8_t node, int (*task)(void*));
    // From the parser's destructor: the run's task ends at its next turn.
    void stop();
};

namespace ping_module {
extern PingProbe probe;
inline void* this_run() { return probe.this_run(); }

int ping(void* arg);
void reply(const Message* m);
}  // namespace ping_module
