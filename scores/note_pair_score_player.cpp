// NotePairScorePlayer and NotePairScoreParser. The timing is the one both
// score players share (scores/playback.h). tick runs on the scheduler thread under the big lock and allocates nothing; play,
// stop and set_rate take player_lock always after the big lock (which the
// scheduler takes inside them and handlers already hold), so that the two
// locks are never taken in the other order.
#include "scores/note_pair_score_player.h"

#include <cmath>

#include "core/zindo.h"
#include "scores/key_players.h"
#include "timing/clock.h"

Zindo* NotePairScorePlayer::r = nullptr;
CriticalSection NotePairScorePlayer::player_lock;

NotePairScorePlayer::NotePairScorePlayer(Zindo* env, SharedRef<NotePairScore> s, PairCallback callback)
    : score(s), on_pair(callback) {
    r = env;
}

NotePairScorePlayer::~NotePairScorePlayer() {
    stop();
    score.release();
}

void NotePairScorePlayer::play() {
    CriticalSection::Guard big(r->big_lock);
    CriticalSection::Guard hold(player_lock);
    if (playing || score->count < 1) return;
    playing = 1;
    do_start(clock_now());
}

void NotePairScorePlayer::stop() {
    CriticalSection::Guard big(r->big_lock);
    CriticalSection::Guard hold(player_lock);
    // When the task cannot be cancelled it is running (stop was called from
    // the player's own callback) and will be rescheduled, so the player stays
    // playing, as it truly is.
    if (playing && pause(clock_now()) == 0) playing = 0;
}

void NotePairScorePlayer::set_rate(float new_rate) {
    CriticalSection::Guard big(r->big_lock);
    CriticalSection::Guard hold(player_lock);
    int now = clock_now();
    if (playing && pause(now) != 0) return;
    rate = new_rate;
    if (playing) do_start(now);
}

void NotePairScorePlayer::do_start(int now) {
    long double gap = index > 0 ? static_cast<long double>(score->pairs[index].message.time) -
                                      score->pairs[index - 1].message.time
                                : 0;
    schedule(r, now, gap, tick, this, "NotePairScorePlayer");
}

int NotePairScorePlayer::pause(int now) { return Playback::pause(r, now); }

int NotePairScorePlayer::tick(void* player) {
    NotePairScorePlayer* p = static_cast<NotePairScorePlayer*>(player);
    const NotePairScore& s = *p->score;
    const NotePair& entry = s.pairs[p->index];
    if (!p->muted) p->on_pair(&entry, p->rate, p->due_time);
    int previous = entry.message.time;
    bool waited = false;
    if (p->step(s.count, &waited)) {
        if (!p->loop) {
            p->playing = 0;
            return -1;
        }
        if (!waited) {
            p->playing = 0;
            report_warning(&r->sink,
                           "NotePairScorePlayer stops instead of looping: a pass through its score "
                           "lasts 0 demimilliseconds");
            return -1;
        }
        // The first entry is due in the same instant as the last.
        previous = s.pairs[0].message.time;
    }
    return p->delay_to(previous, s.pairs[p->index].message.time);
}

void play_pair(const NotePair* p, float rate, int due, Zindo* env) {
    env->midi.send(&p->message);
    if (p->duration < 0) return;
    Task t;
    t.kind = msgtask;
    t.msg = p->message;
    switch (kind_of(p->message.status)) {
    case int(MessageKind::note_on):
        t.msg.data2 = 0;
        break;
    case int(MessageKind::control_change):
        t.msg.data2 ^= 0x7F;
        break;
    default:
        report_warning(&env->sink, "something which is not a note has duration - invalid!");
        break;
    }
    t.time = time_add(due, clamp_to_int(static_cast<long double>(p->duration) * rate));
    env->s.insert(t);
}

int fold_transposed_key(int key) {
    if (key < 0) return key + 12 * ((11 - key) / 12);
    if (key > 127) return key - 12 * ((key - 116) / 12);
    return key;
}

// The parser's state.
static Zindo* parser_env = nullptr;
using Keyboard = KeyPlayers<NotePairScorePlayer>;

// Plays a note transposed by the semitones that match the player's rate:
// key k's player, at 2^((60 - k) / 12), shifts by k - 60. Key pressure names
// a key too, and follows its note.
static void transpose_and_play(const NotePair* p, float rate, int due) {
    int kind = kind_of(p->message.status);
    if (kind != int(MessageKind::note_off) && kind != int(MessageKind::note_on) &&
        kind != int(MessageKind::key_pressure)) {
        play_pair(p, rate, due, parser_env);
        return;
    }
    long t = std::lround(-12.0 * std::log2(double(rate)));
    NotePair copy = *p;
    copy.message.data1 = uint8_t(fold_transposed_key(int(p->message.data1 + t)));
    play_pair(&copy, rate, due, parser_env);
}

NotePairScoreParser::NotePairScoreParser(SharedRef<NotePairScore> s) {
    parser_env->midi.open_input(false);
    Keyboard::fill([&](int) { return new NotePairScorePlayer(parser_env, s, transpose_and_play); });
    note_on = Keyboard::note_on;
    note_off = Keyboard::note_off;
}

NotePairScoreParser::~NotePairScoreParser() { Keyboard::empty(); }

static Parser* make_note_pair_score_parser(Zindo* r) {
    parser_env = r;
    SharedRef<MidiFile> file(new MidiFile("test_MIDI_file.mid", &r->sink));
    SharedRef<NotePairScore> score;
    {
        ScoreSource source(file, r);
        source.route_unassigned(r->midi.open_output());
        score = SharedRef<NotePairScore>(new NotePairScore(source));
    }
    file.release();
    return new NotePairScoreParser(score);
}

static ParserEntry note_pair_score_parser_entry(make_note_pair_score_parser, "NotePairScoreParser");
