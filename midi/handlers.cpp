// The handler table's one lookup.
#include "midi/handlers.h"

MessageHandler MessageHandlers::slot(int kind) const {
    // The mask keeps three bits, so 9, the high nibble of status 0x99, also selects note_on.
    switch (kind & 7) {
    case 0: return note_off;
    case 1: return note_on;
    case 2: return key_pressure;
    case 3: return control_change;
    case 4: return program_change;
    case 5: return channel_pressure;
    case 6: return pitch_bend;
    // Only 7 reaches this, the kind of statuses 0xF0 to 0xFF.
    default: return system;
    }
}
