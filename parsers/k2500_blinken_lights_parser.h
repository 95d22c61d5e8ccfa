// K2500BlinkenLightsParser: once a second a type 0x14 system-exclusive message
// to a Kurzweil K2500, stepping one value through a cycle of eight. The module
// state and the task are visible so that tests can drive it directly.
#pragma once

#include <cstdint>

class MIDIsvc;
class Scheduler;

namespace k2500_lights_module {
extern const uint8_t blink_pattern[8];
extern MIDIsvc* midi;
extern Scheduler* s;
extern uint8_t out;
extern int active;
extern int blink_step;   // index into blink_pattern of the next message
extern unsigned run;  // counts the parser's runs: a task carries the one it was started in
// The argument of the current run's task; a task of an earlier run ends itself.
inline void* this_run() { return reinterpret_cast<void*>(uintptr_t(run)); }

int blink(void* arg);
}  // namespace k2500_lights_module
