// K2500ScreenParser: shows the display of a Kurzweil K2500 in the console. It
// asks for the screen text, prints each reply, and asks again whenever the
// instrument reports a key event that changes the display. The module state
// and the functions are visible so that tests can drive them directly.
#pragma once

#include <cstdint>

#include "midi/message.h"

class Zindo;

namespace k2500_screen_module {
extern Zindo* r;
extern uint8_t out;
extern int active;
extern unsigned run;  // counts the parser's runs: a task carries the one it was started in
// The argument of the current run's task; a task of an earlier run ends itself.
inline void* this_run() { return reinterpret_cast<void*>(uintptr_t(run)); }

int request_screen(void* arg);
void system_handler(const Message* m);
// The character shown for a screen byte: printable ASCII as it is, '.' for
// anything else.
char shown(uint8_t byte);
}  // namespace k2500_screen_module
