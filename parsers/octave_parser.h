// octave_parser: while a key is held, its note sounds again every 150
// demimilliseconds until a note on with velocity 0 for that key arrives. The
// module state and the functions are visible so that tests can drive them.
#pragma once

#include <cstdint>

#include "midi/message.h"
#include "timing/pool.h"

class Zindo;

namespace octave_module {
constexpr int pool_notes = 50;

extern Zindo* r;
extern uint8_t out;
extern int released[128];   // by key: 0 held, 1 its release has arrived
// A repeating note, and the parser's run it belongs to: when the parser is
// removed its repeats end at their next turn, even for a key still held.
struct Repeat {
    Message note;
    unsigned run;
};
extern unsigned run;
extern Pool<Repeat> note_pool;

void note_on_handler(const Message* m);
int repeat_note(void* arg);
}  // namespace octave_module
