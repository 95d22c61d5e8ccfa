// Channel state tracking: recording the messages a player sends, and turning
// the difference between two records into messages. Nothing here allocates
// after a set is made: track and transition_from run while music plays.
#include "scores/channel_state.h"

#include <cstring>
#include <new>

// These values are the baseline for a channel with no record: transition_from compares against a
// default-constructed state, so changing one here changes which messages a transition sends.
ChannelState::ChannelState() : program(0), pressure(0), bend(0x2000) {
    std::memset(key_count, 0, sizeof key_count);
    std::memset(controller14, 0, sizeof controller14);
    std::memset(controller, 0, sizeof controller);
    controller14[7] = 0x3FFF;    // volume full
    controller14[8] = 0x2000;    // balance centred
    controller14[10] = 0x2000;   // pan centred
}

// Counts stop at their ends instead of wrapping: a release of a key that is
// not sounding leaves 0 (a wrap to 255 would send 255 note-offs at every
// reset), and a 256th note-on of one key leaves 255 rather than forgetting
// them all.
static void note_released(uint8_t& count) {
    if (count > 0) --count;
}

static void note_started(uint8_t& count) {
    if (count < 255) ++count;
}

// Keys are counted under the full data1 value, unfolded, so a release must carry the same number
// as its note-on. Folding happens only when transition_slot sends.
void ChannelState::update(const Message& m) {
    switch (kind_of(m.status)) {
    case int(MessageKind::note_off): note_released(key_count[m.data1]); break;
    case int(MessageKind::note_on):
        if (m.data2 != 0)
            note_started(key_count[m.data1]);
        else
            note_released(key_count[m.data1]);
        break;
    // Controllers 80 and up match no branch, so they are not recorded and no transition restores
    // them.
    case int(MessageKind::control_change): {
        int c = m.data1;
        int v = m.data2 & 0x7F;
        // The high part clears the low seven bits, so order matters: controller 7 at 100 stores
        // 12800, then controller 39 at 5 makes it 12805.
        if (c < 32) controller14[c] = uint16_t(v << 7);
        else if (c < 64) controller14[c - 32] = uint16_t((controller14[c - 32] & 0x3F80) | v);
        else if (c < 80) controller[c - 64] = m.data2;
        break;
    }
    case int(MessageKind::program_change):
        program = m.data1;
        break;
    case int(MessageKind::channel_pressure):
        pressure = m.data1;
        break;
    case int(MessageKind::pitch_bend):
        // data2 holds the upper seven bits: 64 and 0 give 8192, the centred 0x2000.
        bend = uint16_t(m.data2 * 128 + m.data1);
        break;
    default:
        break;
    }
}

const ChannelState default_state;

// Moves a key into 0 to 127 by whole octaves. 130 drops to 118; values from 192 count as negative
// and climb until the byte wraps, so 255 (-1) becomes 11.
uint8_t fold_key(uint8_t k) {
    while (k >= 192) k = uint8_t(k + 12);
    while (k >= 128) k = uint8_t(k - 12);
    return k;
}

// When the allocation fails, count stays 0, so loops over the entries do nothing.
ChannelSet::ChannelSet(int n) : count(0), entries(new (std::nothrow) Entry[n > 0 ? size_t(n) : 1]) {
    if (entries == nullptr) return;
    count = n > 0 ? n : 0;
    for (int i = 0; i < count; ++i) {
        entries[i].node = uint8_t(i);
        for (int& flag : entries[i].flags) flag = 0;
    }
}

ChannelSet::~ChannelSet() { delete[] entries; }

ChannelStateSet::ChannelStateSet(uint8_t n) : count(0), entries(new (std::nothrow) Entry[n > 0 ? n : 1]) {
    if (entries == nullptr) return;
    count = n;
    for (int i = 0; i < count; ++i) entries[i].node = uint8_t(i);
}

