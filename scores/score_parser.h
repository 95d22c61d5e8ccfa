// score_parser, registered as "score_parser": every key of the keyboard plays
// its own looping ScorePlayer of "test_MIDI_file.mid", faster and transposed
// up above middle C, slower and down below it. The transposition is a score
// transform, the Transposer, so the players' channel states know the
// transposed notes and stopping a player turns off exactly what it played.
#pragma once

#include "core/parser.h"
#include "scores/channel_state.h"
#include "scores/score_player.h"

class Transposer : public ScoreTransform {
public:
    // Shifts by n semitones when -64 <= n <= 64, otherwise by 0.
    explicit Transposer(int n);

    void apply(ChannelStateSet* set) override;
    void remove(ChannelStateSet* set) override;

    int semitones;
};

// Moves every key count of every state of the set by shift key values,
// cyclically over the 256 values.
void rotate_key_counts(ChannelStateSet* set, int shift);

class score_parser : public Parser {
public:
    score_parser();
    ~score_parser() override;
};
