// KeyPlayers: the keyboard of score_parser and NotePairScoreParser, a looping
// player of one score for each key. A note-on plays its key's player, a
// note-off or a note-on of velocity 0 stops it; key k's player runs at
// 2^((60 - k) / 12) of the score's speed, an octave up twice as fast. Keys
// with the top bit set, which a device may let through, play nothing.
//
// The handlers are plain functions, as a parser's are, so the players are
// the module's: one keyboard per kind of player, filled by its parser's
// constructor and emptied by its destructor.
#pragma once

#include <cmath>

#include "midi/message.h"

template <typename Player>
struct KeyPlayers {
    static inline Player* players[128] = {};

    // Gives every key its player from make(k), which the keyboard then owns,
    // looping at the key's rate.
    template <typename Make>
    static void fill(Make make) {
        for (int k = 0; k < 128; ++k) {
            players[k] = make(k);
            players[k]->set_rate(float(std::pow(2.0, (60 - k) / 12.0)));
            players[k]->loop = 1;
        }
    }

    // Stops and deletes every player.
    static void empty() {
        for (Player*& p : players) {
            delete p;
            p = nullptr;
        }
    }

    static void note_on(const Message* m) {
        if (m->data1 > 127) return;
        if (m->data2 == 0)
            players[m->data1]->stop();
        else
            players[m->data1]->play();
    }

    static void note_off(const Message* m) {
        if (m->data1 > 127) return;
        players[m->data1]->stop();
    }
};
