// ClickParser: a click on every beat on the chosen output, a note on channel
// 10 (key 76 on the first beat of a bar of four, 77 on the others, velocity
// 100, released 30 ms later). The beats are those of a MIDI clock arriving on
// the chosen input while one arrives, else its own at ZINDO_TEMPO.
#pragma once

#include <cstdint>

struct Message;

namespace click_module {
extern uint8_t out;
extern unsigned run;
inline void* this_run() { return reinterpret_cast<void*>(uintptr_t(run)); }
constexpr int drum_channel = 9;
constexpr int bar_key = 76;
constexpr int beat_key = 77;
constexpr int velocity = 100;
constexpr int64_t release_us = 30000;
// The beat task and the system handler.
double click(void* arg, double beat, int64_t at_us);
void system(const Message* m);
}  // namespace click_module
