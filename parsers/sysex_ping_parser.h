// SysexPingParser: a round-trip probe with system exclusive. Once a second it
// sends F0 7D F7 and prints how long the first system message coming back
// took, in demimilliseconds (PingParser's probe, parsers/ping_parser.h, with
// another message). The state and the functions are visible so that tests
// can drive the probe directly.
#pragma once

#include "parsers/ping_parser.h"

namespace sysex_ping_module {
extern PingProbe probe;
inline void* this_run() { return probe.this_run(); }

int sysex_ping(void* arg);
void reply(const Message* m);
}  // namespace sysex_ping_module