// Only channels flagged in used get a state. The others stay without one, and track ignores their
// messages.
ChannelStateSet::ChannelStateSet(const ChannelSet& used, uint8_t n) : ChannelStateSet(n) {
    int shared = used.count < count ? used.count : count;
    for (int i = 0; i < shared; ++i) {
        for (int j = 0; j < 16; ++j) {
            if (used.entries[i].flags[j]) {
                entries[i].slots[j] = SharedRef<ChannelState>(new (std::nothrow) ChannelState);
            }
        }
    }
}

ChannelStateSet::~ChannelStateSet() { delete[] entries; }

// Null means out of range or not tracked; callers must check.
ChannelState* ChannelStateSet::state(int node, int channel) const {
    if (node < 0 || node >= count || channel < 0 || channel > 15) return nullptr;
    return entries[node].slots[channel].get();
}

void ChannelStateSet::track(const Message& m) {
    if (m.status >= 0xF0) return;
    ChannelState* s = state(m.node, m.status & 0x0F);
    if (s != nullptr) s->update(m);
}

// Copies values into states that exist on both sides; it creates none and leaves unmatched ones as
// they were.
void ChannelStateSet::copy_states_from(const ChannelStateSet& other) {
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < 16; ++j) {
            ChannelState* to = entries[i].slots[j].get();
            const ChannelState* from = other.state(i, j);
            if (to != nullptr && from != nullptr) *to = *from;
        }
    }
}

// The message lives on this stack frame, so the handler's pointer is valid only during the call.
static void send_short(MessageHandler send, int node, int status, int data1, int data2) {
    Message m;
    m.node = uint8_t(node);
    m.status = uint8_t(status);
    m.data1 = uint8_t(data1);
    m.data2 = uint8_t(data2);
    send(&m);
}

// Surplus notes are released first and missing ones started last, so that new notes begin under
// the target's controllers, program and bend.
static void transition_slot(const ChannelState& to, const ChannelState& from, int node, int j,
                            MessageHandler send) {
    for (int k = 0; k < 256; ++k) {
        // With 3 in from and 1 in to, two releases go out, each a note-on with velocity 0.
        for (int n = from.key_count[k] - to.key_count[k]; n > 0; --n) {
            send_short(send, node, 0x90 + j, fold_key(uint8_t(k)), 0);
        }
    }
    for (int c = 0; c < 32; ++c) {
        if (to.controller14[c] != from.controller14[c]) {
            // Both halves go out even if one changed, high first, because a receiver that works as
            // update does clears the low half on the high one.
            send_short(send, node, 0xB0 + j, c, to.controller14[c] >> 7);
            send_short(send, node, 0xB0 + j, c + 32, to.controller14[c] & 0x7F);
        }
    }
    for (int i = 0; i < 16; ++i) {
        if (to.controller[i] != from.controller[i]) {
            send_short(send, node, 0xB0 + j, 64 + i, to.controller[i]);
        }
    }
    if (to.program != from.program) send_short(send, node, 0xC0 + j, to.program, 0);
    if (to.pressure != from.pressure) send_short(send, node, 0xD0 + j, to.pressure, 0);
    if (to.bend != from.bend) send_short(send, node, 0xE0 + j, to.bend & 0x7F, (to.bend >> 7) & 0x7F);
    for (int k = 0; k < 256; ++k) {
        // Only counts are recorded, not velocities, so restarted notes all use 32.
        for (int n = to.key_count[k] - from.key_count[k]; n > 0; --n) {
            send_short(send, node, 0x90 + j, fold_key(uint8_t(k)), 32);
        }
    }
}

// This set is the target and from the present state. A channel recorded on one side only is
// compared with default_state, so notes held only in from are released. Nodes beyond this set's
// count are not visited.
void ChannelStateSet::transition_from(const ChannelStateSet& from, MessageHandler send) const {
    for (int i = 0; i < count; ++i) {
        for (int j = 0; j < 16; ++j) {
            const ChannelState* to_state = entries[i].slots[j].get();
            const ChannelState* from_state = from.state(i, j);
            if (to_state == nullptr && from_state == nullptr) continue;
            transition_slot(to_state != nullptr ? *to_state : default_state,
                            from_state != nullptr ? *from_state : default_state, entries[i].node, j,
                            send);
        }
    }
}
