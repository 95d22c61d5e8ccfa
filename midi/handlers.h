// The handler table through which incoming MIDI reaches an application: one
// slot per message kind, (status & 0x70) >> 4. The MIDI service calls these on
// the scheduler thread; whoever installs an application hands the service its
// table (a Parser is one), so the service never needs to know what a parser is.
#pragma once

#include <cstdint>

#include "midi/message.h"

using MessageHandler = void (*)(const Message* m);

struct MessageHandlers {
    MessageHandler note_off = nullptr;
    MessageHandler note_on = nullptr;
    MessageHandler key_pressure = nullptr;
    MessageHandler control_change = nullptr;
    MessageHandler program_change = nullptr;
    MessageHandler channel_pressure = nullptr;
    MessageHandler pitch_bend = nullptr;
    MessageHandler system = nullptr;

    // The handler for a status byte's kind; null when the table takes no
    // messages of that kind.
    MessageHandler slot(int kind) const;
    MessageHandler slot_for(uint8_t status) const { return slot(kind_of(status)); }
};
