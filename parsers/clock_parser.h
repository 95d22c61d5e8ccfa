// ClockParser: a MIDI clock master on the chosen output. When chosen it sends
// Song Position 0 and Start, then 24 clocks a beat at ZINDO_TEMPO (the first
// right after Start), each placed at its microsecond where the output can
// (on JACK at its frame); Stop at Return and however the program ends.
#pragma once

#include <cstdint>

namespace clock_module {
extern uint8_t out;
extern double bpm;
extern unsigned run;
inline void* this_run() { return reinterpret_cast<void*>(uintptr_t(run)); }
// The beat task: one clock, then the next a 24th of a beat later.
double tick(void* arg, double beat, int64_t at_us);
}  // namespace clock_module
