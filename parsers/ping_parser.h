// PingParser: a round-trip probe with short messages. Once a second it sends a
// note on or note off and prints how long the first note message coming back
// took, in demimilliseconds. The module state and the functions are visible
// so that tests can drive the probe directly.
#pragma once

#include <cstdint>

#include "midi/message.h"

class Zindo;

namespace ping_module {
extern Zindo* r;
extern uint8_t out;
extern int active;
extern int sent_time;   // -1 when no probe is outstanding
extern int ping_count;
extern unsigned run;  // counts the parser's runs: a task carries the one it was started in
// The argument of the current run's task; a task of an earlier run ends itself.
inline void* this_run() { return reinterpret_cast<void*>(uintptr_t(run)); }

int ping(void* arg);
void reply(const Message* m);
}  // namespace ping_module
