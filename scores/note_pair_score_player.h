// NotePairScorePlayer: plays a NotePairScore from one scheduler function task
// that wakes once per entry, hands the entry to a callback and returns the
// delay to the next. The standard callback, play_pair, sends the entry and
// schedules its end, so a note's length costs the player nothing more. A
// stopped player resumes where it stopped; its rate scales the score's time.
//
// NotePairScoreParser, registered as "NotePairScoreParser", gives every key
// its own looping player of "test_MIDI_file.mid" at a rate and transposition
// that follow the key.
#pragma once

#include "core/parser.h"
#include "base/shared_ref.h"
#include "platform/sync.h"
#include "scores/note_pair_score.h"
#include "scores/playback.h"
#include "scheduler/scheduler.h"

class Zindo;

using PairCallback = void (*)(const NotePair* p, float rate, int due);

class NotePairScorePlayer : public Playback {
public:
    NotePairScorePlayer(Zindo* env, SharedRef<NotePairScore> s, PairCallback callback);
    ~NotePairScorePlayer();
    NotePairScorePlayer(const NotePairScorePlayer&) = delete;
    NotePairScorePlayer& operator=(const NotePairScorePlayer&) = delete;

    void play();
    void stop();
    void set_rate(float new_rate);

    // Used under player_lock.
    void do_start(int now);
    int pause(int now);
    // The function of the player's task.
    static int tick(void* player);

    SharedRef<NotePairScore> score;
    PairCallback on_pair;

    static Zindo* r;
    static CriticalSection player_lock;
};

// Sends the entry now and schedules its end at due + duration x rate.
void play_pair(const NotePair* p, float rate, int due, Zindo* env);

// The key of a transposed note, brought into 0..127 by whole octaves.
int fold_transposed_key(int key);

class NotePairScoreParser : public Parser {
public:
    explicit NotePairScoreParser(SharedRef<NotePairScore> s);
    ~NotePairScoreParser() override;
};
