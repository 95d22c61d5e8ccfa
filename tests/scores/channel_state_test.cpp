// Channel state tracking and the Transposer's rotation: what messages do to a
// recorded state, how keys fold, and the messages a transition sends.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "scores/channel_state.h"
#include "scores/score_parser.h"

namespace {

// Checks how messages change a recorded channel state, what a transition between two sets of
// states sends, and how a Transposer moves keys. Tests flag channels through Used, build
// ChannelStateSets from the flags, fill them with track or by writing states directly, then read
// the states or the messages sent. Those messages pass through record into the shared vector
// `sent`, which keeps its content between calls, so a test clears it before a transition. summary
// then reduces them to values that can be compared as a list.
std::vector<Message> sent;
// The callback receives nothing but the message, so its destination has to be a variable outside
// it. The message is copied, to be compared after the transition has returned.
void record(const Message* m) { sent.push_back(*m); }

Message short_message(uint8_t status, uint8_t d1, uint8_t d2, uint8_t node = 0) {
    Message m;
    m.status = status;
    m.data1 = d1;
    m.data2 = d2;
    m.node = node;
    return m;
}

// A channel set flagging (node, channel) pairs, among `nodes` entries.
struct Used {
    ChannelSet set;
    Used(int nodes, std::initializer_list<std::pair<int, int>> flags) : set(nodes) {
        // The node indexes the entries directly, so it has to be below `nodes`: {2, 15} needs at
        // least 3 nodes.
        for (auto [node, channel] : flags) set.entries[node].flags[channel] = 1;
    }
};

struct Sent {
    uint8_t node, status, d1, d2;
    bool operator==(const Sent& o) const { return node == o.node && status == o.status && d1 == o.d1 && d2 == o.d2; }
};
std::vector<Sent> summary() {
    std::vector<Sent> s;
    for (const Message& m : sent) {
        // Sent has no room for the time or the extended data, so they are checked here, before
        // they are dropped.
        EXPECT_EQ(m.time, 0);
        EXPECT_TRUE(m.ext.is_null());
        s.push_back({m.node, m.status, m.data1, m.data2});
    }
    return s;
}
std::ostream& operator<<(std::ostream& os, const Sent& s) {
    // The int casts keep the bytes from printing as characters, and std::dec ends the hex that
    // would otherwise stick: {0, 0x93, 60, 0} prints as 0:93 60 0.
    return os << int(s.node) << ":" << std::hex << int(s.status) << " " << std::dec << int(s.d1) << " " << int(s.d2);
}

TEST(ChannelStateTest, DefaultsAreTheResetState) {
    ChannelState s;
    // Fourteen-bit values: 0x3FFF is 127 * 128 + 127, the largest, and 0x2000 is 64 * 128, the
    // middle.
    EXPECT_EQ(s.controller14[7], 0x3FFF);
    EXPECT_EQ(s.controller14[8], 0x2000);
    EXPECT_EQ(s.controller14[10], 0x2000);
    EXPECT_EQ(s.controller14[0], 0);
    EXPECT_EQ(s.bend, 0x2000);
    EXPECT_EQ(s.program, 0);
    EXPECT_EQ(s.pressure, 0);
    for (int k = 0; k < 256; ++k) EXPECT_EQ(s.key_count[k], 0);
}

TEST(ChannelStateTest, UpdateFollowsEachKindOfMessage) {
    ChannelState s;
    s.update(short_message(0x90, 60, 100));
    s.update(short_message(0x90, 60, 90));
    EXPECT_EQ(s.key_count[60], 2);
    // A note-on with velocity 0 releases the key just as a note-off does, so the count goes from 2
    // to 1 to 0.
    s.update(short_message(0x90, 60, 0));
    s.update(short_message(0x80, 60, 64));
    EXPECT_EQ(s.key_count[60], 0);
    s.update(short_message(0x80, 61, 0));  // a release of a silent key leaves 0
    s.update(short_message(0x90, 61, 0));
    EXPECT_EQ(s.key_count[61], 0);
    for (int i = 0; i < 300; ++i) s.update(short_message(0x90, 62, 100));
    EXPECT_EQ(s.key_count[62], 255);  // and the count of sounding notes stops at 255
    // Counting down starts from the capped 255, not from the 300 notes sent.
    s.update(short_message(0x80, 62, 0));
    EXPECT_EQ(s.key_count[62], 254);
    s.update(short_message(0xB0, 7, 100));
    // Controller 39 is the fine half of controller 7 (7 + 32): 100 * 128 + 5 = 12805.
    s.update(short_message(0xB0, 39, 5));
    EXPECT_EQ(s.controller14[7], 12805);
    s.update(short_message(0xB0, 7, 1));   // a coarse value clears the fine bits
    EXPECT_EQ(s.controller14[7], 128);
    // The array `controller` starts at controller 64, so 64 lands in slot 0 and 79 in slot 15.
    s.update(short_message(0xB0, 64, 127));
    s.update(short_message(0xB0, 79, 3));
    EXPECT_EQ(s.controller[0], 127);
    EXPECT_EQ(s.controller[15], 3);
    s.update(short_message(0xC0, 5, 0));
    s.update(short_message(0xD0, 77, 0));
    s.update(short_message(0xE0, 0x01, 0x40));
    EXPECT_EQ(s.program, 5);
    EXPECT_EQ(s.pressure, 77);
    EXPECT_EQ(s.bend, 0x40 * 128 + 1);

    // Comparing the whole object with a copy catches a change in any field, not just in those
    // checked above.
    ChannelState before = s;
    s.update(short_message(0xB0, 80, 9));    // controllers 80..127 are not tracked
    s.update(short_message(0xB0, 127, 9));
    s.update(short_message(0xA0, 60, 50));   // nor key pressure
    s.update(short_message(0xF8, 0, 0));
    EXPECT_EQ(std::memcmp(&before, &s, sizeof s), 0);
}

TEST(ChannelStateTest, FoldKeyKeepsThePitchClass) {
    // Keys up to 127 stay. From 128 to 191 whole octaves come off until the key fits: 140 - 24 =
    // 116. From 192 the byte counts as negative and octaves are added: 250 is -6, and -6 + 12 = 6.
    // The cases 191 and 192 sit on each side of that border.
    struct Case {
        int key, folded;
    } cases[] = {{0, 0}, {127, 127}, {128, 116}, {140, 116}, {191, 119}, {192, 8}, {250, 6}, {255, 11}, {135, 123}, {251, 7}};
    for (const Case& c : cases) EXPECT_EQ(fold_key(uint8_t(c.key)), c.folded) << c.key;
}

TEST(ChannelStateTest, SetsHaveStatesOnlyWhereFlagged) {
    Used used(3, {{0, 2}, {2, 15}});
    ChannelStateSet set(used.set, 3);
    EXPECT_EQ(set.count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(set.entries[i].node, i);
    // A channel without a flag has a null state, so the result needs a check before use.
    EXPECT_NE(set.state(0, 2), nullptr);
    EXPECT_NE(set.state(2, 15), nullptr);
    EXPECT_EQ(set.state(0, 0), nullptr);
    EXPECT_EQ(set.state(1, 2), nullptr);

    set.track(short_message(0x92, 60, 1, 0));
    set.track(short_message(0x93, 60, 1, 0));   // untracked channel
    set.track(short_message(0x92, 60, 1, 1));   // untracked node
    set.track(short_message(0x92, 60, 1, 7));   // no such node
    // One of the four messages counted; the other three were dropped without an effect here.
    EXPECT_EQ(set.state(0, 2)->key_count[60], 1);
}

TEST(ChannelStateTest, NothingTrackedSendsNothing) {
    Used used(2, {});
    ChannelStateSet a(used.set, 2), b(used.set, 2);
    a.track(short_message(0x90, 60, 100));
    sent.clear();
    a.transition_from(b, record);
    b.transition_from(a, record);
    EXPECT_TRUE(sent.empty());
}

TEST(ChannelStateTest, TransitionToDefaultsResetsWhatDiffers) {
    Used used(1, {{0, 3}});
    ChannelStateSet playing(used.set, 1);
    ChannelStateSet defaults(1);
    for (Message m : {short_message(0x93, 60, 100), short_message(0x93, 60, 100), short_message(0xB3, 7, 100),
                      short_message(0xB3, 39, 5), short_message(0xB3, 64, 127), short_message(0xC3, 5, 0),
                      short_message(0xD3, 9, 0), short_message(0xE3, 0, 0x50)}) {
        playing.track(m);
    }
    sent.clear();
    defaults.transition_from(playing, record);
    // Note-offs go first, as note-ons with velocity 0, one per counted note. The coarse half of a
    // controller precedes the fine half, because a coarse value clears the fine bits.
    std::vector<Sent> expected = {
        {0, 0x93, 60, 0}, {0, 0x93, 60, 0},      // both sounding notes off
        {0, 0xB3, 7, 127}, {0, 0xB3, 39, 127},   // volume back to 0x3FFF
        {0, 0xB3, 64, 0},                        // pedal
        {0, 0xC3, 0, 0},                         // program 0
        {0, 0xD3, 0, 0},                         // pressure
        {0, 0xE3, 0, 0x40},                      // bend centre
    };
    EXPECT_EQ(summary(), expected);

    // The reverse re-creates the state, the notes sounding with velocity 32,
    // after everything else.
    sent.clear();
    playing.transition_from(defaults, record);
    // The states count notes but keep no velocities, so the 100 the notes were played with cannot
    // come back.
    std::vector<Sent> back = {
        {0, 0xB3, 7, 100}, {0, 0xB3, 39, 5}, {0, 0xB3, 64, 127}, {0, 0xC3, 5, 0},
        {0, 0xD3, 9, 0},   {0, 0xE3, 0, 0x50}, {0, 0x93, 60, 32}, {0, 0x93, 60, 32},
    };
    EXPECT_EQ(summary(), back);
}

TEST(ChannelStateTest, TransitionSendsFoldedKeysInSlotOrder) {
    // Node 1 is flagged first on purpose: the messages must still come out with node 0 ahead.
    Used used(2, {{1, 0}, {0, 5}});
    ChannelStateSet from(used.set, 2), to(used.set, 2);
    from.state(1, 0)->key_count[250] = 1;   // key -6
    from.state(0, 5)->key_count[140] = 1;
    to.state(0, 5)->key_count[60] = 1;
    sent.clear();
    to.transition_from(from, record);
    // Within a channel the old key is released before the new one starts. Key 140 goes out as 116
    // and key 250 as 6.
    std::vector<Sent> expected = {{0, 0x95, 116, 0}, {0, 0x95, 60, 32}, {1, 0x90, 6, 0}};
    EXPECT_EQ(summary(), expected);
}

TEST(ChannelStateTest, CopyStatesFromCopiesEverySlot) {
    Used used(1, {{0, 0}, {0, 9}});
    ChannelStateSet a(used.set, 1), b(used.set, 1);
    a.track(short_message(0x99, 36, 100));
    a.track(short_message(0xC0, 12, 0));
    b.copy_states_from(a);
    EXPECT_EQ(b.state(0, 9)->key_count[36], 1);
    EXPECT_EQ(b.state(0, 0)->program, 12);
    EXPECT_NE(b.state(0, 9), a.state(0, 9));   // copies, not shared
    sent.clear();
    // Equal states need no messages, so an empty result also covers the fields not compared above.
    b.transition_from(a, record);
    EXPECT_TRUE(sent.empty());
}

TEST(TransposerTest, ShiftsNoteKeysInEightBits) {
    struct Case {
        // Shifts from -64 to 64 apply and wrap modulo 256: 5 - 10 = -5 is stored as 251, and 10 -
        // 64 = -54 as 202.
        int semitones;
        uint8_t status, key, expected;
    } cases[] = {
        {15, 0x90, 120, 135}, {-10, 0x90, 5, 251}, {-10, 0x80, 5, 251}, {3, 0x9F, 60, 63},
        {15, 0xB0, 120, 120},   // not a note
        {65, 0x90, 60, 60},     // out of range: no shift
        {-65, 0x90, 60, 60},   {64, 0x90, 100, 164}, {-64, 0x90, 10, 202},
    };
    for (const Case& c : cases) {
        Transposer t(c.semitones);
        Message m = short_message(c.status, c.key, 100);
        // The message is changed in place; the transposer itself is passed as the second argument.
        t.on_event(&m, &t);
        EXPECT_EQ(m.data1, c.expected) << c.semitones << " " << int(c.key);
        EXPECT_EQ(m.data2, 100);
    }
    EXPECT_STREQ(Transposer(1).name, "Transposer");
}

TEST(TransposerTest, ApplyRotatesKeyCountsAndRemoveUndoesIt) {
    Used used(1, {{0, 0}, {0, 1}});
    ChannelStateSet set(used.set, 1);
    // Key 254 is chosen to wrap: 254 + 3 = 257, which is slot 1 of 256.
    set.state(0, 0)->key_count[254] = 1;
    set.state(0, 1)->key_count[60] = 2;
    Transposer t(3);
    t.apply(&set);
    EXPECT_EQ(set.state(0, 0)->key_count[1], 1);
    EXPECT_EQ(set.state(0, 0)->key_count[254], 0);
    EXPECT_EQ(set.state(0, 1)->key_count[63], 2);
    // Since the counts were rotated and none fell off the end, turning back by the same 3 slots
    // restores them.
    t.remove(&set);
    EXPECT_EQ(set.state(0, 0)->key_count[254], 1);
    EXPECT_EQ(set.state(0, 0)->key_count[1], 0);
    EXPECT_EQ(set.state(0, 1)->key_count[60], 2);
}

}  // namespace
