// Channel state tracking: what a score player has made each output node and
// channel do (sounding notes with their counts, controllers, program, pressure,
// bend), and the messages that move a device from one recorded state to
// another by sending only what differs.
#pragma once

#include <cstdint>

#include "core/parser.h"
#include "midi/message.h"
#include "base/shared_ref.h"

struct ChannelState {
    // Keys as 8-bit values: 0..127 ordinary keys, 128..191 keys a transform
    // moved above 127, 192..255 keys moved below 0. Counts stop at 0 and
    // 255 instead of wrapping.
    uint8_t key_count[256];
    uint16_t controller14[32];   // controllers 0..31 (high 7 bits) with 32..63 (low 7 bits)
    uint8_t controller[16];      // controllers 64..79
    uint8_t program;
    uint8_t pressure;
    uint16_t bend;

    ChannelState();
    void update(const Message& m);
};

// The state every slot without a state of its own stands for.
extern const ChannelState default_state;

// A key value 0..255 folded into 0..127 by whole octaves.
uint8_t fold_key(uint8_t k);

// The output nodes and channels a score's channel messages use.
struct ChannelSet {
    struct Entry {
        uint8_t node;
        int flags[16];
    };
    int count;
    Entry* entries;

    explicit ChannelSet(int n);   // n entries, every flag 0
    ~ChannelSet();
    ChannelSet(const ChannelSet&) = delete;
    ChannelSet& operator=(const ChannelSet&) = delete;
};

class ChannelStateSet {
public:
    struct Entry {
        uint8_t node;
        SharedRef<ChannelState> slots[16];
    };

    // count entries with states in the slots the channel set flags.
    ChannelStateSet(const ChannelSet& used, uint8_t count);
    // count entries without states: every slot reads as default_state.
    explicit ChannelStateSet(uint8_t count);
    ~ChannelStateSet();
    ChannelStateSet(const ChannelStateSet&) = delete;
    ChannelStateSet& operator=(const ChannelStateSet&) = delete;

    void track(const Message& m);
    // Makes every state a copy of the state in the same slot of other, a set
    // made from the same channel set.
    void copy_states_from(const ChannelStateSet& other);
    // Sends what brings a device in the state `from` to this set's state.
    void transition_from(const ChannelStateSet& from, MessageHandler send) const;

    // The state of a slot, or null.
    ChannelState* state(int node, int channel) const;

    int count;
    Entry* entries;
};
