// gliss_parser: the pitch wheel as a keyboard. Each pitch bend plays the key
// named by its coarse value and releases the key played before. The module
// state and the handler are visible so that tests can drive them.
#pragma once

#include <cstdint>

#include "midi/message.h"

class MIDIsvc;

namespace gliss_module {
extern MIDIsvc* midi;
extern uint8_t out;
extern int last_key;   // -1 until the first bend; never reset afterwards

void pitch_bend_handler(const Message* m);
}  // namespace gliss_module
