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

int burst(void* arg);
}  // namespace blurp_module
