// BlurpParser: once a second, a quick rising run of thirteen notes from key 60
// to key 72. The module state and the task are visible so that tests can
// drive it directly.
#pragma once

#include <cstdint>

class Scheduler;

namespace blurp_module {
extern Scheduler* s;
extern uint8_t out;
extern int active;
extern unsigned run;  // counts the parser's runs: a task carries the one it was started in
// The argument of the current run's task; a task of an earlier run ends itself.
inline void* this_run() { return reinterpret_cast<void*>(uintptr_t(run)); }

int burst(void* arg);
}  // namespace blurp_module
